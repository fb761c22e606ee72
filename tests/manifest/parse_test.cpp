#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/names.h"
#include "common/result.h"
#include "log/update_log.h"
#include "manifest/actions.h"
#include "manifest/manifest.h"
#include "manifest_fixture.h"

using testing_support::MakeDirs;
using testing_support::WriteFile;

namespace {

struct ValidCase {
  const char* text;
  std::vector<std::string> actions;
};

const ValidCase kValidCases[] = {
    {"", {}},
    {"# only a comment\n\n\r\n#another", {}},
    {"add \"a/b.txt\"", {"add a/b.txt"}},
    {"add \"a\"\nremove \"b\"\n", {"add a", "remove b"}},
    {"add \"a\"\r\n\r\nremove \"b\"\r\n", {"add a", "remove b"}},
    {"\t  add \"lead\"", {"add lead"}},
    {"add \"inner blanks/x y\"", {"add inner blanks/x y"}},
    {"add \"no closing quote", {"add no closing quote"}},
    {"add unquoted rest of line", {"add unquoted rest of line"}},
    {"remove \"a\" text after the last argument", {"remove a"}},
    // Exactly one separator byte follows the keyword; the second blank is the argument.
    {"remove  \"a\"", {"remove  "}},
    {"rmdir \"d/e/\"", {"rmdir d/e"}},
    {"add-if \"c/cond\" \"x\"", {"add-if c/cond x"}},
    {"add-if-not \"cond\" \"x\"", {"add-if-not cond x"}},
    {"patch \"p.patch\" \"f\"", {"patch p.patch f"}},
    // The entry names an archive member and is taken as written.
    {"patch \"/abs/../e\" \"f\"", {"patch /abs/../e f"}},
    {"patch-if \"cond\" \"e\" \"f\"", {"patch-if cond e f"}},
    {"type \"partial\"\nadd \"a\"", {"add a"}},
    // A link's target is stored as given: absolute, dotted, blanks, any byte but the quote.
    {"symlink \"lib/libfoo.so\" \"libfoo.so.1\"", {"symlink lib/libfoo.so -> libfoo.so.1"}},
    {"symlink \"l\" \"../../x/../y z\"", {"symlink l -> ../../x/../y z"}},
    {"symlink \"l\" \"/usr/lib\"", {"symlink l -> /usr/lib"}},
    {"mkdir \"plugins/\" \"0755\"", {"mkdir plugins 0755"}},
    {"mkdir \"a/b/\" \"700\"", {"mkdir a/b 0700"}},
    {"chmod \"bin/tool\" \"0644\"", {"chmod bin/tool 0644"}},
    {"chmod \"f\" \"0000\"", {"chmod f 0000"}},
    {"unlink \"l\"\nremove \"f\"", {"unlink l", "remove f"}},
    // The applier's records are its own only at the top; the suffixes only at a name's end.
    {"add \"a/.kiv-installed\"\nremove \"d/.kiv-update-journal\"",
     {"add a/.kiv-installed", "remove d/.kiv-update-journal"}},
    {"add \".kiv-installed2\"\nadd \"x.kiv-backup.txt\"\nmkdir \"y.kiv-newer/\" \"0755\"",
     {"add .kiv-installed2", "add x.kiv-backup.txt", "mkdir y.kiv-newer 0755"}},
};

struct InvalidCase {
  const char* text;
  const char* logged;  // a fragment of the log, or "" when nothing in particular is logged
};

const InvalidCase kInvalidCases[] = {
    {"add \"/abs\"", "get_valid_path: path must be relative: /abs"},
    {"add \"a/../b\"", "get_valid_path: paths must not contain '..': a/../b"},
    {"add \"a..b\"", "paths must not contain '..'"},
    {"add \"..\"", "paths must not contain '..'"},
    {"rmdir \"d/../\"", "paths must not contain '..': d/.."},
    {"rmdir \"d\"", "directory paths must have a trailing forward slash: d"},
    {"add \"\"", "get_valid_path: unable to determine path: \"\""},
    {"add", "get_valid_path: unable to determine path: "},
    {"add-if \"c\"\"f\"", ""},
    {"add-if \"c\" f", "unable to determine path"},
    {"add-if \"c\"", ""},
    {"add-if \"/c\" \"f\"", "path must be relative: /c"},
    {"patch", ""},
    {"patch \"e\"", ""},
    {"patch \"e\" \"../f\"", "must not contain '..'"},
    {"patch-if \"c\" \"e\"", ""},
    {"Add \"a\"", "DoUpdate: unknown token: Add"},
    {"remove-cc \"a\"", "DoUpdate: unknown token: remove-cc"},
    {" # not a comment", "DoUpdate: unknown token: #"},
    {"add \"a\"\n \t \nadd \"b\"", "DoUpdate: token not found in manifest"},
    {"add \"a\"\ntype \"complete\"", "DoUpdate: unknown token: type"},
    {"rmrfdir \"d\"", ""},
    {"rmrfdir", ""},
    {"type", "DoUpdate: update type not found in manifest"},
    {"symlink \"l\"", "the target is missing, empty or 1024 bytes or longer"},
    {"symlink \"l\" \"\"", "the target is missing, empty"},
    {"symlink \"/l\" \"t\"", "path must be relative: /l"},
    {"mkdir \"d\" \"0755\"", "directory paths must have a trailing forward slash: d"},
    {"mkdir \"d/\"", "parse: d: no mode"},
    {"mkdir \"d/\" \"\"", "parse: d: no mode"},
    {"mkdir \"d/\" \"755x\"", "a mode is three or four octal digits: 755x"},
    {"mkdir \"d/\" \"0855\"", "three or four octal digits: 0855"},
    {"chmod \"f\" \"75\"", "three or four octal digits: 75"},
    {"chmod \"f\" \"00755\"", "three or four octal digits: 00755"},
    {"chmod \"f\" \"4755\"", "set-id and sticky bits are refused: 4755"},
    {"chmod \"f\" \"2755\"", "set-id and sticky bits are refused: 2755"},
    {"mkdir \"d/\" \"1777\"", "set-id and sticky bits are refused: 1777"},
    {"unlink \"../x\"", "must not contain '..'"},
    {"Symlink \"l\" \"t\"", "DoUpdate: unknown token: Symlink"},
    // The applier's own names, however the path reaches them.
    {"add \".kiv-update-journal\"",
     "get_valid_path: the applier's own name: .kiv-update-journal (\".kiv-update-journal\" at "
     "the top is the applier's recovery record)"},
    {"add \"./.kiv-installed\"", "the applier's own name: ./.kiv-installed"},
    {"remove \".kiv-installed\"", "the applier's own name: .kiv-installed"},
    {"mkdir \".kiv-staged-complete/\" \"0755\"", "the applier's own name: .kiv-staged-complete"},
    {"add \".//.kiv-update-journal/x\"", "the applier's own name: .//.kiv-update-journal/x"},
    {"symlink \"lib/a.so.kiv-backup\" \"a.so\"",
     "the applier's own name: lib/a.so.kiv-backup (a name ending in \".kiv-backup\""},
    {"patch \"e\" \"bin/app.kiv-new\"", "the applier's own name: bin/app.kiv-new"},
    {"chmod \"d.kiv-new/f\" \"0644\"", "the applier's own name: d.kiv-new/f"},
    {"add-if \"x.kiv-backup\" \"f\"", "the applier's own name: x.kiv-backup"},
    {"unlink \"s/.kiv-backup\"", "the applier's own name: s/.kiv-backup"},
    {"rmrfdir \"old.kiv-backup/\"", "rmrfdir: the applier's own name: old.kiv-backup/"},
};

}  // namespace

