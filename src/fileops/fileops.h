// File-system primitives of the applier: owner-write repair, mode-exact opens, removal of
// files and trees, directory creation, copies of files, links and trees, renames, and the
// per-file backups that make an in-place update reversible. The actions, the update worker and
// the status writer build on them; they keep no state of their own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/globals.h"
#include "common/names.h"

// Every path argument is a NUL-terminated string used as given: nothing is normalised and no
// link is resolved beyond what the underlying system call does. Paths built here (children of
// a directory, backup names) must fit in kMaxPath - 1 bytes; one that does not is refused as a
// failure of that entry or operation and is never used cut short. Failures write one line to
// the update log unless stated otherwise. None of these functions keeps state between calls.

// Adds the owner-write bit to the entry `path` names, leaving every other bit alone. A final
// link is never followed: a link, and whatever it points to, keep their modes, also when the
// link is swapped in while the call runs (the entry is pinned with O_PATH | O_NOFOLLOW and
// changed through its descriptor). Failures are silent.
void make_owner_writable(const char* path);

// Opens `path` with fopen(`mode`) after make_owner_writable(path). `permissions` is a whole
// st_mode value, type bits included. For a writing mode (anything but "r"/"rb" style reads;
// "r+" and "rb+" count as writing) the file is then chmod-ed to `permissions` and the stream is
// returned only if fstat of the opened descriptor reports exactly `permissions` back (both
// are done through the descriptor, never by name); otherwise the stream is closed and
// null returned (a file fopen created stays). A read mode returns fopen's result unchecked,
// and a failed fopen returns null at once with its errno, without touching the mode.
// The caller owns the stream. Logs nothing; callers log with errno.
[[nodiscard]] FILE* open_file_with_mode(const char* path, const char* mode, mode_t permissions);

// open_file_with_mode's writing open ("wb+") for the entry `name` of the directory `dirFd`,
// never through a link standing there (O_NOFOLLOW). With `exclusive` the file must not exist
// yet; otherwise an existing file is truncated after gaining owner write. The permissions are
// set and verified as open_file_with_mode does. The stream or null with errno; logs nothing.
[[nodiscard]] FILE* open_file_with_mode_at(int dirFd, const char* name, bool exclusive,
                                           mode_t permissions);

// Gives the entry `name` of the directory `dirFd` (not what a link there points to) the owner
// and group of `replaced`, the status of what it takes the place of, or with null those of the
// directory `dirFd` itself. Only root can give files away, so only a run as root does anything;
// an entry that has them already is left alone. A failure is logged and otherwise ignored: a
// file system without owners keeps the update going.
void keep_owner_at(int dirFd, const char* name, const struct stat* replaced);
// keep_owner_at for a caller that has both statuses at hand: `current`, that of the entry now,
// and `replaced`, that of what it takes the place of (or of the directory). Makes no call at
// all when the entry has the owner and group already.
void keep_owner_known(int dirFd, const char* name, const struct stat& current,
                      const struct stat& replaced);

// Gives the file open as `fd` (written whole by now) the owner, group and permission bits of
// `source`, the file it copies or takes the place of. The owner goes first and the whole mode
// after it: a set-id bit never stands on a file that belongs to anyone but the source's owner
// and group, not even for a moment, and a write by anyone but root, which clears those bits,
// is over. Where the owner cannot be given (only root may give a file away), the file stays its
// maker's and loses its set-id bits (logged, naming `shown`). 0, or -1 with errno when the
// mode cannot be set.
[[nodiscard]] int keep_owner_and_mode(int fd, const struct stat& source, const char* shown);

// Removes a file, a symbolic link (not its target) or an empty directory, after giving it
// owner write. Returns 0, or -1 (logged with errno) when remove fails.
[[nodiscard]] int ensure_remove(const char* path);

// Removes `path` and, if it is a directory (a link to one is removed as a link), everything
// under it. Only `path` itself is resolved by name; below it every directory is opened with
// O_NOFOLLOW and emptied through its descriptor, each entry removed relative to the descriptor
// of its directory, so a directory swapped for a link while the removal runs never leads it
// anywhere else: the link is removed as a link. Returns:
//   0   done; also when a directory cannot be opened (logged, and it stays in place);
//   -1  lstat of `path` failed (not logged), an entry could not be removed (its own line), a
//       child path does not fit kMaxPath (logged), or rmdir failed (logged).
// Removal stops at the first failing entry unless `continueOnError`, which applies to the top
// level only: there every entry is tried and the directory itself is removed if it emptied.
[[nodiscard]] int ensure_remove_recursive(const char* path, bool continueOnError);

