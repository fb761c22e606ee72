/*
 * Keeps upfetch's records as small text files in the patch directory and takes the lock that keeps
 * two runs apart. Both writers build the whole text in memory and pass it through one helper to
 * ReplaceFile, so a reader meets either the old file or the new one. Reading is strict: a line the
 * parser does not know makes the whole file invalid and hands back an empty state. Neither reading
 * nor writing takes the lock, so a caller that needs to be alone calls LockPatchDir first.
 */
#include "state.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/raii.h"
#include "common/replace_file.h"
#include "common/result.h"
#include "common/sys.h"

namespace {

constexpr char kStateHeader[] = "upfetch state 1";
constexpr size_t kStateMax = 65536;

// The callback ReplaceFile runs on the temporary file's descriptor. The context is the address of
// the caller's string, which has to stay alive until ReplaceFile returns.
bool WriteText(int fd, const void* context) {
  const auto* text = static_cast<const std::string*>(context);
  return WriteAll(fd, text->data(), text->size());
}

int ReplaceWith(const std::string& dir, const char* name, const char* tempName,
                const std::string& text) {
  const std::string path = dir + "/" + name;
  const std::string temp = dir + "/" + tempName;
  return ReplaceFile(path.c_str(), temp.c_str(), WriteText, &text, dir.c_str()) ? UE_OK : UE_WRITE;
}

// The bytes are taken as unsigned char because the ctype functions are undefined for negative
// values. Empty text fails, so a "serial" or "key" line without a value is refused.
bool AllOf(const std::string& text, int (*test)(int)) {
  for (unsigned char c : text)
    if (!test(c)) return false;
  return !text.empty();
}

int IsBase64(int c) { return isalnum(c) || c == '+' || c == '/' || c == '='; }
int IsLowerHex(int c) { return isdigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

int ReadFetchState(const std::string& patchDir, FetchState* state, std::string* why) {
  *state = FetchState();
  const std::string path = patchDir + "/" + kStateName;
  std::string text;
  if (int err = ReadWhole(path.c_str(), kStateMax, &text); err != 0) {
    if (err == ENOENT) return UE_OK;
    errno = err;
    // A file that is too large or not readable as a state file counts as bad content and gets a
    // message; other errors are read failures, reported through errno.
    if (err != EFBIG && err != EINVAL) return UE_READ;
    *why = path + " is not a state file of this program";
    return UE_FETCH_STATE;
  }
  size_t at = 0;
  int line = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string row = text.substr(at, end - at);
    // When the last line has no newline this lands one past the end, which ends the loop.
    at = end + 1;
    ++line;
    const size_t space = row.find(' ');
    const std::string word = row.substr(0, space);
    const std::string value = space == std::string::npos ? "" : row.substr(space + 1);
    bool ok = false;
    if (line == 1) {
      // The first line must match exactly, so a file headed "upfetch state 2" is refused before
      // its other lines are read.
      ok = row == kStateHeader;
    } else if (word == "serial" && AllOf(value, isdigit) && value.size() < 20) {
      // Fewer than 20 digits means at most 9999999999999999999, which is below the 64-bit maximum
      // of 18446744073709551615, so the conversion cannot overflow.
      state->serial = strtoull(value.c_str(), nullptr, 10);
      ok = true;
    } else if (word == "key" && AllOf(value, IsBase64)) {
      state->keys.push_back(value);
      ok = true;
    } else if (word == "part" && value.size() == 64 && AllOf(value, IsLowerHex)) {
      state->partSha256 = value;
      ok = true;
    }
    // Lines already accepted are dropped too, so the caller is never left with half a state.
    if (!ok) {
      *state = FetchState();
      *why = path + ", line " + std::to_string(line) +
             ": not a state file of this program (remove it to start afresh)";
      return UE_FETCH_STATE;
    }
  }
  if (line == 0) {
    *why = path + " is empty (remove it to start afresh)";
    return UE_FETCH_STATE;
  }
  return UE_OK;
}

int WriteFetchState(const std::string& patchDir, const FetchState& state) {
  std::string text = std::string(kStateHeader) + "\nserial " + std::to_string(state.serial) + "\n";
  for (const std::string& key : state.keys) text += "key " + key + "\n";
  // An empty hash is left out because the reader accepts a "part" line only with exactly 64
  // lowercase hex digits.
  if (!state.partSha256.empty()) text += "part " + state.partSha256 + "\n";
  return ReplaceWith(patchDir, kStateName, kStateTempName, text);
}

bool ValidInstallId(const std::string& id) {
  if (id.empty() || id.size() > kIdMax) return false;
  for (unsigned char c : id)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

int LoadInstallId(const std::string& patchDir, std::string* id, std::string* why) {
  const std::string path = patchDir + "/" + kIdName;
  std::string text;
  // An id of the full 128 bytes and its newline take 129 bytes, which this limit of 130 leaves
  // room for.
  int err = ReadWhole(path.c_str(), kIdMax + 2, &text);
  if (err == ENOENT) {
    unsigned char random[16];
    randombytes_buf(random, sizeof(random));
    char hex[2 * sizeof(random) + 1];
    sodium_bin2hex(hex, sizeof(hex), random, sizeof(random));
    // The 32 hex digits then pass through the same trimming and validation as an id read from
    // disk.
    text = std::string(hex) + "\n";
    if (int rv = ReplaceWith(patchDir, kIdName, kIdTempName, text); rv != UE_OK) return rv;
  } else if (err != 0) {
    errno = err;
    if (err != EFBIG && err != EINVAL) return UE_READ;
    // Empty text fails the validation below, so an oversized file ends in the same message as a
    // malformed id.
    text.clear();
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!ValidInstallId(text)) {
    *why = path + " holds no installation id (remove it to have a new one made)";
    return UE_FETCH_STATE;
  }
  *id = text;
  return UE_OK;
}

int LockPatchDir(const std::string& patchDir) {
  const std::string path = patchDir + "/" + kLockName;
  // The file itself means nothing when it is left behind: only the flock on an open descriptor
  // counts. O_NOFOLLOW makes the open fail if the name is a symbolic link.
  int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return UE_WRITE;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Decided before sys_close, which may change errno.
    const bool busy = errno == EWOULDBLOCK;
    sys_close(fd);
    return busy ? UE_FETCH_BUSY : UE_WRITE;
  }
  return UE_OK;  // held until the process exits
}