TEST_F(ManifestTest, ParsesValidLines) {
  for (const auto& c : kValidCases) {
    SCOPED_TRACE(c.text);
    ActionSequence sequence(&run);
    EXPECT_EQ(UE_OK, Parse(c.text, sequence));
    EXPECT_EQ(c.actions, Describe(sequence));
    EXPECT_EQ(static_cast<int>(c.actions.size()), sequence.count);
  }
}

TEST_F(ManifestTest, RejectsInvalidLines) {
  WriteFile(Install("a"), "keep");
  for (const auto& c : kInvalidCases) {
    SCOPED_TRACE(c.text);
    ActionSequence sequence(&run);
    EXPECT_EQ(UE_PARSE, Parse(c.text, sequence));
  }
  // Parsing touches nothing on disk, however far it got.
  EXPECT_EQ(std::vector<std::string>{"a"}, ListTree(install));

  std::string log = Log();
  for (const auto& c : kInvalidCases) {
    EXPECT_NE(std::string::npos, log.find(c.logged)) << c.logged;
  }
}

TEST_F(ManifestTest, LinkTargetsStayBelow1024Bytes) {
  for (size_t len : {1023u, 1024u}) {
    ActionSequence sequence(&run);
    EXPECT_EQ(len < 1024 ? UE_OK : UE_PARSE,
              Parse("symlink \"l\" \"" + std::string(len, 'x') + "\"", sequence))
        << len;
  }
}

