// The release step of the update builder: the archives of one new version for every old version
// a publisher still serves, and the signed feed that tells clients about them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/package_reader.h"
#include "archive/product_info.h"
#include "common/names.h"
#include "common/raii.h"
#include "feed/feed.h"
#include "mkupdate.h"
#include "signal_cleanup.h"

namespace {

constexpr char kFeedName[] = "feed.json";
constexpr char kSignatureName[] = "feed.json.minisig";

bool Fail(const std::string& text) {
  fprintf(stderr, "mkupdate: %s\n", text.c_str());
  return false;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* out = fopen(path.c_str(), "wb");
  bool written = out && fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out && fclose(out) != 0) written = false;
  if (!written) return Fail("cannot write " + path + ": " + strerror(errno));
  return true;
}

bool MakeParents(const std::string& root, const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string dir = root + "/" + rel.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail("cannot create " + dir + ": " + strerror(errno));
  }
  return true;
}

// The quoted arguments of a manifest line after its keyword.
std::vector<std::string> QuotedArguments(const std::string& line) {
  std::vector<std::string> args;
  for (size_t open = line.find('"'); open != std::string::npos;) {
    const size_t close = line.find('"', open + 1);
    if (close == std::string::npos) break;
    args.push_back(line.substr(open + 1, close - open - 1));
    open = line.find('"', close + 1);
  }
  return args;
}

// Unpacks the complete update at `archive` into the new directory `root`: the tree an
// installation holds after it. Only a complete update describes a whole tree; one with a
// manifest line it does not know is refused rather than unpacked in part.
bool UnpackComplete(const std::string& archive, const std::string& version,
                    const std::string& root) {
  UpkProductInfo info;
  if (read_product_info_block(archive.c_str(), &info) == UE_OK) {
    const std::string held = info.product_version;
    upk_free_product_info(&info);
    if (CompareVersions(held.c_str(), version.c_str()) != 0)
      return Fail(archive + " is the update to version " + held + ", not " + version);
  }
  PackageReader reader;
  reader.aheadThreads = 0;
  if (reader.Open(archive.c_str()) != UE_OK || !reader.IsArchive())
    return Fail("cannot read " + archive + ": not an update archive");
  FILE* text = tmpfile();
  if (!text) return Fail(std::string("cannot create a temporary file: ") + strerror(errno));
  UniqueFile guard(text);
  if (int rv = reader.ExtractToStream(kManifestEntry, text); rv != UE_OK)
    return Fail("cannot read the manifest of " + archive + ": " + ResultText(rv));
  rewind(text);
  if (mkdir(root.c_str(), 0755) != 0) return Fail("cannot create " + root + ": " + strerror(errno));
  bool complete = false;
  char buf[4096];
  while (fgets(buf, sizeof(buf), text)) {
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string keyword = line.substr(0, line.find(' '));
    const std::vector<std::string> args = QuotedArguments(line);
    if (line.empty() || line[0] == '#' || keyword == "remove" || keyword == "rmdir" ||
        keyword == "rmrfdir")
      continue;
    if (keyword == "type") {
      complete = args.size() == 1 && args[0] == "complete";
      continue;
    }
    if (keyword != "add" || args.size() != 1 || args[0].empty() || args[0][0] == '/' ||
        args[0].find("..") != std::string::npos)
      return Fail("cannot unpack " + archive + ": manifest line not understood: " + line);
    if (!MakeParents(root, args[0])) return false;
    const std::string destination = root + "/" + args[0];
    if (int rv = reader.ExtractToFile(args[0].c_str(), destination.c_str()); rv != UE_OK)
      return Fail("cannot unpack " + args[0] + " from " + archive + ": " + ResultText(rv));
  }
  if (!complete) return Fail(archive + " is not a complete update; give that version's tree");
  return true;
}

bool LoadFeed(const std::string& path, const std::string& productId, Feed* feed) {
  if (!Exists(path)) {
    feed_init(feed, productId.empty() ? "app" : productId);
    return true;
  }
  std::string text, error;
  if (int rv = feed_read_file(path.c_str(), kFeedMaxSize, &text); rv != UE_OK)
    return Fail("cannot read " + path + ": " + ResultText(rv));
  if (feed_parse(text.data(), text.size(), feed, &error) != UE_OK)
    return Fail("cannot read " + path + ": " + error);
  if (!productId.empty() && productId != feed->product)
    return Fail(path + " is the feed of " + feed->product + ", not of " + productId);
  return true;
}

// One archive a release writes: where it is built and where it goes.
struct ReleaseArchive {
  std::string from;  // empty for the complete update
  std::string name;  // in OUT_DIR
  std::string built;
  uint64_t size = 0;
  bool kept = true;
  bool fileList = false;  // the version's file list, named by the release's "files"
};

