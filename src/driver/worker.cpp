#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/package_reader.h"
#include "common/globals.h"
#include "common/raii.h"
#include "common/result.h"
#include "common/sys.h"
#include "driver/driver.h"
#include "common/path_format.h"
#include "common/regular_file.h"
#include "fileops/fileops.h"
#include "common/names.h"
#include "common/sys.h"
#include "log/update_log.h"
#include "manifest/action.h"
#include "manifest/dry_run.h"
#include "manifest/installed.h"
#include "manifest/manifest.h"
#include "manifest/run.h"
#include "recovery/recovery.h"

namespace {

void LogPathTooLong(const char* operation, const char* base, const char* suffix) {
  PrimaryLogger().Printf("%s: path too long: %s%s", operation, base, suffix);
}

// Says why neither manifest entry could be extracted: the file is no archive, or the entry the
// run looked for is missing or broken (the newer name when the archive has it).
void LogManifestFailure(UpdateRun* run, const char* manifestPath, int v3Rv, int v2Rv) {
  PackageReader& package = run->package;
  if (!package.IsArchive()) {
    PrimaryLogger().Printf("DoUpdate: not an update archive (bad magic, cut short, or index "
                           "outside the file): %s/%s", run->paths.patchDir, kArchiveName);
    return;
  }
  const char* kV3 = kManifestEntry;
  const char* kV2 = kOldManifestEntry;
  if (upk_find_entry(package.archive, kV3)) {
    LogExtractFailure(run, "DoUpdate", kV3, v3Rv);
  } else if (upk_find_entry(package.archive, kV2)) {
    LogExtractFailure(run, "DoUpdate", kV2, v2Rv);
  } else {
    PrimaryLogger().Printf("DoUpdate: the archive holds neither %s nor %s", kV3, kV2);
  }
  if (v2Rv == UE_WRITE) {
    PrimaryLogger().Printf("DoUpdate: the working directory cannot be written: %s", manifestPath);
  }
}

void RemoveScratchDir(const UpdateRun* run) {
  char scratchDir[kMaxPath];
  if (FormatPath(scratchDir, "%s/%s", run->paths.workingDir, kScratchDirName)) {
    (void)ensure_remove_recursive(scratchDir, false);
  }
}

// The last step of a staged run: the whole copy on disk, then the mark that says so.
int MarkStagedCopyFinished(const UpdateRun* run) {
  const char* workingDir = run->paths.workingDir;
  char mark[kMaxPath];
  if (!FormatPath(mark, "%s/%s", workingDir, kStagedMarkName)) {
    LogPathTooLong("MarkStagedCopyFinished", workingDir, kStagedMarkName);
    return UE_WRITE;
  }
  int dirFd = sys_open(workingDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || sys_syncfs(dirFd) != 0) {
    PrimaryLogger().Printf("MarkStagedCopyFinished: sync failed: %s, err: %d", workingDir,
                           errno);
    if (dirFd >= 0) sys_close(dirFd);
    return UE_WRITE;
  }
  int fd = sys_open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && sys_fsync(fd) == 0;
  if (fd >= 0 && sys_close(fd) != 0) ok = false;
  ok = ok && sys_fsync(dirFd) == 0;
  sys_close(dirFd);
  if (!ok) {
    PrimaryLogger().Printf("MarkStagedCopyFinished: cannot write %s, err: %d", mark, errno);
    return UE_WRITE;
  }
  return UE_OK;
}

// Steps of an ordinary or staged update once the mode is known: open the archive, check its
// signature when the installation trusts keys, stage the copy, run the manifest, clean the
// scratch directory up, and mark a staged copy finished.
int ApplyArchive(UpdateRun* run) {
  const RunPaths& paths = run->paths;
  PackageReader& package = run->package;
  char archivePath[kMaxPath];
  if (!FormatPath(archivePath, "%s/%s", paths.patchDir, kArchiveName)) {
    LogPathTooLong("UpdateWorker", paths.patchDir, "/update.upk");
    return UE_READ;
  }
  // Refused before the reader opens it: a FIFO or a device is no archive.
  bool notRegular = false;
  if (FILE* probe = OpenRegularFile(archivePath, &notRegular)) {
    fclose(probe);
  } else if (notRegular) {
    PrimaryLogger().Printf("UpdateWorker: the archive is not a regular file: %s", archivePath);
    return UE_NOT_REGULAR_FILE;
  } else if (errno == ENOENT) {
    // Removed after the download, or never fetched: said with the file in the closing line.
    PrimaryLogger().Printf("UpdateWorker: there is no update archive: %s", archivePath);
    run->NoteFailure(archivePath, strerror(ENOENT));
    return UE_READ;
  }
  TrustedKeys trusted;
  int rv = LoadTrustedKeys(&trusted, run);
  if (rv != UE_OK) return rv;
  rv = package.Open(archivePath);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("UpdateWorker: unable to open the update archive: %s, err: %d",
                           archivePath, errno);
    return rv;
  }
  // Whoever may write the archive could change it between the check and the extraction: the
  // run checks a private copy and extracts from that copy only.
  if (trusted.required) {
    rv = VerifyArchiveCopy(&package, paths.workingDir, trusted);
    if (rv != UE_OK) {
      package.Close();
      return rv;
    }
  }

