#include "manifest/installed.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "archive/product_info.h"
#include "common/names.h"
#include "common/path_format.h"
#include "common/raii.h"
#include "common/regular_file.h"
#include "common/result.h"
#include "common/sys.h"
#include "log/update_log.h"
#include "manifest/file_list.h"
#include "manifest/manifest.h"
#include "manifest/run.h"

namespace {

// Takes the texts of `info` into two strings and frees them.
void TakeInfo(UpkProductInfo* info, std::string* id, std::string* version) {
  *id = info->product_id ? info->product_id : "";
  *version = info->product_version ? info->product_version : "";
  upk_free_product_info(info);
}

}  // namespace

bool DowngradeAllowed() {
  const char* value = getenv(kAllowDowngradeEnv);
  return value && strcmp(value, "1") == 0;
}

int ReadInstalledRecord(const char* baseDir, UpkProductInfo* info, std::string* content) {
  info->product_id = nullptr;
  info->product_version = nullptr;
  if (content) content->clear();
  char path[kMaxPath];
  if (!FormatPath(path, "%s/%s", baseDir, kInstalledName)) return UE_INSTALLED_RECORD;
  // Never through a link, never a FIFO or a device: a record is a small regular file.
  UniqueFile file(OpenRegularFile(path, nullptr, O_NOFOLLOW));
  if (!file) return errno == ENOENT ? UE_OK : UE_INSTALLED_RECORD;
  char text[kInstalledRecordMax + 1];
  size_t length = fread(text, 1, sizeof(text), file.get());
  if (ferror(file.get()) || length > kInstalledRecordMax || memchr(text, '\0', length))
    return UE_INSTALLED_RECORD;
  text[length] = '\0';
  return ParseInstalledRecord(text, info, content);
}

std::string ArchiveContentId(const char* manifestText) {
  std::string named = ManifestContentId(manifestText);
  return named.empty() ? Sha256Hex(manifestText, strlen(manifestText)) : named;
}

bool ManifestIsComplete(const char* text) {
  for (const char* line = text; line && *line;) {
    line += strspn(line, " \t");
    const char* end = line + strcspn(line, "\r\n");
    if (end != line && *line != '#') return std::string(line, end) == "type \"complete\"";
    line = end + strspn(end, "\r\n");
  }
  return false;
}

namespace {

// The entries of the installation at `baseDir` that differ from the file list `fileList` of
// the archive whose manifest is `manifestText`, when that is a complete update of the content
// `content`; none otherwise.
std::vector<std::string> RepairDrift(const char* baseDir, const char* manifestText,
                                     const std::string* fileList, const std::string& content) {
  std::vector<FileListEntry> list;
  if (!fileList || !ManifestIsComplete(manifestText) ||
      Sha256Hex(fileList->data(), fileList->size()) != content ||
      ParseFileList(*fileList, &list) != UE_OK)
    return {};
  return FileListDrift(baseDir, list);
}

}  // namespace