// The complete update of the newest release `feed` names whose file in `outDir` still has
// the size and digest the feed gives it; empty when there is none.
std::string NewestCompleteArchive(const Feed& feed, const std::string& outDir, bool quiet) {
  const FeedRelease* newest = nullptr;
  const FeedArchive* complete = nullptr;
  for (const FeedRelease& release : feed.releases) {
    for (const FeedArchive& archive : release.archives) {
      if (!archive.from.empty()) continue;
      if (!newest || CompareVersions(release.version.c_str(), newest->version.c_str()) > 0) {
        newest = &release;
        complete = &archive;
      }
    }
  }
  if (!complete) return "";
  const std::string path = outDir + "/" + complete->file;
  struct stat st;
  char hex[kSha256HexSize];
  if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != complete->size ||
      feed_sha256_file(path.c_str(), hex) != UE_OK || complete->sha256 != hex) {
    if (!quiet)
      fprintf(stderr, "mkupdate: note: %s is not the file the feed names; none of its entries "
              "serve again\n", path.c_str());
    return "";
  }
  return path;
}

// Builds the archives of the release into `work` and describes them in *release. The complete
// update takes what it can from the newest complete update of `feed` and from the complete
// updates given as old versions.
bool BuildArchives(const ReleaseOptions& options, const Feed& feed, const std::string& work,
                   std::vector<ReleaseArchive>* archives, FeedRelease* release) {
  const std::string& id = feed.product;
  BuildOptions base;
  base.toDir = options.toDir;
  base.productId = id;
  base.productVersion = options.version;
  base.skipUnsupported = options.skipUnsupported;
  base.quiet = options.quiet;
  base.verbose = options.verbose;
  base.signingKeys = options.signingKeys;
  base.signingKeyCount = options.signingKeyCount;
  base.memoryBudget = options.memoryBudget;

  std::vector<BuildOptions> builds;
  std::vector<std::string> outputs;
  std::vector<std::string> ready;
  if (std::string newest = NewestCompleteArchive(feed, options.outDir, options.quiet);
      !newest.empty())
    ready.push_back(newest);
  for (const ReleaseSource& source : options.from)
    if (!IsDirectory(source.path)) ready.push_back(source.path);
  ReleaseArchive complete{"", CompleteArchiveName(id, options.version), work + "/complete.upk"};
  archives->push_back(complete);
  BuildOptions build = base;
  build.complete = true;
  build.readyArchives = ready;
  build.output = options.outDir + "/" + complete.name;
  builds.push_back(build);
  outputs.push_back(complete.built);
  for (size_t k = 0; k < options.from.size(); ++k) {
    const ReleaseSource& source = options.from[k];
    build = base;
    build.fromVersion = source.version;
    build.fromDir = source.path;
    if (!IsDirectory(source.path)) {
      build.fromDir = work + "/old-" + std::to_string(k);
      if (!UnpackComplete(source.path, source.version, build.fromDir)) return false;
    }
    ReleaseArchive partial{source.version, PartialArchiveName(id, source.version, options.version),
                           work + "/partial-" + std::to_string(k) + ".upk"};
    build.output = options.outDir + "/" + partial.name;
    builds.push_back(build);
    outputs.push_back(partial.built);
    archives->push_back(partial);
  }
  std::string fileList;
  if (!BuildUpdates(builds, outputs, &fileList)) return false;
  SetSignalCleanupDir(work);
  // The same bytes as the complete update's entry, published beside the archives.
  ReleaseArchive list{"", FileListName(id, options.version), work + "/files"};
  list.fileList = true;
  if (!WriteText(list.built, fileList)) return false;
  archives->push_back(list);

  for (ReleaseArchive& archive : *archives) {
    struct stat st;
    if (stat(archive.built.c_str(), &st) != 0)
      return Fail("cannot examine " + archive.built + ": " + strerror(errno));
    archive.size = static_cast<uint64_t>(st.st_size);
  }
  // A partial update that saves too little against the complete one is not worth a file of
  // its own: those installations take the complete update.
  const uint64_t completeSize = archives->front().size;
  for (ReleaseArchive& archive : *archives) {
    if (archive.from.empty() ||
        static_cast<double>(archive.size) <= options.maxPartialShare * completeSize)
      continue;
    archive.kept = false;
    if (!options.quiet) {
      fprintf(stderr, "mkupdate: note: left out the update from %s: %llu bytes, more than %g of "
              "the complete update's %llu; that version takes the complete update\n",
              archive.from.c_str(), static_cast<unsigned long long>(archive.size),
              options.maxPartialShare, static_cast<unsigned long long>(completeSize));
    }
  }
  for (const ReleaseArchive& archive : *archives) {
    if (!archive.kept) continue;
    char hex[kSha256HexSize];
    if (int rv = feed_sha256_file(archive.built.c_str(), hex); rv != UE_OK)
      return Fail("cannot read " + archive.built + ": " + ResultText(rv));
    FeedArchive entry;
    entry.from = archive.from;
    entry.file = archive.name;
    entry.sha256 = hex;
    entry.size = archive.size;
    if (archive.fileList) {
      release->files = entry;
    } else {
      release->archives.push_back(entry);
    }
  }
  return true;
}

}  // namespace

