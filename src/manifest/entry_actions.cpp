// The actions for entries other than files from the archive: symbolic links, directories with
// a mode, and mode changes of files that stay.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/result.h"
#include "common/sys.h"
#include "common/tokenizer.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "manifest/action_parse.h"
#include "manifest/actions.h"
#include "manifest/run.h"

namespace {

// The longest link target a manifest may give, in bytes.
constexpr size_t kMaxLinkTarget = 1023;

// Reads the separator and the quoted argument after it. Null when there is none.
char* NextArgument(char** cursor) {
  if (SkipArgumentSeparator(cursor) != UE_OK) return nullptr;
  return NextToken("\"", cursor);
}

// Reads the separator and a mode argument: exactly three or four octal digits, permission bits
// only (no set-id or sticky bit). UE_OK or UE_PARSE (logged).
int ParseModeArgument(char** cursor, const char* path, mode_t* mode) {
  const char* text = NextArgument(cursor);
  if (!text) {
    PrimaryLogger().Printf("parse: %s: no mode", path);
    return UE_PARSE;
  }
  const size_t len = strlen(text);
  mode_t value = 0;
  bool digits = len == 3 || len == 4;
  for (size_t i = 0; digits && i < len; i++) {
    digits = text[i] >= '0' && text[i] <= '7';
    value = value * 8 + static_cast<mode_t>(text[i] - '0');
  }
  if (!digits) {
    PrimaryLogger().Printf("parse: %s: a mode is three or four octal digits: %s", path, text);
    return UE_PARSE;
  }
  if ((value & 07777) != (value & 0777)) {
    PrimaryLogger().Printf("parse: %s: set-id and sticky bits are refused: %s", path, text);
    return UE_PARSE;
  }
  *mode = value;
  return UE_OK;
}

// Gives the entry `leaf` of `dirFd` itself (never what a link there points to), which must be
// of file type `type` (S_IFREG or S_IFDIR), exactly `mode`, and remembers in *change what it
// had. UE_OK, UE_MODE_TARGET (missing or of another type), UE_READ, or UE_WRITE (logged).
int ChangeModeAt(int dirFd, const char* leaf, mode_t type, mode_t mode, const char* shown,
                 ModeChange* change) {
  struct stat st;
  int fd = pin_entry_at(dirFd, leaf, &st);
  if (fd < 0) {
    PrimaryLogger().Printf("cannot examine %s, err: %d", shown, errno);
    return errno == ENOENT ? UE_MODE_TARGET : UE_READ;
  }
  int rv = UE_OK;
  if ((st.st_mode & S_IFMT) != type) {
    PrimaryLogger().Printf("path present, but not a %s: %s", type == S_IFDIR ? "directory" : "file",
                           shown);
    rv = UE_MODE_TARGET;
  } else if ((st.st_mode & 07777) != mode) {
    // Marked before the call: a change that went through but fails its check is undone too.
    *change = {true, st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & 07777)};
    if (chmod_pinned(fd, mode) != 0) {
      PrimaryLogger().Printf("cannot set mode %04o on %s, err: %d", static_cast<unsigned>(mode),
                             shown, errno);
      rv = UE_WRITE;
    }
  }
  sys_close(fd);
  return rv;
}

// Puts the mode a failed run's action changed back on exactly the entry it changed; an entry of
// another identity at the path by now is not touched. UE_OK or UE_WRITE (logged).
int UndoModeChange(const ActionTarget& target, const ModeChange& change, const char* word) {
  if (!change.changed) return UE_OK;
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  struct stat st;
  int fd = where.missing ? -1 : pin_entry_at(where.dirFd, where.leaf, &st);
  if (fd < 0) return UE_OK;
  if (st.st_dev == change.device && st.st_ino == change.inode && !S_ISLNK(st.st_mode) &&
      chmod_pinned(fd, change.oldMode) != 0) {
    PrimaryLogger().Printf("FINISH %s %s: cannot put mode %04o back, err: %d", word,
                           target.manifestPath, static_cast<unsigned>(change.oldMode), errno);
    rv = UE_WRITE;
  }
  sys_close(fd);
  return rv;
}

}  // namespace

int SymlinkAction::Parse(char* rest) {
  int rv = target.Parse(run, &rest, false);
  if (rv != UE_OK) return rv;
  // Any bytes the line can carry; the text is the link's, never a path this update walks.
  const char* text = NextArgument(&rest);
  if (!text || !*text || strlen(text) > kMaxLinkTarget) {
    PrimaryLogger().Printf("parse: symlink %s: the target is missing, empty or %zu bytes or "
                           "longer", target.manifestPath, kMaxLinkTarget + 1);
    return UE_PARSE;
  }
  linkTarget = text;
  return UE_OK;
}