int CheckInstalled(const char* baseDir, UpkArchive* archive, const char* manifestText,
                   const std::string* fileList, bool allowDowngrade, InstalledCheck* out) {
  *out = InstalledCheck();
  UpkProductInfo info;
  if (archive && upk_get_product_info(archive, &info) == UE_OK) {
    TakeInfo(&info, &out->archiveId, &out->archiveVersion);
    out->archiveNamed = !out->archiveId.empty() && !out->archiveVersion.empty();
  }
  out->fromVersion = ManifestFromVersion(manifestText ? manifestText : "");
  out->archiveContent = ArchiveContentId(manifestText ? manifestText : "");
  // A record holds no control character: an archive whose product information has one could
  // never be recorded, and every later update would find the record unreadable.
  if (HasControlByte(out->archiveId.c_str()) || HasControlByte(out->archiveVersion.c_str())) {
    out->note = "the update's product id or version holds a control character";
    return UE_ARCHIVE_PRODUCT_TEXT;
  }

  int rv = ReadInstalledRecord(baseDir, &info, &out->installedContent);
  if (rv != UE_OK) {
    if (allowDowngrade) {
      out->note = std::string("the installation's record is unreadable; replaced, as ") +
                  kAllowDowngradeEnv + "=1 allows";
      return UE_OK;
    }
    out->note = std::string("the installation's record ") + kInstalledName +
                " cannot be read or is malformed";
    return UE_INSTALLED_RECORD;
  }
  if (!info.product_id) {
    out->note = "the installation has no record of its product: not checked";
    return UE_OK;
  }
  out->hasRecord = true;
  TakeInfo(&info, &out->installedId, &out->installedVersion);
  const std::string installed = out->installedId + " " + out->installedVersion;

  if (!out->archiveNamed) {
    out->note = "the update names no product; installed is " + installed;
    return UE_INSTALLED_OTHER_PRODUCT;
  }
  if (out->archiveId != out->installedId) {
    out->note = "the update is for " + out->archiveId + "; installed is " + installed;
    return UE_INSTALLED_OTHER_PRODUCT;
  }
  const int order = CompareVersions(out->installedVersion.c_str(), out->archiveVersion.c_str());
  if (order > 0 && !allowDowngrade) {
    out->note = "the update is version " + out->archiveVersion + ", older than the installed " +
                installed + " (" + kAllowDowngradeEnv + "=1 allows a downgrade)";
    return UE_INSTALLED_NEWER;
  }
  if (order == 0 && !allowDowngrade) {
    // A record without a content id was written by an older applier: only the file list of a
    // complete update can tell then whether the installation is what the archive brings.
    if (!out->installedContent.empty() && out->installedContent != out->archiveContent) {
      out->note = "the update brings " + installed + " with content " +
                  out->archiveContent.substr(0, 12) + ", the installed has " +
                  out->installedContent.substr(0, 12) + ": give each release its own version";
      return UE_INSTALLED_OTHER_CONTENT;
    }
    // The content is the archive's here (or the record names none, as one written by an
    // older applier does): a complete update whose list is that content repairs a damaged
    // installation either way.
    out->drift = RepairDrift(baseDir, manifestText ? manifestText : "", fileList,
                             out->archiveContent);
    if (!out->drift.empty()) {
      out->note = "repair: " + std::to_string(out->drift.size()) + " entries differ from " +
                  installed;
      for (size_t i = 0; i < out->drift.size() && i < kDriftShown; ++i)
        out->note += (i ? ", " : ": ") + out->drift[i];
      if (out->drift.size() > kDriftShown) out->note += ", ...";
      return UE_OK;
    }
    out->note = "already applied: " + installed + " is installed";
    return UE_ALREADY_APPLIED;
  }
  if (!out->fromVersion.empty() &&
      CompareVersions(out->installedVersion.c_str(), out->fromVersion.c_str()) != 0) {
    out->note = "the update was made from version " + out->fromVersion + "; installed is " +
                installed;
    return UE_INSTALLED_WRONG_BASE;
  }
  out->note = "installed " + installed + ", the update brings " + out->archiveVersion;
  if (order >= 0) out->note += std::string(", as ") + kAllowDowngradeEnv + "=1 allows";
  return UE_OK;
}

RecordInstalledAction::RecordInstalledAction(UpdateRun* owner, const std::string& id,
                                             const std::string& version,
                                             const std::string& content)
    : text(FormatInstalledRecord(id.c_str(), version.c_str(), content)),
      productId(id), productVersion(version), contentId(content) {
  run = owner;
}

int RecordInstalledAction::Parse(char*) {
  // What is written must read back as what was applied, by the reader every later run uses.
  UpkProductInfo info;
  std::string content;
  int rv = ParseInstalledRecord(text.c_str(), &info, &content);
  if (rv == UE_MEMORY) return rv;
  const bool same = rv == UE_OK && productId == info.product_id &&
                    productVersion == info.product_version && contentId == content;
  if (rv == UE_OK) upk_free_product_info(&info);
  if (!same || text.size() > kInstalledRecordMax) {
    PrimaryLogger().Printf("RECORD: the record for %s would not read back", kInstalledName);
    return UE_ARCHIVE_PRODUCT_TEXT;
  }
  // The name is the applier's own and fits every base that passed the command line's checks.
  char name[sizeof(kInstalledName)];
  memcpy(name, kInstalledName, sizeof(name));
  return target.Assign(run, name, false);
}

int RecordInstalledAction::Prepare() {
  PrimaryLogger().Printf("PREPARE RECORD %s", target.manifestPath);
  ConfinedPath where;
  return target.Confine(0, &where);
}

int RecordInstalledAction::WriteTarget(int dirFd, const char* leaf) {
  int fd = sys_openat(dirFd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // No sync of its own: the record is the last step of the pass, and the sync that ends the
  // pass (the commit's of an in-place run, the one before a staged copy's mark) covers the
  // file and its name before anything relies on either.
  bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size());
  int err = errno;
  if (fd >= 0 && sys_close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    PrimaryLogger().Printf("EXECUTE RECORD: cannot write %s, err: %d", target.targetPath, err);
    return UE_WRITE;
  }
  return UE_OK;
}
