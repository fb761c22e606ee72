/*
 * Writes, reads and checks a text list of files, links and directories with their modes, sizes and
 * SHA-256 digests. FormatFileList and ParseFileList are two sides of one line format, so a change
 * to either must be matched in the other. ScanFileListEntry builds the same kind of entry from
 * what is on disk, and FileListDrift compares such scans with a parsed list. Paths are relative to
 * a root and carry no trailing slash in memory; only the text form adds one to directories.
 */
#include "manifest/file_list.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "common/result.h"
#include "common/sys.h"

namespace {

// A SHA-256 in lower-case hex.
std::string Hex(const unsigned char (&hash)[crypto_hash_sha256_BYTES]) {
  // Two digits per byte plus the terminator that sodium_bin2hex writes: 65 characters for a
  // 32-byte hash.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof(hex), hash, sizeof(hash));
  return hex;
}

std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A decimal number of at most 19 digits at the start of `text`, up to a blank; false when
// there is none.
bool TakeNumber(const std::string& text, size_t* at, uint64_t* value) {
  size_t end = *at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // Nineteen digits always fit in 64 bits, so the conversion cannot overflow. The position moves
  // past the blank only on success.
  if (end == *at || end - *at > 19 || end >= text.size() || text[end] != ' ') return false;
  *value = strtoull(text.substr(*at, end - *at).c_str(), nullptr, 10);
  *at = end + 1;
  return true;
}

// Takes exactly four octal digits and a blank, the width ModeText writes: "0644 " is accepted,
// "644 " is not.
bool TakeMode(const std::string& text, size_t* at, mode_t* mode) {
  if (text.size() < *at + 5 || text[*at + 4] != ' ') return false;
  const std::string digits = text.substr(*at, 4);
  if (digits.find_first_not_of("01234567") != std::string::npos) return false;
  *mode = static_cast<mode_t>(strtoul(digits.c_str(), nullptr, 8));
  *at += 5;
  return true;
}

// Keeps a listed path from being absolute or climbing out of the root it is joined to. The test
// for two dots is broad: it also refuses a harmless name such as "a..b".
bool SafePath(const std::string& path) {
  return !path.empty() && path[0] != '/' && path.back() != '/' &&
         path.find("..") == std::string::npos && path.find('\0') == std::string::npos &&
         path.find("//") == std::string::npos;
}

// Splits one line without its newline. The path comes last and runs to the end of the line, so it
// may contain blanks. On false the entry may be partly filled.
bool ParseLine(const std::string& line, FileListEntry* e) {
  if (line.size() < 3 || line[1] != ' ') return false;
  e->kind = line[0];
  size_t at = 2;
  if (e->kind == 'f') {
    if (!TakeMode(line, &at, &e->mode) || !TakeNumber(line, &at, &e->size)) return false;
    // Needs 64 hex digits and a blank. In "f 0644 5 <digest> a" the digest starts at 9, the blank
    // is at 73 and the path starts at 74.
    if (line.size() < at + 65 || line[at + 64] != ' ') return false;
    e->digest = line.substr(at, 64);
    if (e->digest.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    at += 65;
  } else if (e->kind == 'l') {
    uint64_t length = 0;
    // The length is given because a target may itself contain blanks: in "l 3 a b p" the target is
    // "a b" and the path "p". Comparing with the remaining size first keeps the index below inside
    // the line, even for a huge length.
    if (!TakeNumber(line, &at, &length) || length == 0 || length >= line.size() - at ||
        line[at + length] != ' ')
      return false;
    e->target = line.substr(at, length);
    at += length + 1;
  } else if (e->kind == 'd') {
    if (!TakeMode(line, &at, &e->mode) || line.back() != '/') return false;
    // Leaves out the closing slash: "d 0755 lib/" gives "lib". A bare "/" leaves an empty path,
    // which SafePath refuses.
    e->path = line.substr(at, line.size() - at - 1);
    return SafePath(e->path);
  } else {
    return false;
  }
  e->path = line.substr(at);
  return SafePath(e->path);
}

// The SHA-256 of the regular file open as `fd`, which must hold `size` bytes.
bool DigestOf(int fd, uint64_t size, std::string* hex) {
  // Reads from the descriptor's current position, so it must be at the start of the file. The hash
  // is built in chunks, so memory use does not grow with the file.
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  static constexpr size_t kChunk = 256 * 1024;
  std::vector<unsigned char> buffer(kChunk);
  uint64_t total = 0;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    total += static_cast<uint64_t>(got);
  }
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, hash);
  *hex = Hex(hash);
  // A file that grew or shrank since its size was taken fails here, although the digest has been
  // stored by then.
  return total == size;
}

}  // namespace

