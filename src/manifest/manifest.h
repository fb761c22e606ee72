// Reading of the manifest and precomplete texts into an ActionSequence, and the path rules
// every manifest-named path must pass.
// Parsing only builds actions; nothing in the file system changes until the passes run.
#pragma once

#include "manifest/action.h"

// The run's base directory joined with "/" and `relativePath`, nothing normalised, in a new
// array the caller releases with delete[]. The base is the working directory in a staged
// update, else the installation.
// Returns null (and logs the path and the rule) when the result with the backup suffix
// appended would not fit a path buffer (kMaxPath bytes with its NUL), for the base and for the
// installation alike: a path that the run or a later recovery would have to cut short, or
// could not back up, is refused while the manifest is read, before anything changes.
[[nodiscard]] char* MakeInstallPath(const UpdateRun* run, const char* relativePath);

// The whole file at `path` followed by one NUL, in a malloc'd block the caller frees; null when
// the file cannot be opened, sized, read or held (each but the allocation failure is logged).
[[nodiscard]] char* GetManifestContents(const char* path);

// Reads one quoted argument from *cursor and applies check_path to it. Returns a pointer into
// the text, or null after logging the missing argument or the broken rule.
[[nodiscard]] char* get_valid_path(char** cursor, bool isDirectory);

// The rules for a path relative to the base directory: not empty, not absolute, no ".."
// anywhere (also inside a name), shorter than kMaxPath, and with `isDirectory` a trailing "/",
// which is cut off in place. UE_OK, or UE_PARSE after logging the rule that failed.
[[nodiscard]] int check_path(char* path, bool isDirectory);

// Turns the manifest `text` (changed in place; it must outlive `sequence`, whose patch actions
// point into it) into actions of the sequence's run appended to `sequence`. Returns UE_OK, UE_PARSE for a malformed
// line, or the code of the precomplete list or of an "rmrfdir" expansion (UE_DIR_WALK,
// UE_DIR_ENTRY). Actions appended before a failing line stay in the sequence. Once the whole
// text is read, the precomplete removals of paths that the manifest itself makes again (and the
// rmdir lines of directories it puts anything in) are left out: the update keeps those.
[[nodiscard]] int ParseManifest(char* text, ActionSequence& sequence);

// Appends the removals listed in the base directory's "precomplete" file, each marked as
// fromPrecomplete. A file that is missing or unreadable is logged and gives UE_OK; a malformed
// line gives UE_PARSE.
[[nodiscard]] int AddPreCompleteActions(ActionSequence& sequence);

// Appends one removal per file and directory of the tree `directory` (relative, ending in "/")
// in walk order: a directory after everything in it, the tree's root last. A missing tree adds
// nothing. Returns UE_OK, UE_DIR_WALK when the walk cannot be opened or fails, UE_DIR_ENTRY when
// an entry's text cannot be allocated, UE_PARSE when an entry's path breaks the path rules.
[[nodiscard]] int add_dir_entries(const char* directory, ActionSequence& sequence);

// Writes the reason an extraction of the archive entry `entry` failed with `rv` (a result of
// PackageReader's extraction) as one log line "<operation>: entry <entry>: <reason>"; nothing for
// UE_OK.
void LogExtractFailure(UpdateRun* run, const char* operation, const char* entry, int rv);

// `path` without the leading base directory and its "/" (the prefix is assumed, not compared);
// a path no longer than the base comes back unchanged.
const char* StripInstallPrefix(const UpdateRun* run, const char* path);