// Every keyword the applier does not know fails the whole parse, new lines among the old: no
// action of such a text is ever run.
TEST_F(ManifestTest, AnUnknownKeywordAmongTheNewLinesFailsTheParse) {
  ActionSequence sequence(&run);
  EXPECT_EQ(UE_PARSE, Parse("symlink \"l\" \"t\"\nmkdir \"d/\" \"0755\"\nhardlink \"h\" \"l\"",
                            sequence));
  EXPECT_NE(std::string::npos, Log().find("unknown token: hardlink"));
}

TEST_F(ManifestTest, FailingLineKeepsEarlierActions) {
  ActionSequence sequence(&run);
  EXPECT_EQ(UE_PARSE, Parse("add \"a\"\nremove \"b\"\nadd \"/c\"\nadd \"d\"", sequence));
  EXPECT_EQ((std::vector<std::string>{"add a", "remove b"}), Describe(sequence));
}

// The relative copy lives in a kMaxPath buffer and every absolute path must fit one as well,
// with room for its backup name: paths at the limit are refused, never cut short, and never
// refused only once the run, or its recovery, needs the backup name.
TEST_F(ManifestTest, RefusesPathsThatDoNotFit) {
  // The longest relative path whose backup name fits.
  size_t fitsAbsolute = kMaxPath - 1 - install.size() - 1 - strlen(kBackupSuffix);
  struct Case {
    size_t length;
    int expected;
  };
  const Case kCases[] = {
      {fitsAbsolute, UE_OK},
      {fitsAbsolute + 1, UE_PARSE},  // the path itself fits; its backup name does not
      {fitsAbsolute + strlen(kBackupSuffix), UE_PARSE},
      {static_cast<size_t>(kMaxPath) - 1, UE_PARSE},
      {static_cast<size_t>(kMaxPath), UE_PARSE},
      {5000, UE_PARSE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    std::string path(c.length, 'p');
    ActionSequence sequence(&run);
    EXPECT_EQ(c.expected, Parse("add \"" + path + "\"", sequence));
    if (c.expected == UE_OK) {
      auto* add = dynamic_cast<AddAction*>(sequence.firstAction);
      ASSERT_NE(nullptr, add);
      EXPECT_EQ(path, add->target.manifestPath);
      EXPECT_EQ(install + "/" + path, add->target.targetPath);
    }
  }
  const std::string tooLongPath(fitsAbsolute + 1, 'x');
  std::unique_ptr<char[]> tooLong(MakeInstallPath(&run, tooLongPath.c_str()));
  EXPECT_EQ(nullptr, tooLong);
  EXPECT_NE(std::string::npos,
            Log().find("MakeInstallPath: path too long: " + tooLongPath +
                       " (the directory, \"/\", the path and \".kiv-backup\" must fit in 1023 "
                       "bytes)\n"));
}

// In a staged run the installation's own backup names count too: the copy becomes the
// installation, whose next update backs its files up there.
TEST_F(ManifestTest, RefusesPathsWhoseBackupNameDoesNotFitTheInstallationInAStagedRun) {
  run.paths.staged = true;
  const std::string& longer = install.size() > work.size() ? install : work;
  size_t fits = kMaxPath - 1 - longer.size() - 1 - strlen(kBackupSuffix);
  std::unique_ptr<char[]> fitting(MakeInstallPath(&run, std::string(fits, 'x').c_str()));
  EXPECT_NE(nullptr, fitting);
  std::unique_ptr<char[]> tooLong(MakeInstallPath(&run, std::string(fits + 1, 'x').c_str()));
  EXPECT_EQ(nullptr, tooLong);
}

// An empty path has no last byte: the directory rule must not look in front of the buffer.
TEST_F(ManifestTest, RefusesAnEmptyPath) {
  for (bool isDirectory : {false, true}) {
    SCOPED_TRACE(isDirectory);
    std::unique_ptr<char[]> empty(new char[1]());
    EXPECT_EQ(UE_PARSE, check_path(empty.get(), isDirectory));
  }
}

TEST_F(ManifestTest, StagedUpdateJoinsWithWorkingDir) {
  run.paths.staged = true;
  std::unique_ptr<char[]> path(MakeInstallPath(&run, "a/b"));
  EXPECT_EQ(work + "/a/b", path.get());
  std::unique_ptr<char[]> doubled(MakeInstallPath(&run, "/x"));
  EXPECT_EQ(work + "//x", doubled.get());
}

TEST_F(ManifestTest, ReadsWholeFiles) {
  struct FreeDeleter {
    void operator()(char* p) const { free(p); }
  };
  std::string data("line one\r\nline\0two", 18);
  WriteFile(root / "m", data);
  WriteFile(root / "empty", "");
  std::unique_ptr<char, FreeDeleter> text(GetManifestContents((root / "m").c_str()));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(0, memcmp(data.data(), text.get(), data.size()));
  EXPECT_EQ('\0', text.get()[data.size()]);

  std::unique_ptr<char, FreeDeleter> empty(GetManifestContents((root / "empty").c_str()));
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ('\0', empty.get()[0]);

  EXPECT_EQ(nullptr, GetManifestContents((root / "missing").c_str()));
  EXPECT_NE(std::string::npos,
            Log().find("GetManifestContents: error opening manifest file: " + (root / "missing")));
}

TEST_F(ManifestTest, CompleteTypeAddsPrecompleteFirst) {
  WriteFile(Install("precomplete"),
            "# header\nremove \"old/file\"\r\nremove-cc \"ignored\"\nunlink \"old/link\"\n"
            "rmdir \"old/\"\n");
  struct Case {
    const char* manifest;
    bool osUpdate;
    std::vector<std::string> actions;
    const char* logged;
  };
  const Case kCases[] = {
      {"type \"complete\"\nadd \"a\"", false, {"remove old/file", "unlink old/link", "rmdir old", "add a"},
       "UPDATE TYPE complete"},
      {"# comment first\n#\ntype \"complete\"\nadd \"a\"", false,
       {"remove old/file", "unlink old/link", "rmdir old", "add a"}, ""},
      {"type \"complete\"\nadd \"a\"", true, {"add a"}, ""},
      {"type \"partial\"\nadd \"a\"", false, {"add a"}, "UPDATE TYPE partial"},
      {"type complete\nadd \"a\"", false, {"remove old/file", "unlink old/link", "rmdir old", "add a"}, ""},
      {"type complete \nadd \"a\"", false, {"add a"}, "UPDATE TYPE complete "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.manifest);
    run.paths.osUpdate = c.osUpdate;
    ActionSequence sequence(&run);
    EXPECT_EQ(UE_OK, Parse(c.manifest, sequence));
    EXPECT_EQ(c.actions, Describe(sequence));
  }
  std::string log = Log();
  for (const auto& c : kCases) EXPECT_NE(std::string::npos, log.find(c.logged)) << c.logged;
}

// The precomplete list names what the old version holds; what the manifest makes again
// whatever the installation holds is not removed first, nor is a directory it puts anything in.
// Conditional lines keep every removal, and the manifest's own removals always stay.
TEST_F(ManifestTest, PrecompleteLeavesOutWhatTheUpdateMakes) {
  WriteFile(Install("precomplete"),
            "remove \"bin/app\"\nremove \"bin/tool\"\nremove \"lib/a.so\"\n"
            "unlink \"lib/link\"\nremove \"cond.txt\"\nremove \"gone.txt\"\n"
            "remove \"precomplete\"\nremove \"file-to-dir\"\n"
            "rmdir \"fonts/\"\nrmdir \"plugins/a/b/\"\nrmdir \"plugins/a/\"\n"
            "rmdir \"plugins/\"\nrmdir \"share/doc/\"\nrmdir \"share/\"\nrmdir \"bin/\"\n"
            "rmdir \"old/\"\nrmdir \"cond/\"\nrmdir \"lib/\"\n");
  struct Case {
    const char* manifest;  // after the type line
    std::vector<std::string> removals;  // the precomplete lines that stay, in order
  };
  const std::vector<std::string> all = {
      "remove bin/app",   "remove bin/tool",    "remove lib/a.so",  "unlink lib/link",
      "remove cond.txt",  "remove gone.txt",    "remove precomplete", "remove file-to-dir",
      "rmdir fonts",      "rmdir plugins/a/b",  "rmdir plugins/a",  "rmdir plugins",
      "rmdir share/doc",  "rmdir share",        "rmdir bin",        "rmdir old",
      "rmdir cond",       "rmdir lib"};
  auto without = [&](std::vector<std::string> gone) {
    std::vector<std::string> kept;
    for (const std::string& line : all) {
      if (std::find(gone.begin(), gone.end(), line) == gone.end()) kept.push_back(line);
    }
    return kept;
  };
  const Case kCases[] = {
      // Each kind of line that makes its path, and the directories above it.
      {"add \"bin/app\"\n", without({"remove bin/app", "rmdir bin"})},
      {"patch \"p\" \"bin/tool\"\n", without({"remove bin/tool", "rmdir bin"})},
      {"chmod \"lib/a.so\" \"0755\"\n", without({"remove lib/a.so", "rmdir lib"})},
      {"symlink \"lib/link\" \"a.so\"\n", without({"unlink lib/link", "rmdir lib"})},
      {"mkdir \"fonts/\" \"0755\"\n", without({"rmdir fonts"})},
      {"mkdir \"plugins/a/b/\" \"0700\"\n",
       without({"rmdir plugins/a/b", "rmdir plugins/a", "rmdir plugins"})},
      {"add \"share/doc/x/y.txt\"\n", without({"rmdir share/doc", "rmdir share"})},
      // Spelled otherwise, the same path.
      {"add \"./precomplete\"\nadd \"share//doc/z\"\n",
       without({"remove precomplete", "rmdir share/doc", "rmdir share"})},
      // A directory where the file was: the file must go first.
      {"add \"file-to-dir/x\"\n", all},
      // Conditions are not settled yet: everything is removed first, as it always was.
      {"add-if \"c\" \"cond.txt\"\nadd-if-not \"c\" \"cond/x\"\n"
       "patch-if \"c\" \"p\" \"gone.txt\"\n",
       all},
      // Removals of the manifest's own stay, and so does the precomplete line for a path
      // the manifest only removes.
      {"remove \"gone.txt\"\nrmdir \"old/\"\n", all},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.manifest);
    ActionSequence sequence(&run);
    ASSERT_EQ(UE_OK, Parse(std::string("type \"complete\"\n") + c.manifest, sequence));
    std::vector<std::string> actions = Describe(sequence);
    std::vector<std::string> removals;
    for (Action* a = sequence.firstAction; a; a = a->nextAction) {
      if (a->fromPrecomplete) removals.push_back(actions[removals.size()]);
    }
    EXPECT_EQ(c.removals, removals);
    // The chain stays whole: the manifest's lines follow, and the count and the last action
    // agree with it.
    EXPECT_EQ(static_cast<int>(actions.size()), sequence.count);
    Action* last = sequence.firstAction;
    while (last && last->nextAction) last = last->nextAction;
    EXPECT_EQ(last, sequence.lastAction);
  }
  EXPECT_NE(std::string::npos,
            Log().find("AddPreCompleteActions: keeping fonts/: the update makes it\n"));
}

