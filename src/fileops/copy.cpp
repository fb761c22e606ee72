// Copies of files, symbolic links and trees, and renames into place.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "common/regular_file.h"
#include "common/result.h"
#include "common/sys.h"
#include "fileops/fileops.h"
#include "fileops/fileops_internal.h"
#include "log/update_log.h"

using fileops_internal::DirPtr;
using fileops_internal::FilePtr;
using fileops_internal::IsDotEntry;

namespace {

constexpr size_t kCopyBufferSize = 32768;
constexpr size_t kKernelCopyChunk = 1 << 30;

// Opens `path` for reading only if it is still the regular file the caller examined: the open
// never blocks (a FIFO without a writer would) and never follows a link that appeared since.
// The source is only read, so its mode stays as it is.
FILE* OpenRegularForReading(const char* path) {
  return OpenRegularFile(path, nullptr, O_NOFOLLOW);
}

// Records the destination a copy could not write and the errno that said why.
void NoteCopyFailure(CopyFailure* failure, const char* path, int error) {
  if (!failure) return;
  snprintf(failure->path, sizeof(failure->path), "%s", path);
  failure->error = error;
}


bool IsExcluded(const char* path, const char excludedPaths[2][kMaxPath]) {
  if (!excludedPaths) return false;
  // Bounded: a slot is kMaxPath bytes whether or not its writer terminated it.
  return strncasecmp(path, excludedPaths[0], kMaxPath) == 0 ||
         strncasecmp(path, excludedPaths[1], kMaxPath) == 0;
}

}  // namespace

int keep_owner_and_mode(int fd, const struct stat& source, const char* shown) {
  mode_t mode = source.st_mode & 07777;
  struct stat copy;
  if (fstat(fd, &copy) != 0) return -1;
  if ((copy.st_uid != source.st_uid || copy.st_gid != source.st_gid) &&
      sys_fchown(fd, source.st_uid, source.st_gid) != 0) {
    const int err = errno;
    const bool setId = (mode & (S_ISUID | S_ISGID)) != 0;
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (setId || geteuid() == 0) {
      PrimaryLogger().Printf("keep_owner_and_mode: cannot give %s to %u:%u, err: %d%s", shown,
                             static_cast<unsigned>(source.st_uid),
                             static_cast<unsigned>(source.st_gid), err,
                             setId ? "; its set-id bits are dropped" : "");
    }
  }
  return sys_fchmod(fd, mode);
}