int SymlinkAction::WriteTarget(int dirFd, const char* leaf) {
  if (sys_symlinkat(linkTarget, dirFd, leaf) == 0) return UE_OK;
  PrimaryLogger().Printf("EXECUTE SYMLINK %s: cannot make the link, err: %d", target.manifestPath,
                         errno);
  return UE_WRITE;
}

int MkdirAction::Parse(char* rest) {
  int rv = target.Parse(run, &rest, true);
  if (rv != UE_OK) return rv;
  return ParseModeArgument(&rest, target.manifestPath, &mode);
}

int MkdirAction::Prepare() {
  int rv = PlaceAction::Prepare();
  if (rv != UE_OK) return rv;
  ConfinedPath where;
  rv = target.Confine(0, &where);
  struct stat st;
  directoryThere = rv == UE_OK && !where.missing &&
                   fstatat(where.dirFd, where.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(st.st_mode);
  return rv;
}

int MkdirAction::Execute() {
  // Judged at the moment of use: a directory there stays with everything in it.
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  struct stat st;
  if (where.missing || fstatat(where.dirFd, where.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return PlaceAction::Execute();
  }
  PrimaryLogger().Printf("EXECUTE MKDIR %s/ (mode only)", target.manifestPath);
  return ChangeModeAt(where.dirFd, where.leaf, S_IFDIR, mode, target.targetPath, &change);
}

int MkdirAction::WriteTarget(int dirFd, const char* leaf) {
  // Made private first, then given the exact mode: the umask has no say in it.
  struct stat st;
  int fd = -1;
  if (sys_mkdirat(dirFd, leaf, 0700) == 0 && (fd = pin_entry_at(dirFd, leaf, &st)) >= 0 &&
      S_ISDIR(st.st_mode) && chmod_pinned(fd, mode) == 0) {
    sys_close(fd);
    return UE_OK;
  }
  PrimaryLogger().Printf("EXECUTE MKDIR %s: cannot make the directory with mode %04o, err: %d",
                         target.manifestPath, static_cast<unsigned>(mode), errno);
  if (fd >= 0) sys_close(fd);
  return UE_WRITE;
}

int MkdirAction::Finish(int status) {
  if (!change.changed) return PlaceAction::Finish(status);
  PrimaryLogger().Printf("FINISH MKDIR %s/", target.manifestPath);
  if (run->paths.staged || status == UE_OK) return UE_OK;
  return UndoModeChange(target, change, "MKDIR");
}

ActionTouch MkdirAction::Touches(const char** path) const {
  *path = target.targetPath;
  return directoryThere ? ActionTouch::kMode : ActionTouch::kFile;
}

int ChmodAction::Parse(char* rest) {
  int rv = target.Parse(run, &rest, false);
  if (rv != UE_OK) return rv;
  return ParseModeArgument(&rest, target.manifestPath, &mode);
}

int ChmodAction::Prepare() {
  PrimaryLogger().Printf("PREPARE CHMOD %s", target.manifestPath);
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  struct stat st;
  if (where.missing || fstatat(where.dirFd, where.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (where.missing || errno == ENOENT || errno == ENOTDIR) {
      PrimaryLogger().Printf("no file to change the mode of: %s", target.targetPath);
      return UE_MODE_TARGET;
    }
    PrimaryLogger().Printf("failed to read file status info: %s, err: %d", target.targetPath,
                           errno);
    return UE_READ;
  }
  if (!S_ISREG(st.st_mode)) {
    PrimaryLogger().Printf("path present, but not a file: %s", target.targetPath);
    return UE_MODE_TARGET;
  }
  return UE_OK;
}

int ChmodAction::Execute() {
  PrimaryLogger().Printf("EXECUTE CHMOD %s", target.manifestPath);
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  if (where.missing) return UE_MODE_TARGET;
  return ChangeModeAt(where.dirFd, where.leaf, S_IFREG, mode, target.targetPath, &change);
}

int ChmodAction::Finish(int status) {
  PrimaryLogger().Printf("FINISH CHMOD %s", target.manifestPath);
  if (run->paths.staged || status == UE_OK) return UE_OK;
  return UndoModeChange(target, change, "CHMOD");
}

ActionTouch ChmodAction::Touches(const char** path) const {
  *path = target.targetPath;
  return ActionTouch::kMode;
}
