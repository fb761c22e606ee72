/*
 * Runs the pre-install checks on one archive and reports the first failure as a code plus a
 * sentence. CheckArchive fills an UpdateRun with the real install path and a throwaway working
 * directory, opens the archive into it, then goes from signature to version, installed record and
 * manifest, each stage returning early on failure. The parsed actions end in a dry run, whose
 * steps report through NoteStep into a FirstFailure. Destruction order matters here: the actions
 * go before the manifest text, and the run before its scratch directory.
 */
#include "check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "archive/product_info.h"
#include "archive/upk_signature.h"
#include "common/globals.h"
#include "common/names.h"
#include "common/path_format.h"
#include "common/result.h"
#include "fileops/fileops.h"
#include "manifest/actions.h"
#include "manifest/dry_run.h"
#include "manifest/installed.h"
#include "manifest/manifest.h"
#include "manifest/run.h"

namespace {

// A directory with an "updating" directory inside, removed with everything in it at the end.
struct ScratchDir {
  char path[kMaxPath] = {};
  ~ScratchDir() {
    if (path[0]) (void)ensure_remove_recursive(path, false);
  }
  bool Make(const std::string& parent) {
    char updating[kMaxPath];
    if (!FormatPath(path, "%s/upfetch-check.XXXXXX", parent.c_str()) || !mkdtemp(path)) {
      // An empty path tells the destructor there is nothing to remove. If only the mkdir below
      // fails, the path stays set, so the directory made by mkdtemp is still removed.
      path[0] = '\0';
      return false;
    }
    return FormatPath(updating, "%s/%s", path, kScratchDirName) && mkdir(updating, 0700) == 0;
  }
};

struct FirstFailure {
  int rv = UE_OK;
  std::string why;
};

// Called for the steps of the dry run. The first failing step is kept and later ones are ignored,
// since they may merely follow from it.
void NoteStep(const PlannedStep& step, void* user) {
  auto* first = static_cast<FirstFailure*>(user);
  if (step.rv == UE_OK || first->rv != UE_OK) return;
  first->rv = step.rv;
  first->why = std::string(step.keyword) + " " + step.path + ": " + ResultText(step.rv);
}

}  // namespace

int CheckArchive(const std::string& path, const std::string& installDir,
                 const std::string& scratchParent, const std::string& version,
                 const SigningPublicKey* keys, size_t count, std::string* why) {
  char realInstall[PATH_MAX];
  if (!realpath(installDir.c_str(), realInstall) || strlen(realInstall) >= size_t{kMaxPath}) {
    *why = installDir + ": " + strerror(errno);
    return UE_INVALID_INSTALL_DIR;
  }
  // Declared before the run, so it is destroyed after it: the directory goes only once the run is
  // done with it.
  ScratchDir scratch;
  if (!scratch.Make(scratchParent)) {
    *why = "cannot create a scratch directory in " + scratchParent + ": " + strerror(errno);
    return UE_WRITE;
  }
  UpdateRun run;
  if (!FormatPath(run.paths.installDir, "%s", realInstall) ||
      !FormatPath(run.paths.workingDir, "%s", scratch.path)) {
    *why = "path too long";
    return UE_INVALID_WORKING_DIR;
  }
  PackageReader& package = run.package;
  if (int rv = package.Open(path.c_str()); rv != UE_OK) {
    *why = "cannot open the archive: " + std::string(ResultText(rv));
    return rv;
  }

  UpkSignatureCheck signature =
      upk_check_signatures(fileno(package.archive->stream), keys, count);
  // A missing signature is let through here, but one that is present and fails ends the check.
  if (signature.status != UE_OK && signature.status != UE_SIG_MISSING) {
    *why = std::string("the archive's signature: ") + ResultText(signature.status);
    return signature.status;
  }

  UpkProductInfo info = {};
  int rv = upk_get_product_info(package.archive, &info);
  // The version is copied into a string because the next line frees the info it comes from.
  const std::string archiveVersion = rv == UE_OK ? info.product_version : "";
  upk_free_product_info(&info);
  if (rv != UE_OK) {
    *why = ResultText(rv);
    return rv;
  }
  if (archiveVersion != version) {
    *why = "the archive holds version " + archiveVersion + ", the feed lists it for " + version;
    return UE_FETCH_VERSION;
  }

  std::string text;
  const char* manifestName = nullptr;
  if ((rv = ReadArchiveManifest(package, &text, &manifestName)) != UE_OK) {
    *why = std::string(manifestName ? manifestName : "the manifest") + ": " + ResultText(rv);
    return rv;
  }
  // A complete update of the installed version is a repair when the installation differs
  // from its file list.
  std::string fileList;
  // The file list is optional: when it cannot be read, CheckInstalled gets a null pointer in its
  // place.
  const bool haveList = ReadArchiveFileList(package, &fileList) == UE_OK;
  InstalledCheck installed;
  rv = CheckInstalled(realInstall, package.archive, text.c_str(), haveList ? &fileList : nullptr,
                      false, &installed);
  if (rv != UE_OK) {
    *why = installed.note + ": " + ResultText(rv);
    return rv;
  }

  FirstFailure first;
  {
    ActionSequence sequence(&run);  // destroyed before the text its actions point into
    if ((rv = ParseManifest(text.data(), sequence)) != UE_OK) {
      first.rv = rv;
      first.why = std::string(manifestName) + ": " + ResultText(rv);
    } else if (sequence.count == 0) {
      // A manifest that parses to no actions counts as a failure, not as an update with nothing to
      // do.
      first.rv = UE_EMPTY_ACTION_LIST;
      first.why = std::string(manifestName) + ": " + ResultText(UE_EMPTY_ACTION_LIST);
    } else {
      (void)DryRunPrepare(sequence, NoteStep, &first);
    }
  }
  package.Close();
  *why = first.why;
  // Still UE_OK, with an empty reason, only when the manifest gave at least one action and no step
  // reported a failure.
  return first.rv;
}