int ensure_copy_symlink(const char* source, const char* destination, CopyFailure* failure) {
  // One byte more than readlink may fill, so the text is always terminated.
  char target[kMaxPath + 1] = {};
  ssize_t n = readlink(source, target, kMaxPath);
  if (n >= kMaxPath) {
    // readlink cuts the text silently at the size asked for; a cut target makes a wrong link.
    n = -1;
    errno = ENAMETOOLONG;
  }
  if (n < 0) {
    PrimaryLogger().Printf("ensure_copy_symlink: failed to read the link: %s, err: %d", source,
                           errno);
    return UE_READ;
  }
  if (sys_symlink(target, destination) != 0) {
    NoteCopyFailure(failure, destination, errno);
    PrimaryLogger().Printf("ensure_copy_symlink: failed to create the new link: %s, target: %s err: %d",
                           destination, target, errno);
    return UE_READ;
  }
  // A link has no mode of its own; its owner is kept as a file's is.
  struct stat st;
  if (geteuid() == 0 && lstat(source, &st) == 0 &&
      sys_fchownat(AT_FDCWD, destination, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    PrimaryLogger().Printf("ensure_copy_symlink: cannot give %s to %u:%u, err: %d", destination,
                           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                           errno);
  }
  return 0;
}

int ensure_copy(const char* source, const char* destination, CopyFailure* failure) {
  struct stat st;
  if (lstat(source, &st) != 0) {
    PrimaryLogger().Printf("ensure_copy: failed to read file status info: %s, err: %d", source,
                           errno);
    return UE_READ;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(source, destination, failure);
  if (!S_ISREG(st.st_mode)) {
    PrimaryLogger().Printf("ensure_copy: not a regular file: %s", source);
    return UE_READ;
  }

  FilePtr in(OpenRegularForReading(source));
  if (!in) {
    PrimaryLogger().Printf("ensure_copy: failed to open the file for reading: %s, err: %d",
                           source, errno);
    return UE_READ;
  }
  // Without set-id bits until the copy has its owner (keep_owner_and_mode).
  FilePtr out(open_file_with_mode(destination, "wb", S_IFREG | (st.st_mode & 0777)));
  if (!out) {
    NoteCopyFailure(failure, destination, errno);
    PrimaryLogger().Printf("ensure_copy: failed to open the file for writing: %s, err: %d",
                           destination, errno);
    return UE_WRITE;
  }
  // The kernel copies without the data passing through here, sharing blocks where the file
  // system can. Whatever it cannot do is left to the loop below, which goes on from where the
  // kernel stopped: both descriptors have moved by what it copied, and the streams hold
  // nothing buffered yet.
  off_t kernelCopied = 0;
  bool copied = false;
  for (;;) {
    ssize_t n = sys_copy_file_range(sys_fileno(in.get()), nullptr, sys_fileno(out.get()), nullptr,
                                    kKernelCopyChunk, 0);
    if (n > 0) {
      kernelCopied += n;
      continue;
    }
    // An end before the size the file had is no end: some files report data they will only
    // give to read.
    copied = n == 0 && kernelCopied >= st.st_size;
    break;
  }

  std::unique_ptr<char[]> buffer(copied ? nullptr : new (std::nothrow) char[kCopyBufferSize]);
  if (!copied && !buffer) return UE_MEMORY;

  while (!copied && !feof(in.get())) {
    size_t got = fread(buffer.get(), 1, kCopyBufferSize, in.get());
    if (ferror(in.get())) {
      PrimaryLogger().Printf("ensure_copy: failed to read the file: %s, err: %d", source, errno);
      return UE_READ;
    }
    for (size_t done = 0; done < got;) {
      size_t put = fwrite(buffer.get() + done, 1, got - done, out.get());
      if (put == 0) {
        NoteCopyFailure(failure, destination, errno);
        PrimaryLogger().Printf("ensure_copy: failed to write the file: %s, err: %d", destination,
                               errno);
        return UE_COPY_WRITE;
      }
      done += put;
    }
  }

  // Buffered data meets the disk only here; a copy whose tail was lost is no copy.
  int writeErr = fflush(out.get()) == 0 ? 0 : errno;
  // The descriptor written is the file whose owner and mode are set, whatever its name leads
  // to now.
  int rv = writeErr == 0 ? keep_owner_and_mode(sys_fileno(out.get()), st, destination) : 0;
  const int modeErr = errno;
  buffer.reset();
  if (fclose(out.release()) != 0 && writeErr == 0) writeErr = errno;
  if (writeErr != 0) {
    NoteCopyFailure(failure, destination, writeErr);
    PrimaryLogger().Printf("ensure_copy: failed to write the file: %s, err: %d", destination,
                           writeErr);
    return UE_COPY_WRITE;
  }
  if (rv != 0) NoteCopyFailure(failure, destination, modeErr);
  return rv;
}

int ensure_copy_recursive(const char* source, const char* destination,
                          const char excludedPaths[2][kMaxPath], CopyFailure* failure) {
  struct stat st;
  int rv = lstat(source, &st);
  if (rv != 0) {
    PrimaryLogger().Printf("ensure_copy_recursive: path doesn't exist: %s, rv: %d, err: %d",
                           source, rv, errno);
    return UE_READ;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(source, destination, failure);
  if (S_ISREG(st.st_mode)) return ensure_copy(source, destination, failure);
  if (!S_ISDIR(st.st_mode)) {
    // A FIFO, socket or device holds no installed data, and reading one could block or never
    // end.
    PrimaryLogger().Printf("ensure_copy_recursive: skipping special file: %s", source);
    return 0;
  }

  // The maker's alone until it has the source's owner and mode, which the umask cannot narrow
  // and which keep a set-group-id bit.
  rv = sys_mkdir(destination, S_IRWXU);
  if (rv != 0 && errno != EEXIST) {
    NoteCopyFailure(failure, destination, errno);
    PrimaryLogger().Printf(
        "ensure_copy_recursive: could not create destination directory: %s, rv: %d, err: %d",
        destination, rv, errno);
    return UE_WRITE;
  }
  const int made = sys_open(destination, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  rv = made < 0 ? -1 : keep_owner_and_mode(made, st, destination);
  const int modeErr = errno;
  if (made >= 0) sys_close(made);
  if (rv != 0) {
    NoteCopyFailure(failure, destination, modeErr);
    PrimaryLogger().Printf(
        "ensure_copy_recursive: could not give the destination directory its mode: %s, err: %d",
        destination, modeErr);
    return UE_WRITE;
  }

  DirPtr dir(opendir(source));
  if (!dir) {
    PrimaryLogger().Printf("ensure_copy_recursive: path is not a directory: %s, rv: %d, err: %d",
                           source, rv, errno);
    return UE_READ;
  }

  while (struct dirent* entry = readdir(dir.get())) {
    if (IsDotEntry(entry->d_name)) continue;
    char childSource[kMaxPath];
    if (!FormatPath(childSource, "%s/%s", source, entry->d_name)) {
      PrimaryLogger().Printf("ensure_copy_recursive: path too long: %s/%s", source,
                             entry->d_name);
      return UE_READ;
    }
    if (IsExcluded(childSource, excludedPaths)) continue;
    char childDestination[kMaxPath];
    if (!FormatPath(childDestination, "%s/%s", destination, entry->d_name)) {
      PrimaryLogger().Printf("ensure_copy_recursive: path too long: %s/%s", destination,
                             entry->d_name);
      return UE_WRITE;
    }
    rv = ensure_copy_recursive(childSource, childDestination, excludedPaths, failure);
    if (rv != 0) return rv;
  }
  return 0;
}

namespace fileops_internal {

int RenameEntry(const char* source, char* destination, bool fileOrDirOnly, bool ownEntry) {
  int rv = ensure_parent_dir(destination);
  if (rv != 0) return rv;

  struct stat st;
  if (stat(source, &st) != 0) {
    int err = errno;
    // A dangling link resolves to nothing but is still an entry that can be moved.
    if (!ownEntry || lstat(source, &st) != 0 || !S_ISLNK(st.st_mode)) {
      PrimaryLogger().Printf("rename_file: failed to read file status info: %s, err: %d", source,
                             err);
      return UE_READ;
    }
  }

  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    if (fileOrDirOnly && !S_ISDIR(st.st_mode)) {
      PrimaryLogger().Printf("rename_file: path present, but not a file: %s, err: %d", source,
                             errno);
      return UE_RENAME_NOT_A_FILE;
    }
    PrimaryLogger().Printf("rename_file: proceeding to rename the directory");
  }

  struct stat destSt;
  bool destExists = ownEntry ? lstat(destination, &destSt) == 0 : access(destination, F_OK) == 0;
  if (destExists && ensure_remove(destination) != 0) {
    PrimaryLogger().Printf("rename_file: destination file exists and could not be removed: %s",
                           destination);
    return UE_RENAME_DEST_BUSY;
  }

  if (sys_rename(source, destination) != 0) {
    PrimaryLogger().Printf("rename_file: failed to rename file - src: %s, dst:%s, err: %d",
                           source, destination, errno);
    return UE_WRITE;
  }
  return 0;
}

}  // namespace fileops_internal

int rename_file(const char* source, char* destination, bool fileOrDirOnly) {
  return fileops_internal::RenameEntry(source, destination, fileOrDirOnly, false);
}
