// Resolution of action paths beneath their base directory, one component at a time.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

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
  // The cache's own object for fds[i], or null when the walk owns fds[i] and closes it.
  ConfinedDir* shared[kMaxDepth];
  int depth = 0;
  ConfineCache* cache = nullptr;
  // The cached directories this walk stands in, kept open even if the cache lets them go.
  std::vector<std::shared_ptr<ConfinedDir>> held;
  struct stat top = {};    // the status of the current directory, when topKnown
  bool topKnown = false;
  int hops = 0;
  bool resolving = false;  // confine_resolve: missing directories are taken as written
  int virtualDepth = 0;    // names appended to `where` that lead to nothing on disk
  ConfinedPath* out;
  // The current directory as a path: the base, then the names walked down from it. Links are
  // already resolved in it, so it is what a log line should show.
  char where[kMaxPath];

  int Current() const { return fds[depth - 1]; }
  void Push(int fd, ConfinedDir* dir) {
    shared[depth] = dir;
    fds[depth++] = fd;
  }
  ~Walk() {
    for (int i = 0; i < depth; i++) {
      if (!shared[i]) sys_close(fds[i]);
    }
  }
};

// ---- The cache of proved directories ----

// Whether `key` is `prefix` or lies below it.
bool AtOrBelow(const std::string& key, const char* prefix, size_t len) {
  return key.compare(0, len, prefix, len) == 0 && (key.size() == len || key[len] == '/');
}

void DropBelow(ConfineCache* cache, const char* rel) {
  const size_t len = strlen(rel);
  for (auto it = cache->dirs.begin(); it != cache->dirs.end();) {
    it = AtOrBelow(it->first, rel, len) ? cache->dirs.erase(it) : std::next(it);
  }
}