  if (paths.staged && !paths.osUpdate) {
    rv = StageInstallCopy(run);
    if (rv != UE_OK) {
      package.Close();
      return rv;
    }
  }

  rv = DoUpdate(run);
  package.Close();

  RemoveScratchDir(run);
  if (rv == UE_OK && paths.staged) rv = MarkStagedCopyFinished(run);
  return rv;
}

}  // namespace

void WriteFinalStatus(UpdateRun* run, int rv) {
  const RunPaths& paths = run->paths;
  // For the other modes the Finish pass has already set it.
  if (rv == UE_OK && paths.replace) run->updateOk = true;
  if (rv != UE_OK) run->updateOk = false;
  if (rv == UE_OK) {
    PrimaryLogger().Printf("succeeded");
    run->statusWritten = WriteResultStatus(paths, UE_OK);
    return;
  }
  if (paths.staged || paths.replace) {
    // A failed staged copy must not be mistaken for a ready one by a later replace request.
    (void)ensure_remove_recursive(paths.workingDir, false);
    run->statusWritten = paths.replace ? WriteUpdateStatus(paths, "pending")
                                       : WriteResultStatus(paths, rv);
    return;
  }
  PrimaryLogger().Printf("failed: %d", rv);
  run->statusWritten = WriteResultStatus(paths, rv);
}

void* UpdateWorker(void* argument) {
  UpdateRun* run = static_cast<UpdateRun*>(argument);
  const RunPaths& paths = run->paths;
  // An installation that an interrupted run left half changed is made whole before anything
  // else touches it; the run goes no further when that fails.
  bool alreadyApplied = false;
  bool swapCompleted = false;
  // Judged while the program file is the one that runs: the recovery of an interrupted update
  // of the program itself may put its old file back.
  if (!paths.replace) ResolveTrustedKeysPath(run);
  // A replace request stopped halfway may have left no installation at its name at all.
  int rv = replace_recover(&run->journal, paths.installDir, &swapCompleted);
  if (rv == UE_OK) rv = journal_recover(paths, &alreadyApplied);
  if (rv == UE_OK && alreadyApplied && !paths.staged && !paths.replace) {
    // Killed after it had committed: applying the archive again would meet the new files.
    // Only the scratch files it left in the working directory remain to go.
    RemoveScratchDir(run);
    run->updateOk = true;
  } else if (rv == UE_OK && swapCompleted && paths.replace) {
    // The request this one repeats was stopped once its swap had begun, and recovery has
    // completed it: the staged copy is the installation, and there is nothing left to swap in.
    PrimaryLogger().Printf("the interrupted replace request is completed: the staged copy is "
                           "in place");
  } else if (rv == UE_OK) {
    rv = paths.replace ? ApplyReplaceRequest(run) : ApplyArchive(run);
  }
  // A code that is not in the table of results would reach the status file as a number no
  // one can explain; every failure has its code by now, and this keeps it so.
  if (rv < 0) {
    PrimaryLogger().Printf("UpdateWorker: failure without a code (%d), reported as %d", rv,
                           UE_WRITE);
    rv = UE_WRITE;
  }
  WriteFinalStatus(run, rv);
  // After the final status: a stop before this point finds the record and completes the run.
  // The record goes only when nothing is left to do.
  if (!journal_end(&run->journal, !run->finishIncomplete)) {
    PrimaryLogger().Printf(rv == UE_OK ? "the clean-up is completed by the next run"
                                       : "the roll-back is completed by the next run");
  }
  PrimaryLogger().Printf("calling QuitProgressUI");
  QuitProgressUI();
  return reinterpret_cast<void*>(static_cast<intptr_t>(rv));
}

