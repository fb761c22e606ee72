// Tree walk and path rules of the update builder.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/names.h"
#include "mkupdate.h"

namespace {

constexpr size_t kMaxManifestPath = 1024;  // the applier holds a relative path in 1024 bytes

bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// True when `path` is `top` or lies below it, compared without regard to case, the way the
// applier's staged copy matches the entries it leaves out.
bool IsAtOrBelowNoCase(const std::string& path, const char* top) {
  size_t n = strlen(top);
  if (path.size() < n || strncasecmp(path.c_str(), top, n) != 0) return false;
  return path.size() == n || path[n] == '/';
}

const char* UnsupportedModeReason(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return "special file";
  if (mode & 07000) return "set-user-ID, set-group-ID or sticky bit (only permission bits travel)";
  return nullptr;
}

struct Walk {
  std::string root;
  bool skipUnsupported;
  std::vector<TreeEntry>* entries;
  std::vector<std::string>* skipped;
  std::vector<std::string>* links;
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
    // Links are common in application trees; they are gathered for one summary instead.
    if (S_ISLNK(st.st_mode)) {
      walk.links->push_back(childRel);
      continue;
    }
    const char* reason = UnsupportedModeReason(st.st_mode);
    if (!reason) reason = UnsupportedPathReason(childRel, S_ISDIR(st.st_mode));
    if (reason) {
      if (!Unsupported(walk, childRel, reason)) return false;
      continue;
    }
    TreeEntry entry{childRel, S_ISDIR(st.st_mode), static_cast<mode_t>(st.st_mode & 07777),
                    S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size)};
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
  if (EndsWith(path, kBackupSuffix)) {
    return "name ends in \".kiv-backup\", the applier's backup suffix";
  }
  if (path == kScratchDirName || path.rfind(std::string(kScratchDirName) + "/", 0) == 0) {
    return "\"updating\" is the applier's scratch directory";
  }
  if (path == kManifestEntry || path == kOldManifestEntry) {
    return "name of the manifest entry";
  }
  if (IsAtOrBelowNoCase(path, "updated") || IsAtOrBelowNoCase(path, "updates/0")) {
    return "a staged update does not copy \"updated\" and \"updates/0\"";
  }
  return nullptr;
}

bool WalkTree(const std::string& root, bool skipUnsupported, std::vector<TreeEntry>* entries,
              std::vector<std::string>* skipped, std::vector<std::string>* links) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "mkupdate: not a directory: %s\n", root.c_str());
    return false;
  }
  Walk walk{root, skipUnsupported, entries, skipped, links};
  return WalkDir(walk, "");
}

std::string LinkSummary(const std::string& root, const std::vector<std::string>& links) {
  constexpr size_t kShown = 5;
  std::string text = std::to_string(links.size()) +
                     (links.size() == 1 ? " symbolic link" : " symbolic links") + " (";
  for (size_t i = 0; i < links.size() && i < kShown; ++i) {
    if (i) text += ", ";
    text += root + "/" + links[i];
  }
  if (links.size() > kShown) text += " and " + std::to_string(links.size() - kShown) + " more";
  return text + ")";
}
