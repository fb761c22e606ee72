#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "archive/package_reader.h"
#include "common/big_buffer.h"
#include "common/globals.h"
#include "common/names.h"
#include "common/path_format.h"
#include "common/raii.h"
#include "common/regular_file.h"
#include "common/result.h"
#include "common/sys.h"
#include "common/tokenizer.h"
#include "fileops/fileops.h"
#include "fileops/flush_ahead.h"
#include "log/update_log.h"
#include "manifest/action_parse.h"
#include "manifest/actions.h"
#include "manifest/manifest.h"
#include "manifest/run.h"

namespace {

constexpr size_t kPatchOutputBuffer = 256u << 10;

}  // namespace

PatchAction::~PatchAction() {
  if (patchStream) fclose(patchStream);
  if (patchFilePath[0]) sys_remove(patchFilePath);
  big_free(sourceData);
}

int PatchAction::Parse(char* rest) {
  // The entry names something inside the archive, not on disk, so no path rule applies to it.
  const char* entry = NextToken("\"", &rest);
  if (!entry) return UE_PARSE;
  if (SkipArgumentSeparator(&rest) != UE_OK) return UE_PARSE;
  int rv = target.Parse(run, &rest, false);
  if (rv != UE_OK) return rv;
  patchEntry = entry;
  return UE_OK;
}

int PatchAction::Prepare() {
  PrimaryLogger().Printf("PREPARE PATCH %s", target.manifestPath);
  // The installed file is read through a last link too, so that link must stay inside as well.
  ConfinedPath where;
  int rv = target.Confine(kConfineFollowLast, &where);
  if (rv != UE_OK) return rv;
  patchNumber = run->patchCounter++;

  if (!FormatPath(patchFilePath, "%s/%s/%d.patch", run->paths.workingDir, kScratchDirName,
                  patchNumber)) {
    // A shortened name would be some other file; there is no scratch file then.
    PrimaryLogger().Printf("PREPARE PATCH: scratch path too long for: %s", target.manifestPath);
    return UE_WRITE;
  }
  sys_remove(patchFilePath);
  patchStream = sys_fopen(patchFilePath, "wb");
  if (!patchStream) {
    PrimaryLogger().Printf("PREPARE PATCH: unable to create the scratch file: %s, err: %d",
                           patchFilePath, errno);
    return UE_WRITE;
  }
  rv = run->package.ExtractToStream(patchEntry, patchStream);
  // Closed until Execute: a run of thousands of patches must not hold a descriptor for each.
  // Data still buffered is written by the close; losing it is a failed extraction.
  if (fclose(patchStream) != 0 && rv == UE_OK) rv = UE_EXTRACT_WRITE;
  patchStream = nullptr;
  LogExtractFailure(run, "PREPARE PATCH", patchEntry, rv);
  return rv;
}

int PatchAction::LoadSource(ConfinedPath* source, struct stat* sourceStat) {
  if (!patchFilePath[0]) return UE_READ;
  if (patchStream) fclose(patchStream);
  patchStream = sys_fopen(patchFilePath, "rb");
  if (!patchStream) {
    PrimaryLogger().Printf("unable to open patch file: %s, err: %d", patchFilePath, errno);
    return UE_READ;
  }
  int rv = ReadPatchHeader(patchStream, &header);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("EXECUTE PATCH: entry %s is not a valid patch", patchEntry);
    return rv;
  }

  // Walked again at the moment of use: the file is read in the directory found here.
  rv = target.Confine(kConfineFollowLast, source);
  if (rv != UE_OK) return rv;

  // Only a regular file: a FIFO in its place would block the run, a device feed it forever.
  bool notRegular = false;
  FILE* input = nullptr;
  if (source->missing) {
    errno = ENOENT;
  } else {
    input = OpenRegularFileAt(source->dirFd, source->leaf, &notRegular);
  }
  if (!input) {
    if (notRegular) {
      PrimaryLogger().Printf("not a regular file: %s", target.manifestPath);
      return UE_NOT_REGULAR_FILE;
    }
    PrimaryLogger().Printf("unable to open destination file: %s, err: %d", target.manifestPath,
                           errno);
    return UE_READ;
  }
  big_free(sourceData);
  sourceData = nullptr;
  rv = LoadSourceFile(input, &header, target.manifestPath, &sourceData);
  if (rv == UE_SOURCE_SIZE || rv == UE_SOURCE_CRC) run->NoteFailure(target.manifestPath, nullptr);
  int statRv = fstat(sys_fileno(input), sourceStat);
  int statErr = errno;
  fclose(input);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("LoadSourceFile failed");
    return rv;
  }
  if (statRv != 0) {
    PrimaryLogger().Printf("failed to read file status info: %s, err: %d", target.manifestPath,
                           statErr);
    return UE_READ;
  }
  return UE_OK;
}