int ApplyReplaceRequest(UpdateRun* run) {
  const char* installDir = run->paths.installDir;
  // rename_file may write into its destination while it creates parent directories, so the
  // installation path goes in as a copy of its own.
  char destDir[kMaxPath];
  char tmpDir[kMaxPath];
  char newDir[kMaxPath];
  if (!FormatPath(destDir, "%s", installDir) ||
      !FormatPath(tmpDir, "%s%s", installDir, kReplacedSuffix) ||
      !FormatPath(newDir, "%s/%s", tmpDir, kStagedCopyName)) {
    LogPathTooLong("ApplyReplaceRequest", installDir, ".bak/updated");
    return UE_WRITE;
  }

  // A staged run that was stopped leaves a copy without its mark; swapping that in would
  // replace the application by part of it.
  char mark[kMaxPath];
  if (!FormatPath(mark, "%s/updated/%s", destDir, kStagedMarkName)) {
    LogPathTooLong("ApplyReplaceRequest", destDir, "/updated/.kiv-staged-complete");
    return UE_WRITE;
  }
  struct stat st;
  if (lstat(mark, &st) != 0 || !S_ISREG(st.st_mode)) {
    PrimaryLogger().Printf("ApplyReplaceRequest: no finished staged copy: %s", mark);
    return UE_STAGED_INCOMPLETE;
  }

  // A leftover of an earlier request (recovery has completed any swap it was part of).
  (void)ensure_remove_recursive(tmpDir, false);

  // Before the first rename: a stop anywhere from here on is completed by the next run.
  int rv = replace_begin(&run->journal, installDir);
  if (rv != UE_OK) return rv;

  PrimaryLogger().Printf("Begin moving destDir (%s) to tmpDir (%s)", destDir, tmpDir);
  rv = rename_file(destDir, tmpDir, true);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("Moving destDir to tmpDir failed, err: %d", rv);
    (void)replace_abandon(&run->journal, installDir);
    return rv;
  }

  PrimaryLogger().Printf("Begin moving newDir (%s) to destDir (%s)", newDir, destDir);
  rv = rename_file(newDir, destDir, true);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("Moving newDir to destDir failed, err: %d", rv);
    PrimaryLogger().Printf("Now, try to move tmpDir back to destDir");
    (void)ensure_remove_recursive(destDir, false);
    int backRv = rename_file(tmpDir, destDir, true);
    if (backRv != UE_OK) {
      // The record stays: the next run finishes the swap or puts the installation back.
      PrimaryLogger().Printf("Moving tmpDir back to destDir failed, err: %d", backRv);
    } else {
      (void)replace_abandon(&run->journal, installDir);
    }
    return rv;
  }
  // The new installation is in place; what is left (the old one's removal) a stop leaves to
  // the next run, with the record.
  (void)replace_complete(&run->journal, installDir);
  return UE_OK;
}

