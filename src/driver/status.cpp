#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/globals.h"
#include "common/path_format.h"
#include "common/result.h"
#include "driver/driver.h"
#include "fileops/fileops.h"
#include "log/update_log.h"

bool WriteUpdateStatus(const char* text) {
  char path[kMaxPath];
  if (!FormatPath(path, "%s/update.status", gPatchDir)) return false;
  if (ensure_parent_dir(path) != UE_OK) return false;

  // Emptied and rewritten in place: whoever polls the file reads it by name.
  FILE* file = fopen(path, "wb+");
  if (!file) return false;
  size_t length = strlen(text);
  // fwrite of zero bytes stores no item; an empty status is still a successful write.
  bool written = length == 0 || fwrite(text, length, 1, file) == 1;
  // The few bytes usually reach the disk only when the file is closed: a full disk shows there.
  bool closed = fclose(file) == 0;
  return written && closed;
}

void WriteResultStatus(int code) {
  if (code == UE_OK) {
    (void)WriteUpdateStatus(gStagedUpdate ? "applied\n" : "succeeded\n");
    return;
  }
  char text[32];
  snprintf(text, sizeof(text), "failed: %d\n", code);
  (void)WriteUpdateStatus(text);
}

int RunCallback(const char* workingDir, char* const* argv) {
  // putenv keeps the strings themselves in the environment, so they must outlive the call.
  static char noRestart[] = "NO_EM_RESTART=";
  static char launchedChild[] = "KIV_LAUNCHED_CHILD=1";
  putenv(noRestart);
  putenv(launchedChild);

  if (chdir(workingDir) != 0) PrimaryLogger().Printf("Warning: chdir failed");
  return execv(argv[0], argv);
}
