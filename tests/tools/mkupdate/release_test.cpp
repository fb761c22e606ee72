// Releases end to end: `mkupdate release` writes a complete update, a partial update from each
// old version and a signed feed; the real minisign accepts the feed, every archive it names has
// the size and digest it states, and every partial update turns its old tree into the new one
// through the real updater.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive/upk.h"
#include "archive/upk_create.h"
#include "feed/feed.h"
#include "mkupdate_fixture.h"
#include "test_support.h"

namespace {

using mkupdate_fixture::ArchiveEntry;
using mkupdate_fixture::CopyTree;
using mkupdate_fixture::HaveProgram;
using mkupdate_fixture::ProgramPath;
using mkupdate_fixture::RunProgram;
using mkupdate_fixture::StoredEntry;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::Snapshot;
using testing_support::TempDir;
using testing_support::TreeSnapshot;
using testing_support::WriteFile;

// A file of `size` bytes that each version changes in a few places, so that a patch between any
// two versions is small.
std::string Evolving(size_t size, int version, uint32_t seed) {
  std::string data = RandomBytes(size, seed);
  for (int v = 1; v <= version; ++v)
    for (size_t at = static_cast<size_t>(v) * 997; at < size; at += 50000) data[at] ^= 0x5a;
  return data;
}

// Version v of a small product: a library every version changes a little, a text that changes,
// a file that only some versions have and one that never changes.
void MakeVersion(const std::string& root, int v) {
  WriteFile(root + "/lib/core.so", Evolving(200000, v, 7));
  WriteFile(root + "/share/readme.txt", "readme of version " + std::to_string(v) + "\n");
  WriteFile(root + "/share/same.txt", "unchanged\n");
  if (v >= 2) WriteFile(root + "/plugins/v" + std::to_string(v) + ".dat", RandomBytes(3000, v));
  WriteFile(root + "/bin/run", "#!/bin/sh\necho " + std::to_string(v) + "\n", v >= 3 ? 0755 : 0644);
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string Sha256Of(const std::string& path) {
  FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
  char buf[128] = {};
  if (!p || !fgets(buf, sizeof(buf), p)) return "";
  pclose(p);
  return std::string(buf).substr(0, 64);
}

Feed ReadFeed(const std::string& dir) {
  Feed feed;
  const std::string text = ReadFile(dir + "/feed.json");
  std::string error;
  EXPECT_EQ(UE_OK, feed_parse(text.data(), text.size(), &feed, &error)) << error;
  return feed;
}

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    auto made = RunProgram("upk", {"keygen", "-W", "--public-key-file", t / "key.pub", "-s",
                                   t / "key.sec"});
    ASSERT_EQ(0, made.exitCode) << made.err;
    MakeDirs(t / "out");
  }

  // `mkupdate release` into t/out, signed with the test key.
  testing_support::ProgramResult Publish(std::vector<std::string> args) {
    args.insert(args.begin(), "release");
    args.insert(args.end(), {"-o", t / "out", "--sign", t / "key.sec", "-q"});
    return RunProgram("mkupdate", args);
  }

  void ExpectMinisignAccepts() {
    auto checked = testing_support::RunProgram(
        "/usr/bin/minisign", {"-V", "-m", t / "out/feed.json", "-p", t / "key.pub"});
    EXPECT_EQ(0, checked.exitCode) << checked.out << checked.err;
  }

  // Applies archive `file` of t/out to a copy of `oldRoot` installed as `oldVersion` and returns
  // the tree it leaves, without the applier's record and the precomplete list.
  TreeSnapshot Apply(const std::string& file, const std::string& oldRoot,
                     const std::string& oldVersion, const std::string& scratch) {
    const std::string install = scratch + "/install", patchDir = scratch + "/patch";
    MakeDirs(scratch);
    CopyTree(oldRoot, install);
    WriteFile(install + "/.kiv-installed", "product app\nversion " + oldVersion + "\n");
    MakeDirs(patchDir);
    CopyTree(t / "out/" + file, patchDir + "/update.upk");
    auto r = RunProgram("updater", {patchDir, install, scratch + "/work"});
    EXPECT_EQ(0, r.exitCode) << r.err << ReadFile(patchDir + "/update.log");
    TreeSnapshot result = Snapshot(install);
    EXPECT_EQ(1u, result.erase("precomplete")) << file << " leaves no precomplete list";
    result.erase(".kiv-installed");
    return result;
  }