int PatchAction::Execute() {
  PrimaryLogger().Printf("EXECUTE PATCH %s", target.manifestPath);

  // Both the file that is read (a last link followed) and the entry that is replaced are walked
  // to again now; what happens next happens in the directories found here.
  ConfinedPath source;
  ConfinedPath entry;
  struct stat st;
  int rv = LoadSource(&source, &st);
  if (rv == UE_OK) rv = target.Confine(0, &entry);
  if (rv != UE_OK) return rv;

  // In place the new version is written as "<path>.kiv-new" and renamed over the entry once
  // complete, the entry kept as its backup: the path holds the old file or the new one at
  // every instant. Where that name cannot be had, the old version is moved aside first and the
  // new one written in its place (anything found there then was put in by someone else).
  // A staged run rewrites the file in place, through a last link as before, in the directory
  // that link was resolved to.
  const bool staged = run->paths.staged;
  char newName[kMaxPath];
  struct stat was;
  const bool over = !staged && !entry.missing &&
                    fstatat(entry.dirFd, entry.leaf, &was, AT_SYMLINK_NOFOLLOW) == 0 &&
                    !S_ISDIR(was.st_mode) &&
                    ReadyNewEntry(entry.dirFd, entry.leaf, newName, target.targetPath);
  if (!staged && !over) {
    rv = backup_take(&run->backups, target.targetPath, &madeBackup);
    if (rv != UE_OK) return rv;
  }
  const char* written = over ? newName : entry.leaf;
  newEntryLeft = over;

  // Set-id bits only once the owner is right (keep_owner_and_mode).
  FILE* output = staged ? open_file_with_mode_at(source.dirFd, source.leaf, false, st.st_mode)
                        : open_file_with_mode_at(entry.dirFd, written, true, st.st_mode & ~07000);
  if (!output) {
    PrimaryLogger().Printf("unable to create new file: %s, err: %d", target.manifestPath, errno);
    rv = UE_PATCH_CREATE;
  } else {
    // A patch of many short runs would otherwise reach the file in as many small writes.
    MallocPtr<char> outputBuffer(static_cast<char*>(malloc(kPatchOutputBuffer)));
    if (outputBuffer) (void)setvbuf(output, outputBuffer.get(), _IOFBF, kPatchOutputBuffer);
    // Reserving the whole size up front makes a full disk show before the first write; a file
    // system that cannot reserve still gets the data written.
    (void)sys_fallocate(sys_fileno(output), 0, static_cast<off_t>(header.newSize));

    rv = ApplyPatch(&header, patchStream, sourceData, output);
    // Flushed by ApplyPatch: the disk can take the new file while the run goes on.
    if (rv == UE_OK) start_writeback(sys_fileno(output));
    // Written whole: a new file takes the old one's owner, and both it and a file rewritten in
    // a staged run the whole mode, set-id bits after the owner (a write clears them for anyone
    // but root).
    if (rv == UE_OK && keep_owner_and_mode(sys_fileno(output), st, target.manifestPath) != 0) {
      PrimaryLogger().Printf("EXECUTE PATCH %s: cannot set mode %04o, err: %d",
                             target.manifestPath, static_cast<unsigned>(st.st_mode & 07777),
                             errno);
      rv = UE_PATCH_CREATE;
    }
    // Data still buffered is written by the close; losing it is a failed write like any other.
    if (fclose(output) != 0 && rv == UE_OK) rv = UE_PATCH_WRITE;
  }

  fclose(patchStream);
  patchStream = nullptr;
  sys_remove(patchFilePath);
  patchFilePath[0] = '\0';
  big_free(sourceData);
  sourceData = nullptr;
  if (rv == UE_OK && over) {
    rv = backup_replace_at(&run->backups, entry.dirFd, entry.leaf, newName, target.targetPath,
                           &madeBackup);
  }
  if (over && (rv == UE_OK || remove_new_entry_at(entry.dirFd, newName) >= 0)) {
    newEntryLeft = false;
  }
  if (rv == UE_OK) {
    const ConfinedPath& done = staged ? source : entry;
    flush_ahead_note(&run->flushAhead, done.dirFd, done.leaf, header.newSize);
  }
  return rv;
}

int PatchAction::Finish(int status) {
  PrimaryLogger().Printf("FINISH PATCH %s", target.manifestPath);
  if (run->paths.staged) return UE_OK;
  int rv = status == UE_OK ? UE_OK : DropNewEntry(target, "PATCH", &newEntryLeft);
  // Only a backup this action made is its own to end.
  if (rv != UE_OK || !madeBackup) return rv;
  return FinishBackup(target, "PATCH", status);
}

ActionTouch PatchAction::Touches(const char** path) const {
  *path = target.targetPath;
  return ActionTouch::kFile;
}

PatchIfAction::~PatchIfAction() { delete[] conditionPath; }

int PatchIfAction::Parse(char* rest) {
  int rv = ParseConditionPath(run, &rest, &conditionPath);
  if (rv != UE_OK) return rv;
  return PatchAction::Parse(rest);
}

int PatchIfAction::Prepare() {
  bool runs = false;
  int rv = SettleCondition(run, &conditionPath, true, &runs);
  if (rv != UE_OK || !runs) return rv;
  return PatchAction::Prepare();
}

int PatchIfAction::Execute() {
  if (!conditionPath) return UE_OK;
  return PatchAction::Execute();
}

int PatchIfAction::Finish(int status) {
  if (!conditionPath) return UE_OK;
  return PatchAction::Finish(status);
}

ActionTouch PatchIfAction::Touches(const char** path) const {
  if (!conditionPath) return ActionTouch::kNothing;
  return PatchAction::Touches(path);
}
