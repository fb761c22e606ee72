// The installation's record of its product and version, end to end: mkupdate notes the version
// a partial update is made from, the updater refuses an archive that does not fit the record
// (changing nothing) and writes the record when it applies one, and `upk check` says what the
// updater would do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/product_info.h"
#include "archive/upk_create.h"
#include "common/result.h"
#include "mkupdate_fixture.h"
#include "test_support.h"

namespace {

using mkupdate_fixture::ArchiveEntry;
using mkupdate_fixture::CopyTree;
using mkupdate_fixture::HaveProgram;
using mkupdate_fixture::RunProgram;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::Snapshot;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string Record(const std::string& product, const std::string& version) {
  return "product " + product + "\nversion " + version + "\n";
}

// The installation's record less its content line, which names the archive applied.
std::string Recorded(const std::string& install) {
  std::string text = ReadFile(install + "/.kiv-installed");
  const size_t at = text.find("content ");
  if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
  return text;
}

// The program's text of version `v`: long enough that a partial update patches it.
std::string Program(int v) {
  std::string text = "program version " + std::to_string(v) + "\n";
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Three releases t/v1..v3 and the updates between them: partial 1->2 (from-version given),
// partial 2->3 (from-version taken from v2's own record, which is not shipped), complete
// releases of 1 and 3, and a complete release of another product.
class InstalledRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("updater")) GTEST_SKIP() << "the updater has not been built";
    umask(022);
    for (int v = 1; v <= 3; ++v) {
      const std::string root = Tree(v);
      WriteFile(root + "/bin/app", Program(v));
      WriteFile(root + "/data.txt", "shared\n");
    }
    WriteFile(Tree(2) + "/.kiv-installed", Record("app", "2"));
    Build("u12", "app", {"--from", Tree(1), "--to", Tree(2), "--product-version", "2",
                         "--from-version", "1"});
    Build("u23", "app", {"--from", Tree(2), "--to", Tree(3), "--product-version", "3"});
    Build("c1", "app", {"--complete", "--to", Tree(1), "--product-version", "1"});
    Build("c3", "app", {"--complete", "--to", Tree(3), "--product-version", "3"});
    Build("other", "otherapp", {"--complete", "--to", Tree(3), "--product-version", "9"});
  }
  void TearDown() override { unsetenv("KIV_UPDATE_ALLOW_DOWNGRADE"); }

  std::string Tree(int v) { return t / ("v" + std::to_string(v)); }
  std::string Archive(const std::string& name) { return t / (name + ".upk"); }

  void Build(const std::string& name, const char* product, std::vector<std::string> args) {
    args.insert(args.end(), {"-p", product, "-o", Archive(name), "-q"});
    auto built = RunProgram("mkupdate", args);
    ASSERT_EQ(0, built.exitCode) << name << ": " << built.err;
  }

  // An installation of release `v` in `dir`, with the record of it unless `record` is empty.
  void Install(const std::string& dir, int v, const std::string& record) {
    CopyTree(Tree(1), dir);
    if (v != 1) {
      WriteFile(dir + "/bin/app", Program(v));
    }
    std::string path = dir + "/.kiv-installed";
    unlink(path.c_str());
    if (!record.empty()) WriteFile(path, record);
  }

  struct Outcome {
    int exitCode;
    std::string status, log, err;
  };
  Outcome Apply(const std::string& archive, const std::string& install) {
    std::string patchDir = t / "patch";
    MakeDirs(patchDir);
    WriteFile(patchDir + "/update.upk", ReadFile(archive));
    auto r = RunProgram("updater", {patchDir, install, t / "work"});
    return {r.exitCode, ReadFile(patchDir + "/update.status"), ReadFile(patchDir + "/update.log"),
            r.err};
  }

  // The content id the archive's manifest names.
  std::string ContentOf(const std::string& name) {
    bool found = false;
    std::string manifest = ArchiveEntry(Archive(name), "updatev3.manifest", &found);
    EXPECT_TRUE(found) << name;
    return ManifestContentId(manifest.c_str());
  }

  TempDir t;
};