// The base of the cache, opened once and checked on every walk: the base is taken as given,
// so a walk goes wherever its path leads now, as an uncached walk would. A different base
// empties the cache. Null when the base cannot be opened (errno set).
std::shared_ptr<ConfinedDir> CachedBase(ConfineCache* cache, const char* base) {
  if (cache->base != base) {
    cache->dirs.clear();
    cache->baseDir.reset();
    cache->base = base;
  }
  if (cache->baseDir) {
    struct stat st;
    if (stat(base, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == cache->baseDir->status.st_dev && st.st_ino == cache->baseDir->status.st_ino) {
      cache->baseDir->status = st;
      return cache->baseDir;
    }
    cache->dirs.clear();
    cache->baseDir.reset();
  }
  int fd = sys_open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto dir = std::make_shared<ConfinedDir>();
  dir->fd = fd;
  if (fstat(fd, &dir->status) != 0) return nullptr;
  cache->baseDir = dir;
  return dir;
}

// Hands the directory `fd` just opened at w.where to the cache, or leaves it the walk's when
// its status cannot be read. The cache's object, or null.
ConfinedDir* Remember(Walk& w, int fd) {
  auto dir = std::make_shared<ConfinedDir>();
  if (fstat(fd, &dir->status) != 0) return nullptr;
  dir->fd = fd;
  ConfineCache* cache = w.cache;
  if (cache->dirs.size() >= ConfineCache::kCapacity) {
    auto oldest = cache->dirs.begin();
    for (auto it = cache->dirs.begin(); it != cache->dirs.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    std::string victim = oldest->first;
    DropBelow(cache, victim.c_str());
  }
  cache->dirs[w.where + strlen(w.base) + 1] = {dir, ++cache->clock};
  w.held.push_back(dir);
  return dir.get();
}

// Descends from the base through the leading directories of `*rest` that the cache holds,
// proving each one again first: its name in the directory above must still be that very
// directory, not a link and not another one. Stops at the first that is not cached, and drops
// the first that fails the proof with everything below it. Advances *rest and *index past
// the components taken. Never takes the last component.
void DescendCached(Walk& w, char** rest, int* index) {
  ConfineCache* cache = w.cache;
  const size_t baseLen = strlen(w.base);
  for (;;) {
    char* name = *rest;
    char* end = strchr(name, '/');
    if (!end || end == name || end[strspn(end, "/")] == '\0') return;
    *end = '\0';
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      *end = '/';
      return;
    }
    char deeper[kMaxPath];
    if (!FormatPath(deeper, "%s/%s", w.where, name)) {
      *end = '/';
      return;
    }
    auto found = cache->dirs.find(deeper + baseLen + 1);
    if (found == cache->dirs.end()) {
      *end = '/';
      return;
    }
    const ConfinedDir& dir = *found->second.dir;
    struct stat st;
    if (fstatat(w.Current(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != dir.status.st_dev || st.st_ino != dir.status.st_ino) {
      DropBelow(cache, deeper + baseLen + 1);
      *end = '/';
      return;
    }
    found->second.lastUse = ++cache->clock;
    w.held.push_back(found->second.dir);
    w.Push(dir.fd, found->second.dir.get());
    memcpy(w.where, deeper, sizeof(deeper));
    w.top = st;
    w.topKnown = true;
    (*index)++;
    *rest = end + 1;
    while (**rest == '/') (*rest)++;
  }
}

int Escape(const Walk& w, const char* link, const char* target) {
  PrimaryLogger().Printf("confine_path: path leads out of %s: %s (link %s -> %s)", w.base, w.path,
                         link, target);
  return UE_PATH_ESCAPE;
}

// `seen`: the status of `name` as the walk found it just before, if it did.
int OpenBelow(Walk& w, const char* name, const struct stat* seen) {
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
  ConfinedDir* dir = w.cache ? Remember(w, fd) : nullptr;
  w.Push(fd, dir);
  w.topKnown = dir || seen;
  if (dir) {
    w.top = dir->status;
  } else if (seen) {
    w.top = *seen;
  }
  return UE_OK;
}

void GoUp(Walk& w) {
  --w.depth;
  if (!w.shared[w.depth]) sys_close(w.fds[w.depth]);
  w.topKnown = false;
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
        return OpenBelow(w, name, nullptr);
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
  if (S_ISDIR(st.st_mode)) return OpenBelow(w, name, &st);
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
  if (dirFd >= 0 && !sharedDir) sys_close(dirFd);
}

ConfinedDir::~ConfinedDir() {
  if (fd >= 0) sys_close(fd);
}

namespace {

// The walk of confine_path; with `resolved` (confine_resolve) it also writes the path the walk
// arrives at and hands out no descriptor.
int WalkBelow(ConfineCache* cache, const char* base, const char* path, unsigned flags,
              int linkComponents, ConfinedPath* out, char (*resolved)[kMaxPath]) {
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
  w.cache = cache;
  if (cache) {
    std::shared_ptr<ConfinedDir> baseDir = CachedBase(cache, base);
    if (!baseDir) {
      PrimaryLogger().Printf("confine_path: unable to open directory: %s, err: %d", base, errno);
      return UE_READ;
    }
    w.held.push_back(baseDir);
    w.Push(baseDir->fd, baseDir.get());
    w.top = baseDir->status;
    w.topKnown = true;
  } else {
    int baseFd = sys_open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0) {
      PrimaryLogger().Printf("confine_path: unable to open directory: %s, err: %d", base, errno);
      return UE_READ;
    }
    w.Push(baseFd, nullptr);
  }
  memcpy(w.where, base, baseLen + 1);

  char* rest = relative;
  int start = 0;
  if (cache) DescendCached(w, &rest, &start);
  for (int index = start;; index++) {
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
  if (resolved && !FormatPath(*resolved, "%s/%s", w.where, out->leaf)) {
    PrimaryLogger().Printf("confine_path: path too long: %s", path);
    return UE_READ;
  }
  if (w.virtualDepth > 0) out->missing = true;
  if (!out->missing) {
    // The walk keeps the directory of the last component; everything above it is closed.
    const int top = --w.depth;
    out->dirFd = w.fds[top];
    if (w.shared[top]) out->sharedDir = w.shared[top]->shared_from_this();
    out->dirStatus = w.top;
    out->dirKnown = w.topKnown;
  }
  return UE_OK;
}

}  // namespace

int confine_path(const char* base, const char* path, unsigned flags, int linkComponents,
                 ConfinedPath* out) {
  return WalkBelow(nullptr, base, path, flags, linkComponents, out, nullptr);
}

int confine_path_cached(ConfineCache* cache, const char* base, const char* path, unsigned flags,
                        int linkComponents, ConfinedPath* out) {
  return WalkBelow(cache, base, path, flags, linkComponents, out, nullptr);
}

int confine_resolve(const char* base, const char* path, char (&resolved)[kMaxPath]) {
  ConfinedPath out;
  return WalkBelow(nullptr, base, path, 0, -1, &out, &resolved);
}

int confine_resolve_cached(ConfineCache* cache, const char* base, const char* path,
                           char (&resolved)[kMaxPath], ConfinedPath* dir) {
  return WalkBelow(cache, base, path, 0, -1, dir, &resolved);
}

void confine_forget(ConfineCache* cache, const char* path) {
  if (!cache || cache->base.empty()) return;
  const size_t len = cache->base.size();
  if (strncmp(path, cache->base.c_str(), len) != 0 || path[len] != '/') return;
  DropBelow(cache, path + len + 1);
}