  TempDir t;
};

TEST_F(Release, ThreeOldVersionsEachGetAPartialUpdateThatApplies) {
  if (!HaveProgram("updater")) GTEST_SKIP() << "the updater has not been built";
  for (int v = 1; v <= 4; ++v) MakeVersion(t / ("v" + std::to_string(v)), v);
  auto r = Publish({"--to", t / "v4", "--version", "4.0", "-p", "app", "--from", "1.0=" + t / "v1",
                    "--from", "2.0=" + t / "v2", "--from", "3.0=" + t / "v3", "--notes", "four",
                    "--rollout", "12.5", "--channel", "beta"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  ExpectMinisignAccepts();

  const Feed feed = ReadFeed(t / "out");
  EXPECT_EQ(1u, feed.serial);
  EXPECT_EQ("app", feed.product);
  EXPECT_GT(feed.expires, feed.published + 29 * 86400);
  ASSERT_EQ(1u, feed.releases.size());
  const FeedRelease& release = feed.releases[0];
  EXPECT_EQ("4.0", release.version);
  EXPECT_EQ("beta", release.channel);
  EXPECT_EQ(12.5, release.rollout);
  EXPECT_EQ("four", release.notes);
  std::map<std::string, std::string> fileFrom;
  for (const FeedArchive& a : release.archives) {
    SCOPED_TRACE(a.file);
    fileFrom[a.from] = a.file;
    ASSERT_TRUE(Exists(t / "out/" + a.file));
    EXPECT_EQ(FileSize(t / "out/" + a.file), a.size);
    EXPECT_EQ(Sha256Of(t / "out/" + a.file), a.sha256);
  }
  ASSERT_EQ(4u, fileFrom.size());
  EXPECT_EQ("app-4.0-complete.upk", fileFrom[""]);
  EXPECT_EQ("app-2.0-to-4.0.upk", fileFrom["2.0"]);

  const TreeSnapshot expected = Snapshot(t / "v4");
  for (int v = 1; v <= 3; ++v) {
    const std::string old = std::to_string(v) + ".0";
    SCOPED_TRACE("from " + old);
    const std::string partial = fileFrom[old];
    EXPECT_EQ(expected, Apply(partial, t / ("v" + std::to_string(v)), old, t / ("p" + old)));
    // The partial update carries the same bytes as the complete one for what it adds.
    bool found = false;
    EXPECT_EQ(ArchiveEntry(t / "out/" + fileFrom[""], "plugins/v4.dat", &found),
              ArchiveEntry(t / "out/" + partial, "plugins/v4.dat", &found));
    EXPECT_TRUE(found);
    EXPECT_LT(FileSize(t / "out/" + partial), FileSize(t / "out/" + fileFrom[""]) / 10);
  }
  EXPECT_EQ(expected, Apply(fileFrom[""], t / "v1", "1.0", t / "complete"));
  // The version's file list, published as the complete update carries it.
  EXPECT_EQ("app-4.0.files", release.files.file);
  EXPECT_EQ(FileSize(t / "out/app-4.0.files"), release.files.size);
  EXPECT_EQ(Sha256Of(t / "out/app-4.0.files"), release.files.sha256);
  bool listed = false;
  EXPECT_EQ(ArchiveEntry(t / "out/" + fileFrom[""], "updatev3.files", &listed),
            ReadFile(t / "out/app-4.0.files"));
  EXPECT_TRUE(listed);
  // Nothing but the release is left in OUT_DIR.
  EXPECT_EQ(7u, Snapshot(t / "out").size());
}

// An XZ stream of `data` as another encoder writes it: preset 1 and the check `check`, so
// that its bytes differ from the builder's own entry for the same data.
std::string ForeignXz(const std::string& data, lzma_check check) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t size = 0;
  EXPECT_EQ(LZMA_OK, lzma_easy_buffer_encode(1, check, nullptr,
                                             reinterpret_cast<const uint8_t*>(data.data()),
                                             data.size(), reinterpret_cast<uint8_t*>(out.data()),
                                             &size, out.size()));
  out.resize(size);
  return out;
}

// An entry as an archive stores it.
struct Stored {
  std::string bytes;
  mode_t mode = 0644;
};

// Writes a copy of the archive `from` to `to`, unsigned, in which the entries named in
// `replaced` hold the given bytes and mode; every other entry stays as it was.
void Replant(const std::string& from, const std::string& to,
             const std::map<std::string, Stored>& replaced, const std::string& scratch) {
  UpkArchive* upk = upk_open(from.c_str());
  ASSERT_NE(nullptr, upk);
  using Listed = std::vector<std::pair<uint32_t, std::pair<std::string, Stored>>>;
  Listed entries;
  ASSERT_EQ(UE_OK, upk_for_each_entry(
                       upk,
                       [](UpkArchive*, const UpkEntry* e, void* list) {
                         static_cast<Listed*>(list)->push_back(
                             {e->ordinal, {e->name, Stored{"", e->mode}}});
                         return 0;
                       },
                       &entries));
  upk_close(upk);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names, sources;
  MakeDirs(scratch);
  for (auto& [ordinal, entry] : entries) {
    auto it = replaced.find(entry.first);
    Stored stored = it != replaced.end() ? it->second
                                         : Stored{StoredEntry(from, entry.first), entry.second.mode};
    names.push_back(entry.first);
    sources.push_back(scratch + "/" + std::to_string(ordinal));
    WriteFile(sources.back(), stored.bytes, stored.mode);
  }
  std::vector<const char*> nameArgs, sourceArgs;
  for (size_t i = 0; i < names.size(); ++i) {
    nameArgs.push_back(names[i].c_str());
    sourceArgs.push_back(sources[i].c_str());
  }
  std::string id = "app", version = "2";
  UpkProductInfo info{id.data(), version.data()};
  ASSERT_EQ(UE_OK, upk_create_archive_named(to.c_str(), static_cast<int>(names.size()),
                                            nameArgs.data(), sourceArgs.data(), &info));
}

// Gives the complete update of release 2 in the feed of `dir` the size and digest of its file
// as it is now, or that size and the digest `sha256`.
void RestateComplete(const std::string& dir, const std::string& sha256 = "") {
  Feed feed = ReadFeed(dir);
  FeedRelease* release = feed_find_release(&feed, "2");
  ASSERT_NE(nullptr, release);
  for (FeedArchive& archive : release->archives) {
    if (!archive.from.empty()) continue;
    archive.size = FileSize(dir + "/" + archive.file);
    archive.sha256 = sha256.empty() ? Sha256Of(dir + "/" + archive.file) : sha256;
  }
  WriteFile(dir + "/feed.json", feed_serialize(feed));
}

// Release 3 over a release 2 whose complete update holds entries written by another encoder:
// one per way an entry can fail to serve, and one that serves.
class ReusedEntries : public Release {
 protected:
  struct Case {
    const char* path;
    Stored (*planted)(const std::string& content);
    bool serves;
  };
  static std::vector<Case> Cases() {
    return {
        {"keep/serves.txt",
         [](const std::string& c) { return Stored{ForeignXz(c, LZMA_CHECK_CRC32)}; }, true},
        {"keep/other-content.txt",
         [](const std::string& c) {
           std::string other = c;
           std::reverse(other.begin(), other.end());
           return Stored{ForeignXz(other, LZMA_CHECK_CRC32)};
         },
         false},
        {"keep/other-mode.txt",
         [](const std::string& c) { return Stored{ForeignXz(c, LZMA_CHECK_CRC32), 0755}; },
         false},
        // The applier's decoder takes no SHA-256 check.
        {"keep/sha256-check.txt",
         [](const std::string& c) { return Stored{ForeignXz(c, LZMA_CHECK_SHA256)}; }, false},
        // A byte of the compressed data changed: the index still states the right size.
        {"keep/corrupt.txt",
         [](const std::string& c) {
           std::string xz = ForeignXz(c, LZMA_CHECK_CRC32);
           xz[xz.size() / 2] ^= 0x40;
           return Stored{xz};
         },
         false},
    };
  }

  static std::string Content(const std::string& path) {
    std::string text;
    for (int line = 0; line < 2000; ++line) text += path + " line " + std::to_string(line) + "\n";
    return text;
  }

  // Trees v2 and v3 (the readme changes, keep/ does not), release 2 published into t/out and
  // its complete update kept as t/original.upk.
  void SetUp() override {
    Release::SetUp();
    if (HasFatalFailure()) return;
    for (int v = 2; v <= 3; ++v) {
      const std::string root = t / ("v" + std::to_string(v));
      MakeVersion(root, v);
      for (const Case& c : Cases()) WriteFile(root + "/" + c.path, Content(c.path));
    }
    auto r = Publish({"--to", t / "v2", "--version", "2"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    CopyTree(t / "out/app-2-complete.upk", t / "original.upk");
  }

  // The entries of every case, planted.
  std::map<std::string, Stored> Planted() {
    std::map<std::string, Stored> planted;
    for (const Case& c : Cases()) planted[c.path] = c.planted(Content(c.path));
    return planted;
  }

  // Whether the complete update of release 3 holds the planted entry of `path` as it is; in
  // any case the entry must decode to the file.
  bool ServedPlanted(const std::string& path, const Stored& planted) {
    const std::string complete = t / "out/app-3-complete.upk";
    bool found = false;
    EXPECT_EQ(Content(path), ArchiveEntry(complete, path, &found)) << path;
    EXPECT_TRUE(found) << path;
    const std::string stored = StoredEntry(complete, path);
    EXPECT_NE(StoredEntry(t / "original.upk", path), planted.bytes) << path;
    if (stored == planted.bytes) return true;
    // Compressed afresh: the builder's own entry, as release 2 had it.
    EXPECT_EQ(StoredEntry(t / "original.upk", path), stored) << path;
    return false;
  }
};

TEST_F(ReusedEntries, TheFeedsCompleteUpdateServesWhereAnEntryDecodesToTheFileWithItsMode) {
  const std::map<std::string, Stored> planted = Planted();
  Replant(t / "original.upk", t / "out/app-2-complete.upk", planted, t / "plant");
  RestateComplete(t / "out");
  auto r = Publish({"--to", t / "v3", "--version", "3", "--from", "2=" + t / "v2"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  for (const Case& c : Cases())
    EXPECT_EQ(c.serves, ServedPlanted(c.path, planted.at(c.path))) << c.path;
  // The readme changed: its entry is new.
  EXPECT_NE(StoredEntry(t / "original.upk", "share/readme.txt"),
            StoredEntry(t / "out/app-3-complete.upk", "share/readme.txt"));

  if (!HaveProgram("updater")) GTEST_SKIP() << "the updater has not been built";
  const TreeSnapshot expected = Snapshot(t / "v3");
  MakeDirs(t / "empty");
  EXPECT_EQ(expected, Apply("app-3-complete.upk", t / "empty", "2", t / "complete"));
  EXPECT_EQ(expected, Apply("app-2-to-3.upk", t / "v2", "2", t / "partial"));
}

TEST_F(ReusedEntries, OnlyAnArchiveTheFeedStatesOrOneGivenAsAnOldVersionServes) {
  const std::map<std::string, Stored> planted = Planted();
  const Stored& serves = planted.at("keep/serves.txt");
  // The feed states the file's size but another digest: none of its entries serve.
  Replant(t / "original.upk", t / "out/app-2-complete.upk", planted, t / "plant");
  RestateComplete(t / "out", std::string(64, 'e'));
  auto r = Publish({"--to", t / "v3", "--version", "3", "--from", "2=" + t / "v2"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_FALSE(ServedPlanted("keep/serves.txt", serves));

  // Without a feed, the complete update given as the old version serves.
  testing_support::RemoveTree(t / "out");
  MakeDirs(t / "out");
  Replant(t / "original.upk", t / "given.upk", {{"keep/serves.txt", serves}}, t / "plant2");
  r = Publish({"--to", t / "v3", "--version", "3", "--from", "2=" + t / "given.upk"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_TRUE(ServedPlanted("keep/serves.txt", serves));
}

// The options that shape an archive work in a release as they do in a single build, for the
// complete update and the partial ones alike.
TEST_F(Release, OptionsThatShapeTheArchiveWorkAsInASingleBuild) {
  MakeVersion(t / "v1", 1);
  MakeVersion(t / "v2", 2);
  // A browser's link to the system's settings, and a file no manifest can name.
  ASSERT_EQ(0, symlink("/etc/syspref", (t / "v2/syspref").c_str()));
  WriteFile(t / "v2/say\"hi", "x");
  const std::string link = "symlink \"syspref\" \"/etc/syspref\"";
  struct Case {
    std::vector<std::string> options;
    int exitCode;
    const char* said;    // on standard error
    bool shipsLink;
  };
  const Case kCases[] = {
      {{}, 1, "say\"hi: double quote in the name (--skip-unsupported leaves it out)", false},
      {{"--allow-outside-links"}, 1, "double quote in the name", false},
      {{"--skip-unsupported"}, 0, "warning: leaving out link", false},
      {{"--skip-unsupported", "--allow-outside-links"}, 0, "warning: leaving out", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options.empty() ? "no option" : c.options.back());
    testing_support::RemoveTree(t / "out");
    MakeDirs(t / "out");
    std::vector<std::string> args = {"--to", t / "v2", "--version", "2", "--from", "1=" + t / "v1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = Publish(args);
    ASSERT_EQ(c.exitCode, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.said)) << r.err;
    if (c.exitCode != 0) continue;
    for (const char* file : {"app-2-complete.upk", "app-1-to-2.upk"}) {
      bool found = false;
      const std::string manifest = ArchiveEntry(t / "out/" + file, "updatev3.manifest", &found);
      ASSERT_TRUE(found) << file;
      EXPECT_EQ(c.shipsLink, manifest.find(link) != std::string::npos) << file << manifest;
      EXPECT_EQ(std::string::npos, manifest.find("say")) << file;
    }
  }
  // Without the file in the way, the link alone is refused with the option that ships it named.
  ASSERT_EQ(0, unlink((t / "v2/say\"hi").c_str()));
  testing_support::RemoveTree(t / "out");
  MakeDirs(t / "out");
  auto r = Publish({"--to", t / "v2", "--version", "2", "--from", "1=" + t / "v1"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos,
            r.err.find("syspref -> /etc/syspref: it leads out of the tree "
                       "(--allow-outside-links ships it as given)"))
      << r.err;
  EXPECT_FALSE(Exists(t / "out/feed.json"));
}

TEST_F(Release, PartialLargerThanItsShareIsLeftOut) {
  MakeVersion(t / "v2", 2);
  // Version 1 shares nothing with version 2: its partial update is as large as the complete one.
  WriteFile(t / "v1/lib/core.so", RandomBytes(200000, 99));
  MakeVersion(t / "v1b", 1);
  auto r = Publish({"--to", t / "v2", "--version", "2", "--from", "1=" + t / "v1", "--from",
                    "1b=" + t / "v1b", "--max-partial-share", "0.5"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  const Feed feed = ReadFeed(t / "out");
  ASSERT_EQ(1u, feed.releases.size());
  std::vector<std::string> froms;
  for (const FeedArchive& a : feed.releases[0].archives) froms.push_back(a.from);
  EXPECT_EQ((std::vector<std::string>{"", "1b"}), froms);
  EXPECT_FALSE(Exists(t / "out/app-1-to-2.upk"));
  EXPECT_TRUE(Exists(t / "out/app-1b-to-2.upk"));
}

TEST_F(Release, LaterReleasesWithdrawAndKeysKeepTheFeedSigned) {
  for (int v = 1; v <= 3; ++v) MakeVersion(t / ("v" + std::to_string(v)), v);
  ASSERT_EQ(0, Publish({"--to", t / "v2", "--version", "2", "--from", "1=" + t / "v1"}).exitCode);
  const std::string first = ReadFile(t / "out/feed.json");

  // Failures leave the published feed as it was: a version the feed has, an old tree that is
  // missing, a withdrawal of an unknown version.
  const std::vector<std::vector<std::string>> failing = {
      {"--to", t / "v2", "--version", "2"},
      {"--to", t / "v3", "--version", "3", "--from", "1=" + t / "missing"},
      {"--withdraw", "7"},
  };
  for (const auto& args : failing) {
    auto r = Publish(args);
    EXPECT_EQ(1, r.exitCode) << args[1];
    EXPECT_NE(std::string::npos, r.err.find("mkupdate: ")) << r.err;
    EXPECT_EQ(first, ReadFile(t / "out/feed.json"));
  }
  ExpectMinisignAccepts();

  // The second release comes from the first one's complete update, as a publisher who kept
  // only the archives has it.
  auto second = Publish({"--to", t / "v3", "--version", "3", "--from",
                         "2=" + t / "out/app-2-complete.upk", "--from", "1=" + t / "v1"});
  ASSERT_EQ(0, second.exitCode) << second.err;
  ExpectMinisignAccepts();
  Feed feed = ReadFeed(t / "out");
  EXPECT_EQ(2u, feed.serial);
  ASSERT_EQ(2u, feed.releases.size());
  EXPECT_TRUE(feed_find_release(feed, "2") && feed_find_release(feed, "3"));
  EXPECT_EQ(3u, feed_find_release(feed, "3")->archives.size());
  if (HaveProgram("updater")) {
    EXPECT_EQ(Snapshot(t / "v3"), Apply("app-2-to-3.upk", t / "v2", "2", t / "from2"));
  }

  auto withdrawn = Publish({"--withdraw", "2", "--next-key", t / "key.pub"});
  ASSERT_EQ(0, withdrawn.exitCode) << withdrawn.err;
  ExpectMinisignAccepts();
  feed = ReadFeed(t / "out");
  EXPECT_EQ(3u, feed.serial);
  EXPECT_TRUE(feed_find_release(feed, "2")->withdrawn);
  EXPECT_FALSE(feed_find_release(feed, "3")->withdrawn);
  const std::string pub = ReadFile(t / "key.pub");
  ASSERT_EQ(1u, feed.nextKeys.size());
  EXPECT_NE(std::string::npos, pub.find(feed.nextKeys[0]));
}

// Runs mkupdate at `program` with `args` and returns its exit status, its standard error and
// the peak resident size of the child in bytes.
struct Measured {
  int status = -1;
  std::string err;
  uint64_t maxResident = 0;
};
Measured RunMeasured(const std::string& program, const std::vector<std::string>& args,
                     const std::string& errFile) {
  Measured m;
  pid_t pid = fork();
  if (pid == 0) {
    FILE* err = freopen(errFile.c_str(), "w", stderr);
    (void)err;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) m.status = WEXITSTATUS(status);
  m.maxResident = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  m.err = ReadFile(errFile);
  return m;
}

// The memory budget holds whatever the tree: three pairs of 24 MiB files built with the least
// budget that works stay within it, and give the same entries as a build without limit.
TEST(MemoryBudget, SmallBudgetStaysWithinAndBuildsTheSameArchive) {
  // Sanitizers add their own memory to every allocation; the budget is a promise of the
  // optimised program.
  const std::string program = UPD_OPTIMISED_MKUPDATE;
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no optimised mkupdate at " << program;
  TempDir t;
  constexpr size_t kSize = 24u << 20;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "/big" + std::to_string(i) + ".bin";
    WriteFile(t / "old" + name, Evolving(kSize, 1, 10 + i));
    WriteFile(t / "new" + name, Evolving(kSize, 2, 10 + i));
  }
  auto build = [&](const std::string& output, const std::string& memory) {
    std::vector<std::string> args = {"--from", t / "old", "--to", t / "new", "-o", output, "-q"};
    if (!memory.empty()) args.insert(args.end(), {"--memory", memory});
    return RunMeasured(program, args, t / "err.txt");
  };

  const Measured refused = build(t / "refused.upk", "64M");
  EXPECT_EQ(1, refused.status);
  const size_t at = refused.err.find("--memory ");
  ASSERT_NE(std::string::npos, at) << refused.err;
  const std::string least = refused.err.substr(at + 9, refused.err.find('M', at + 9) - at - 9 + 1);
  EXPECT_FALSE(Exists(t / "refused.upk"));

  const Measured small = build(t / "small.upk", least);
  ASSERT_EQ(0, small.status) << small.err;
  uint64_t budget = std::stoull(least) << 20;
  EXPECT_LE(small.maxResident, budget) << "budget " << least;

  const Measured unlimited = build(t / "unlimited.upk", "");
  ASSERT_EQ(0, unlimited.status) << unlimited.err;
  // Without a limit the pairs are patched side by side, one per core; within the budget they
  // took turns, so the build held less at its peak.
  if (sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
    EXPECT_LT(small.maxResident, unlimited.maxResident) << "budget " << least;
  }
  for (const char* entry : {"updatev3.manifest", "big0.bin.patch", "big1.bin.patch",
                            "big2.bin.patch"}) {
    bool a = false, b = false;
    EXPECT_EQ(ArchiveEntry(t / "unlimited.upk", entry, &a), ArchiveEntry(t / "small.upk", entry, &b))
        << entry;
    EXPECT_TRUE(a && b) << entry;
  }
}

}  // namespace
