#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "archive/package_reader.h"
#include "common/globals.h"
#include "common/path_format.h"
#include "common/result.h"
#include "common/tokenizer.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "manifest/action_parse.h"
#include "manifest/actions.h"

int gPatchCounter = 0;

PatchAction::~PatchAction() {
  if (patchStream) fclose(patchStream);
  if (patchFilePath[0]) remove(patchFilePath);
  free(sourceData);
}

int PatchAction::Parse(char* rest) {
  // The entry names something inside the archive, not on disk, so no path rule applies to it.
  const char* entry = NextToken("\"", &rest);
  if (!entry) return UE_PARSE;
  if (SkipArgumentSeparator(&rest) != UE_OK) return UE_PARSE;
  int rv = target.Parse(&rest, false);
  if (rv != UE_OK) return rv;
  patchEntry = entry;
  return UE_OK;
}

int PatchAction::Prepare() {
  PrimaryLogger().Printf("PREPARE PATCH %s", target.manifestPath);
  patchNumber = gPatchCounter++;

  if (!FormatPath(patchFilePath, "%s/updating/%d.patch", gWorkingDir, patchNumber)) {
    // A shortened name would be some other file; there is no scratch file then.
    PrimaryLogger().Printf("PREPARE PATCH: scratch path too long for: %s", target.manifestPath);
    return UE_WRITE;
  }
  remove(patchFilePath);
  patchStream = fopen(patchFilePath, "wb+");
  if (!patchStream) return UE_WRITE;
  return gPackage.ExtractToStream(patchEntry, patchStream);
}

int PatchAction::Execute() {
  PrimaryLogger().Printf("EXECUTE PATCH %s", target.manifestPath);

  // Rewinding also flushes what the extraction left buffered, so the header check below sees
  // the whole patch on disk.
  if (!patchStream || fseek(patchStream, 0, SEEK_SET) != 0) return UE_READ;
  int rv = ReadPatchHeader(patchStream, &header);
  if (rv != UE_OK) return rv;

  FILE* source = fopen(target.targetPath, "rb");
  if (!source) {
    PrimaryLogger().Printf("unable to open destination file: %s, err: %d", target.manifestPath,
                           errno);
    return UE_READ;
  }
  rv = LoadSourceFile(source, &header, target.manifestPath, &sourceData);
  fclose(source);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("LoadSourceFile failed");
    return rv;
  }

  struct stat st;
  if (stat(target.targetPath, &st) != 0) {
    PrimaryLogger().Printf("failed to read file status info: %s, err: %d", target.manifestPath,
                           errno);
    return UE_READ;
  }

  // Everything above only read; from here on the old version waits under its backup name.
  if (!gStagedUpdate) {
    rv = backup_create(target.targetPath);
    if (rv != UE_OK) return rv;
  }

  FILE* output = open_file_with_mode(target.targetPath, "wb+", st.st_mode);
  if (!output) {
    PrimaryLogger().Printf("unable to create new file: %s, err: %d", target.manifestPath, errno);
    return UE_PATCH_CREATE;
  }
  // Reserving the whole size up front makes a full disk show before the first write; a file
  // system that cannot reserve still gets the data written.
  (void)posix_fallocate(fileno(output), 0, static_cast<off_t>(header.newSize));

  rv = ApplyPatch(&header, patchStream, sourceData, output);

  fclose(patchStream);
  patchStream = nullptr;
  remove(patchFilePath);
  patchFilePath[0] = '\0';
  free(sourceData);
  sourceData = nullptr;
  // Data still buffered is written by the close; losing it is a failed write like any other.
  if (fclose(output) != 0 && rv == UE_OK) rv = UE_PATCH_WRITE;
  return rv;
}

void PatchAction::Finish(int status) {
  PrimaryLogger().Printf("FINISH PATCH %s", target.manifestPath);
  if (gStagedUpdate) return;
  if (status == UE_OK) {
    (void)backup_delete(target.targetPath);
  } else {
    (void)backup_restore(target.targetPath, target.manifestPath);
  }
}

PatchIfAction::~PatchIfAction() { delete[] conditionPath; }

int PatchIfAction::Parse(char* rest) {
  int rv = ParseConditionPath(&rest, &conditionPath);
  if (rv != UE_OK) return rv;
  return PatchAction::Parse(rest);
}

int PatchIfAction::Prepare() {
  if (!ConditionHolds(&conditionPath, true)) return UE_OK;
  return PatchAction::Prepare();
}

int PatchIfAction::Execute() {
  if (!conditionPath) return UE_OK;
  return PatchAction::Execute();
}

void PatchIfAction::Finish(int status) {
  if (!conditionPath) return;
  PatchAction::Finish(status);
}