TEST_F(InstalledRecord, MkupdateNotesTheBaseOfAPartialUpdateOnly) {
  bool found = false;
  std::string m12 = ArchiveEntry(Archive("u12"), "updatev3.manifest", &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(0u, m12.find("type \"partial\"\n# from-version 1\n")) << m12;
  // From the old tree's record; the record itself is the installation's, never shipped.
  std::string m23 = ArchiveEntry(Archive("u23"), "updatev3.manifest", &found);
  EXPECT_EQ(0u, m23.find("type \"partial\"\n# from-version 2\n")) << m23;
  EXPECT_EQ(std::string::npos, m23.find(".kiv-installed")) << m23;
  std::string c3 = ArchiveEntry(Archive("c3"), "updatev3.manifest", &found);
  EXPECT_EQ(std::string::npos, c3.find("from-version")) << c3;

  // A version that contradicts the old tree's record is a mistake, caught before any work.
  auto r = RunProgram("mkupdate", {"--from", Tree(2), "--to", Tree(3), "--from-version", "1",
                                   "-o", t / "x.upk", "-q"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("records version 2")) << r.err;
  r = RunProgram("mkupdate", {"--complete", "--to", Tree(3), "--from-version", "1", "-o",
                              t / "x.upk"});
  EXPECT_EQ(2, r.exitCode) << r.err;
}

TEST_F(InstalledRecord, WithoutARecordTheUpdateAppliesAndRecordsItself) {
  const std::string install = t / "install";
  Install(install, 1, "");
  Outcome o = Apply(Archive("u12"), install);
  ASSERT_EQ(0, o.exitCode) << o.log;
  EXPECT_EQ("succeeded\n", o.status);
  auto after = Snapshot(install);
  ASSERT_EQ(1u, after.count(".kiv-installed"));
  EXPECT_EQ(Record("app", "2"), Recorded(install));
  auto expected = Snapshot(Tree(2));
  EXPECT_EQ(expected.at("bin/app"), after.at("bin/app"));
  EXPECT_EQ(0u, after.count(".kiv-installed.kiv-backup"));

  // The next release goes on top of it, and the record follows.
  o = Apply(Archive("u23"), install);
  ASSERT_EQ(0, o.exitCode) << o.log;
  EXPECT_EQ(Record("app", "3"), Recorded(install));
  EXPECT_EQ(Program(3), ReadFile(install + "/bin/app"));
}

// Each refusal: the installation stays byte for byte, the status and exit code say why, and
// upk check gives the same verdict without running the updater.
TEST_F(InstalledRecord, RefusalsChangeNothingAndUpkCheckAgrees) {
  struct Case {
    const char* name;
    int installed;          // the release installed, with its record
    const char* archive;
    const char* status;     // the status file afterwards
    int exitCode;           // the updater's, and upk check's
    const char* checkSays;  // in upk check's output
  };
  const Case kCases[] = {
      {"another product", 3, "other", "failed: 114\n", 1, "the update is for otherapp"},
      {"older version (replay)", 3, "u12", "failed: 115\n", 1, "older than the installed"},
      {"older complete (downgrade)", 3, "c1", "failed: 115\n", 1, "older than the installed"},
      {"same version", 2, "u12", "succeeded\n", 0, "already applied"},
      {"same version, complete", 3, "c3", "succeeded\n", 0, "already applied"},
      {"partial for another base", 1, "u23", "failed: 117\n", 1, "made from version 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string install = t / (std::string("install-") + c.archive +
                                     std::to_string(c.installed));
    Install(install, c.installed, Record("app", std::to_string(c.installed)));
    const auto before = Snapshot(install);

    auto check = RunProgram("upk", {"check", Archive(c.archive), install});
    EXPECT_EQ(c.exitCode, check.exitCode) << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find(c.checkSays)) << check.out;

    Outcome o = Apply(Archive(c.archive), install);
    EXPECT_EQ(c.exitCode, o.exitCode) << o.log;
    EXPECT_EQ(c.status, o.status) << o.log;
    EXPECT_NE(std::string::npos, o.log.find(c.checkSays)) << o.log;
    // Refused before Prepare: not a single action was looked at.
    EXPECT_EQ(std::string::npos, o.log.find("PREPARE")) << o.log;
    EXPECT_EQ(before, Snapshot(install));
  }
}

// A staged run checks and writes the record in its copy; the replace request swaps it in.
TEST_F(InstalledRecord, AStagedUpdateCarriesTheRecordIntoTheReplacedInstallation) {
  const std::string install = t / "install", staged = install + "/updated";
  const std::string patchDir = t / "patch";
  Install(install, 1, Record("app", "1"));
  MakeDirs(patchDir);

  // The wrong base is refused in the copy: the installation is left as it was.
  const auto before = Snapshot(install);
  WriteFile(patchDir + "/update.upk", ReadFile(Archive("u23")));
  auto r = RunProgram("updater", {patchDir, install, staged, "-1"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("failed: 117\n", ReadFile(patchDir + "/update.status"));
  EXPECT_EQ(before, Snapshot(install));

  WriteFile(patchDir + "/update.upk", ReadFile(Archive("u12")));
  r = RunProgram("updater", {patchDir, install, staged, "-1"});
  ASSERT_EQ(0, r.exitCode) << ReadFile(patchDir + "/update.log");
  EXPECT_EQ(Record("app", "1"), Recorded(install));
  EXPECT_EQ(Record("app", "2"), Recorded(staged));

  r = RunProgram("updater", {patchDir, install, t / "work", "0/replace"});
  ASSERT_EQ(0, r.exitCode) << ReadFile(patchDir + "/update.log");
  EXPECT_EQ(Record("app", "2"), Recorded(install));
  EXPECT_EQ(Program(2), ReadFile(install + "/bin/app"));
}

TEST_F(InstalledRecord, TheEnvironmentAllowsADowngradeOrARepair) {
  const std::string install = t / "install";
  Install(install, 3, Record("app", "3"));
  setenv("KIV_UPDATE_ALLOW_DOWNGRADE", "1", 1);

  auto check = RunProgram("upk", {"check", Archive("c1"), install});
  EXPECT_EQ(0, check.exitCode) << check.out;
  Outcome o = Apply(Archive("c1"), install);
  ASSERT_EQ(0, o.exitCode) << o.log;
  EXPECT_EQ("succeeded\n", o.status);
  EXPECT_EQ(Program(1), ReadFile(install + "/bin/app"));
  EXPECT_EQ(Record("app", "1"), Recorded(install));

  // Applying the installed version once more repairs a damaged file.
  WriteFile(install + "/bin/app", "damaged");
  o = Apply(Archive("c1"), install);
  ASSERT_EQ(0, o.exitCode) << o.log;
  EXPECT_EQ(Program(1), ReadFile(install + "/bin/app"));

  // It does not make a foreign product's update or a wrong base fit.
  const auto before = Snapshot(install);
  EXPECT_EQ("failed: 114\n", Apply(Archive("other"), install).status);
  EXPECT_EQ("failed: 117\n", Apply(Archive("u23"), install).status);
  EXPECT_EQ(before, Snapshot(install));
}

TEST_F(InstalledRecord, AnUnreadableRecordIsRefusedUnlessTheEnvironmentAllows) {
  const std::string install = t / "install";
  for (const char* bad : {"product app\n", "version 2\nproduct app\nversion 2\n", "link"}) {
    SCOPED_TRACE(bad);
    Install(install, 1, std::string(bad) == "link" ? "" : bad);
    if (std::string(bad) == "link") {
      // Never read through a link, even to a well-formed record.
      WriteFile(t / "elsewhere", Record("app", "1"));
      ASSERT_EQ(0, symlink((t / "elsewhere").c_str(), (install + "/.kiv-installed").c_str()));
    }
    const auto before = Snapshot(install);
    auto check = RunProgram("upk", {"check", Archive("u12"), install});
    EXPECT_EQ(1, check.exitCode) << check.out;
    Outcome o = Apply(Archive("u12"), install);
    EXPECT_EQ("failed: 118\n", o.status) << o.log;
    EXPECT_EQ(before, Snapshot(install));

    setenv("KIV_UPDATE_ALLOW_DOWNGRADE", "1", 1);
    o = Apply(Archive("u12"), install);
    unsetenv("KIV_UPDATE_ALLOW_DOWNGRADE");
    EXPECT_EQ("succeeded\n", o.status) << o.log;
    EXPECT_EQ(Record("app", "2"), Recorded(install));
    if (std::string(bad) == "link") {
      EXPECT_EQ(Record("app", "1"), ReadFile(t / "elsewhere"));
    }
    std::string rm = "rm -rf '" + install + "'";
    ASSERT_EQ(0, system(rm.c_str()));
  }
}

}  // namespace

namespace {

// Two different updates that carry one version: the second is refused, never reported as
// applied; the partial and the complete update of one release are one content.
TEST_F(InstalledRecord, OneVersionIsOneContent) {
  WriteFile(t / "other/bin/app", Program(7));
  // Both without a version: mkupdate's default 0.
  Build("zeroA", "app", {"--complete", "--to", Tree(1)});
  Build("zeroB", "app", {"--complete", "--to", t / "other"});
  Build("c2", "app", {"--complete", "--to", Tree(2), "--product-version", "2"});
  ASSERT_EQ(64u, ContentOf("zeroA").size());
  EXPECT_NE(ContentOf("zeroA"), ContentOf("zeroB"));
  EXPECT_EQ(ContentOf("u12"), ContentOf("c2"));

  const std::string install = t / "install";
  Install(install, 1, "");
  Outcome o = Apply(Archive("zeroA"), install);
  ASSERT_EQ("succeeded\n", o.status) << o.log;
  EXPECT_EQ(Record("app", "0") + "content " + ContentOf("zeroA") + "\n",
            ReadFile(install + "/.kiv-installed"));

  const auto before = Snapshot(install);
  auto check = RunProgram("upk", {"check", Archive("zeroB"), install});
  EXPECT_EQ(1, check.exitCode) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("give each release its own version")) << check.out;
  o = Apply(Archive("zeroB"), install);
  EXPECT_EQ(1, o.exitCode);
  EXPECT_EQ("failed: 119\n", o.status) << o.log;
  EXPECT_NE(std::string::npos, o.log.find("give each release its own version")) << o.log;
  EXPECT_NE(std::string::npos, o.err.find("its own version (code 119)")) << o.err;
  EXPECT_EQ(std::string::npos, o.log.find("PREPARE")) << o.log;
  EXPECT_EQ(before, Snapshot(install));
  // The same archive again is applied already.
  o = Apply(Archive("zeroA"), install);
  EXPECT_EQ("succeeded\n", o.status) << o.log;
  EXPECT_NE(std::string::npos, o.log.find("already applied")) << o.log;

  // The complete update of the release a partial one brought is that release, applied.
  const std::string second = t / "second";
  Install(second, 1, Record("app", "1"));
  ASSERT_EQ("succeeded\n", Apply(Archive("u12"), second).status);
  o = Apply(Archive("c2"), second);
  EXPECT_EQ("succeeded\n", o.status) << o.log;
  EXPECT_NE(std::string::npos, o.log.find("already applied")) << o.log;

  // A record an older applier wrote names no content. An installation that holds what the
  // complete update's list says is that version, applied; one that differs from it takes the
  // update, as a damaged one would, and ends as that content, recorded.
  const std::string third = t / "third";
  Install(third, 1, Record("app", "0"));
  o = Apply(Archive("zeroA"), third);
  EXPECT_EQ("succeeded\n", o.status) << o.log;
  EXPECT_NE(std::string::npos, o.log.find("already applied")) << o.log;
  o = Apply(Archive("zeroB"), third);
  EXPECT_EQ("succeeded\n", o.status) << o.log;
  EXPECT_NE(std::string::npos, o.log.find("INSTALLED repair")) << o.log;
  EXPECT_EQ(Record("app", "0") + "content " + ContentOf("zeroB") + "\n",
            ReadFile(third + "/.kiv-installed"));
}

// An id or version the record could not hold is refused before any change, whether or not
// the installation has a record, so that no run writes a record that every later one refuses.
TEST_F(InstalledRecord, AControlCharacterInTheProductInformationIsRefused) {
  struct Case {
    const char* name;
    const char* id;
    const char* version;
  } kCases[] = {
      {"CR LF in the version", "app", "4\r\n"},
      {"tab in the id", "a\tpp", "4"},
      {"DEL in the version", "app", "4\x7f"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string archive = Archive("control");
    Build("control", "app", {"--complete", "--to", Tree(3), "--product-version", "4"});
    std::string id = c.id, version = c.version;
    UpkProductInfo info{id.data(), version.data()};
    ASSERT_EQ(UE_OK, upk_refresh_product_info(archive.c_str(), &info));
    for (bool withRecord : {false, true}) {
      const std::string install = t / (withRecord ? "with" : "without");
      Install(install, 3, withRecord ? Record("app", "3") : "");
      const auto before = Snapshot(install);
      auto check = RunProgram("upk", {"check", archive, install});
      EXPECT_EQ(1, check.exitCode) << check.out;
      EXPECT_NE(std::string::npos, check.out.find("control character")) << check.out;
      Outcome o = Apply(archive, install);
      EXPECT_EQ("failed: 109\n", o.status) << o.log;
      EXPECT_EQ(before, Snapshot(install));
      std::string rm = "rm -rf '" + install + "'";
      ASSERT_EQ(0, system(rm.c_str()));
    }
    unlink(archive.c_str());
  }
}

}  // namespace

namespace {

// A file the user deleted that the partial update does not touch: the complete update of the
// installed version brings the installation back to that version, with no variable set; an
// intact installation is left alone, and upk check names what differs.
TEST_F(InstalledRecord, ACompleteUpdateRepairsADamagedInstallationOfItsVersion) {
  WriteFile(Tree(2) + "/bin/tool", "tool\n", 0755);
  Build("c2", "app", {"--complete", "--to", Tree(2), "--product-version", "2"});
  bool found = false;
  const std::string list = ArchiveEntry(Archive("c2"), "updatev3.files", &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(0u, list.find("kiv-files 1\n")) << list;
  EXPECT_EQ(std::string::npos, list.find("precomplete")) << list;
  EXPECT_EQ(std::string::npos, list.find(".kiv-installed")) << list;
  const std::string install = t / "install";
  Install(install, 1, "");
  ASSERT_EQ("succeeded\n", Apply(Archive("c2"), install).status);
  const auto intact = Snapshot(install);

  // Intact: already applied, nothing looked at.
  Outcome o = Apply(Archive("c2"), install);
  EXPECT_EQ("succeeded\n", o.status) << o.log;
  EXPECT_NE(std::string::npos, o.log.find("INSTALLED already applied")) << o.log;
  EXPECT_EQ(intact, Snapshot(install));

  ASSERT_EQ(0, unlink((install + "/data.txt").c_str()));
  ASSERT_EQ(0, chmod((install + "/bin/tool").c_str(), 0644));
  WriteFile(install + "/bin/app", "damaged");
  auto check = RunProgram("upk", {"check", Archive("c2"), install});
  EXPECT_EQ(0, check.exitCode) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("record  repair: 3 entries differ from app 2"))
      << check.out;
  for (const char* path : {"bin/app", "bin/tool", "data.txt"})
    EXPECT_NE(std::string::npos, check.out.find(std::string("drift   ") + path + "\n")) << path;

  o = Apply(Archive("c2"), install);
  ASSERT_EQ(0, o.exitCode) << o.log;
  EXPECT_EQ("succeeded\n", o.status);
  EXPECT_NE(std::string::npos,
            o.log.find("INSTALLED repair: 3 entries differ from app 2: bin/app, bin/tool, "
                       "data.txt")) << o.log;
  EXPECT_EQ(intact, Snapshot(install));

  // A record of an older applier names no content: the version's complete update repairs too.
  WriteFile(install + "/.kiv-installed", Record("app", "2"));
  ASSERT_EQ(0, unlink((install + "/data.txt").c_str()));
  o = Apply(Archive("c2"), install);
  ASSERT_EQ(0, o.exitCode) << o.log;
  EXPECT_NE(std::string::npos, o.log.find("INSTALLED repair: 1 entries differ")) << o.log;
  EXPECT_EQ(intact, Snapshot(install));

  // A partial update of the version is no repair: it carries no list.
  Install(install, 2, Record("app", "2"));
  const std::string record = "product app\nversion 2\ncontent " + ContentOf("u12") + "\n";
  WriteFile(install + "/.kiv-installed", record);
  ASSERT_EQ(0, unlink((install + "/data.txt").c_str()));
  const auto damaged = Snapshot(install);
  o = Apply(Archive("u12"), install);
  EXPECT_EQ("succeeded\n", o.status) << o.log;
  EXPECT_NE(std::string::npos, o.log.find("INSTALLED already applied")) << o.log;
  EXPECT_EQ(damaged, Snapshot(install));
}

}  // namespace
