// The release step of the update builder: the archives of one new version for every old version
// a publisher still serves, and the signed feed that tells clients about them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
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

// A path the unpacking may write: relative, not empty, without "..".
bool UsablePath(const std::string& path) {
  return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos;
}

// "0755" or "755", permission bits only, as a manifest writes a mode.
bool ParseMode(const std::string& text, mode_t* mode) {
  if (text.size() < 3 || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos)
    return false;
  *mode = static_cast<mode_t>(strtoul(text.c_str(), nullptr, 8));
  return (*mode & ~0777) == 0;
}

// A complete update unpacked into a tree of its own, written by name and never through a link:
// every directory on the way must be one, and nothing may stand where a line makes an entry.
// Directories are made owner-writable and get their modes once everything is in place.
struct Unpacking {
  std::string archive;  // for messages
  std::string root;
  PackageReader reader;
  std::map<std::string, mode_t> dirModes;  // every directory made, by path, and its mode

  bool Refuse(const std::string& line, const char* why) {
    return Fail("cannot unpack " + archive + ": " + why + ": " + line);
  }

  // What stands at `rel`: 0 when nothing, else the lstat mode; -1 after a message.
  long KindAt(const std::string& rel) {
    struct stat st;
    const std::string path = root + "/" + rel;
    if (lstat(path.c_str(), &st) == 0) return static_cast<long>(st.st_mode);
    if (errno == ENOENT) return 0;
    Fail("cannot examine " + path + ": " + strerror(errno));
    return -1;
  }

  // Makes `rel` a directory (0755 when made here and no line gives another mode).
  bool MakeDir(const std::string& rel) {
    const long kind = KindAt(rel);
    if (kind < 0) return false;
    if (kind != 0 && !S_ISDIR(kind))
      return Fail("cannot unpack " + archive + ": " + rel + " is needed as a directory");
    if (kind == 0) {
      const std::string path = root + "/" + rel;
      if (mkdir(path.c_str(), 0700) != 0)
        return Fail("cannot create " + path + ": " + strerror(errno));
      dirModes[rel] = kImplicitDirMode;
    }
    return true;
  }

  bool MakeParents(const std::string& rel) {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      if (slash > 0 && rel[slash - 1] != '/' && !MakeDir(rel.substr(0, slash))) return false;
    return true;
  }

  // Parents made, and nothing standing at `rel` yet.
  bool PlaceFor(const std::string& line, const std::string& rel) {
    if (!MakeParents(rel)) return false;
    const long kind = KindAt(rel);
    if (kind < 0) return false;
    return kind == 0 || Refuse(line, "the path is made twice");
  }

  bool Add(const std::string& line, const std::string& rel) {
    if (!PlaceFor(line, rel)) return false;
    const UpkEntry* entry = upk_find_entry(reader.archive, rel.c_str());
    if (!entry) return Refuse(line, "no entry of that name");
    const std::string destination = root + "/" + rel;
    if (int rv = reader.ExtractToFile(rel.c_str(), destination.c_str()); rv != UE_OK)
      return Fail("cannot unpack " + rel + " from " + archive + ": " + ResultText(rv));
    // The entry's mode exactly, as the tree it was made from had it.
    return SetMode(rel, static_cast<mode_t>(entry->mode & 0777));
  }

  bool SetMode(const std::string& rel, mode_t mode) {
    const std::string path = root + "/" + rel;
    if (chmod(path.c_str(), mode) != 0)
      return Fail("cannot set the mode of " + path + ": " + strerror(errno));
    return true;
  }

  bool Line(const std::string& line) {
    const std::string keyword = line.substr(0, line.find(' '));
    const std::vector<std::string> args = QuotedArguments(line);
    // A complete update builds on any installation: what it removes is no part of the tree.
    if (keyword == "remove" || keyword == "unlink" || keyword == "rmdir" || keyword == "rmrfdir")
      return true;
    mode_t mode = 0;
    if (keyword == "add" && args.size() == 1 && UsablePath(args[0])) return Add(line, args[0]);
    if (keyword == "symlink" && args.size() == 2 && UsablePath(args[0]) && !args[1].empty()) {
      if (!PlaceFor(line, args[0])) return false;
      const std::string path = root + "/" + args[0];
      if (symlink(args[1].c_str(), path.c_str()) != 0)
        return Fail("cannot create the link " + path + ": " + strerror(errno));
      return true;
    }
    if (keyword == "mkdir" && args.size() == 2 && !args[0].empty() && args[0].back() == '/' &&
        UsablePath(args[0]) && ParseMode(args[1], &mode)) {
      const std::string dir = args[0].substr(0, args[0].size() - 1);
      if (!MakeParents(dir) || !MakeDir(dir)) return false;
      dirModes[dir] = mode;
      return true;
    }
    if (keyword == "chmod" && args.size() == 2 && UsablePath(args[0]) &&
        ParseMode(args[1], &mode)) {
      const long kind = KindAt(args[0]);
      if (kind < 0) return false;
      if (!S_ISREG(kind)) return Refuse(line, "no file there");
      return SetMode(args[0], mode);
    }
    return Refuse(line, "manifest line not understood");
  }

  // The directories' modes, deepest first: a directory closed to its owner is closed last.
  bool SetDirModes() {
    for (auto it = dirModes.rbegin(); it != dirModes.rend(); ++it)
      if (!SetMode(it->first, it->second)) return false;
    return true;
  }
};

// Unpacks the complete update at `archive` into the new directory `root`: the tree it was made
// from, files, directories (empty ones too) and links, with their modes. Only a complete update
// describes a whole tree; one with a line it does not know is refused rather than unpacked in
// part.
bool UnpackComplete(const std::string& archive, const std::string& version,
                    const std::string& root) {
  UpkProductInfo info;
  if (read_product_info_block(archive.c_str(), &info) == UE_OK) {
    const std::string held = info.product_version;
    upk_free_product_info(&info);
    if (CompareVersions(held.c_str(), version.c_str()) != 0)
      return Fail(archive + " is the update to version " + held + ", not " + version);
  }
  Unpacking unpacking;
  unpacking.archive = archive;
  unpacking.root = root;
  PackageReader& reader = unpacking.reader;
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
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("type ", 0) == 0) {
      const std::vector<std::string> args = QuotedArguments(line);
      complete = args.size() == 1 && args[0] == "complete";
      continue;
    }
    if (!complete) break;
    if (!unpacking.Line(line)) return false;
  }
  if (!complete) return Fail(archive + " is not a complete update; give that version's tree");
  return unpacking.SetDirModes();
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
  base.allowOutsideLinks = options.allowOutsideLinks;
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