TEST_F(ManifestTest, PrecompleteProblems) {
  struct Case {
    const char* precomplete;  // null: no file
    int expected;
    const char* logged;
  };
  const Case kCases[] = {
      {nullptr, UE_OK, "AddPreCompleteActions: error getting contents of precomplete manifest"},
      {"add \"a\"", UE_PARSE, "AddPreCompleteActions: unknown token: add"},
      {"type \"complete\"", UE_PARSE, "AddPreCompleteActions: unknown token: type"},
      {"symlink \"a\" \"b\"", UE_PARSE, "AddPreCompleteActions: unknown token: symlink"},
      {"remove \"a\"\n  \n", UE_PARSE, "AddPreCompleteActions: token not found in manifest"},
      {"remove \"../a\"", UE_PARSE, "paths must not contain '..'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    unlink(Install("precomplete").c_str());
    if (c.precomplete) WriteFile(Install("precomplete"), c.precomplete);
    ActionSequence sequence(&run);
    EXPECT_EQ(c.expected, Parse("type \"complete\"\nadd \"b\"", sequence));
  }
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("GetManifestContents: error opening manifest file: " +
                                        Install("precomplete")));
  for (const auto& c : kCases) EXPECT_NE(std::string::npos, log.find(c.logged)) << c.logged;
}

