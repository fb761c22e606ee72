// A dry run of an update against an installation: what every action of a parsed manifest would
// do and which of them would fail, decided by the actions' own Prepare steps and the read-only
// half of the patches' Execute, without changing the installation.
#pragma once

#include <string>

#include "archive/package_reader.h"
#include "manifest/action.h"

// What one action would do.
struct PlannedStep {
  const char* verb;        // "add", "patch", "remove", "rmdir", "link", "mkdir", "chmod", "unlink"
  const char* keyword;     // the manifest's word: verb, or "add-if", "add-if-not", "patch-if",
                           // "symlink"
  const char* path;        // the path as the manifest names it (a directory without its "/")
  const char* condition;   // add-if, add-if-not, patch-if: the condition's manifest path, else null
  bool skipped;            // the step would do nothing: condition not met, or nothing to remove
  int rv;                  // UE_OK, or the code the update would fail with at this step
  // symlink, mkdir, chmod, unlink: the step in words, the present state beside the new one
  // ("link a -> b (now -> c)", "directory d/ mode 0755 (created)", "mode of f 0644 -> 0755",
  // "unlink l (a link -> x)"), else null.
  const char* detail;
};

using PlanVisitor = void (*)(const PlannedStep& step, void* user);

// Prepares every action of `sequence` in order, like the Prepare pass but going on after a
// failure so that every problem shows. For each add that would run it looks the entry up in the
// archive, and for each patch that would run it checks the installed file's length and CRC as
// Execute would first. Calls `visit` once per action, in order, and returns how many steps
// would fail. The archive must be open in the run's package reader; the patches are extracted
// into their scratch files under "<working dir>/updating", which must exist, and removed again
// when the sequence is destroyed. Nothing else is written.
[[nodiscard]] int DryRunPrepare(ActionSequence& sequence, PlanVisitor visit, void* user);

// The decoded manifest of the archive open in `reader`, and the entry it came from:
// "updatev3.manifest", else "updatev2.manifest", as the updater takes it. UE_OK, UE_READ with
// *entryName null when the archive has neither, or the decoding's code.
[[nodiscard]] int ReadArchiveManifest(PackageReader& reader, std::string* text,
                                      const char** entryName);

// The decoded entry `name` of the archive open in `reader`. UE_OK, UE_READ when the archive has
// no such entry, or the decoding's code.
[[nodiscard]] int ReadArchiveText(PackageReader& reader, const char* name, std::string* text);

// The decoded file list a complete update carries (kFileListEntry), empty when it has none
// (UE_READ), cannot be decoded, or decodes to more than kFileListMax (UE_XZ_SIZE).
[[nodiscard]] int ReadArchiveFileList(PackageReader& reader, std::string* text);
