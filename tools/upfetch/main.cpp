// upfetch: fetches the update a release feed offers this installation into the patch
// directory, checked from end to end, for the updater to apply.
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/signing_key.h"
#include "check.h"
#include "cli.h"
#include "common/names.h"
#include "common/result.h"
#include "common/sys.h"
#include "download.h"
#include "feed/feed.h"
#include "manifest/file_list.h"
#include "manifest/installed.h"
#include "state.h"

namespace {

constexpr char kUsage[] =
    "Usage: upfetch --feed URL --keys FILE --install-dir DIR --current-version VERSION\n"
    "               --patch-dir DIR [--channel NAME] [--install-id ID]\n"
    "Fetches the update that the signed release feed at URL offers this installation into\n"
    "DIR/update.upk of the patch directory, ready for the updater.\n"
    "\n"
    "  --feed URL               the feed (feed.json); its signature is URL.minisig and the\n"
    "                           archives lie next to it. http://, https:// or file:// only\n"
    "  --keys FILE              the public keys the feed must be signed by (a keys file, as\n"
    "                           the updater's); keys a trusted feed announces are trusted too\n"
    "  --install-dir DIR        the installation to update; it is read, never written\n"
    "  --current-version VER    the version the installation holds\n"
    "  --patch-dir DIR          where update.upk, the partial download and upfetch's state\n"
    "                           and id files go (created when missing)\n"
    "  --channel NAME           the release channel to follow (default \"stable\")\n"
    "  --install-id ID          the installation's id for staged roll-outs (default: the id\n"
    "                           in DIR/upfetch.id of the patch directory, made when missing)\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version\n"
    "\n"
    "The archive is checked before it is named update.upk: its size and SHA-256 against the\n"
    "feed, its signature when it has one, its version, and a dry run against the installation.\n"
    "A partial update that would not apply is dropped for the complete one. An interrupted\n"
    "download resumes where it stopped on the next run. Progress goes to standard error when\n"
    "it is a terminal.\n"
    "Exit status: 0 an update is ready (its version on standard output), 3 no update,\n"
    "1 failed (the reason on standard error), 2 usage error.\n";

constexpr char kProgram[] = "upfetch";
constexpr int kExitNoUpdate = 3;
// The feed and its signature are small: anything larger is no feed of ours.
constexpr size_t kFeedDownloadMax = 4 << 20;

enum : int { kOptFeed = 256, kOptKeys, kOptInstallDir, kOptCurrent, kOptPatchDir, kOptChannel,
             kOptInstallId };

constexpr CliOption kOptions[] = {
    {kOptFeed, 0, "feed", kCliValue},
    {kOptKeys, 0, "keys", kCliValue},
    {kOptInstallDir, 0, "install-dir", kCliValue},
    {kOptCurrent, 0, "current-version", kCliValue},
    {kOptPatchDir, 0, "patch-dir", kCliValue},
    {kOptChannel, 0, "channel", kCliValue},
    {kOptInstallId, 0, "install-id", kCliValue},
};

struct Options {
  std::string feedUrl, keysPath, installDir, currentVersion, patchDir, channel, installId;
};

// One line on standard error; the run's failure status.
int Fail(const std::string& what) {
  fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
  return kExitFailure;
}

int Fail(const std::string& what, int rv, const std::string& why = "") {
  std::string reason = why.empty() ? FailureReason(rv, errno) : why;
  return Fail(what + ": " + reason);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The keys of the keys file at `path`.
int FileKeys(const std::string& path, std::vector<SigningPublicKey>* keys, std::string* why) {
  keys->resize(kMaxTrustedKeys);
  size_t count = 0;
  int rv = read_public_keys(path.c_str(), keys->data(), keys->size(), &count);
  keys->resize(count);
  if (rv != UE_OK) *why = "cannot read the keys file " + path + ": " + FailureReason(rv, errno);
  return rv;
}

// `fileKeys`, then the keys the last accepted feed announced.
int TrustedKeys(const std::vector<SigningPublicKey>& fileKeys, const FetchState& state,
                std::vector<SigningPublicKey>* keys, std::string* why) {
  *keys = fileKeys;
  for (const std::string& line : state.keys) {
    SigningPublicKey key;
    size_t one = 0;
    if (parse_public_keys(line.c_str(), line.size(), &key, 1, &one) != UE_OK) {
      *why = "the state file holds a key that is none: " + line;
      return UE_FETCH_STATE;
    }
    keys->push_back(key);
  }
  return UE_OK;
}

class Fetcher {
 public:
  explicit Fetcher(const Options& options) : o_(options) {}
  int Run();

 private:
  int AcceptFeed(Feed* feed);
  int Download(const FeedArchive& archive, std::string* why);
  int ForgetPart();
  size_t InstallationDrift(const FeedRelease* own);

  std::string Path(const char* name) const { return o_.patchDir + "/" + name; }

  const Options& o_;
  FetchState state_;
  std::vector<SigningPublicKey> fileKeys_;
};

// Fetches the feed and its signature and accepts it: signed by a trusted key, well formed,
// not expired, no older than the last one accepted. The state then records it.
int Fetcher::AcceptFeed(Feed* feed) {
  std::string why;
  std::vector<SigningPublicKey> trusted;
  if (int rv = TrustedKeys(fileKeys_, state_, &trusted, &why); rv != UE_OK) return Fail(why);
  std::string text, signature;
  if (int rv = FetchToMemory(o_.feedUrl, kFeedDownloadMax, &text, &why); rv != UE_OK)
    return Fail("cannot fetch the feed " + o_.feedUrl, rv, why);
  const std::string signatureUrl = o_.feedUrl + ".minisig";
  if (int rv = FetchToMemory(signatureUrl, kFeedMaxSignatureSize, &signature, &why); rv != UE_OK)
    return Fail("cannot fetch the feed's signature " + signatureUrl, rv, why);
  int rv = feed_verify(text.data(), text.size(), signature.data(), signature.size(),
                       trusted.data(), trusted.size(), nullptr, nullptr);
  if (rv != UE_OK) {
    if (rv == UE_FEED_UNKNOWN_KEY) {
      unsigned char id[kKeyIdSize];
      char idText[kKeyIdTextSize];
      if (feed_signature_key_id(signature.data(), signature.size(), id) == UE_OK) {
        format_key_id(id, idText);
        why = std::string(ResultText(rv)) + " " + idText;
      }
    }
    return Fail(o_.feedUrl, rv, why);
  }
  if ((rv = feed_parse(text.data(), text.size(), feed, &why)) != UE_OK)
    return Fail(o_.feedUrl, rv, why.empty() ? "" : std::string(ResultText(rv)) + ": " + why);
  if ((rv = feed_check_current(*feed, time(nullptr), state_.serial)) != UE_OK) {
    if (rv == UE_FEED_SERIAL)
      why = std::string(ResultText(rv)) + ": " + std::to_string(feed->serial) + " after " +
            std::to_string(state_.serial);
    return Fail(o_.feedUrl, rv, why);
  }
  // Accepted: a newer feed's announced keys replace those of the older one.
  state_.serial = feed->serial;
  state_.keys = feed->nextKeys;
  if ((rv = WriteFetchState(o_.patchDir, state_)) != UE_OK)
    return Fail("cannot write " + Path(kStateName), rv);
  return kExitOk;
}

// Drops the partial download and the state's note of it.
int Fetcher::ForgetPart() {
  if (sys_unlink(Path(kPartName).c_str()) != 0 && errno != ENOENT) return UE_WRITE;
  if (state_.partSha256.empty()) return UE_OK;
  state_.partSha256.clear();
  return WriteFetchState(o_.patchDir, state_);
}

// Fetches `archive` into the partial file, resuming what an earlier run of the same archive
// left, and checks its SHA-256. UE_OK, or the code with *why.
int Fetcher::Download(const FeedArchive& archive, std::string* why) {
  // The partial file may only be continued with the archive it is the beginning of.
  if (state_.partSha256 != archive.sha256) {
    if (int rv = ForgetPart(); rv != UE_OK) return rv;
    state_.partSha256 = archive.sha256;
    if (int rv = WriteFetchState(o_.patchDir, state_); rv != UE_OK) return rv;
  }
  const std::string url = SiblingUrl(o_.feedUrl, archive.file);
  const std::string part = Path(kPartName);
  int rv = FetchToFile(url, part.c_str(), archive.size, isatty(STDERR_FILENO) != 0, why);
  if (rv == UE_FETCH_TOO_LARGE) (void)ForgetPart();
  if (rv != UE_OK) {
    if (why->empty()) *why = FailureReason(rv, errno);
    *why = url + ": " + *why;
    return rv;
  }
  char hex[kSha256HexSize];
  if ((rv = feed_sha256_file(part.c_str(), hex)) != UE_OK) {
    *why = part + ": " + FailureReason(rv, errno);
    return rv;
  }
  if (archive.sha256 != hex) {
    (void)ForgetPart();
    *why = url + ": SHA-256 " + hex + ", the feed lists " + archive.sha256;
    return UE_FETCH_HASH;
  }
  return UE_OK;
}

// The content id the installed record of `installDir` names; empty when it names none.
std::string RecordedContent(const std::string& installDir) {
  UpkProductInfo info;
  std::string content;
  if (ReadInstalledRecord(installDir.c_str(), &info, &content) != UE_OK) return "";
  upk_free_product_info(&info);
  return content;
}

// How many entries of the installation differ from the file list of its own release `own`
// (may be null); 0 when they do not, or when the release names no list, is withdrawn, or its
// list cannot be fetched or is not the one the feed lists (said on standard error: the
// installation then goes on as if it were intact).
size_t Fetcher::InstallationDrift(const FeedRelease* own) {
  if (!own || own->withdrawn || own->files.file.empty()) return 0;
  const std::string url = SiblingUrl(o_.feedUrl, own->files.file);
  std::string text, why;
  const uint64_t limit = own->files.size < kFileListMax ? own->files.size : kFileListMax;
  int rv = FetchToMemory(url, static_cast<size_t>(limit), &text, &why);
  if (rv == UE_OK && (text.size() != own->files.size ||
                      Sha256Hex(text.data(), text.size()) != own->files.sha256)) {
    rv = UE_FETCH_HASH;
    why = "its size or SHA-256 is not the one the feed lists";
  }
  std::vector<FileListEntry> list;
  if (rv == UE_OK && (rv = ParseFileList(text, &list)) != UE_OK) why = "not a file list";
  if (rv != UE_OK) {
    fprintf(stderr, "%s: cannot check the installation against %s: %s\n", kProgram, url.c_str(),
            why.empty() ? FailureReason(rv, errno).c_str() : why.c_str());
    return 0;
  }
  return FileListDrift(o_.installDir, list).size();
}

int Fetcher::Run() {
  if (!IsDirectory(o_.patchDir) && mkdir(o_.patchDir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail("cannot create the patch directory " + o_.patchDir, UE_WRITE);
  if (!IsDirectory(o_.installDir)) return Fail("not a directory: " + o_.installDir);
  if (int rv = LockPatchDir(o_.patchDir); rv != UE_OK)
    return Fail("cannot lock the patch directory " + o_.patchDir, rv);
  std::string why;
  if (int rv = ReadFetchState(o_.patchDir, &state_, &why); rv != UE_OK)
    return Fail("cannot read " + Path(kStateName), rv, why);
  std::string installId = o_.installId;
  if (installId.empty()) {
    if (int rv = LoadInstallId(o_.patchDir, &installId, &why); rv != UE_OK)
      return Fail("cannot read or make " + Path(kIdName), rv, why);
  }

  if (FileKeys(o_.keysPath, &fileKeys_, &why) != UE_OK) return Fail(why);

  Feed feed;
  if (int status = AcceptFeed(&feed); status != kExitOk) return status;
  const FeedRelease* release =
      feed_pick_release(feed, o_.channel, o_.currentVersion, installId);
  // A damaged installation takes a complete update: the newest release's, or at the newest
  // version its own release's, a repair.
  const FeedRelease* own = feed_find_release(feed, o_.currentVersion);
  size_t differing = InstallationDrift(own);
  // The updater repairs an installation whose record names the content of that list, or no
  // content at all (a record of an older applier); another content is another release.
  const std::string recorded = differing > 0 && !release ? RecordedContent(o_.installDir) : "";
  if (!recorded.empty() && recorded != own->files.sha256) {
    fprintf(stderr, "%s: the installation differs from version %s in %zu entries, but its "
            "record names another content: no repair is offered\n", kProgram,
            o_.currentVersion.c_str(), differing);
    differing = 0;
  }
  if (differing > 0) {
    if (!release) release = own;
    fprintf(stderr, "%s: the installation differs from version %s in %zu entries; fetching "
            "the complete update of %s\n", kProgram, o_.currentVersion.c_str(), differing,
            release->version.c_str());
  }
  if (!release) return kExitNoUpdate;

  // The partial update from the installed version first, then the complete one.
  std::vector<const FeedArchive*> candidates;
  if (const FeedArchive* picked = feed_pick_archive(*release, o_.currentVersion);
      picked && differing == 0)
    candidates.push_back(picked);
  for (const FeedArchive& a : release->archives) {
    if (a.from.empty() && (candidates.empty() || candidates[0] != &a)) candidates.push_back(&a);
  }
  if (candidates.empty())
    return Fail(o_.feedUrl, UE_FETCH_NO_ARCHIVE,
                "release " + release->version + " lists no archive for version " +
                    o_.currentVersion);

  for (size_t i = 0; i < candidates.size(); ++i) {
    const FeedArchive& archive = *candidates[i];
    const bool last = i + 1 == candidates.size();
    int rv = Download(archive, &why);
    if (rv != UE_OK) return Fail("cannot fetch release " + release->version, rv, why);
    rv = CheckArchive(Path(kPartName), o_.installDir, o_.patchDir, release->version,
                      fileKeys_.data(), fileKeys_.size(), &why);
    if (rv != UE_OK) {
      (void)ForgetPart();
      if (last || archive.from.empty())
        return Fail(archive.file + " does not apply to " + o_.installDir, rv, why);
      fprintf(stderr, "%s: %s does not apply (%s); fetching the complete update\n", kProgram,
              archive.file.c_str(), why.c_str());
      continue;
    }
    if (sys_rename(Path(kPartName).c_str(), Path(kArchiveName).c_str()) != 0)
      return Fail("cannot rename " + Path(kPartName) + " to " + kArchiveName, UE_WRITE);
    state_.partSha256.clear();
    if (int wrv = WriteFetchState(o_.patchDir, state_); wrv != UE_OK)
      return Fail("cannot write " + Path(kStateName), wrv);
    printf("%s\n", release->version.c_str());
    return fflush(stdout) == 0 ? kExitOk : Fail("cannot write to standard output");
  }
  return kExitFailure;  // not reached: the last candidate returns
}

int UsageError(const std::string& what) { return CliUsageError(kProgram, what); }

}  // namespace

int main(int argc, char** argv) {
  CliArgs args;
  std::string error;
  const CliParse parsed = ParseCommandLine(kOptions, argc, argv, 1, &args, &error);
  if (int status = CliAnswer(parsed, kProgram, kUsage); status >= 0) return status;
  if (parsed == kCliUsageError) return UsageError(error);
  if (!args.operands.empty()) return UsageError("unexpected argument " + args.operands[0]);

  Options o;
  o.feedUrl = args.Value(kOptFeed);
  o.keysPath = args.Value(kOptKeys);
  o.installDir = args.Value(kOptInstallDir);
  o.currentVersion = args.Value(kOptCurrent);
  o.patchDir = args.Value(kOptPatchDir);
  o.channel = args.Value(kOptChannel, kFeedDefaultChannel);
  o.installId = args.Value(kOptInstallId);
  const struct {
    const std::string& value;
    const char* option;
  } required[] = {{o.feedUrl, "--feed URL"},
                  {o.keysPath, "--keys FILE"},
                  {o.installDir, "--install-dir DIR"},
                  {o.currentVersion, "--current-version VERSION"},
                  {o.patchDir, "--patch-dir DIR"}};
  for (const auto& r : required) {
    if (r.value.empty()) return UsageError(std::string("missing ") + r.option);
  }
  if (UrlScheme(o.feedUrl).empty())
    return UsageError("the feed URL must start with https://, http:// or file://: " + o.feedUrl);
  if (o.channel.empty()) return UsageError("empty channel name");
  if (args.Has(kOptInstallId) && !ValidInstallId(o.installId))
    return UsageError("an installation id is 1 to 128 printable characters without spaces");

  if (!signing_init()) return Fail("cannot start the cryptography library");
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return Fail("cannot start the transfer library");
  const int status = Fetcher(o).Run();
  curl_global_cleanup();
  return status;
}