// A precomplete list may predate the rule: a removal of one of the applier's own names is left
// out, logged, and the rest of the list still counts.
TEST_F(ManifestTest, PrecompleteLeavesOutTheAppliersOwnNames) {
  WriteFile(Install("precomplete"),
            "remove \".kiv-update-journal\"\nremove \"a\"\nremove \"./.kiv-installed\"\n"
            "unlink \"l.kiv-new\"\nrmdir \"d.kiv-backup/\"\nrmdir \".kiv-staged-complete/\"\n"
            "rmdir \"d/\"\n");
  ActionSequence sequence(&run);
  ASSERT_EQ(UE_OK, Parse("type \"complete\"\nadd \"b\"", sequence));
  EXPECT_EQ((std::vector<std::string>{"remove a", "rmdir d", "add b"}), Describe(sequence));
  const std::string log = Log();
  for (const char* path : {".kiv-update-journal", "./.kiv-installed", "l.kiv-new",
                           "d.kiv-backup/", ".kiv-staged-complete/"}) {
    EXPECT_NE(std::string::npos,
              log.find(std::string("AddPreCompleteActions: left out, the applier's own name: ") +
                       path + " ("))
        << path;
  }
}

TEST_F(ManifestTest, RmrfdirFollowsTheWalk) {
  WriteFile(Install("d/f"), "f");
  WriteFile(Install("d/s/g"), "g");
  WriteFile(Install("keep"), "k");
  ActionSequence sequence(&run);
  ASSERT_EQ(UE_OK, Parse("rmrfdir \"d/\"\nadd \"keep\"", sequence));
  std::vector<std::string> actions = Describe(sequence);
  ASSERT_EQ(5u, actions.size());
  auto at = [&](const std::string& a) {
    return std::find(actions.begin(), actions.end(), a) - actions.begin();
  };
  EXPECT_LT(at("remove d/s/g"), at("rmdir d/s"));
  EXPECT_LT(at("remove d/f"), at("rmdir d"));
  EXPECT_LT(at("rmdir d/s"), at("rmdir d"));
  EXPECT_EQ(3, at("rmdir d"));
  EXPECT_EQ("add keep", actions[4]);
}

