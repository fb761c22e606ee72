// Round trips: an archive built by mkupdate, applied by the updater to a copy of the old tree,
// must leave exactly the new tree, byte for byte and mode for mode, in ordinary and staged
// updates, partial and complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mkupdate_fixture.h"
#include "test_support.h"

namespace {

using mkupdate_fixture::ArchiveEntry;
using mkupdate_fixture::CopyTree;
using mkupdate_fixture::HaveProgram;
using mkupdate_fixture::Lines;
using mkupdate_fixture::RunProgram;
using testing_support::Snapshot;
using testing_support::TreeSnapshot;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string NumberedLines(int count, int changedAt) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (i == changedAt ? "changed line " : "line ") + std::to_string(i) + "\n";
  }
  return text;
}

// Everything a partial update has to express, each in its smallest form.
bool MixedTrees(const std::string& o, const std::string& n) {
  WriteFile(o + "/keep.txt", "same\n");
  WriteFile(n + "/keep.txt", "same\n");
  WriteFile(o + "/doc/text.txt", NumberedLines(3000, -1));
  WriteFile(n + "/doc/text.txt", NumberedLines(3000, 1500));
  WriteFile(o + "/gone.txt", "bye\n");
  WriteFile(o + "/old/deep/deeper/x.bin", RandomBytes(500, 1));
  WriteFile(o + "/old/top.txt", "top\n");
  MakeDirs(o + "/emptyold/inner");
  WriteFile(o + "/from.dat", RandomBytes(4000, 2));
  WriteFile(n + "/renamed/to.dat", RandomBytes(4000, 2));
  WriteFile(o + "/run.sh", "#!/bin/sh\necho hi\n", 0644);
  WriteFile(n + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
  WriteFile(o + "/secret", "old secret", 0600);
  WriteFile(n + "/secret", "new, longer secret", 0640);
  WriteFile(o + "/empty.stays", "");
  WriteFile(n + "/empty.stays", "");
  WriteFile(o + "/becomes.empty", "data");
  WriteFile(n + "/becomes.empty", "");
  WriteFile(o + "/was.empty", "");
  WriteFile(n + "/was.empty", "now data");
  WriteFile(n + "/new.empty", "");
  WriteFile(o + "/file.then.dir", "a file");
  WriteFile(n + "/file.then.dir/inside", "now a directory");
  WriteFile(o + "/noise.bin", RandomBytes(20000, 3));
  WriteFile(n + "/noise.bin", RandomBytes(20000, 4));
  WriteFile(n + "/added/sub/new.txt", "new\n", 0700);
  WriteFile(o + "/with blank/a b", "1");
  WriteFile(n + "/with blank/a b", "2");
  return true;
}

// A patched file whose natural patch entry name is taken by real files of the new tree.
bool PatchLikeNames(const std::string& o, const std::string& n) {
  WriteFile(o + "/a", NumberedLines(4000, -1));
  WriteFile(n + "/a", NumberedLines(4000, 7));
  WriteFile(o + "/a.patch", "an old file named like a patch\n");
  WriteFile(n + "/a.patch", "a real file named like a patch entry\n");
  WriteFile(n + "/a.patch.1", "and another one\n");
  return true;
}

bool Compile(const std::string& source, const std::string& output, const char* flags) {
  std::string command = "gcc -O2 " + std::string(flags) + " -o '" + output + "' '" + source +
                        "' 2>/dev/null";
  return system(command.c_str()) == 0;
}

// Two builds of a small program and library, as a release would ship them.
bool ProgramTrees(const std::string& o, const std::string& n) {
  const char* kApp[] = {
      "#include <stdio.h>\nint main(void) { printf(\"app 1.0\\n\"); return 0; }\n",
      "#include <stdio.h>\n#include <string.h>\n"
      "int main(int argc, char** argv) {\n"
      "  printf(\"app 2.0 with %d arguments\\n\", argc - 1);\n"
      "  for (int i = 1; i < argc; ++i) printf(\"%zu\\n\", strlen(argv[i]));\n"
      "  return 0;\n}\n"};
  const char* kLib[] = {"int greet(int n) { return n + 1; }\n",
                        "int greet(int n) { int s = 0; for (int i = 0; i < n; ++i) s += i; "
                        "return s; }\nint farewell(void) { return 7; }\n"};
  const std::string roots[] = {o, n};
  for (int v = 0; v < 2; ++v) {
    std::string src = roots[v] + ".src";
    WriteFile(src + "/app.c", kApp[v]);
    WriteFile(src + "/greet.c", kLib[v]);
    MakeDirs(roots[v] + "/bin");
    MakeDirs(roots[v] + "/lib");
    if (!Compile(src + "/app.c", roots[v] + "/bin/app", "") ||
        !Compile(src + "/greet.c", roots[v] + "/lib/libgreet.so", "-shared -fPIC")) {
      return false;
    }
    WriteFile(roots[v] + "/share/readme.txt", "version " + std::to_string(v + 1) + "\n");
  }
  return true;
}

struct TreePair {
  const char* name;
  bool (*make)(const std::string& oldRoot, const std::string& newRoot);
  const char* patched;  // a path a partial update must patch, or null
};

const TreePair kTreePairs[] = {
    {"mixed", MixedTrees, "doc/text.txt"},
    {"patch-like names", PatchLikeNames, "a"},
    {"programs", ProgramTrees, "bin/app"},
};

struct Mode {
  const char* name;
  bool complete;
  bool staged;
};

const Mode kModes[] = {
    {"partial ordinary", false, false},
    {"partial staged", false, true},
    {"complete ordinary", true, false},
    {"complete staged", true, true},
};

// The list a complete update leaves behind: every file and directory of `tree`, itself
// included, each directory after everything inside it.
void ExpectPrecompleteLists(const TreeSnapshot& tree, const std::string& precomplete) {
  std::vector<std::string> expected = {"remove \"precomplete\""};
  for (const auto& [path, value] : tree) {
    bool dir = S_ISDIR(static_cast<mode_t>(strtoul(value.c_str(), nullptr, 8)));
    expected.push_back(dir ? "rmdir \"" + path + "/\"" : "remove \"" + path + "\"");
  }
  std::vector<std::string> lines = Lines(precomplete);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 7, "rmdir \"") != 0) continue;
    std::string inside = "\"" + lines[i].substr(7, lines[i].size() - 8);
    for (size_t j = i + 1; j < lines.size(); ++j) {
      EXPECT_EQ(std::string::npos, lines[j].find(inside)) << lines[j] << " after " << lines[i];
    }
  }
  std::sort(expected.begin(), expected.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(expected, lines);
}

