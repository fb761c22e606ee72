// The file list of a version: every file, symbolic link and directory the version's tree holds,
// with what makes each what it is (mode, size and SHA-256 of a file, a link's target). mkupdate
// writes it into every complete update; its SHA-256 is the version's content id, which every
// manifest names and the installed record keeps. Compared with an installation it tells whether
// the installation still is that version.
//
// Text, LF line ends, sorted by path byte-wise, each path at most once:
//   kiv-files 1
//   f <mode, 4 octal digits> <size> <sha256, 64 lower-case hex> <path>
//   l <target length> <target> <path>
//   d <mode, 4 octal digits> <path>/
// The path is the rest of the line (it may hold blanks); a link's target is taken by its length.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr char kFileListHeader[] = "kiv-files 1";

// A list larger than this is refused when read from an archive or a download.
constexpr size_t kFileListMax = 64u << 20;

struct FileListEntry {
  char kind = 'f';     // 'f' file, 'l' symbolic link, 'd' directory
  mode_t mode = 0;     // f, d: the permission bits
  uint64_t size = 0;   // f
  std::string digest;  // f: SHA-256, 64 lower-case hex digits
  std::string target;  // l: the target exactly as stored
  std::string path;    // relative, '/'-separated, without a trailing slash
};

// The list's text for `entries`, sorted by path.
std::string FormatFileList(std::vector<FileListEntry> entries);

// Parses `text` into `entries`. UE_OK; UE_PARSE when the header is not the first line, a line
// is malformed, a path is empty, absolute or holds "..", or the paths are not in strictly
// ascending byte-wise order.
[[nodiscard]] int ParseFileList(const std::string& text, std::vector<FileListEntry>* entries);

// What stands at `path` below `root`, the entry itself (a last link is not followed), into
// `out` with out->path = path. UE_OK; UE_READ when nothing can be examined or read there (errno
// kept: ENOENT when nothing is there) or it is neither a file, a link nor a directory.
[[nodiscard]] int ScanFileListEntry(const std::string& root, const std::string& path,
                                    FileListEntry* out);

// The entries of `list` that the installation at `root` does not hold as listed, in the list's
// order: missing, of another kind, size, digest or link target, or of another mode. Modes
// compare without the group and other write bits (kDriftIgnoredModeBits), which the applier's
// umask may take from what it creates. Entries the installation holds beyond the list are no
// drift. Reads and changes nothing else.
std::vector<std::string> FileListDrift(const std::string& root,
                                       const std::vector<FileListEntry>& list);

constexpr mode_t kDriftIgnoredModeBits = 022;

// The SHA-256 of `size` bytes at `data`, in 64 lower-case hex digits.
std::string Sha256Hex(const void* data, size_t size);
