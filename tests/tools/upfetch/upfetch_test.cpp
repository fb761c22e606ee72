// The download client end to end: releases published as a signed feed on a loopback HTTP
// server (or as files), fetched by build/upfetch into a patch directory and applied there by
// build/updater. Covers the pick of the partial update for each old version, the fall-back to
// the complete one, resumed and restarted downloads, every refusal, and key rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "archive/signing_key.h"
#include "feed/feed.h"
#include "http_server.h"
#include "mkupdate_fixture.h"
#include "state.h"
#include "test_support.h"

namespace {

using mkupdate_fixture::CopyTree;
using mkupdate_fixture::RunProgram;
using testing_support::Exists;
using testing_support::HttpServer;
using testing_support::ReadFile;
using testing_support::Snapshot;
using testing_support::TempDir;
using testing_support::TreeSnapshot;
using testing_support::WriteFile;

const std::vector<std::string> kOldVersions = {"1.0", "1.1", "1.2"};
constexpr char kNewVersion[] = "2.0";

std::string Record(const std::string& version) {
  return "product app\nversion " + version + "\n";
}

// The snapshot of an installation an update was applied to, its record without the content
// line that names the archive applied, as the record of the release's tree.
TreeSnapshot Updated(const std::string& install) {
  TreeSnapshot tree = Snapshot(install);
  auto record = tree.find(".kiv-installed");
  const size_t at = record == tree.end() ? std::string::npos : record->second.find("content ");
  if (at != std::string::npos) record->second.erase(at, record->second.find('\n', at) + 1 - at);
  return tree;
}

// The program of a version: long enough that a partial update patches it.
std::string Program(const std::string& version) {
  std::string text = "program version " + version + "\n";
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of " + version + "\n";
  return text;
}

std::string PartialName(const std::string& from) { return "app-" + from + "-to-2.0.upk"; }
constexpr char kCompleteName[] = "app-2.0-complete.upk";

// The releases and keys every test shares, made once: a tree of each version (a patched
// program, a file every version has, a file only that version has, its record), the partial
// update of each old version to 2.0, the complete one, and three signing keys.
class Releases {
 public:
  Releases() {
    for (const std::string& v : kOldVersions) MakeTree(v);
    MakeTree(kNewVersion);
    // Every release lists its files, so that a complete update removes what it no longer has.
    for (const std::string& v : kOldVersions) WritePrecomplete(v);
    WritePrecomplete(kNewVersion);
    for (const std::string& v : kOldVersions) {
      Build(PartialName(v), {"--from", Tree(v), "--to", Tree(kNewVersion), "--from-version", v});
    }
    Build(kCompleteName, {"--complete", "--to", Tree(kNewVersion)});
    for (int i = 0; i < 3; ++i) {
      SigningSecretKey key;
      EXPECT_EQ(UE_OK, generate_signing_key(&key));
      secret.push_back(key);
      SigningPublicKey pub;
      public_key_of(&key, &pub);
      publicKeys.push_back(pub);
      const std::string path = dir / ("key" + std::to_string(i) + ".pub");
      EXPECT_EQ(UE_OK, write_public_key_file(path.c_str(), &pub));
      keyFiles.push_back(path);
    }
  }

  std::string Tree(const std::string& version) const { return dir / ("tree-" + version); }
  std::string Archive(const std::string& name) const { return ReadFile(dir / name); }


  TempDir dir;
  std::vector<SigningSecretKey> secret;
  std::vector<SigningPublicKey> publicKeys;
  std::vector<std::string> keyFiles;

 private:
  void MakeTree(const std::string& v) {
    WriteFile(Tree(v) + "/bin/app", Program(v));
    WriteFile(Tree(v) + "/data.txt", "shared\n");
    WriteFile(Tree(v) + "/only-" + v + ".txt", "of " + v + "\n");
    WriteFile(Tree(v) + "/.kiv-installed", Record(v));
  }
  void WritePrecomplete(const std::string& v) {
    auto written = RunProgram("mkupdate", {"--write-precomplete", Tree(v), "-q"});
    ASSERT_EQ(0, written.exitCode) << written.err;
  }
  void Build(const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), {"-p", "app", "--product-version", kNewVersion, "-o", dir / name, "-q"});
    auto built = RunProgram("mkupdate", args);
    ASSERT_EQ(0, built.exitCode) << name << ": " << built.err;
  }
};

