// confine_path: links that stay inside the base are followed, links that lead out are refused,
// and the directory handed out is the one the path really arrives in.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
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

// Descriptors this process has open.
int OpenDescriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) count++;
  if (d) closedir(d);
  return count;
}

TEST(ConfineCache, ACachedDirectoryIsProvedAgainOnEveryUse) {
  // After "lib/sub" was walked and cached, its path changes under the cache; the next walk
  // through it must end where an uncached walk ends now.
  struct Case {
    const char* what;
    std::function<void(const std::string& base, const std::string& outside)> change;
    int expected;
    const char* dirIn;  // relative to the base; null: missing
  };
  auto run = [](const std::string& command) { ASSERT_EQ(0, system(command.c_str())); };
  const Case kCases[] = {
      {"sub swapped for a link out",
       [&](const std::string& b, const std::string&) {
         run("mv " + b + "/lib/sub " + b + "/lib/sub-old && ln -s ../../outside " + b + "/lib/sub");
       },
       UE_PATH_ESCAPE, nullptr},
      {"sub moved out, a link to it in its place",
       [&](const std::string& b, const std::string& o) {
         run("mv " + b + "/lib/sub " + o + "/sub && ln -s " + o + "/sub " + b + "/lib/sub");
       },
       UE_PATH_ESCAPE, nullptr},
      {"lib above it moved out, a link to it in its place",
       [&](const std::string& b, const std::string& o) {
         run("mv " + b + "/lib " + o + "/lib && ln -s ../outside/lib " + b + "/lib");
       },
       UE_PATH_ESCAPE, nullptr},
      {"sub moved aside, a new directory made at its name",
       [&](const std::string& b, const std::string&) {
         run("mv " + b + "/lib/sub " + b + "/lib/sub.kiv-backup && mkdir " + b + "/lib/sub");
       },
       UE_OK, "lib/sub"},
      {"sub swapped for a link inside",
       [&](const std::string& b, const std::string&) {
         run("mv " + b + "/lib/sub " + b + "/other && ln -s ../other " + b + "/lib/sub");
       },
       UE_OK, "other"},
      {"sub removed", [&](const std::string& b, const std::string&) { run("rmdir " + b + "/lib/sub"); },
       UE_OK, nullptr},
      {"nothing changed", [](const std::string&, const std::string&) {}, UE_OK, "lib/sub"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string base = dir / "app", outside = dir / "outside";
    MakeDirs(base + "/lib/sub");
    MakeDirs(outside);
    ConfineCache cache;
    {
      ConfinedPath first;
      const std::string path = base + "/lib/sub/x";
      ASSERT_EQ(UE_OK, confine_path_cached(&cache, base.c_str(), path.c_str(), 0, -1, &first));
      ASSERT_TRUE(SameDirectory(first.dirFd, base + "/lib/sub"));
      ASSERT_EQ(1u, cache.dirs.count("lib/sub"));
    }
    c.change(base, outside);
    LogCapture log;
    ConfinedPath next;
    const std::string path = base + "/lib/sub/y";
    ASSERT_EQ(c.expected, confine_path_cached(&cache, base.c_str(), path.c_str(), 0, -1, &next));
    if (c.expected != UE_OK) {
      EXPECT_NE(std::string::npos, log.Text().find("path leads out of"));
      continue;
    }
    if (!c.dirIn) {
      EXPECT_TRUE(next.missing);
      continue;
    }
    EXPECT_TRUE(SameDirectory(next.dirFd, base + "/" + c.dirIn));
    EXPECT_STREQ("y", next.leaf);
  }
}

TEST(ConfineCache, IsBoundedAndHandsOutDescriptorsThatOutliveIt) {
  TempDir dir;
  const std::string base = dir / "app";
  MakeDirs(base);
  const int before = OpenDescriptors();
  {
    ConfineCache cache;
    // Far more directories than the cache keeps, each created by the walk and used twice.
    for (int i = 0; i < 200; i++) {
      for (int pass = 0; pass < 2; pass++) {
        ConfinedPath where;
        const std::string sub = "d" + std::to_string(i) + "/e";
        const std::string path = base + "/" + sub + "/f";
        ASSERT_EQ(UE_OK, confine_path_cached(&cache, base.c_str(), path.c_str(), kConfineCreate,
                                             -1, &where));
        ASSERT_TRUE(SameDirectory(where.dirFd, base + "/" + sub));
        ASSERT_LE(cache.dirs.size(), ConfineCache::kCapacity);
      }
    }
    EXPECT_LE(OpenDescriptors() - before, static_cast<int>(ConfineCache::kCapacity) + 1);

    // A descriptor handed out stays valid after the cache lets its directory go.
    ConfinedPath kept;
    const std::string path = base + "/d5/e/f";
    ASSERT_EQ(UE_OK, confine_path_cached(&cache, base.c_str(), path.c_str(), 0, -1, &kept));
    confine_forget(&cache, (base + "/d5").c_str());
    EXPECT_EQ(0u, cache.dirs.count("d5"));
    EXPECT_EQ(0u, cache.dirs.count("d5/e"));
    EXPECT_TRUE(SameDirectory(kept.dirFd, base + "/d5/e"));
  }
  EXPECT_EQ(before, OpenDescriptors());
}

}  // namespace