// ensure_remove_recursive for the entry `name` of the directory `dirFd` (any descriptor of a
// directory, an O_PATH one included): the entry itself is never followed, so a link there goes
// as a link and a directory with everything in it, each step relative to the descriptor of the
// directory that holds it. `shown` names the entry in the log. 0 or -1, as
// ensure_remove_recursive.
[[nodiscard]] int remove_tree_at(int dirFd, const char* name, const char* shown);

// Pins the entry `name` of the directory `dirFd` itself (O_PATH | O_NOFOLLOW, so a link there is
// pinned as the link) and fills *st through the descriptor. The descriptor (the caller closes
// it), or -1 with errno. Logs nothing.
[[nodiscard]] int pin_entry_at(int dirFd, const char* name, struct stat* st);

// Gives the entry pinned as `fd` (by pin_entry_at; never a link) exactly the permission bits
// `permissions` (& 07777, not subject to the umask) through its descriptor's /proc name, and
// checks them back. 0, or -1 with errno. Logs nothing.
[[nodiscard]] int chmod_pinned(int fd, mode_t permissions);

// Creates the missing directories above `path` (mode 0755 before umask), top down; the last
// component is never created, so "a/b/" creates a and a/b. An existing entry of a name counts
// as present. `path` is modified while the call runs and restored before it returns.
// Returns 0, or UE_WRITE (logged) at the first mkdir that fails other than with EEXIST.
[[nodiscard]] int ensure_parent_dir(char* path);

// Where a copy could not write: the destination path and the errno of the call that failed.
// Filled by the copies below when they fail to create, write or give a mode to a destination
// (a failure to read the source leaves it as it was).
struct CopyFailure {
  char path[kMaxPath] = {};
  int error = 0;
};

// Copies keep the source's owner and group, and its mode exactly (set-id and sticky bits
// included, whatever the umask), set through the descriptor of the copy: the owner first, the
// mode after it. Where the owner cannot be given (only root may give a file away, and only when
// the file system has owners), the copy stays its maker's and drops the set-id bits, so that
// they never pass to a new owner (logged when bits are dropped, or when root could not give it).

// Creates a symbolic link at `destination` with the same target text as the link `source`,
// owned as the source (only when root makes it). An existing destination is not replaced.
// Returns 0, or UE_READ (logged) when the link cannot be read, its target is kMaxPath bytes or
// longer, or the new link cannot be created.
[[nodiscard]] int ensure_copy_symlink(const char* source, const char* destination,
                                      CopyFailure* failure = nullptr);

// Copies one file to `destination` (created or truncated) with the source's owner and mode, as
// above; a symbolic link is copied as a link (ensure_copy_symlink). The source is only read:
// its mode stays. Returns:
//   0              copied, and the destination closed cleanly;
//   UE_READ        the source cannot be examined, opened or read, or is not a regular file
//                  (a FIFO, socket or device is never opened for reading);
//   UE_WRITE       the destination cannot be opened with the source's permission bits;
//   UE_MEMORY      no copy buffer (not logged);
//   UE_COPY_WRITE  writing, flushing or closing the destination failed;
//   -1             the final chmod of the destination failed (not logged).
// A failed copy leaves the partly written destination in place.
[[nodiscard]] int ensure_copy(const char* source, const char* destination,
                              CopyFailure* failure = nullptr);

// Copies the tree at `source` to `destination`, depth first, directories before their
// contents. Links are copied as links and never followed. A child whose full source path
// equals either string of `excludedPaths` (ASCII case ignored) is skipped with everything under
// it; `excludedPaths` may be null for no exclusions. Entries that are neither regular files,
// directories nor links (FIFOs, sockets, devices) are skipped with a log line, never opened.
// A directory is made its maker's alone (0700) and given the source's owner and mode before
// anything is copied into it; an existing destination directory (not a link to one) is used
// and given them the same way. Returns 0, or the first failure:
//   UE_READ   a source cannot be examined or listed, or a child source path does not fit;
//   UE_WRITE  a destination directory cannot be created, opened or given its mode, or a child
//             destination path does not fit;
//   or any result of ensure_copy / ensure_copy_symlink for a single entry.
// Nothing is rolled back: a failed copy leaves what was copied so far.
[[nodiscard]] int ensure_copy_recursive(const char* source, const char* destination,
                                        const char excludedPaths[2][kMaxPath],
                                        CopyFailure* failure = nullptr);

