// Tree walk and path rules of the update builder.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/names.h"
#include "common/reserved_names.h"
#include "mkupdate.h"

namespace {

constexpr size_t kMaxManifestPath = 1024;  // the applier holds a relative path in 1024 bytes

// True when `path` is `top` or lies below it, compared without regard to case, the way the
// applier's staged copy matches the entries it leaves out.
bool IsAtOrBelowNoCase(const std::string& path, const char* top) {
  size_t n = strlen(top);
  if (path.size() < n || strncasecmp(path.c_str(), top, n) != 0) return false;
  return path.size() == n || path[n] == '/';
}

const char* UnsupportedModeReason(mode_t mode) {
  if (S_ISLNK(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "named pipe (FIFO), a special file";
  if (S_ISSOCK(mode)) return "socket, a special file";
  if (S_ISCHR(mode)) return "character device, a special file";
  if (S_ISBLK(mode)) return "block device, a special file";
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return "special file";
  if (mode & 07000) return "set-user-ID, set-group-ID or sticky bit (only permission bits travel)";
  return nullptr;
}

// Why a link target cannot be written as a manifest argument, or null.
const char* UnsupportedTargetReason(const std::string& target) {
  if (target.find('"') != std::string::npos) return "double quote in the link's target";
  if (target.find_first_of("\r\n") != std::string::npos) return "line break in the link's target";
  if (target.size() >= kMaxManifestPath) return "link target of 1024 bytes or more";
  return nullptr;
}

struct Walk {
  std::string root;
  bool skipUnsupported;
  std::vector<TreeEntry>* entries;
  std::vector<std::string>* skipped;
};

// Reports one unsupported path; returns whether the walk may go on without it.
bool Unsupported(const Walk& walk, const std::string& rel, const char* reason) {
  // The name may hold line breaks; print them escaped so the message stays one line.
  std::string shown;
  for (char c : walk.root + "/" + rel) {
    if (c == '\n') shown += "\\n";
    else if (c == '\r') shown += "\\r";
    else shown += c;
  }
  if (!walk.skipUnsupported) {
    fprintf(stderr, "mkupdate: cannot express %s: %s (--skip-unsupported leaves it out)\n",
            shown.c_str(), reason);
    return false;
  }
  fprintf(stderr, "mkupdate: warning: leaving out %s: %s\n", shown.c_str(), reason);
  walk.skipped->push_back(rel);
  return true;
}

bool WalkDir(const Walk& walk, const std::string& rel) {
  std::string dirPath = rel.empty() ? walk.root : walk.root + "/" + rel;
  DIR* dir = opendir(dirPath.c_str());
  if (!dir) {
    fprintf(stderr, "mkupdate: cannot read directory %s: %s\n", dirPath.c_str(), strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  }
  int readErr = errno;
  closedir(dir);
  if (readErr != 0) {
    fprintf(stderr, "mkupdate: cannot read directory %s: %s\n", dirPath.c_str(),
            strerror(readErr));
    return false;
  }
  // Byte-wise order makes the archive the same for the same trees.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    // The applier's record of what is installed belongs to the installation, not to a release.
    if (rel.empty() && name == kInstalledName) continue;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    std::string childPath = walk.root + "/" + childRel;
    struct stat st;
    if (lstat(childPath.c_str(), &st) != 0) {
      fprintf(stderr, "mkupdate: cannot examine %s: %s\n", childPath.c_str(), strerror(errno));
      return false;
    }
    const char* reason = UnsupportedModeReason(st.st_mode);
    if (!reason) reason = UnsupportedPathReason(childRel, S_ISDIR(st.st_mode));
    std::string target;
    if (!reason && S_ISLNK(st.st_mode)) {
      char buffer[4096];
      ssize_t n = readlink(childPath.c_str(), buffer, sizeof(buffer));
      if (n < 0) {
        fprintf(stderr, "mkupdate: cannot read the link %s: %s\n", childPath.c_str(),
                strerror(errno));
        return false;
      }
      target.assign(buffer, static_cast<size_t>(n));
      reason = UnsupportedTargetReason(target);
    }
    if (reason) {
      if (!Unsupported(walk, childRel, reason)) return false;
      continue;
    }
    const bool isLink = S_ISLNK(st.st_mode);
    TreeEntry entry{childRel, S_ISDIR(st.st_mode), static_cast<mode_t>(st.st_mode & 07777),
                    S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0, isLink, target};
    walk.entries->push_back(entry);
    if (entry.isDir && !WalkDir(walk, childRel)) return false;
  }
  return true;
}

}  // namespace

const char* UnsupportedPathReason(const std::string& path, bool isDir) {
  if (path.find('"') != std::string::npos) return "double quote in the name";
  if (path.find_first_of("\r\n") != std::string::npos) return "line break in the name";
  if (path.find("..") != std::string::npos) return "\"..\" in the path";
  // A directory is written with its trailing slash.
  if (path.size() + (isDir ? 1 : 0) >= kMaxManifestPath) return "path of 1024 bytes or more";
  if (const char* reason = ReservedNameReason(path.c_str())) return reason;
  if (path == kScratchDirName || path.rfind(std::string(kScratchDirName) + "/", 0) == 0) {
    return "\"updating\" is the applier's scratch directory";
  }
  if (path == kManifestEntry || path == kOldManifestEntry) {
    return "name of the manifest entry";
  }
  if (path == kFileListEntry) return "name of the file list entry";
  if (IsAtOrBelowNoCase(path, "updated") || IsAtOrBelowNoCase(path, "updates/0")) {
    return "a staged update does not copy \"updated\" and \"updates/0\"";
  }
  return nullptr;
}

bool WalkTree(const std::string& root, bool skipUnsupported, std::vector<TreeEntry>* entries,
              std::vector<std::string>* skipped) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "mkupdate: not a directory: %s\n", root.c_str());
    return false;
  }
  Walk walk{root, skipUnsupported, entries, skipped};
  return WalkDir(walk, "");
}


bool LinkLeadsOutside(const std::map<std::string, const TreeEntry*>& byPath,
                      const std::string& path, const std::string& target) {
  // The kernel's walk, by name only: `resolved` holds the components reached so far (never a
  // link), `pending` what is still to walk, front first.
  constexpr int kMaxLinks = 40;  // as many as the kernel follows; a loop stays inside
  std::vector<std::string> resolved, pending;
  auto push = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= text.size();) {
      size_t slash = text.find('/', start);
      if (slash == std::string::npos) slash = text.size();
      if (slash > start) parts.push_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  if (!target.empty() && target[0] == '/') return true;
  push(target);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::vector<std::string> saved;
    saved.swap(pending);
    push(path.substr(0, slash));
    resolved = pending;
    pending = saved;
  }
  int followed = 0;
  while (!pending.empty()) {
    std::string name = pending.front();
    pending.erase(pending.begin());
    if (name == ".") continue;
    if (name == "..") {
      if (resolved.empty()) return true;
      resolved.pop_back();
      continue;
    }
    std::string here;
    for (const std::string& part : resolved) here += part + "/";
    here += name;
    auto it = byPath.find(here);
    if (it != byPath.end() && it->second->isLink) {
      if (++followed > kMaxLinks) return false;
      const std::string& next = it->second->target;
      if (!next.empty() && next[0] == '/') return true;
      push(next);
      continue;
    }
    resolved.push_back(name);
  }
  return false;
}