Releases* gReleases = nullptr;

class Upfetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    umask(022);
    if (!gReleases) gReleases = new Releases();
  }
  static void TearDownTestSuite() {
    delete gReleases;
    gReleases = nullptr;
  }

  Releases& r() { return *gReleases; }

  // A feed of release 2.0 with every archive, as published now by key 0 with `serial`.
  Feed MakeFeed(uint64_t serial = 1) {
    Feed feed;
    feed_init(&feed, "app");
    feed.serial = serial;
    feed.published = time(nullptr);
    feed.expires = feed.published + 86400;
    FeedRelease release;
    release.version = kNewVersion;
    release.published = feed.published;
    for (const std::string& v : kOldVersions) release.archives.push_back(Listed(PartialName(v), v));
    release.archives.push_back(Listed(kCompleteName, ""));
    feed.releases.push_back(release);
    return feed;
  }

  FeedArchive Listed(const std::string& name, const std::string& from) {
    FeedArchive a;
    a.from = from;
    a.file = name;
    const std::string path = r().dir / name;
    a.size = r().Archive(name).size();
    char hex[kSha256HexSize];
    EXPECT_EQ(UE_OK, feed_sha256_file(path.c_str(), hex));
    a.sha256 = hex;
    return a;
  }

  // The feed's two files, signed by key `signer`.
  std::pair<std::string, std::string> Sign(const Feed& feed, int signer = 0) {
    std::string text = feed_serialize(feed);
    std::string minisig;
    EXPECT_EQ(UE_OK, feed_sign(text.data(), text.size(), r().secret[signer],
                               feed_trusted_comment(feed.published, "feed.json", feed.serial),
                               &minisig));
    return {text, minisig};
  }

  // Serves the feed, its signature and every archive.
  void Publish(const Feed& feed, int signer = 0) {
    auto [text, minisig] = Sign(feed, signer);
    server.Put("feed.json", text);
    server.Put("feed.json.minisig", minisig);
    for (const std::string& v : kOldVersions) server.Put(PartialName(v), r().Archive(PartialName(v)));
    server.Put(kCompleteName, r().Archive(kCompleteName));
  }

  // An installation of `version` at a new path.
  std::string Install(const std::string& version) {
    const std::string dir = t / ("install-" + version + "-" + std::to_string(installs++));
    CopyTree(r().Tree(version), dir);
    return dir;
  }

  testing_support::ProgramResult Fetch(const std::string& install, const std::string& version,
                                       std::vector<std::string> extra = {},
                                       const std::string& feedUrl = "") {
    std::vector<std::string> args = {
        "--feed", feedUrl.empty() ? server.BaseUrl() + "feed.json" : feedUrl,
        "--keys", r().keyFiles[0], "--install-dir", install, "--current-version", version,
        "--patch-dir", patchDir};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram("upfetch", args);
  }

  // Applies the fetched update with the real updater.
  void Apply(const std::string& install) {
    auto run = RunProgram("updater", {patchDir, install, t / "work"});
    ASSERT_EQ(0, run.exitCode) << ReadFile(patchDir + "/update.log");
  }

  std::string Fetched() { return ReadFile(patchDir + "/update.upk"); }
  bool HasUpdate() { return Exists(patchDir + "/update.upk"); }

  TempDir t;
  std::string patchDir = t / "patches";
  HttpServer server;
  int installs = 0;
};

