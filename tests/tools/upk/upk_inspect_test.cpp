// upk's commands that look into an archive (test, check, cat, list -l, extract, explain), run
// on a real update made by mkupdate: good, with a flipped byte in an entry, cut short, and
// against an installation whose file the patch was not made for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/upk.h"
#include "test_support.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::Snapshot;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

using Result = testing_support::ProgramResult;

Result RunTool(const char* program, const std::vector<std::string>& args) {
  return testing_support::RunProgram(std::string(UPD_BIN_DIR) + "/" + program, args);
}
Result Upk(const std::vector<std::string>& args) { return RunTool("upk", args); }

const std::string kAppV1 = RandomBytes(100000, 7);
const std::string kAppV2 = kAppV1.substr(0, 50000) + "rebuilt" + kAppV1.substr(50000);

void WriteOldTree(const std::string& root) {
  WriteFile(root + "/bin/app", kAppV1, 0755);
  WriteFile(root + "/readme", "hello\n");
  WriteFile(root + "/share/data", "data v1\n");
}

// The updates of every test: good.upk from mkupdate, flipped.upk with one byte of the patch
// entry changed, cut.upk with its second half gone; `install` is the old tree and `changed`
// the old tree with one byte of the file to patch changed.
class UpkInspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const TempDir& d = *dir_;
    WriteOldTree(d / "old");
    WriteFile(d / "new/bin/app", kAppV2, 0755);
    WriteFile(d / "new/share/data", "data v2, longer\n");
    WriteFile(d / "new/notes", "hi\n");
    Result made = RunTool("mkupdate", {"--from", d / "old", "--to", d / "new", "-o",
                                       d / "good.upk", "-q"});
    ASSERT_EQ(0, made.exitCode) << made.err;

    std::string archive = ReadFile(d / "good.upk");
    UpkArchive* a = upk_open((d / "good.upk").c_str());
    ASSERT_NE(nullptr, a);
    const UpkEntry* patch = upk_find_entry(a, "bin/app.patch");
    ASSERT_NE(nullptr, patch);
    std::string flipped = archive;
    flipped[patch->offset + patch->length / 2] ^= 0x10;
    upk_close(a);
    WriteFile(d / "flipped.upk", flipped);
    WriteFile(d / "cut.upk", archive.substr(0, archive.size() / 2));

    WriteOldTree(d / "install");
    WriteOldTree(d / "changed");
    std::string app = kAppV1;
    app[10] ^= 1;
    WriteFile(d / "changed/bin/app", app, 0755);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const std::string& name) { return *dir_ / name; }
  static TempDir* dir_;
};
TempDir* UpkInspect::dir_ = nullptr;

TEST_F(UpkInspect, EachCommandOnEachKindOfArchive) {
  // After the type line mkupdate names the content the update brings.
  const std::string manifest = "remove \"readme\"\n"
                               "patch \"bin/app.patch\" \"bin/app\"\n";
  struct Case {
    std::vector<std::string> args;  // "@x" stands for the path of x
    int exitCode;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  };
  const Case kCases[] = {
      // test: every entry decoded, the index and the manifest checked.
      {{"test", "@good.upk"}, 0, "", ""},
      {{"test", "-v", "@good.upk"}, 0, "bin/app.patch: OK\n", ""},
      {{"test", "@flipped.upk"}, 1, "",
       "flipped.upk: bin/app.patch: an archive entry is corrupt"},
      {{"test", "@cut.upk"}, 1, "", "cut.upk: cut short: the index"},
      {{"test", "@install/readme"}, 1, "", "not an update archive"},
      // check: the dry run against an installation.
      {{"check", "@good.upk", "@install"}, 0,
       "remove  readme\npatch   bin/app\n", ""},
      {{"check", "@good.upk", "@install"}, 0, "the update would apply\n", ""},
      {{"check", "@good.upk", "@changed"}, 1,
       "FAIL    patch bin/app: an installed file does not have the contents the patch was made "
       "for\n",
       ""},
      {{"check", "-q", "@good.upk", "@changed"}, 1, "1 failing: the update would fail\n", ""},
      {{"check", "@flipped.upk", "@install"}, 1,
       "FAIL    patch bin/app: an archive entry is corrupt", ""},
      {{"check", "@cut.upk", "@install"}, 1, "FAIL    the archive's index cannot be read", ""},
      {{"check", "@good.upk", "@nothing"}, 1, "", "nothing is not a directory"},
      // cat: one entry to standard output.
      {{"cat", "@good.upk", "updatev3.manifest"}, 0, "type \"partial\"\n# content ", ""},
      {{"cat", "@good.upk", "updatev3.manifest"}, 0, manifest.c_str(), ""},
      {{"cat", "@flipped.upk", "bin/app.patch"}, 1, "",
       "cannot decode bin/app.patch: an archive entry is corrupt"},
      {{"cat", "@cut.upk", "notes"}, 1, "", "cannot read the index of "},
      {{"cat", "@good.upk", "absent"}, 1, "", "no entry absent in "},
      // list -l: sizes from each stream's index.
      {{"list", "-l", "@good.upk"}, 0, "           3 ", ""},  // the decoded size of notes
      {{"list", "-l", "@good.upk"}, 0, "5 entries, ", ""},
      {{"list", "-l", "@cut.upk"}, 1, "", "cannot read the index"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args;
    std::string shown;
    for (const std::string& a : c.args) {
      args.push_back(a[0] == '@' ? Path(a.substr(1)) : a);
      shown += a + " ";
    }
    SCOPED_TRACE(shown);
    Result r = Upk(args);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("UE_")) << r.err;
    if (c.exitCode == 0) {
      EXPECT_EQ("", r.err);
    }
  }
}

