// Shared fixtures for the tests: temporary trees, whole-file helpers, tree snapshots, runs of
// built programs, privilege dropping and in-process XZ compression.
#pragma once

#include <lzma.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), or under `base` when given, removed with
// everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `data` to `path` (creating missing parent directories) and sets `mode`.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// The whole content of `path`; `ok` (when given) tells whether it could be read.
std::string ReadFile(const std::string& path, bool* ok = nullptr);
bool Exists(const std::string& path);  // lstat succeeds (a dangling link exists)
// The permission bits (st_mode & 07777) of what `path` names, following links; all bits set
// when it cannot be examined, which no real file has.
mode_t PermissionBits(const std::string& path);
void MakeDirs(const std::string& path, mode_t mode = 0755);
void RemoveTree(const std::string& path);

// Every entry below a directory (not the directory itself), by path relative to it, each as
// "<st_mode in octal> <uid>:<gid> <content>": a file's bytes as they are, a link's target text
// after "-> ", a device's numbers as "device <major>,<minor>", nothing for anything else. Equal
// snapshots mean equal trees byte for byte; times are left out. gtest prints long or binary
// file contents as their length and digest so that a failed comparison stays readable.
class TreeSnapshot : public std::map<std::string, std::string> {};
void PrintTo(const TreeSnapshot& snapshot, std::ostream* os);

// Takes the snapshot of `root`. Aborts the test process when an entry cannot be examined or
// read, since a snapshot missing it would compare equal to a wrong tree.
TreeSnapshot Snapshot(const std::string& root);

struct ProgramResult {
  int exitCode = -1;  // -1 when the program did not exit normally; 127 when it could not start
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs the program at `path` with `args` (without the program name) in a child process
// without a display (DISPLAY and WAYLAND_DISPLAY unset) and waits for it.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args);

// Runs `body` in a forked child that has dropped root to the user and group "nobody" and
// returns the child's exit status (body's result), or -1 when the child died abnormally.
// Without root the child runs as the current user.
int RunUnprivileged(const std::function<int()>& body);

// One XZ stream holding `data`: integrity check `check`, LZMA2 at `preset` with an optional
// BCJ filter in front (LZMA_VLI_UNKNOWN for none) and an optional dictionary size override
// (0 keeps the preset's). Aborts the test process on encoder errors.
std::string XzCompress(const std::string& data, lzma_check check = LZMA_CHECK_CRC64,
                       lzma_vli bcj = LZMA_VLI_UNKNOWN, uint32_t preset = 6,
                       uint32_t dictSize = 0);

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t size, uint32_t seed);

}  // namespace testing_support
