// confine_path: links that stay inside the base are followed, links that lead out are refused,
// and the directory handed out is the one the path really arrives in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/result.h"
#include "fileops/fileops.h"
#include "fileops_fixtures.h"

using fileops_fixtures::LogCapture;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The directory `fd` stands for is the one at `path`.
bool SameDirectory(int fd, const std::string& path) {
  struct stat a, b;
  return fd >= 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// A base "app" beside a directory "outside", with links of every kind inside the base.
class Confine : public ::testing::Test {
 protected:
  TempDir dir;
  std::string base = dir / "app";
  std::string outside = dir / "outside";

  void SetUp() override {
    WriteFile(base + "/lib/file", "f");
    MakeDirs(base + "/lib/sub");
    WriteFile(outside + "/victim", "v");
    Link("lib", "lib64");
    Link(base + "/lib", "abs-in");
    Link("../outside", "out");
    Link(outside, "abs-out");
    Link("lib/../../outside", "dots-out");
    Link("lib64/sub", "chain");        // a link through a link, staying inside
    Link("../lib", "lib/up");          // back up to the base and down again
    Link("loop", "loop");
    Link("missing-dir", "dangling");
    Link("file", "lib/file-link");     // a last component that is a link inside
    Link("../../outside/victim", "lib/victim-link");
  }
  void Link(const std::string& text, const std::string& at) {
    ASSERT_EQ(0, symlink(text.c_str(), (base + "/" + at).c_str()));
  }
};

TEST_F(Confine, LinksAreFollowedOnlyWhileTheyStayInside) {
  struct Case {
    const char* relative;
    unsigned flags;
    int expected;
    const char* dirIn;  // where the walk must arrive, relative to the base ("" = base); null: missing
    const char* leaf;
  };
  const Case kCases[] = {
      {"lib/file", 0, UE_OK, "lib", "file"},
      {"lib64/file", 0, UE_OK, "lib", "file"},
      {"abs-in/file", 0, UE_OK, "lib", "file"},
      {"chain/x", 0, UE_OK, "lib/sub", "x"},
      {"lib/up/sub/x", 0, UE_OK, "lib/sub", "x"},
      {"lib64/new-file", 0, UE_OK, "lib", "new-file"},
      {"new-dir/x", 0, UE_OK, nullptr, ""},
      {"dangling/x", 0, UE_OK, nullptr, ""},
      {"lib/file/x", 0, UE_OK, nullptr, ""},
      // The last component is the entry itself unless it is to be followed.
      {"out", 0, UE_OK, "", "out"},
      {"lib/file-link", kConfineFollowLast, UE_OK, "lib", "file"},
      {"lib/victim-link", 0, UE_OK, "lib", "victim-link"},
      {"lib/victim-link", kConfineFollowLast, UE_PATH_ESCAPE, nullptr, ""},
      {"out/victim", 0, UE_PATH_ESCAPE, nullptr, ""},
      {"abs-out/victim", 0, UE_PATH_ESCAPE, nullptr, ""},
      {"dots-out/victim", 0, UE_PATH_ESCAPE, nullptr, ""},
      {"out/new-dir/x", kConfineCreate, UE_PATH_ESCAPE, nullptr, ""},
      {"loop/x", 0, UE_READ, nullptr, ""},
      {"lib64", kConfineFollowLast, UE_OK, "", "lib"},
      {"lib/up", kConfineFollowLast, UE_OK, "", "lib"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.relative) + " flags " + std::to_string(c.flags));
    LogCapture log;
    ConfinedPath where;
    const std::string path = base + "/" + c.relative;
    ASSERT_EQ(c.expected, confine_path(base.c_str(), path.c_str(), c.flags, -1, &where));
    std::string text = log.Text();
    if (c.expected == UE_PATH_ESCAPE) {
      EXPECT_NE(std::string::npos, text.find("confine_path: path leads out of " + base + ": " +
                                             path + " (link "))
          << text;
      // The link's text is shown whole, also when the walk was part-way through it.
      if (std::string(c.relative).rfind("dots-out", 0) == 0) {
        EXPECT_NE(std::string::npos, text.find("-> lib/../../outside)")) << text;
      }
      continue;
    }
    if (c.expected != UE_OK) continue;
    if (!c.dirIn) {
      EXPECT_TRUE(where.missing);
      EXPECT_EQ(-1, where.dirFd);
      continue;
    }
    EXPECT_FALSE(where.missing);
    std::string expectedDir = c.dirIn[0] ? base + "/" + c.dirIn : base;
    EXPECT_TRUE(SameDirectory(where.dirFd, expectedDir));
    EXPECT_STREQ(c.leaf, where.leaf);
  }
  // Nothing was created by any of them, outside least of all.
  EXPECT_FALSE(Exists(outside + "/new-dir"));
  EXPECT_FALSE(Exists(base + "/new-dir"));
}

TEST_F(Confine, CreatesMissingParentsWhereTheLinksLead) {
  LogCapture log;
  ConfinedPath where;
  const std::string path = base + "/lib64/a/b/file";
  ASSERT_EQ(UE_OK, confine_path(base.c_str(), path.c_str(), kConfineCreate, -1, &where));
  EXPECT_EQ(2, where.created);
  EXPECT_TRUE(SameDirectory(where.dirFd, base + "/lib/a/b"));
  EXPECT_EQ(0755u, testing_support::PermissionBits(base + "/lib/a") & ~0022u & 0777u);

  // A file where a directory must go: the same failure ensure_parent_dir reports.
  ConfinedPath blocked;
  const std::string through = base + "/lib/file/x/y";
  EXPECT_EQ(UE_WRITE, confine_path(base.c_str(), through.c_str(), kConfineCreate, -1, &blocked));
  EXPECT_NE(std::string::npos,
            log.Text().find("ensure_parent_dir: failed to create directory: " + base +
                            "/lib/file, err: 20"));
}

TEST_F(Confine, LinksBelowTheAllowedComponentsAreRefused) {
  // A tree whose directories were walked without following links: "lib64" above it may be a
  // link, but a link in place of "sub" is not followed, even to a place inside.
  ASSERT_EQ(0, rmdir((base + "/lib/sub").c_str()));
  ASSERT_EQ(0, symlink(".", (base + "/lib/sub").c_str()));
  LogCapture log;
  ConfinedPath where;
  const std::string path = base + "/lib64/sub/x";
  EXPECT_EQ(UE_PATH_ESCAPE, confine_path(base.c_str(), path.c_str(), 0, 1, &where));
  EXPECT_NE(std::string::npos, log.Text().find("a link stands where a directory was: sub"));
  ConfinedPath anywhere;
  EXPECT_EQ(UE_OK, confine_path(base.c_str(), path.c_str(), 0, -1, &anywhere));
  EXPECT_TRUE(SameDirectory(anywhere.dirFd, base + "/lib"));
}

}  // namespace