// The dry run writes nothing into the installation, whatever it finds there.
TEST_F(UpkInspect, CheckChangesNothing) {
  for (const char* install : {"install", "changed"}) {
    SCOPED_TRACE(install);
    const auto before = Snapshot(Path(install));
    Upk({"check", Path("good.upk"), Path(install)});
    EXPECT_EQ(before, Snapshot(Path(install)));
  }
}

// A failed extraction leaves no cut-short file that could pass for the entry.
TEST_F(UpkInspect, ExtractOfACorruptEntryLeavesNothing) {
  TempDir out;
  Result r = Upk({"extract", "-C", out.path(), Path("flipped.upk"), "notes", "bin/app.patch"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos,
            r.err.find("cannot extract bin/app.patch: an archive entry is corrupt"))
      << r.err;
  EXPECT_EQ("hi\n", ReadFile(out / "notes"));
  EXPECT_FALSE(Exists(out / "bin/app.patch"));

  // The good entry is there now: a second run refuses to overwrite it without -f.
  r = Upk({"extract", "-C", out.path(), Path("good.upk"), "notes"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("notes exists; -f overwrites it")) << r.err;
  EXPECT_EQ(0, Upk({"extract", "-f", "-C", out.path(), Path("good.upk"), "notes"}).exitCode);
}

// Conditions, precomplete removals, missing targets and entries the manifest names but the
// archive lacks, in a hand-made complete update.
TEST(UpkCheck, ReportsEveryDecisionOfTheUpdate) {
  TempDir d;
  WriteFile(d / "src/updatev3.manifest",
            "type \"complete\"\n"
            "add-if \"opt\" \"opt/x\"\n"
            "add-if-not \"marker\" \"y\"\n"
            "add-if-not \"app.txt\" \"w\"\n"
            "remove \"missing.txt\"\n"
            "rmdir \"nodir/\"\n"
            "add \"lost\"\n");
  WriteFile(d / "src/opt/x", "x");
  WriteFile(d / "src/y", "y");
  WriteFile(d / "src/w", "w");
  Result made = Upk({"create", "--xz", "-C", d / "src", d / "u.upk", "updatev3.manifest",
                     "opt/x", "y", "w"});
  ASSERT_EQ(0, made.exitCode) << made.err;
  WriteFile(d / "app/precomplete", "remove \"old.txt\"\nrmdir \"olddir/\"\n");
  WriteFile(d / "app/old.txt", "old");
  WriteFile(d / "app/app.txt", "present");
  MakeDirs(d / "app/olddir");

  Result r = Upk({"check", d / "u.upk", d / "app"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(
      "record  the installation has no record of its product: not checked\n"
      "remove  old.txt\n"
      "rmdir   olddir/\n"
      "skip    add-if opt/x: opt is absent\n"
      "add     y\n"
      "skip    add-if-not w: app.txt is present\n"
      "skip    remove missing.txt: not installed\n"
      "skip    rmdir nodir/: not installed\n"
      "FAIL    add lost: a file, directory or archive entry cannot be opened or read\n"
      "8 steps: 1 add, 0 patch, 1 remove, 1 rmdir, 4 skipped, 1 failing: the update would "
      "fail\n",
      r.out);

  r = Upk({"test", d / "u.upk"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("upk: " + (d / "u.upk") + ": updatev3.manifest names the entry lost, which is missing\n",
            r.err);
}

// Links, directories with modes, mode changes and unlinks in words, the present state beside
// the new one; what would fail the run is a problem, and the installation stays as it was.
TEST(UpkCheck, ShowsLinksDirectoriesAndModes) {
  TempDir d;
  WriteFile(d / "src/updatev3.manifest",
            "symlink \"lib/libfoo.so\" \"libfoo.so.2\"\n"
            "symlink \"lib/new.so\" \"new.so.1\"\n"
            "mkdir \"plugins/\" \"0755\"\n"
            "mkdir \"lib/\" \"0750\"\n"
            "mkdir \"data/\" \"0700\"\n"
            "chmod \"bin/tool\" \"0755\"\n"
            "unlink \"old.lnk\"\n"
            "unlink \"gone\"\n"
            "chmod \"missing\" \"0644\"\n"
            "chmod \"lib/libfoo.so\" \"0644\"\n"
            "symlink \"out/x\" \"y\"\n");
  Result made = Upk({"create", "--xz", "-C", d / "src", d / "u.upk", "updatev3.manifest"});
  ASSERT_EQ(0, made.exitCode) << made.err;
  WriteFile(d / "app/lib/libfoo.so.1", "foo");
  ASSERT_EQ(0, chmod((d / "app/lib").c_str(), 0755));
  ASSERT_EQ(0, symlink("libfoo.so.1", (d / "app/lib/libfoo.so").c_str()));
  WriteFile(d / "app/bin/tool", "tool", 0644);
  WriteFile(d / "app/data", "a file");
  ASSERT_EQ(0, symlink("nowhere", (d / "app/old.lnk").c_str()));
  ASSERT_EQ(0, symlink("..", (d / "app/out").c_str()));
  const auto before = Snapshot(d / "app");

  Result r = Upk({"check", d / "u.upk", d / "app"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(
      "record  the installation has no record of its product: not checked\n"
      "link    link lib/libfoo.so -> libfoo.so.2 (now -> libfoo.so.1)\n"
      "link    link lib/new.so -> new.so.1 (new)\n"
      "mkdir   directory plugins/ mode 0755 (created)\n"
      "mkdir   directory lib/ mode 0750 (now 0755)\n"
      "mkdir   directory data/ mode 0700 (replaces a file)\n"
      "chmod   mode of bin/tool 0644 -> 0755\n"
      "unlink  unlink old.lnk (a link -> nowhere)\n"
      "skip    unlink gone: not installed\n"
      "FAIL    chmod missing: a file whose mode is to change is missing or not a regular file\n"
      "FAIL    chmod lib/libfoo.so: a file whose mode is to change is missing or not a regular "
      "file\n"
      "FAIL    symlink out/x: a path of the update leads out of the installation by a "
      "symbolic link\n"
      "11 steps: 0 add, 0 patch, 0 remove, 0 rmdir, 7 other, 1 skipped, 3 failing: the "
          "update would fail\n",
      r.out);
  EXPECT_EQ(before, Snapshot(d / "app"));
}

TEST(UpkExplain, PrintsWhatACodeMeans) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;
  };
  const Case kCases[] = {
      {{"39"}, 0, "39: an archive entry is corrupt, cut short or not a supported XZ stream\n"},
      {{"-1"}, 0, "-1: a file-system operation failed\n"},
      {{"122"}, 0, "122: signature does not match the archive\n"},
      {{}, 0, "165  an XZ stream is cut short\n"},
      {{"113"}, 1, ""},
      {{"119"}, 0, "119: the installed version is the update's, but with other content"},
      {{}, 0, "  4  an installed file does not have the contents the patch was made for\n"},
      {{"3"}, 1, ""},
      {{"x"}, 2, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "all" : c.args[0]);
    std::vector<std::string> args = {"explain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Upk(args);
    EXPECT_EQ(c.exitCode, r.exitCode);
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
  }
}

}  // namespace