// Renames `source` to `destination` on the same file system, after creating the destination's
// missing parents and removing an entry in the way (file, link or empty directory). The source
// is examined with stat, so a link to a file is renamed as a link but a dangling link fails.
// `destination` is modified while ensure_parent_dir runs and restored before return.
// With `fileOrDirOnly`, a source that is neither a regular file nor a directory is refused.
// Returns 0, or (each logged):
//   UE_WRITE              a parent cannot be created, or rename fails (EXDEV included);
//   UE_READ               the source's status cannot be read;
//   UE_RENAME_NOT_A_FILE  refused by `fileOrDirOnly`;
//   UE_RENAME_DEST_BUSY   the destination exists and cannot be removed (a non-empty dir).
[[nodiscard]] int rename_file(const char* source, char* destination, bool fileOrDirOnly);

// The backup of `path` is the directory entry "<path>.kiv-backup" beside it; whether it exists
// is decided by that entry alone (a dangling link there is a backup). A path whose backup name
// does not fit kMaxPath is refused (logged) by all three operations.

// Moves `path` aside to its backup name, replacing a leftover backup. Any kind of entry is
// moved, a symbolic link as the link itself, even a dangling one. Returns 0, or the failure of
// the rename (UE_READ when `path` is missing, UE_RENAME_DEST_BUSY when the old backup cannot be
// removed, UE_WRITE when the rename fails or the backup name does not fit).
[[nodiscard]] int backup_create(const char* path);

// Puts the backup of `path` back in its place, replacing whatever is at `path` now; a backup
// that is a symbolic link is restored as that link whether or not its target exists.
// `relPath` is the manifest's name for the file, used only in the log. Returns 0, also when
// there is no backup (logged), or the failure of the rename (UE_RENAME_DEST_BUSY, UE_WRITE;
// UE_WRITE also when the backup name does not fit).
int backup_restore(const char* path, const char* relPath);

// Removes the backup of `path` if there is one, a directory with everything in it. Returns 0
// (also when there is none, not logged), or UE_BACKUP_DELETE when it exists and cannot be
// removed whole or its name does not fit.
int backup_delete(const char* path);

// Makes "<leaf>.kiv-backup" in the directory `dirFd` a second (hard) link of the entry `leaf`
// there, which `path` names and which is no directory, so that the backup exists while the
// entry still stands. A leftover backup that is no directory is replaced. *linked tells whether
// the link was made: not when a directory stands at the backup name, or the file system or
// the entry's owner allows no link there (EPERM, EXDEV, EMLINK, ENOTSUP, ENOSYS); the caller
// then moves the entry aside with backup_create instead. Returns 0, UE_RENAME_DEST_BUSY when
// the leftover cannot be removed, or UE_WRITE (logged).
[[nodiscard]] int backup_link_at(int dirFd, const char* leaf, const char* path, bool* linked);

// Puts `backup` back at `path` in one rename when neither is a directory, so that `path` never
// goes missing; when both are names of the same entry (the backup was linked, and nothing had
// replaced the entry yet) the backup name alone goes. Returns 0 when done, -1 with errno when
// that call failed, and 1 when it does not apply (either is a directory, or nothing stands at
// one of the names): the caller then removes the entry in the way and renames. Logs nothing.
[[nodiscard]] int put_back_over(const char* backup, const char* path);

// "<leaf>.kiv-new" into `name`: where a new entry is made before it is renamed over `leaf`.
// False when the name would be longer than a file name may be.
[[nodiscard]] bool new_entry_name(char (&name)[kMaxPath], const char* leaf);

// Removes the entry `name` of the directory `dirFd` (or the path `name` with AT_FDCWD) when it
// is a regular file or a symbolic link: the new content of an interrupted or failed step.
// Returns 0, also when nothing stands there; 1 when something else (a directory) stands there
// and stays; -1 with errno when it cannot be removed. Logs nothing.
[[nodiscard]] int remove_new_entry_at(int dirFd, const char* name);

// Confinement of action paths. An action's path is its base directory (the installation, or the
// staged copy) joined with a relative path. confine_path walks that relative path from the base
// one component at a time, with openat and O_NOFOLLOW, following a symbolic link only when its
// text resolves to a place inside the base again (relative text, or absolute text naming the
// base as given or as it resolves); a link leading anywhere else is refused. The directory it
// arrives in is handed out as an open descriptor, so that what an action then does there cannot
// be diverted by a link swapped in along the way after the walk.
enum : unsigned {
  kConfineCreate = 1,      // create missing directories on the way (mode 0755 before umask)
  kConfineFollowLast = 2,  // a link in the last component is resolved too, under the same rule
};

// A directory descriptor a walk proved inside its base, shared by a ConfineCache and the
// walks that start from it; closed when the last holder lets it go.
struct ConfinedDir : std::enable_shared_from_this<ConfinedDir> {
  int fd = -1;
  struct stat status = {};  // fstat of fd when it was opened: dev and ino identify it