std::string Sha256Hex(const void* data, size_t size) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, static_cast<const unsigned char*>(data), size);
  return Hex(hash);
}

// Takes the entries by value so that sorting leaves the caller's list alone. Duplicate paths are
// not removed, and ParseFileList refuses a list that has them.
std::string FormatFileList(std::vector<FileListEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const FileListEntry& a, const FileListEntry& b) { return a.path < b.path; });
  std::string text = std::string(kFileListHeader) + "\n";
  for (const FileListEntry& e : entries) {
    if (e.kind == 'f') {
      text += "f " + ModeText(e.mode) + " " + std::to_string(e.size) + " " + e.digest + " " +
              e.path + "\n";
    } else if (e.kind == 'l') {
      text += "l " + std::to_string(e.target.size()) + " " + e.target + " " + e.path + "\n";
    } else {
      text += "d " + ModeText(e.mode) + " " + e.path + "/\n";
    }
  }
  return text;
}

// Succeeds only if every line is valid; on UE_PARSE the entries read before the bad line remain in
// the vector. The header alone is a valid, empty list.
int ParseFileList(const std::string& text, std::vector<FileListEntry>* entries) {
  entries->clear();
  const std::string header = std::string(kFileListHeader) + "\n";
  // The header comparison fails on an empty text before back() is reached. The required final
  // newline means the search in the loop always finds a line end.
  if (text.compare(0, header.size(), header) != 0 || text.back() != '\n') return UE_PARSE;
  for (size_t at = header.size(); at < text.size();) {
    const size_t end = text.find('\n', at);
    FileListEntry e;
    if (!ParseLine(text.substr(at, end - at), &e)) return UE_PARSE;
    // Strictly ascending order is required, which also rules out the same path appearing twice.
    if (!entries->empty() && !(entries->back().path < e.path)) return UE_PARSE;
    entries->push_back(std::move(e));
    at = end + 1;
  }
  return UE_OK;
}

int ScanFileListEntry(const std::string& root, const std::string& path, FileListEntry* out) {
  *out = FileListEntry();
  out->path = path;
  const std::string full = root + "/" + path;
  struct stat st;
  // Examines the entry itself, so a link is recorded as a link and not as what it points to.
  if (lstat(full.c_str(), &st) != 0) return UE_READ;
  out->mode = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) {
    out->kind = 'd';
    return UE_OK;
  }
  if (S_ISLNK(st.st_mode)) {
    out->kind = 'l';
    // Leaves room beyond the reported length, because a completely filled buffer could mean a
    // cut-off target. For a reported 5 bytes the buffer holds 7, and a result of 7 is refused.
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    ssize_t got = readlink(full.c_str(), target.data(), target.size());
    if (got < 0 || static_cast<size_t>(got) >= target.size()) return UE_READ;
    out->target.assign(target.data(), static_cast<size_t>(got));
    return UE_OK;
  }
  if (!S_ISREG(st.st_mode)) {
    // No call has failed at this point, so errno is set by hand to give the caller something
    // meaningful.
    errno = EINVAL;
    return UE_READ;
  }
  out->kind = 'f';
  out->size = static_cast<uint64_t>(st.st_size);
  // Never through a link, and never blocking on something swapped in since the lstat.
  int fd = sys_open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return UE_READ;
  struct stat opened;
  // The type is checked again on the open descriptor, since the path may name something else by
  // now. The digest is held to the size from the earlier lstat, so a change in length in between
  // is an error.
  bool ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            DigestOf(fd, out->size, &out->digest);
  // Saved so that closing the file cannot overwrite the reason for a failure.
  int err = errno;
  (void)sys_close(fd);
  errno = err;
  return ok ? UE_OK : UE_READ;
}

// Returns the paths that differ, in list order. An entry that is missing, unreadable or of another
// kind counts as differing; entries on disk that the list does not name are not looked for.
std::vector<std::string> FileListDrift(const std::string& root,
                                       const std::vector<FileListEntry>& list) {
  std::vector<std::string> differing;
  for (const FileListEntry& want : list) {
    FileListEntry have;
    bool same = false;
    if (ScanFileListEntry(root, want.path, &have) == UE_OK && have.kind == want.kind) {
      // Mode bits in kDriftIgnoredModeBits may differ without counting as drift. Links are
      // compared by target alone.
      const mode_t mask = 07777 & ~kDriftIgnoredModeBits;
      switch (want.kind) {
        case 'f':
          same = (have.mode & mask) == (want.mode & mask) && have.size == want.size &&
                 have.digest == want.digest;
          break;
        case 'l': same = have.target == want.target; break;
        default: same = (have.mode & mask) == (want.mode & mask); break;
      }
    }
    if (!same) differing.push_back(want.path);
  }
  return differing;
}