// Applies the archive in `patchDir` to a copy of `oldRoot` and returns the resulting tree.
TreeSnapshot Apply(const std::string& patchDir, const std::string& oldRoot,
                   const std::string& scratch, bool staged) {
  std::string install = scratch + "/install";
  CopyTree(oldRoot, install);
  std::string target = staged ? scratch + "/staged" : install;
  std::vector<std::string> args = {patchDir, install, staged ? target : scratch + "/work"};
  if (staged) args.push_back("-1");
  auto r = RunProgram("updater", args);
  EXPECT_EQ(0, r.exitCode) << r.err << ReadFile(patchDir + "/update.log");
  EXPECT_EQ(staged ? "applied\n" : "succeeded\n", ReadFile(patchDir + "/update.status"));
  if (staged) {
    EXPECT_EQ(Snapshot(oldRoot), Snapshot(install)) << "the installation stays";
  }
  return Snapshot(target);
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("updater")) GTEST_SKIP() << "the updater has not been built";
    // Added files get their entry's mode less the umask.
    umask(022);
  }
};

TEST_F(RoundTrip, OldBecomesNewInEveryMode) {
  for (const TreePair& pair : kTreePairs) {
    SCOPED_TRACE(pair.name);
    TempDir t;
    if (!pair.make(t / "old", t / "new")) {
      ADD_FAILURE() << "cannot make the trees (no C compiler?)";
      continue;
    }
    const auto expected = Snapshot(t / "new");
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(mode.name);
      std::string scratch = t / mode.name;
      std::string patchDir = scratch + "/patch";
      MakeDirs(patchDir);
      std::vector<std::string> args = {"--from", t / "old", "--to", t / "new", "-o",
                                       patchDir + "/update.upk", "-q"};
      if (mode.complete) args.push_back("--complete");
      auto built = RunProgram("mkupdate", args);
      ASSERT_EQ(0, built.exitCode) << built.err;

      bool found = false;
      std::string manifest = ArchiveEntry(patchDir + "/update.upk", "updatev3.manifest", &found);
      ASSERT_TRUE(found);
      EXPECT_EQ(manifest, ArchiveEntry(patchDir + "/update.upk", "updatev2.manifest", &found));
      if (!mode.complete && pair.patched) {
        EXPECT_NE(std::string::npos, manifest.find("\" \"" + std::string(pair.patched) + "\"\n"))
            << "no patch for " << pair.patched << ":\n" << manifest;
      }

      auto result = Apply(patchDir, t / "old", scratch, mode.staged);
      // A staged run marks the copy it finished; the mark is the applier's, not the tree's.
      if (mode.staged) {
        EXPECT_EQ(1u, result.erase(".kiv-staged-complete"));
      }
      // So is the record of the product and version installed (mkupdate's defaults).
      ASSERT_EQ(1u, result.count(".kiv-installed"));
      const std::string& record = result[".kiv-installed"];
      const std::string text = record.substr(record.find(' ', record.find(' ') + 1) + 1);
      EXPECT_EQ(0u, text.find("product app\nversion 0\ncontent ")) << text;
      result.erase(".kiv-installed");
      if (mode.complete) {
        ASSERT_EQ(1u, result.count("precomplete"));
        // A snapshot value is "<mode> <owner> <content>".
        const std::string& value = result["precomplete"];
        ExpectPrecompleteLists(expected, value.substr(value.find(' ', value.find(' ') + 1) + 1));
        result.erase("precomplete");
      }
      EXPECT_EQ(expected, result);
    }
  }
}

