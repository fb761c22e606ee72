// An ordinary update either completes or leaves the installation exactly as it was: one update
// of mixed actions is made to fail at each Execute step in turn.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using updater_fixture::ChownToNobody;
using updater_fixture::Entry;
using updater_fixture::Patch;
using updater_fixture::RunUpdater;
using updater_fixture::Snapshot;
using updater_fixture::WriteArchive;

namespace {

// Both versions of the tool share all their bytes but eight: the second is 5000 old bytes, the 8
// of "new code", then the remaining 3000, so 8008 in all and everything after the insertion
// shifted by 8.
const std::string kToolV1 = RandomBytes(8000, 7);
const std::string kToolV2 = kToolV1.substr(0, 5000) + "new code" + kToolV1.substr(5000);
// Unlike the tool, these two are separately generated contents of different length, so the second
// patch has to cope with a file replaced practically whole.
const std::string kDataV1 = RandomBytes(4000, 9);
const std::string kDataV2 = RandomBytes(4100, 10);

const char kManifest[] =
    "type \"partial\"\n"
    "add \"a/replace.txt\"\n"
    "add \"new/dir/deep/file.txt\"\n"
    "patch \"bin/tool.patch\" \"bin/tool\"\n"
    "remove \"old/remove-me.txt\"\n"
    "add-if \"doc/readme\" \"doc/readme\"\n"
    "patch \"lib/data.patch\" \"lib/data.bin\"\n"
    "rmdir \"emptydir/\"\n"
    "rmrfdir \"tree/\"\n"
    "add \"new/other.txt\"\n"
    "add \"plugins/p.so\"\n";

// Builds the old tree with something for each manifest line to act on. The modes 0640 and 0600
// differ from the 0644 of the archive entries, so a rollback that restored the content but not the
// mode would show up in the snapshot.
void MakeInstallation(const std::string& root) {
  WriteFile(root + "/a/replace.txt", "replace me v1", 0640);
  WriteFile(root + "/a/keep.txt", "keep");
  symlink("a/keep.txt", (root + "/link.txt").c_str());
  WriteFile(root + "/bin/tool", kToolV1, 0755);
  WriteFile(root + "/lib/data.bin", kDataV1, 0600);
  WriteFile(root + "/old/remove-me.txt", "remove me");
  MakeDirs(root + "/emptydir");
  WriteFile(root + "/tree/x.txt", "x");
  WriteFile(root + "/tree/sub/y.txt", "y");
  // This link leads out of the tree that "rmrfdir" removes, so following it instead of removing
  // the link itself would hit a/keep.txt.
  symlink("../a/keep.txt", (root + "/tree/link").c_str());
  WriteFile(root + "/doc/readme", "readme v1", 0600);
  MakeDirs(root + "/plugins");
}

// The names must match the manifest's: an "add" looks for its path, a "patch" for the name ending
// in ".patch". Each call returns a fresh list, which a case may then damage without affecting the
// next.
std::vector<Entry> UpdateEntries() {
  return {{"updatev3.manifest", kManifest},
          {"a/replace.txt", "replaced v2", 0644},
          {"new/dir/deep/file.txt", "deep new file"},
          {"bin/tool.patch", Patch(kToolV1, kToolV2)},
          {"doc/readme", "readme v2", 0644},
          {"lib/data.patch", Patch(kDataV1, kDataV2)},
          {"new/other.txt", "other"},
          {"plugins/p.so", "plugin", 0755}};
}

// The manifest still names the dropped entry, so the run starts normally and fails only on
// reaching that line.
void DropEntry(std::vector<Entry>* entries, const std::string& name) {
  std::erase_if(*entries, [&](const Entry& e) { return e.name == name; });
}

// The pointer goes into the vector and holds until entries are added or removed. An unknown name
// records a failure and yields the first entry, so that callers can dereference the result; the
// list must not be empty.
Entry* FindEntry(std::vector<Entry>* entries, const std::string& name) {
  for (Entry& e : *entries) {
    if (e.name == name) return &e;
  }
  ADD_FAILURE() << "no entry " << name;
  return &entries->front();
}

// Makes `path` a root-owned file in a root-owned directory with the sticky bit: the directory
// passes every write-access check, but "nobody" cannot move the file out of the way.
void PinForNobody(const std::string& dir, const std::string& file) {
  ASSERT_EQ(0, lchown(dir.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(dir.c_str(), 01777));
  ASSERT_EQ(0, lchown(file.c_str(), 0, 0));
}

struct FaultCase {
  const char* what;
  // Expected after "failed: " in update.status; the exit status is 1 in every case.
  int code;            // the run's result code
  bool asNobody;       // the fault is a permission the unprivileged updater lacks
  // Called once the tree is built and its ownership handed over, but before the archive is
  // written, so it can alter either one.
  std::function<void(const std::string& install, std::vector<Entry>* entries)> inject;
};

}  // namespace

TEST(RollBack, EveryFailingExecuteStepLeavesTheInstallationAsItWas) {
  const bool root = geteuid() == 0;
  // "rmdir" changes nothing before the Finish of a successful run, so it has no Execute step
  // that could fail; every other line does.
  const FaultCase kCases[] = {
      {"1 add over a file: entry missing", 6, false,
       [](const std::string&, std::vector<Entry>* e) { DropEntry(e, "a/replace.txt"); }},
      {"2 add into new directories: entry damaged", 39, false,
       [](const std::string&, std::vector<Entry>* e) {
         *FindEntry(e, "new/dir/deep/file.txt") = {"new/dir/deep/file.txt",
                                                   RandomBytes(300, 3), 0644, true};
       }},
      {"3 patch: source CRC differs", 4, false,
       [](const std::string&, std::vector<Entry>* e) {
         // The flipped byte gives a well-formed patch for a source of the same 8000 bytes in
         // length, so neither size nor format gives the mismatch away.
         std::string otherSource = kToolV1;
         otherSource[100] ^= 0x55;
         FindEntry(e, "bin/tool.patch")->data = Patch(otherSource, kToolV2);
       }},
      {"4 remove: file cannot be moved aside", 7, true,
       [](const std::string& install, std::vector<Entry>*) {
         PinForNobody(install + "/old", install + "/old/remove-me.txt");
       }},
      {"5 add-if: entry missing", 6, false,
       [](const std::string&, std::vector<Entry>* e) { DropEntry(e, "doc/readme"); }},
      {"6 patch: damaged patch", 41, false,
       [](const std::string&, std::vector<Entry>* e) {
         // The archive entry itself is intact here, unlike in case 2; only its content is no
         // patch. The tool has already been patched by then and must be put back.
         FindEntry(e, "lib/data.patch")->data = "NOTAPTCH" + RandomBytes(100, 5);
       }},
      {"8 rmrfdir: a file of the tree cannot be moved aside", 7, true,
       [](const std::string& install, std::vector<Entry>*) {
         PinForNobody(install + "/tree/sub", install + "/tree/sub/y.txt");
       }},
      {"9 add into a directory made by step 2: entry missing", 6, false,
       [](const std::string&, std::vector<Entry>* e) { DropEntry(e, "new/other.txt"); }},
      // Step 2 made "new" and step 9 put a file in it: both must be gone again.
      {"10 add: directory not writable", 7, true,
       [](const std::string& install, std::vector<Entry>*) {
         // As the last line of the manifest, this failure makes the rollback undo all the earlier
         // steps at once.
         ASSERT_EQ(0, lchown((install + "/plugins").c_str(), 0, 0));
       }},
  };

  int skipped = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.asNobody && !root) {
      ++skipped;
      continue;
    }
    TempDir dir;
    const std::string patch = dir / "patch";
    const std::string install = dir / "app";
    const std::string work = dir / "work";
    MakeInstallation(install);
    MakeDirs(patch);
    MakeDirs(work);
    std::vector<Entry> entries = UpdateEntries();
    if (c.asNobody) {
      // Must come before the injection, which gives single paths back to root; the other way round
      // it would undo the fault.
      ChownToNobody(install);
      ChownToNobody(work);
    }
    c.inject(install, &entries);
    WriteArchive(patch + "/update.upk", entries);
    // The updater writes its log and status into this directory, so it too must belong to nobody,
    // and only now is the archive in it.
    if (c.asNobody) ChownToNobody(patch);
    // Taken after the injection, since that may itself change modes, such as a directory's to
    // 01777, which are no doing of the updater.
    const auto before = Snapshot(install);

