// Shared fixtures for the tests: temporary trees, whole-file helpers, privilege dropping and
// in-process XZ compression.
#pragma once

#include <lzma.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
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
