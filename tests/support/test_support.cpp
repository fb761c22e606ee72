#include "test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace testing_support {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/updtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  path_ = buf.data();
  // Unprivileged children must be able to reach fixtures below it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { RemoveTree(path_); }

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

void RemoveTree(const std::string& path) {
  nftw(path.c_str(), MakeWritable, 16, FTW_PHYS);
  nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

int RunUnprivileged(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("nobody");
      uid_t uid = pw ? pw->pw_uid : 65534;
      gid_t gid = pw ? pw->pw_gid : 65534;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    }
    int rc = body();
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