    updater_fixture::RunOptions options;
    options.asNobody = c.asNobody;
    auto r = RunUpdater({patch, install, work}, options);
    const std::string log = ReadFile(patch + "/update.log");
    EXPECT_EQ(1, r.exitCode) << log;
    EXPECT_EQ("failed: " + std::to_string(c.code) + "\n", ReadFile(patch + "/update.status"));
    // Shows that the run got as far as executing the manifest, rather than being turned away
    // earlier with the tree untouched anyway.
    EXPECT_NE(std::string::npos, log.find("### execution failed\n")) << log;
    EXPECT_EQ(before, Snapshot(install));
    EXPECT_FALSE(Exists(work + "/updating"));
  }
  // Without root the three permission cases are passed over but the others have run; a failure
  // among those still fails the test.
  if (skipped) GTEST_SKIP() << skipped << " permission cases need root to drop to nobody";
}

// The control for the test above: with nothing injected the same entries apply, so the failures
// there come from the faults.
TEST(RollBack, TheSameUpdateCompletesWithoutFaults) {
  TempDir dir;
  const std::string patch = dir / "patch";
  const std::string install = dir / "app";
  MakeInstallation(install);
  WriteArchive(patch + "/update.upk", UpdateEntries());

  auto r = RunUpdater({patch, install, dir / "work"});
  EXPECT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log");
  EXPECT_EQ("succeeded\n", ReadFile(patch + "/update.status"));

  auto after = Snapshot(install);
  for (const auto& [path, value] : after) {
    EXPECT_EQ(std::string::npos, path.find(".kiv-backup")) << path;
  }
  EXPECT_EQ("replaced v2", ReadFile(install + "/a/replace.txt"));
  EXPECT_EQ("deep new file", ReadFile(install + "/new/dir/deep/file.txt"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of random bytes.
  EXPECT_TRUE(ReadFile(install + "/bin/tool") == kToolV2);
  EXPECT_TRUE(ReadFile(install + "/lib/data.bin") == kDataV2);
  EXPECT_EQ("readme v2", ReadFile(install + "/doc/readme"));
  EXPECT_EQ("plugin", ReadFile(install + "/plugins/p.so"));
  EXPECT_FALSE(Exists(install + "/old/remove-me.txt"));
  EXPECT_FALSE(Exists(install + "/emptydir"));
  EXPECT_FALSE(Exists(install + "/tree"));
  // Read through the link, this shows both that the link survived and that removing "tree" spared
  // the file its own link pointed to.
  EXPECT_EQ("keep", ReadFile(install + "/link.txt"));
  // A snapshot value begins with the octal mode and a space, seven characters: 100 for a regular
  // file, then the 0600 it was installed with.
  EXPECT_EQ("100600 ", after["lib/data.bin"].substr(0, 7)) << "patched file keeps its mode";
}