TEST_F(Upfetch, EachOldVersionFetchesItsPartialUpdateWhichTheUpdaterApplies) {
  Publish(MakeFeed());
  for (const std::string& v : kOldVersions) {
    SCOPED_TRACE(v);
    const std::string install = Install(v);
    const TreeSnapshot before = Snapshot(install);
    auto run = Fetch(install, v);
    ASSERT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("2.0\n", run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(r().Archive(PartialName(v)), Fetched());
    EXPECT_EQ(before, Snapshot(install)) << "upfetch wrote into the installation";
    EXPECT_FALSE(Exists(patchDir + "/update.upk.part"));
    Apply(install);
    EXPECT_EQ(Snapshot(r().Tree(kNewVersion)), Updated(install));
  }
  // Only the partial updates were downloaded, each once.
  for (const std::string& v : kOldVersions)
    EXPECT_EQ(r().Archive(PartialName(v)).size(), server.BytesServed(PartialName(v))) << v;
  EXPECT_EQ(0u, server.BytesServed(kCompleteName));
}

TEST_F(Upfetch, APartialUpdateThatWouldNotApplyGivesWayToTheCompleteOne) {
  Publish(MakeFeed());
  const struct {
    const char* drift;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a patched file changed", [](const std::string& dir) { WriteFile(dir + "/bin/app", "changed\n"); }},
      {"a patched file missing", [](const std::string& dir) { unlink((dir + "/bin/app").c_str()); }},
      {"the record names another version",
       [](const std::string& dir) { WriteFile(dir + "/.kiv-installed", Record("1.0")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drift);
    const std::string install = Install("1.1");
    c.make(install);
    auto run = Fetch(install, "1.1");
    ASSERT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("2.0\n", run.out);
    EXPECT_NE(std::string::npos, run.err.find("fetching the complete update")) << run.err;
    EXPECT_EQ(r().Archive(kCompleteName), Fetched());
    Apply(install);
    EXPECT_EQ(Snapshot(r().Tree(kNewVersion)), Updated(install));
    unlink((patchDir + "/update.upk").c_str());
  }
}

// An archive cut off after a third: the first run fails and keeps what arrived, the second
// asks for the rest only, or (from a server that ignores ranges) takes the whole file again.
TEST_F(Upfetch, AnInterruptedDownloadResumesOrRestartsWhole) {
  const std::string name = PartialName("1.0");
  const size_t size = r().Archive(name).size();
  const size_t cut = size / 3;
  for (bool ignoreRanges : {false, true}) {
    SCOPED_TRACE(ignoreRanges ? "server ignores ranges" : "server resumes");
    server.SetIgnoreRanges(ignoreRanges);
    Publish(MakeFeed());
    const size_t servedBefore = server.BytesServed(name);
    const int requestsBefore = server.Requests(name);
    server.CutNextAfter(name, cut);
    const std::string install = Install("1.0");
    auto first = Fetch(install, "1.0");
    EXPECT_EQ(1, first.exitCode);
    EXPECT_EQ(1, std::count(first.err.begin(), first.err.end(), '\n')) << first.err;
    EXPECT_FALSE(HasUpdate());
    EXPECT_EQ(cut, ReadFile(patchDir + "/update.upk.part").size());

    auto second = Fetch(install, "1.0");
    ASSERT_EQ(0, second.exitCode) << second.err;
    EXPECT_EQ(r().Archive(name), Fetched());
    const size_t served = server.BytesServed(name) - servedBefore;
    if (ignoreRanges) {
      // The whole file came back for the range: dropped, and asked for again from byte 0.
      EXPECT_EQ(3, server.Requests(name) - requestsBefore);
      EXPECT_EQ("", server.LastRange(name));
      EXPECT_GE(served, cut + size);
    } else {
      EXPECT_EQ(2, server.Requests(name) - requestsBefore);
      EXPECT_EQ(size, served);
      EXPECT_EQ("bytes=" + std::to_string(cut) + "-", server.LastRange(name));
    }
    unlink((patchDir + "/update.upk").c_str());
  }
}

// Each refusal fails the run with one line on standard error and leaves no update.upk and no
// partial file behind.
TEST_F(Upfetch, RefusesWhatDoesNotPassEveryCheck) {
  const struct {
    const char* what;
    std::function<void(Feed*)> edit;
    int signer;
    const char* message;
  } cases[] = {
      {"wrong SHA-256", [](Feed* f) { f->releases[0].archives[0].sha256 = std::string(64, 'a'); },
       0, "SHA-256"},
      {"archive larger than listed", [](Feed* f) { f->releases[0].archives[0].size -= 10; }, 0,
       "more than"},
      {"signed by an unknown key", [](Feed*) {}, 1, "unknown key"},
      {"expired",
       [](Feed* f) {
         f->published = time(nullptr) - 7200;
         f->expires = time(nullptr) - 60;
       },
       0, "expired"},
      {"serial lower than accepted", [](Feed* f) { f->serial = 4; }, 0, "serial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    patchDir = fresh / "patches";
    const std::string install = Install("1.0");
    if (std::string(c.what) == "serial lower than accepted") {
      Feed earlier = MakeFeed(5);
      earlier.releases[0].withdrawn = true;
      Publish(earlier);
      ASSERT_EQ(3, Fetch(install, "1.0").exitCode);
    }
    Feed feed = MakeFeed(5);
    c.edit(&feed);
    Publish(feed, c.signer);
    auto run = Fetch(install, "1.0");
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    EXPECT_FALSE(HasUpdate());
    EXPECT_FALSE(Exists(patchDir + "/update.upk.part"));
  }
}

TEST_F(Upfetch, NoUpdateWhenTheReleaseIsWithdrawnOrNotOfferedOrNotNewer) {
  const std::string install = Install("1.0");
  Feed feed = MakeFeed();
  feed.releases[0].withdrawn = true;
  Publish(feed);
  auto run = Fetch(install, "1.0");
  EXPECT_EQ(3, run.exitCode) << run.err;
  EXPECT_EQ("", run.out);

  // Without --install-id the id is made once and kept in the patch directory.
  const std::string id = ReadFile(patchDir + "/upfetch.id");
  ASSERT_EQ(33u, id.size()) << id;
  const std::string installId = id.substr(0, 32);
  const uint32_t bucket = feed_bucket(installId, kNewVersion);

  // A roll-out that stops just below this installation's bucket, then one that takes it in.
  feed = MakeFeed(2);
  feed.releases[0].rollout = bucket / 100.0;
  Publish(feed);
  EXPECT_EQ(3, Fetch(install, "1.0").exitCode);
  EXPECT_FALSE(HasUpdate());
  feed = MakeFeed(3);
  feed.releases[0].rollout = (bucket + 1) / 100.0;
  Publish(feed);
  run = Fetch(install, "1.0");
  EXPECT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(id, ReadFile(patchDir + "/upfetch.id"));

  // The same id given on the command line decides alike; another one may differ.
  unlink((patchDir + "/update.upk").c_str());
  feed = MakeFeed(4);
  feed.releases[0].rollout = bucket / 100.0;
  Publish(feed);
  EXPECT_EQ(3, Fetch(install, "1.0", {"--install-id", installId}).exitCode);

  EXPECT_EQ(3, Fetch(Install(kNewVersion), kNewVersion).exitCode);
  EXPECT_FALSE(HasUpdate());
}

// Key 0 is in the keys file. Feed 1 (key 0) announces key 2, so feed 2 signed by key 2 is
// accepted; feed 2 announces nothing, so feed 3 by key 2 is refused again.
TEST_F(Upfetch, KeysAnnouncedByATrustedFeedAreTrustedUntilNoLongerAnnounced) {
  const std::string install = Install("1.0");
  Feed feed = MakeFeed(1);
  Publish(feed, 2);
  EXPECT_EQ(1, Fetch(install, "1.0").exitCode) << "key 2 is not trusted yet";

  feed_set_next_keys(&feed, &r().publicKeys[2], 1);
  Publish(feed, 0);
  auto run = Fetch(install, "1.0");
  ASSERT_EQ(0, run.exitCode) << run.err;

  feed = MakeFeed(2);
  Publish(feed, 2);
  run = Fetch(install, "1.0");
  EXPECT_EQ(0, run.exitCode) << run.err;

  feed = MakeFeed(3);
  Publish(feed, 2);
  run = Fetch(install, "1.0");
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("unknown key")) << run.err;
  // The key of the keys file stays trusted.
  Publish(feed, 0);
  EXPECT_EQ(0, Fetch(install, "1.0").exitCode);
}

TEST_F(Upfetch, FetchesAFeedAndArchivesFromFiles) {
  const std::string site = t / "site";
  auto [text, minisig] = Sign(MakeFeed());
  WriteFile(site + "/feed.json", text);
  WriteFile(site + "/feed.json.minisig", minisig);
  WriteFile(site + "/" + PartialName("1.2"), r().Archive(PartialName("1.2")));
  const std::string install = Install("1.2");
  auto run = Fetch(install, "1.2", {}, "file://" + site + "/feed.json");
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(r().Archive(PartialName("1.2")), Fetched());
  Apply(install);
}

// A redirect is followed on the feed URL's own scheme only: never from http to a local file.
TEST_F(Upfetch, ARedirectNeverLeavesTheScheme) {
  const std::string site = t / "site";
  const Feed feed = MakeFeed();
  Publish(feed);
  auto [text, minisig] = Sign(feed);
  WriteFile(site + "/feed.json", text);
  WriteFile(site + "/feed.json.minisig", minisig);
  const std::string install = Install("1.0");

  server.Redirect("moved.json", "file://" + site + "/feed.json");
  auto run = Fetch(install, "1.0", {}, server.BaseUrl() + "moved.json");
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("moved.json")) << run.err;
  EXPECT_FALSE(HasUpdate());

  server.Redirect("moved.json", server.BaseUrl() + "feed.json");
  server.Put("moved.json.minisig", minisig);
  run = Fetch(install, "1.0", {}, server.BaseUrl() + "moved.json");
  EXPECT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(1, server.Requests("feed.json"));
}

TEST_F(Upfetch, UsageErrors) {
  const std::string install = Install("1.0");
  const std::vector<std::string> all = {"--feed", server.BaseUrl() + "feed.json", "--keys",
                                        r().keyFiles[0], "--install-dir", install,
                                        "--current-version", "1.0", "--patch-dir", patchDir};
  auto without = [&](const std::string& option) {
    std::vector<std::string> args;
    for (size_t i = 0; i < all.size(); i += 2)
      if (all[i] != option) args.insert(args.end(), {all[i], all[i + 1]});
    return args;
  };
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = all;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  std::vector<std::vector<std::string>> cases = {
      without("--feed"), without("--keys"), without("--install-dir"),
      without("--current-version"), without("--patch-dir"),
      with({"--feed", "ftp://example.invalid/feed.json"}),
      with({"--install-id", "two words"}),
      with({"--channel", ""}),
      with({"--no-such-option"}),
      with({"operand"}),
  };
  for (const auto& args : cases) {
    auto run = RunProgram("upfetch", args);
    EXPECT_EQ(2, run.exitCode) << testing::PrintToString(args);
    EXPECT_NE(std::string::npos, run.err.find("upfetch: ")) << run.err;
  }
  EXPECT_EQ(0, server.Requests("feed.json"));
  EXPECT_FALSE(Exists(patchDir));
}

}  // namespace

namespace {

// The state file: what is written reads back, and anything else is refused rather than taken
// for an empty state (which would accept any older feed again).
TEST(UpfetchState, RoundTripsAndRefusesWhatItDidNotWrite) {
  TempDir dir;
  FetchState state;
  std::string why;
  ASSERT_EQ(UE_OK, ReadFetchState(dir.path(), &state, &why));
  EXPECT_EQ(0u, state.serial);

  state.serial = 12;
  state.keys = {"RWQ1", "RWQ2+/="};
  state.partSha256 = std::string(64, 'b');
  ASSERT_EQ(UE_OK, WriteFetchState(dir.path(), state));
  FetchState back;
  ASSERT_EQ(UE_OK, ReadFetchState(dir.path(), &back, &why)) << why;
  EXPECT_EQ(12u, back.serial);
  EXPECT_EQ(state.keys, back.keys);
  EXPECT_EQ(state.partSha256, back.partSha256);
  EXPECT_FALSE(Exists(dir / kStateTempName));

  for (const char* text : {"", "serial 3\n", "upfetch state 2\nserial 3\n",
                           "upfetch state 1\nserial -3\n", "upfetch state 1\nserial 3x\n",
                           "upfetch state 1\nkey has space\n", "upfetch state 1\npart abc\n",
                           "upfetch state 1\nother 1\n"}) {
    SCOPED_TRACE(text);
    WriteFile(dir / kStateName, text);
    EXPECT_EQ(UE_FETCH_STATE, ReadFetchState(dir.path(), &back, &why));
    EXPECT_EQ(0u, back.serial);
  }
}

}  // namespace

namespace {

// Every release publishes its version's file list. An installation that no longer matches its
// version's list takes the complete update: a repair at the newest version, the newest
// release's complete update instead of the partial one when a newer version exists. An intact
// installation at the newest version is offered nothing.
TEST_F(Upfetch, ADamagedInstallationIsOfferedTheCompleteUpdate) {
  const std::string site = t / "site";
  testing_support::MakeDirs(site);
  auto made = RunProgram("upk", {"keygen", "-W", "--public-key-file", t / "rel.pub", "-s",
                                 t / "rel.sec"});
  ASSERT_EQ(0, made.exitCode) << made.err;
  auto publish = [&](const std::vector<std::string>& more) {
    std::vector<std::string> args = {"release", "-p", "app", "-o", site, "--sign", t / "rel.sec",
                                     "-q"};
    args.insert(args.end(), more.begin(), more.end());
    auto published = RunProgram("mkupdate", args);
    ASSERT_EQ(0, published.exitCode) << published.err;
  };
  publish({"--to", r().Tree("1.1"), "--version", "1.1"});
  const std::string feedUrl = "file://" + site + "/feed.json";
  auto fetch = [&](const std::string& install, const std::string& version) {
    return RunProgram("upfetch", {"--feed", feedUrl, "--keys", t / "rel.pub", "--install-dir",
                                  install, "--current-version", version, "--patch-dir",
                                  patchDir});
  };

  // Installed by the release's complete update, so that its record names the content.
  const std::string install = Install("1.0");
  std::string patch = patchDir + "/update.upk";
  testing_support::MakeDirs(patchDir);
  WriteFile(patch, ReadFile(site + "/app-1.1-complete.upk"));
  Apply(install);
  unlink(patch.c_str());
  const TreeSnapshot intact = Snapshot(install);
  auto run = fetch(install, "1.1");
  EXPECT_EQ(3, run.exitCode) << run.err;
  EXPECT_EQ("", run.err);

  // A file no partial update touches, deleted: the installed version's own complete update.
  ASSERT_EQ(0, unlink((install + "/only-1.1.txt").c_str()));
  run = fetch(install, "1.1");
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ("1.1\n", run.out);
  EXPECT_NE(std::string::npos, run.err.find("differs from version 1.1 in 1 entries")) << run.err;
  EXPECT_EQ(ReadFile(site + "/app-1.1-complete.upk"), Fetched());
  Apply(install);
  EXPECT_EQ(intact, Snapshot(install));
  unlink(patch.c_str());
  EXPECT_EQ(3, fetch(install, "1.1").exitCode);

  // A record of an older applier names no content: the same repair.
  const std::string record = install + "/.kiv-installed";
  const std::string recorded = ReadFile(record);
  ASSERT_NE(std::string::npos, recorded.find("content ")) << recorded;
  WriteFile(record, recorded.substr(0, recorded.find("content ")));
  ASSERT_EQ(0, unlink((install + "/only-1.1.txt").c_str()));
  run = fetch(install, "1.1");
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(ReadFile(site + "/app-1.1-complete.upk"), Fetched());
  Apply(install);
  EXPECT_EQ(intact, Snapshot(install));
  unlink(patch.c_str());

  // With a newer release, the complete update rather than the partial one that keeps the damage.
  publish({"--to", r().Tree(kNewVersion), "--version", kNewVersion, "--from",
           "1.1=" + r().Tree("1.1")});
  ASSERT_EQ(0, unlink((install + "/data.txt").c_str()));
  run = fetch(install, "1.1");
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(ReadFile(site + "/app-2.0-complete.upk"), Fetched());
  Apply(install);
  EXPECT_EQ(Snapshot(r().Tree(kNewVersion)), Updated(install));
}

}  // namespace