std::string CompleteArchiveName(const std::string& id, const std::string& version) {
  return id + "-" + version + "-complete.upk";
}

std::string PartialArchiveName(const std::string& id, const std::string& from,
                               const std::string& version) {
  return id + "-" + from + "-to-" + version + ".upk";
}

std::string FileListName(const std::string& id, const std::string& version) {
  return id + "-" + version + ".files";
}

bool PublishRelease(const ReleaseOptions& options) {
  if (options.signingKeyCount == 0) return Fail("a release needs --sign SECRET");
  if (!IsDirectory(options.outDir)) return Fail("not a directory: " + options.outDir);
  const std::string feedPath = options.outDir + "/" + kFeedName;
  const std::string signaturePath = options.outDir + "/" + kSignatureName;
  Feed feed;
  if (!LoadFeed(feedPath, options.productId, &feed)) return false;
  const bool adding = !options.toDir.empty();
  if (adding && feed_find_release(feed, options.version))
    return Fail(feedPath + " already holds version " + options.version);
  if (!options.withdraw.empty() && !feed_withdraw(&feed, options.withdraw))
    return Fail(feedPath + " holds no version " + options.withdraw);

  StagingDir work;
  work.path = MakeSignalCleanupDir(options.outDir + "/.mkupdate-release.XXXXXX");
  if (work.path.empty())
    return Fail("cannot create a work directory in " + options.outDir + ": " + strerror(errno));

  std::vector<ReleaseArchive> archives;
  if (adding) {
    const std::string& id = feed.product;
    if (id.size() > kProductIdMax) return Fail("product identifier longer than 63 bytes: " + id);
    for (const std::string& name : [&] {
           std::vector<std::string> names = {CompleteArchiveName(id, options.version),
                                             FileListName(id, options.version)};
           for (const ReleaseSource& s : options.from)
             names.push_back(PartialArchiveName(id, s.version, options.version));
           return names;
         }()) {
      if (Exists(options.outDir + "/" + name))
        return Fail(options.outDir + "/" + name + " exists already; a release never replaces "
                    "an archive that a feed may name");
    }
    FeedRelease release;
    release.version = options.version;
    if (!options.channel.empty()) release.channel = options.channel;
    release.rollout = options.rollout;
    release.minimumVersion = options.minimumVersion;
    release.notes = options.notes;
    release.notesUrl = options.notesUrl;
    release.published = time(nullptr);
    if (!BuildArchives(options, feed, work.path, &archives, &release)) return false;
    std::string error;
    if (feed_add_release(&feed, release, &error) != UE_OK)
      return Fail("cannot add the release to " + feedPath + ": " + error);
  }
  if (options.setNextKeys)
    feed_set_next_keys(&feed, options.nextKeys.data(), options.nextKeys.size());

  const time_t now = time(nullptr);
  feed_publish(&feed, now, static_cast<time_t>(options.expiresDays) * 24 * 60 * 60);
  std::string error;
  if (feed_validate(feed, &error) != UE_OK) return Fail("the new feed is invalid: " + error);
  const std::string text = feed_serialize(feed);
  if (text.empty()) return Fail("out of memory writing the feed");
  std::string signature;
  if (int rv = feed_sign(text.data(), text.size(), options.signingKeys[0],
                         feed_trusted_comment(now, kFeedName, feed.serial), &signature);
      rv != UE_OK)
    return Fail(std::string("cannot sign the feed: ") + ResultText(rv));
  const std::string newFeed = work.path + "/" + kFeedName;
  const std::string newSignature = work.path + "/" + kSignatureName;
  if (!WriteText(newFeed, text) || !WriteText(newSignature, signature)) return false;

  // Into place: the archives first, then the signature, the feed last.
  for (const ReleaseArchive& archive : archives) {
    if (!archive.kept) continue;
    const std::string target = options.outDir + "/" + archive.name;
    if (rename(archive.built.c_str(), target.c_str()) != 0)
      return Fail("cannot write " + target + ": " + strerror(errno));
  }
  if (rename(newSignature.c_str(), signaturePath.c_str()) != 0 ||
      rename(newFeed.c_str(), feedPath.c_str()) != 0)
    return Fail("cannot write " + feedPath + ": " + strerror(errno));
  if (!options.quiet) {
    fprintf(stderr, "mkupdate: wrote %s (serial %llu)\n", feedPath.c_str(),
            static_cast<unsigned long long>(feed.serial));
  }
  return true;
}
