// The installation's record of the product and version it holds, and the verdict on whether an
// update archive may be applied to it: the same product, a newer version, the right base.
// The applier and the dry run of `upk check` both decide through CheckInstalled.
#pragma once

#include <string>
#include <vector>

#include "archive/product_info.h"
#include "archive/upk.h"
#include "manifest/actions.h"

// Set to "1", lets an update take the installation to an older version or apply the installed
// version again (a repair), and lets an unreadable record be replaced.
constexpr char kAllowDowngradeEnv[] = "KIV_UPDATE_ALLOW_DOWNGRADE";

// True when the environment holds kAllowDowngradeEnv=1.
[[nodiscard]] bool DowngradeAllowed();

// What CheckInstalled found, for its line in the log or on standard output.
struct InstalledCheck {
  bool hasRecord = false;   // the installation holds a readable record
  std::string installedId, installedVersion;
  std::string installedContent;  // the record's content id; empty when it names none
  bool archiveNamed = false;  // the archive carries product information with a non-empty id
  std::string archiveId, archiveVersion;
  std::string archiveContent;  // the content id of what the archive brings (ArchiveContentId)
  // A repair: the record names the archive's version and content (or no content), and the
  // installation differs from the complete update's file list in these entries (the first
  // kDriftShown in the note).
  std::vector<std::string> drift;
  std::string fromVersion;  // the version a partial update was made from; empty when not said
  std::string note;         // the verdict in words, one line
};

// Reads the record kInstalledName at the top of `baseDir` into `info` (both null when there is
// none) and, when `content` is not null, its content id (empty when it names none). UE_OK (also
// for no record), or UE_INSTALLED_RECORD when it is a link, not a regular file, longer than
// kInstalledRecordMax, unreadable or malformed; UE_MEMORY.
[[nodiscard]] int ReadInstalledRecord(const char* baseDir, UpkProductInfo* info,
                                      std::string* content = nullptr);

// The content id of the update whose manifest is `manifestText`: the one its "# content"
// comment names, else (an archive made by hand) the SHA-256 of the manifest text itself.
std::string ArchiveContentId(const char* manifestText);

// How many differing entries the note of a repair names.
constexpr size_t kDriftShown = 5;

// Decides whether the archive open as `archive`, whose manifest is `manifestText` and whose
// file list is `fileList` (null when it carries none), may be applied to the installation at
// `baseDir`, and fills `out`. First, whatever the installation:
//   UE_ARCHIVE_PRODUCT_TEXT     the archive's product id or version holds a control character
// Without a record (or with an unreadable one and `allowDowngrade`) nothing else is checked:
// UE_OK. Otherwise, in this order:
//   UE_INSTALLED_RECORD         the record cannot be read or is malformed
//   UE_INSTALLED_OTHER_PRODUCT  the archive names another product, or none
//   UE_INSTALLED_NEWER          the installed version is newer (unless allowDowngrade)
//   UE_INSTALLED_OTHER_CONTENT  the installed version is the archive's, but the record names
//                               another content id (unless allowDowngrade)
//   UE_ALREADY_APPLIED          the installed version is the archive's, with the same content
//                               id or a record that names none (unless allowDowngrade); but
//                               UE_OK (a repair, out->drift not empty) when the record names
//                               that content or none, the archive is a complete update whose list
//                               has that content id, and the installation differs from it
//   UE_INSTALLED_WRONG_BASE     the manifest names a from-version other than the installed one
//   UE_OK                       the update may be applied
// Reads and changes nothing else.
[[nodiscard]] int CheckInstalled(const char* baseDir, UpkArchive* archive,
                                 const char* manifestText, const std::string* fileList,
                                 bool allowDowngrade, InstalledCheck* out);

// True when the first line of the manifest `text` that is neither empty nor a comment is
// `type "complete"`.
bool ManifestIsComplete(const char* text);

// The last step of an update whose archive names its product: writes the record for
// `productId`, `productVersion` and `contentId` to kInstalledName at the top of the base
// directory, as an add writes a file. In place the old record is moved aside to its backup and
// the new one created exclusively (never through a link), reaching the disk with the sync that
// ends the pass as every other new file does; the run's recovery record covers both, so a stop before
// the commit leaves the old record and one after it the new. A failed run puts the old record
// back.
class RecordInstalledAction : public AddAction {
 public:
  RecordInstalledAction(UpdateRun* owner, const std::string& id, const std::string& version,
                        const std::string& content);
  // Takes the record's name; UE_ARCHIVE_PRODUCT_TEXT when the text would not read back as the
  // same product, version and content id: the applier never writes a record it cannot read.
  [[nodiscard]] int Parse(char* rest) override;
  [[nodiscard]] int Prepare() override;
  const char* ExecuteEntry() const override { return nullptr; }

  std::string text;  // the record's content
  std::string productId, productVersion, contentId;  // what `text` must read back as

 protected:
  [[nodiscard]] int WriteTarget(int dirFd, const char* leaf) override;
};
