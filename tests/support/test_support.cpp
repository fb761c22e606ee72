/*
 * Gives tests throwaway directory trees, a text form to compare them by, and child processes to
 * run code in. SnapshotInto writes each entry as a head followed by its content, and PrintTo later
 * splits that text at the same two spaces, so the two must change together. RunProgram collects a
 * child's output through files in its own TempDir, while RunUnprivileged passes back only an exit
 * status.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testing_support {

TempDir::TempDir(const char* base) {
  if (!base) base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/updtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  path_ = buf.data();
  // Unprivileged children must be able to reach fixtures below it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { RemoveTree(path_); }

// Creates each prefix that ends at a slash or at the end of the path: for "/a/b" the loop acts at
// i = 2 and i = 4 and makes "/a", then "/a/b". Errors other than EEXIST end it silently; in
// WriteFile the fopen that follows then reports the trouble.
void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return;
    }
  }
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "WriteFile: cannot create %s: %s\n", path.c_str(), strerror(errno));
    abort();
  }
  if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
  fclose(f);
  // The umask narrows the mode fopen creates with, and an existing file keeps its old one, so the
  // mode is set explicitly once the data is in.
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path, bool* ok) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (ok) *ok = f != nullptr;
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t PermissionBits(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

static int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  // Make directories writable again so that read-only fixtures can be cleaned up.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) chmod(path, 0700);
  remove(path);
  return 0;
}

static int MakeWritable(const char* path, const struct stat* st, int, struct FTW*) {
  if (S_ISDIR(st->st_mode)) chmod(path, 0700);
  return 0;
}

// The first walk makes directories writable on the way down, since removing an entry needs write
// permission on its parent. The second, with FTW_DEPTH, reaches a directory after its contents,
// when it can be removed. FTW_PHYS keeps both from following links out of the tree.
void RemoveTree(const std::string& path) {
  nftw(path.c_str(), MakeWritable, 16, FTW_PHYS);
  nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

[[noreturn]] static void SnapshotFailed(const std::string& path, const char* what) {
  fprintf(stderr, "Snapshot: cannot %s %s: %s\n", what, path.c_str(), strerror(errno));
  abort();
}

static void SnapshotInto(const std::string& root, const std::string& rel, TreeSnapshot* out) {
  const std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dirPath.c_str());
  if (!dir) {
    if (rel.empty() && errno == ENOENT) return;  // no tree: nothing below it
    SnapshotFailed(dirPath, "open");
  }
  // Names are gathered and the directory closed before descending, so the recursion holds no
  // directory open however deep the tree is.
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + childRel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) SnapshotFailed(path, "examine");
    char head[64];
    snprintf(head, sizeof(head), "%06o %u:%u ", static_cast<unsigned>(st.st_mode),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    std::string value = head;
    if (S_ISREG(st.st_mode)) {
      bool ok = false;
      value += ReadFile(path, &ok);
      if (!ok) SnapshotFailed(path, "read");
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX + 1];
      ssize_t n = readlink(path.c_str(), target, sizeof(target));
      if (n < 0 || static_cast<size_t>(n) >= sizeof(target)) SnapshotFailed(path, "read link");
      value += "-> ";
      value.append(target, static_cast<size_t>(n));
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      value += "device " + std::to_string(major(st.st_rdev)) + "," +
               std::to_string(minor(st.st_rdev));
    }
    (*out)[childRel] = value;
    // st comes from lstat, so a link to a directory is recorded as a link and not entered; link
    // cycles can't trap the walk.
    if (S_ISDIR(st.st_mode)) SnapshotInto(root, childRel, out);
  }
}

TreeSnapshot Snapshot(const std::string& root) {
  TreeSnapshot out;
  SnapshotInto(root, "", &out);
  return out;
}

void PrintTo(const TreeSnapshot& snapshot, std::ostream* os) {
  *os << "{";
  for (const auto& [path, value] : snapshot) {
    *os << "\n  " << path << ": ";
    // strtoul stops at the space after the octal mode, whose type bits S_ISREG needs below. For
    // "100644 0:0 hi" the spaces are at 6 and 10, so headEnd is 11 and the content is "hi".
    const mode_t mode = static_cast<mode_t>(strtoul(value.c_str(), nullptr, 8));
    // The head is "<mode> <owner> "; short texts are shown as they are, so that a difference
    // reads plainly, anything else by length and a 64-bit FNV-1a digest of every byte.
    const size_t headEnd = value.find(' ', value.find(' ') + 1) + 1;
    const std::string content = value.substr(headEnd);
    bool plain = content.size() <= 64;
    for (unsigned char ch : content) plain = plain && ch >= 0x20 && ch < 0x7f;
    plain = plain || !S_ISREG(mode);
    if (plain) {
      *os << value;
      continue;
    }
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : content) h = (h ^ ch) * 1099511628211ull;
    char digest[64];
    snprintf(digest, sizeof(digest), "%zu bytes, fnv %016llx", content.size(),
             static_cast<unsigned long long>(h));
    *os << value.substr(0, headEnd) << digest;
  }
  *os << "\n}";
}

// Output goes to files instead of pipes, so the child can't block on a full pipe while the parent
// only waits. If a capture file can't be opened or the fork fails, pid is -1, nothing runs and
// exitCode keeps its -1.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args) {
  ProgramResult result;
  TempDir capture;
  int out = open((capture / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = out >= 0 && err >= 0 ? fork() : -1;
  if (pid == 0) {
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  result.out = ReadFile(capture / "out");
  result.err = ReadFile(capture / "err");
  return result;
}

int RunUnprivileged(const std::function<int()>& body) {
  // Text still buffered here would be copied into the child, whose own flush below would write it
  // a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("nobody");
      uid_t uid = pw ? pw->pw_uid : 65534;
      gid_t gid = pw ? pw->pw_gid : 65534;
      // Groups go first because after setuid the process may no longer change them. A failed step
      // exits with 125 before body is called.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    }
    int rc = body();
    // _exit skips stdio's flush, so it is done by hand. Only the low eight bits of rc reach the
    // parent: 256 would read as 0.
    fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string XzCompress(const std::string& data, lzma_check check, lzma_vli bcj,
                       uint32_t preset, uint32_t dictSize) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, preset)) abort();
  if (dictSize) opt.dict_size = dictSize;
  lzma_filter filters[3];
  int n = 0;
  // LZMA2 has to be the last filter, so the BCJ filter goes in front; three slots hold both and
  // the terminator.
  if (bcj != LZMA_VLI_UNKNOWN) filters[n++] = {bcj, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &opt};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

  std::string out(lzma_stream_buffer_bound(data.size()) + 1024, '\0');
  size_t pos = 0;
  lzma_ret ret = lzma_stream_buffer_encode(
      filters, check, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
      reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  if (ret != LZMA_OK) {
    fprintf(stderr, "XzCompress: encoder error %d\n", ret);
    abort();
  }
  out.resize(pos);
  return out;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // Zero would stay zero through the shifts and xors, so seed 0 becomes 1 and both give the same
  // bytes. From 1 the first round yields 8193, 8193, then 270369, whose low byte 0x21 is the first
  // output.
  uint32_t x = seed ? seed : 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace testing_support
