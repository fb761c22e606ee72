#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/globals.h"
#include "common/names.h"
#include "common/path_format.h"
#include "common/raii.h"
#include "common/replace_file.h"
#include "common/result.h"
#include "common/sys.h"
#include "driver/driver.h"
#include "fileops/fileops.h"
#include "log/update_log.h"

namespace {

bool WriteText(int fd, const void* text) {
  return WriteAll(fd, text, strlen(static_cast<const char*>(text)));
}

// The status file's one writer. With `durable` the text and the rename are synced, so that
// whoever reads the file by name, also after a crash, finds either the old status or the new
// one, never an empty file.
bool WriteStatusFile(const RunPaths& paths, const char* text, bool durable) {
  char path[kMaxPath];
  char temporary[kMaxPath];
  if (!FormatPath(path, "%s/%s", paths.patchDir, kStatusName) ||
      !FormatPath(temporary, "%s/%s", paths.patchDir, kStatusTempName)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (ensure_parent_dir(path) != UE_OK) return false;
  return ReplaceFile(path, temporary, WriteText, text, durable ? paths.patchDir : nullptr);
}

}  // namespace

bool WriteUpdateStatus(const RunPaths& paths, const char* text) {
  return WriteStatusFile(paths, text, true);
}

bool WriteResultStatus(const RunPaths& paths, int code) {
  char text[32];
  if (code == UE_OK) {
    snprintf(text, sizeof(text), "%s", paths.staged ? "applied\n" : "succeeded\n");
  } else {
    snprintf(text, sizeof(text), "failed: %d\n", code);
  }
  if (WriteStatusFile(paths, text, true)) return true;
  // A status that cannot be made durable is still written, so that the file tells the same
  // story as the exit status and the closing line; only a crash in the next seconds could
  // take it back to the status before.
  PrimaryLogger().Printf("WriteResultStatus: the status cannot be made durable, err: %d; "
                         "writing it without a sync", errno);
  if (WriteStatusFile(paths, text, false)) return true;
  PrimaryLogger().Printf("WriteResultStatus: the status cannot be written, err: %d", errno);
  return false;
}

int RunCallback(UpdateLogger* log, const char* workingDir, char* const* argv) {
  // putenv keeps the strings themselves in the environment, so they must outlive the call.
  static char noRestart[] = "NO_EM_RESTART=";
  static char launchedChild[] = "KIV_LAUNCHED_CHILD=1";
  putenv(noRestart);
  putenv(launchedChild);

  if (chdir(workingDir) != 0) {
    int err = errno;
    log->Printf("the callback's working directory cannot be entered: %s, err: %d; the callback "
                "starts in the current directory", workingDir, err);
    fprintf(stderr, "The callback's working directory cannot be entered (%s): %s; it starts in "
            "the current directory\n", workingDir, strerror(err));
  }
  // Nothing of this process runs after a successful exec, so the log goes out first.
  (void)log->Write();
  execv(argv[0], argv);
  int err = errno;
  log->Printf("the callback cannot be started: %s, err: %d", argv[0], err);
  (void)log->Write();
  fprintf(stderr, "The callback cannot be started (%s): %s\n", argv[0], strerror(err));
  return 1;
}