TEST_F(RoundTrip, UpdatedProgramRuns) {
  TempDir t;
  if (!ProgramTrees(t / "old", t / "new")) GTEST_SKIP() << "no C compiler";
  MakeDirs(t / "patch");
  auto built = RunProgram("mkupdate", {"--from", t / "old", "--to", t / "new", "-o",
                                t / "patch/update.upk", "-q"});
  ASSERT_EQ(0, built.exitCode) << built.err;
  Apply(t / "patch", t / "old", t.path(), false);
  FILE* p = popen((t / "install/bin/app" + " x abc").c_str(), "r");
  ASSERT_NE(nullptr, p);
  char buf[256] = {};
  std::string out;
  while (fgets(buf, sizeof(buf), p)) out += buf;
  EXPECT_EQ(0, pclose(p));
  EXPECT_EQ("app 2.0 with 2 arguments\n1\n3\n", out);
}

TEST_F(RoundTrip, NextCompleteUpdateRemovesWhatThePreviousOneShipped) {
  // The second update is built without the old tree, so only the installed precomplete list
  // can tell it what to remove.
  TempDir t;
  WriteFile(t / "v1/a", "a1");
  WriteFile(t / "v1/d/b", "b1");
  WriteFile(t / "v1/gone/deeper/x", "x1");
  WriteFile(t / "v2/a", "a2", 0755);
  WriteFile(t / "v2/d/c", "c2");
  MakeDirs(t / "install");
  for (const char* v : {"v1", "v2"}) {
    SCOPED_TRACE(v);
    std::string patchDir = t / (std::string("patch-") + v);
    MakeDirs(patchDir);
    // Each release a newer version: the same one again would be "already applied".
    auto built = RunProgram("mkupdate", {"--complete", "--to", t / v, "-o", patchDir + "/update.upk",
                                  "--product-version", std::string(v).substr(1), "-q"});
    ASSERT_EQ(0, built.exitCode) << built.err;
    auto r = RunProgram("updater", {patchDir, t / "install", t / "work"});
    ASSERT_EQ(0, r.exitCode) << ReadFile(patchDir + "/update.log");
    auto result = Snapshot(t / "install");
    ASSERT_EQ(1u, result.erase("precomplete"));
    ASSERT_EQ(1u, result.erase(".kiv-installed"));
    EXPECT_EQ(Snapshot(t / v), result);
  }
}

}  // namespace