  ConfinedDir() = default;
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;
  ~ConfinedDir();
};

struct ConfinedPath {
  int dirFd = -1;           // the directory holding `leaf` (an O_PATH descriptor)
  char leaf[kMaxPath] = {};  // the last component's name in that directory
  bool missing = false;     // a directory on the way is missing or out of reach (no dirFd then)
  int created = 0;          // directories kConfineCreate made, counted down from the last
  // The status of the directory dirFd as the walk saw it on its way (when dirKnown).
  struct stat dirStatus = {};
  bool dirKnown = false;
  // Set when dirFd belongs to a ConfineCache: it then stays open as long as this holds it, and
  // only the last holder closes it. Otherwise dirFd is owned and closed here.
  std::shared_ptr<ConfinedDir> sharedDir;

  ConfinedPath() = default;
  ConfinedPath(const ConfinedPath&) = delete;
  ConfinedPath& operator=(const ConfinedPath&) = delete;
  ~ConfinedPath();
};

// Walks `path`, which must be `base` + "/" + a relative path, beneath `base`. Links are followed
// (under the rule above) only in the first `linkComponents` components of the relative path
// (-1: in all of them); a link further down is refused as well. Without kConfineCreate a missing
// or unreachable directory on the way ends the walk with UE_OK and `missing` set: there is then
// nothing there for the action to change. The last component itself need not exist. Returns:
//   UE_OK
//   UE_PATH_ESCAPE  a link leads out of the base, or stands where links are not followed, or
//                   `path` is not below `base` (logged, naming the path and the link)
//   UE_WRITE        kConfineCreate: a directory cannot be created, or a non-directory stands in
//                   its place (logged as ensure_parent_dir does)
//   UE_READ         a directory or link cannot be opened or read, too many links, a link to a
//                   directory where a file is meant, or a path that does not fit (logged)
[[nodiscard]] int confine_path(const char* base, const char* path, unsigned flags,
                               int linkComponents, ConfinedPath* out);

// The path that an action on `path` really changes: walked as confine_path walks it (links in
// every component but the last, under the same rule), written out as `base` followed by the
// directories the walk arrives in and the last component. Below a directory that is missing,
// or a name that is no directory, the rest is taken as written. Returns UE_OK, or
// UE_PATH_ESCAPE / UE_READ as confine_path (logged).
[[nodiscard]] int confine_resolve(const char* base, const char* path, char (&resolved)[kMaxPath]);

// The directories one run has walked and proved inside its base, kept open (at most
// kCapacity, the least recently used going first) so that the next path in the same directory
// starts from its descriptor instead of walking from the base again. Keyed by the path below
// the base through which the walk reached them without any link. A cached directory is never
// taken on trust: each use proves again, level by level from the base and without following
// anything, that every name on the way is still the very directory that was opened (device
// and inode, held open so neither can be reused). A name that the run itself, or anyone else,
// has renamed, removed or swapped for a link or another directory since fails that proof: its
// entry and every entry below it are dropped, and the walk goes on from the last directory
// proved, as an uncached walk would from there. The cache serves one base at a time: a walk
// below another base empties it first. Used by one thread.
struct ConfineCache {
  static constexpr size_t kCapacity = 64;
  struct Entry {
    std::shared_ptr<ConfinedDir> dir;
    uint64_t lastUse = 0;
  };
  std::string base;                             // the base the entries lie below
  std::shared_ptr<ConfinedDir> baseDir;         // the base, opened once
  std::unordered_map<std::string, Entry> dirs;  // relative path -> directory
  uint64_t clock = 0;

  ConfineCache() = default;
  ConfineCache(const ConfineCache&) = delete;
  ConfineCache& operator=(const ConfineCache&) = delete;
};

// confine_path with the directories of `cache` (null: none), which it also fills.
[[nodiscard]] int confine_path_cached(ConfineCache* cache, const char* base, const char* path,
                                      unsigned flags, int linkComponents, ConfinedPath* out);

// confine_resolve with the directories of `cache` (null: none). When the walk arrives in a
// directory that exists, *dir also receives it (dirFd, leaf) as confine_path hands it out;
// below a missing directory dir->missing is set instead.
[[nodiscard]] int confine_resolve_cached(ConfineCache* cache, const char* base, const char* path,
                                         char (&resolved)[kMaxPath], ConfinedPath* dir);

// Drops the cached directories at `path` (absolute, below the cache's base) and below it, for
// a run that has just moved or removed what stands there. The proof on each use would find
// them stale anyway; this only lets their descriptors go sooner.
void confine_forget(ConfineCache* cache, const char* path);