TEST_F(ManifestTest, RmrfdirEdges) {
  MakeDirs(root / "outside");
  WriteFile(root / "outside/secret", "s");
  WriteFile(Install("links/real"), "r");
  ASSERT_EQ(0, symlink("../../outside", Install("links/to-outside").c_str()));
  ASSERT_EQ(0, symlink("nowhere", Install("links/dangling").c_str()));
  WriteFile(Install("q/a\"b"), "quoted name");

  struct Case {
    const char* manifest;
    int expected;
    std::vector<std::string> actions;  // sorted, when order does not matter
  };
  const Case kCases[] = {
      {"rmrfdir \"missing/\"", UE_OK, {}},
      // Links are removed as links: the walk never enters what they point to.
      {"rmrfdir \"links/\"", UE_OK,
       {"remove links/dangling", "remove links/real", "remove links/to-outside", "rmdir links"}},
      // A quote in a name must not cut the path short and so aim at some other entry.
      {"rmrfdir \"q/\"", UE_OK, {"remove q/a\"b", "rmdir q"}},
      {"rmrfdir \"../outside/\"", UE_PARSE, {}},
      // Absolute: the walk finds the tree below the base, but its entries' paths begin with "/".
      {"rmrfdir \"/links/\"", UE_PARSE, {}},
      {"rmrfdir \"../nothing-here/\"", UE_OK, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.manifest);
    ActionSequence sequence(&run);
    EXPECT_EQ(c.expected, Parse(c.manifest, sequence));
    std::vector<std::string> actions = Describe(sequence);
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(c.actions, actions);
  }
  EXPECT_NE(std::string::npos, Log().find("get_valid_path: paths must not contain '..': ../outside"));
}