int StageInstallCopy(UpdateRun* run) {
  const char* installDir = run->paths.installDir;
  const char* workingDir = run->paths.workingDir;
  char excludedPaths[2][kMaxPath];
  if (!FormatPath(excludedPaths[0], "%s/%s", installDir, "updated") ||
      !FormatPath(excludedPaths[1], "%s/%s", installDir, "updates/0")) {
    LogPathTooLong("StageInstallCopy", installDir, "/updates/0");
    return UE_READ;
  }
  CopyFailure failure;
  int rv = ensure_copy_recursive(installDir, workingDir, excludedPaths, &failure);
  if (rv != UE_OK && failure.path[0]) run->NoteWriteFailure(failure.path, failure.error);
  // A mark the installation carries (its own swap stopped before removing it) says nothing
  // about this copy.
  char mark[kMaxPath];
  if (rv == UE_OK && FormatPath(mark, "%s/%s", workingDir, kStagedMarkName)) {
    (void)sys_unlink(mark);
  }
  return rv;
}

int DoUpdate(UpdateRun* run) {
  const char* workingDir = run->paths.workingDir;
  char manifestPath[kMaxPath];
  if (!FormatPath(manifestPath, "%s/%s/%s", workingDir, kScratchDirName, kScratchManifestName)) {
    LogPathTooLong("DoUpdate", workingDir, "/updating/update.manifest");
    return UE_READ;
  }
  if (ensure_parent_dir(manifestPath) != UE_OK) {
    // Said where whoever started the run looks first; the extraction below fails with UE_WRITE.
    int err = errno;
    fprintf(stderr, "The working directory cannot be written (%s): %s\n", workingDir,
            strerror(err));
  }

  int rv = run->package.ExtractToFile(kManifestEntry, manifestPath);
  if (rv != UE_OK) {
    int v3Rv = rv;
    rv = run->package.ExtractToFile(kOldManifestEntry, manifestPath);
    if (rv != UE_OK) {
      PrimaryLogger().Printf("DoUpdate: error extracting manifest file");
      LogManifestFailure(run, manifestPath, v3Rv, rv);
      return rv;
    }
  }

  HeapText text(GetManifestContents(manifestPath));
  (void)sys_unlink(manifestPath);
  if (!text) {
    PrimaryLogger().Printf("DoUpdate: error opening manifest file: %s", manifestPath);
    return UE_READ;
  }

  // The installation's record against the archive, before anything is parsed or changed; a
  // complete update's file list tells whether an installation of its version needs a repair.
  std::string fileList;
  const bool haveList = ReadArchiveFileList(run->package, &fileList) == UE_OK;
  InstalledCheck installed;
  rv = CheckInstalled(run->BaseDir(), run->package.archive, text.get(),
                      haveList ? &fileList : nullptr, DowngradeAllowed(), &installed);
  PrimaryLogger().Printf("INSTALLED %s", installed.note.c_str());
  if (rv == UE_ALREADY_APPLIED) {
    // Nothing to do is no failure: the installation already is what the update makes it.
    run->updateOk = true;
    return UE_OK;
  }
  if (rv != UE_OK) return rv;

  // Declared after the text: actions keep pointers into it, so they must be destroyed first.
  ActionSequence sequence(run);
  rv = ParseManifest(text.get(), sequence);
  if (rv != UE_OK) return rv;
  // The record changes last, and only with the rest of the update.
  if (installed.archiveNamed && sequence.count > 0) {
    auto* record = new RecordInstalledAction(run, installed.archiveId, installed.archiveVersion,
                                             installed.archiveContent);
    rv = record->Parse(nullptr);
    if (rv != UE_OK) {
      delete record;
      return rv;
    }
    sequence.Append(record);
  }

  return RunPasses(sequence);
}
