// Resolution of action paths beneath their base directory, one component at a time.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/path_format.h"
#include "common/result.h"
#include "common/sys.h"
#include "fileops/fileops.h"
#include "log/update_log.h"

namespace {

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;
// Directories open at once: the base and every level below it on the way down.
constexpr int kMaxDepth = kMaxPath / 2 + 1;

struct Walk {
  const char* base;
  const char* path;       // base + "/" + relative, as the caller knows it (for the log)
  unsigned flags;
  int fds[kMaxDepth];     // fds[0] is the base; fds[depth - 1] the current directory
  int depth = 0;
  int hops = 0;
  bool resolving = false;  // confine_resolve: missing directories are taken as written
  int virtualDepth = 0;    // names appended to `where` that lead to nothing on disk
  ConfinedPath* out;
  // The current directory as a path: the base, then the names walked down from it. Links are
  // already resolved in it, so it is what a log line should show.
  char where[kMaxPath];

  int Current() const { return fds[depth - 1]; }
  ~Walk() {
    for (int i = 0; i < depth; i++) sys_close(fds[i]);
  }
};

int Escape(const Walk& w, const char* link, const char* target) {
  PrimaryLogger().Printf("confine_path: path leads out of %s: %s (link %s -> %s)", w.base, w.path,
                         link, target);
  return UE_PATH_ESCAPE;
}

int OpenBelow(Walk& w, const char* name) {
  if (w.depth == kMaxDepth) {
    PrimaryLogger().Printf("confine_path: too many levels: %s", w.path);
    return UE_READ;
  }
  // O_NOFOLLOW: whatever was examined as a directory a moment ago must still be one now; a link
  // put in its place is refused instead of followed.
  int fd = sys_openat(w.Current(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    PrimaryLogger().Printf("confine_path: unable to open directory: %s in %s, err: %d", name,
                           w.path, errno);
    return UE_READ;
  }
  char deeper[kMaxPath];
  if (!FormatPath(deeper, "%s/%s", w.where, name)) {
    sys_close(fd);
    PrimaryLogger().Printf("confine_path: path too long: %s", w.path);
    return UE_READ;
  }
  memcpy(w.where, deeper, sizeof(deeper));
  w.fds[w.depth++] = fd;
  return UE_OK;
}

void GoUp(Walk& w) {
  sys_close(w.fds[--w.depth]);
  *strrchr(w.where, '/') = '\0';
}

// One level up from the current directory: false when that would leave the base.
bool Up(Walk& w) {
  if (w.virtualDepth > 0) {
    *strrchr(w.where, '/') = '\0';
    w.virtualDepth--;
    return true;
  }
  if (w.depth == 1) return false;
  GoUp(w);
  return true;
}

// confine_resolve: `name` does not lead to a directory, so it and every name below it are
// taken as written.
int DescendAsWritten(Walk& w, const char* name) {
  char deeper[kMaxPath];
  if (!FormatPath(deeper, "%s/%s", w.where, name)) {
    PrimaryLogger().Printf("confine_path: path too long: %s", w.path);
    return UE_READ;
  }
  memcpy(w.where, deeper, sizeof(deeper));
  w.virtualDepth++;
  return UE_OK;
}

// Whether the absolute link text `text` names the base or a place below it, either as the base
// was given or as it resolves; *rest is then the part below the base.
bool InsideBase(const Walk& w, const char* text, const char** rest) {
  char real[PATH_MAX];
  const char* forms[] = {w.base, realpath(w.base, real)};
  for (const char* form : forms) {
    if (!form) continue;
    size_t len = strlen(form);
    if (strncmp(text, form, len) == 0 && (text[len] == '\0' || text[len] == '/')) {
      *rest = text + len;
      return true;
    }
  }
  return false;
}

int Step(Walk& w, const char* name, bool last, bool linksAllowed);

// Follows the link `name` of the current directory: its text is resolved from the current
// directory (relative text) or from the base (absolute text naming a place inside the base).
int FollowLink(Walk& w, const char* name, bool last) {
  char text[kMaxPath + 1] = {};
  ssize_t n = readlinkat(w.Current(), name, text, kMaxPath);
  if (n < 0 || n >= kMaxPath) {
    PrimaryLogger().Printf("confine_path: unable to read link: %s in %s, err: %d", name, w.path,
                           n < 0 ? errno : ENAMETOOLONG);
    return UE_READ;
  }
  if (++w.hops > kMaxLinkHops) {
    PrimaryLogger().Printf("confine_path: too many links: %s", w.path);
    return UE_READ;
  }
  // The walk below cuts `text` into its components; the log shows it whole.
  char shown[kMaxPath];
  memcpy(shown, text, static_cast<size_t>(n) + 1);

  char* rest = text;
  if (text[0] == '/') {
    // Only a text that names the base itself, or a place below it, stays inside.
    const char* below = nullptr;
    if (!InsideBase(w, text, &below)) return Escape(w, name, shown);
    while (w.depth > 1) GoUp(w);
    rest = text + (below - text);
  }

  // The text's components in order; only the link's own last component inherits `last`.
  for (;;) {
    while (*rest == '/') rest++;
    if (*rest == '\0') {
      // A text ending in "/" (or naming the base) leaves a directory as the result.
      if (last) {
        PrimaryLogger().Printf("confine_path: link names a directory: %s", w.path);
        return UE_READ;
      }
      return UE_OK;
    }
    char* end = strchr(rest, '/');
    bool more = end && end[strspn(end, "/")] != '\0';
    if (end) *end = '\0';
    if (strcmp(rest, "..") == 0) {
      if (!Up(w)) return Escape(w, name, shown);
      if (!more && last) {
        PrimaryLogger().Printf("confine_path: link names a directory: %s", w.path);
        return UE_READ;
      }
    } else if (strcmp(rest, ".") != 0 || (!more && last)) {
      int rv = Step(w, rest, last && !more, true);
      if (rv != UE_OK || w.out->missing) return rv;
    }
    if (!more) return UE_OK;
    rest = end + 1;
  }
}

int Step(Walk& w, const char* name, bool last, bool linksAllowed) {
  if (strcmp(name, ".") == 0 && !last) return UE_OK;
  if (strcmp(name, "..") == 0 && !last) {
    // Up, but never above the base.
    if (!Up(w)) {
      PrimaryLogger().Printf("confine_path: path leads out of %s: %s", w.base, w.path);
      return UE_PATH_ESCAPE;
    }
    return UE_OK;
  }
  if (w.virtualDepth > 0 && !last) return DescendAsWritten(w, name);
  if (last && !(w.flags & kConfineFollowLast)) {
    return FormatPath(w.out->leaf, "%s", name) ? UE_OK : UE_READ;
  }

  struct stat st;
  if (fstatat(w.Current(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (last) return FormatPath(w.out->leaf, "%s", name) ? UE_OK : UE_READ;
    if (w.resolving) return DescendAsWritten(w, name);
    if (!(w.flags & kConfineCreate)) {
      // Whatever is missing or out of reach on the way, the action's own tests find it so too.
      w.out->missing = true;
      return UE_OK;
    }
    if (err == ENOENT) {
      if (sys_mkdirat(w.Current(), name, 0755) == 0) {
        w.out->created++;
        keep_owner_at(w.Current(), name, nullptr);
        return OpenBelow(w, name);
      }
      err = errno;
    }
    PrimaryLogger().Printf("ensure_parent_dir: failed to create directory: %s/%s, err: %d",
                           w.where, name, err);
    return UE_WRITE;
  }

  if (S_ISLNK(st.st_mode)) {
    if (!linksAllowed) {
      PrimaryLogger().Printf("confine_path: a link stands where a directory was: %s in %s", name,
                             w.path);
      return UE_PATH_ESCAPE;
    }
    return FollowLink(w, name, last);
  }
  if (last) return FormatPath(w.out->leaf, "%s", name) ? UE_OK : UE_READ;
  if (S_ISDIR(st.st_mode)) return OpenBelow(w, name);
  if (w.resolving) return DescendAsWritten(w, name);

  if (!(w.flags & kConfineCreate)) {
    w.out->missing = true;
    return UE_OK;
  }
  PrimaryLogger().Printf("ensure_parent_dir: failed to create directory: %s/%s, err: %d", w.where,
                         name, ENOTDIR);
  return UE_WRITE;
}

}  // namespace

ConfinedPath::~ConfinedPath() {
  if (dirFd >= 0) sys_close(dirFd);
}

namespace {

// The walk of confine_path; with `resolved` (confine_resolve) it also writes the path the walk
// arrives at and hands out no descriptor.
int WalkBelow(const char* base, const char* path, unsigned flags, int linkComponents,
              ConfinedPath* out, char (*resolved)[kMaxPath]) {
  size_t baseLen = strlen(base);
  if (baseLen >= kMaxPath || strncmp(path, base, baseLen) != 0 || path[baseLen] != '/') {
    PrimaryLogger().Printf("confine_path: path is not below %s: %s", base, path);
    return UE_PATH_ESCAPE;
  }
  char relative[kMaxPath];
  if (!FormatPath(relative, "%s", path + baseLen + 1)) {
    PrimaryLogger().Printf("confine_path: path too long: %s", path);
    return UE_READ;
  }

  Walk w;
  w.base = base;
  w.path = path;
  w.flags = flags;
  w.out = out;
  w.resolving = resolved != nullptr;
  int baseFd = sys_open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) {
    PrimaryLogger().Printf("confine_path: unable to open directory: %s, err: %d", base, errno);
    return UE_READ;
  }
  w.fds[w.depth++] = baseFd;
  memcpy(w.where, base, baseLen + 1);

  char* rest = relative;
  for (int index = 0;; index++) {
    while (*rest == '/') rest++;
    char* end = strchr(rest, '/');
    bool more = end && end[strspn(end, "/")] != '\0';
    if (end) *end = '\0';
    if (*rest == '\0') {
      // Nothing but the base itself: it has no parent inside the base to act in.
      PrimaryLogger().Printf("confine_path: path names the base directory: %s", path);
      return UE_READ;
    }
    int rv = Step(w, rest, !more, linkComponents < 0 || index < linkComponents);
    if (rv != UE_OK) return rv;
    if (out->missing || !more) break;
    rest = end + 1;
  }
  if (resolved) {
    if (!FormatPath(*resolved, "%s/%s", w.where, out->leaf)) {
      PrimaryLogger().Printf("confine_path: path too long: %s", path);
      return UE_READ;
    }
    return UE_OK;
  }
  if (!out->missing) {
    // The walk keeps the directory of the last component; everything above it is closed.
    out->dirFd = w.fds[--w.depth];
  }
  return UE_OK;
}

}  // namespace

int confine_path(const char* base, const char* path, unsigned flags, int linkComponents,
                 ConfinedPath* out) {
  return WalkBelow(base, path, flags, linkComponents, out, nullptr);
}

int confine_resolve(const char* base, const char* path, char (&resolved)[kMaxPath]) {
  ConfinedPath out;
  return WalkBelow(base, path, 0, -1, &out, &resolved);
}