TEST_F(ManifestTest, RmrfdirRefusesEntryPathsThatDoNotFit) {
  // The root fits; the entries deep inside it do not fit a path buffer with the base in front.
  std::string name(250, 'n');
  WriteFile(Install("deep/" + name + "/" + name + "/" + name + "/" + name + "/" + name), "x");
  ActionSequence sequence(&run);
  EXPECT_EQ(UE_PARSE, Parse("rmrfdir \"deep/\"", sequence));
  EXPECT_EQ(nullptr, sequence.firstAction);
}

TEST_F(ManifestTest, AFailingLineIsNamedByItsNumber) {
  // Blank lines vanish from the actions but still count; LF, CR LF and a lone CR each end one.
  struct Case {
    const char* text;
    int line;
  };
  const Case kCases[] = {
      {"bogus", 1},
      {"add \"a\"\nbogus", 2},
      {"\n\nbogus", 3},
      {"add \"a\"\r\n\r\nbogus", 3},
      {"add \"a\"\r\rbogus", 3},
      {"add \"a\"\n\r\n\rbogus", 4},
      {"# comment\n\n# another\r\nadd \"a\"\nremove \"/abs\"", 5},
      {"rmrfdir \"no-slash\"", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ActionSequence sequence(&run);
    PrimaryLogger().Close();
    PrimaryLogger().Open((root / "log").c_str(), "update.log");
    EXPECT_EQ(UE_PARSE, Parse(c.text, sequence));
    EXPECT_NE(std::string::npos,
              Log().find("ParseManifest: error in manifest line " + std::to_string(c.line) + "\n"))
        << Log();
  }
  WriteFile(Install("precomplete"), "remove \"a\"\n\nrmdir \"no-slash\"\n");
  PrimaryLogger().Open((root / "log").c_str(), "update.log");
  ActionSequence sequence(&run);
  EXPECT_EQ(UE_PARSE, Parse("type \"complete\"\nadd \"a\"", sequence));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("AddPreCompleteActions: error in precomplete line 3\n"));
  EXPECT_NE(std::string::npos, log.find("ParseManifest: error in manifest line 1\n"));
}
