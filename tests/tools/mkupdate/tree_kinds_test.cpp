// Links, directories, modes and type changes: the manifest lines the builder writes for each
// kind of change between two trees, and their order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mkupdate.h"
#include "mkupdate_fixture.h"
#include "test_support.h"

namespace {

using mkupdate_fixture::ArchiveEntry;
using mkupdate_fixture::Lines;
using mkupdate_fixture::RunProgram;
using mkupdate_fixture::WithoutContent;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteFile;

// Makes the parent directories first, so a case can name a link in a directory that does not exist
// yet. The target is stored as given and need not exist, which lets cases build dangling links.
// The path must contain a slash: without one, the whole path would be made as a directory and
// symlink would then fail. A failed assertion here returns from this helper, not from the test
// that called it.
void Link(const std::string& target, const std::string& path) {
  size_t slash = path.rfind('/');
  MakeDirs(path.substr(0, slash));
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
}

// Bytes that do not compress, so that a patch of a small change clearly beats a whole file.
std::string Noise(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    // Unsigned arithmetic wraps, which is well defined, so a given seed yields the same bytes on
    // every run.
    seed = seed * 1103515245u + 12345u;
    // The byte comes from bits 16 to 23, because the low bits of such a generator repeat after
    // very few steps and would compress.
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// One change between two trees and the manifest expected for it. The lines are compared as a whole
// and in order, so an extra line, a missing one or a swapped pair fails the case.
struct KindCase {
  const char* name;
  // A std::function rather than a plain pointer, since some cases capture the shared noise
  // buffers.
  std::function<void(const std::string& oldRoot, const std::string& newRoot)> make;
  std::vector<std::string> options;    // beyond --from/--to/-o
  std::vector<std::string> lines;      // the manifest after its type line
};

// Each case builds its two trees in a fresh directory, runs mkupdate on them and compares the
// manifest read back from the archive. Paths that are the same in both trees must leave no line in
// a partial update, so the expected lists also show what is not written.
TEST(MkupdateTreeKinds, EveryKindOfChangeBecomesItsLinesInOrder) {
  const std::string lib = Noise(64 * 1024, 1);
  std::string libChanged = lib;
  // Five bytes replace five, so the size stays at 65536 and just bytes 4000 to 4004 can differ.
  // That keeps a patch far smaller than the file.
  libChanged.replace(4000, 5, "v2.00");
  const KindCase kCases[] = {
      {"soname chain retargeted to a new versioned file",
       [&](auto& o, auto& n) {
         // The versioned file changes its name, so it is removed and added whole although its
         // bytes barely differ. libfoo.so exists in both trees with another target: its symlink
         // line is enough and no unlink comes first. The links follow the added file and are
         // sorted by path, not by which link points to which.
         WriteFile(o + "/lib/libfoo.so.1.0", lib);
         Link("libfoo.so.1.0", o + "/lib/libfoo.so.1");
         Link("libfoo.so.1", o + "/lib/libfoo.so");
         WriteFile(n + "/lib/libfoo.so.2.0", libChanged);
         Link("libfoo.so.2.0", n + "/lib/libfoo.so.2");
         Link("libfoo.so.2", n + "/lib/libfoo.so");
       },
       {},
       {"remove \"lib/libfoo.so.1.0\"", "unlink \"lib/libfoo.so.1\"", "add \"lib/libfoo.so.2.0\"",
        "symlink \"lib/libfoo.so\" \"libfoo.so.2\"",
        "symlink \"lib/libfoo.so.2\" \"libfoo.so.2.0\""}},
      {"soname chain kept, the versioned file patched",
       [&](auto& o, auto& n) {
         WriteFile(o + "/lib/libfoo.so.1.0", lib);
         WriteFile(n + "/lib/libfoo.so.1.0", libChanged);
         // The same link in both trees, so the patch is the one line expected.
         for (const std::string& root : {o, n}) Link("libfoo.so.1.0", root + "/lib/libfoo.so.1");
       },
       {},
       {"patch \"lib/libfoo.so.1.0.patch\" \"lib/libfoo.so.1.0\""}},
      {"directory link and dangling link",
       [](auto& o, auto& n) {
         // lib64 is recorded as a link and not walked into, so lib/a does not turn up a second
         // time below it. The target missing.so does not exist, but it would lie inside the tree,
         // so it is accepted.
         WriteFile(o + "/lib/a", "a");
         WriteFile(n + "/lib/a", "a");
         Link("lib", n + "/lib64");
         Link("missing.so", n + "/plugins/current");
       },
       {},
       {"symlink \"lib64\" \"lib\"", "symlink \"plugins/current\" \"missing.so\""}},
      {"empty directory added and removed",
       [](auto& o, auto& n) {
         // The removed directories are listed innermost first, because rmdir works on empty
         // directories: cache/tmp/ has to go before cache/.
         MakeDirs(o + "/cache/tmp");
         MakeDirs(n + "/share/plugins");
       },
       {},
       // share/ holds plugins/, whose line makes it.
       {"mkdir \"share/plugins/\" \"0755\"", "rmdir \"cache/tmp/\"", "rmdir \"cache/\""}},
      {"directory modes: changed, new and not the default, new and given by its file",
       [](auto& o, auto& n) {
         WriteFile(o + "/data/f", "f");
         WriteFile(n + "/data/f", "f");
         // The mode is set after the file is written, when the directory exists. data/ is in both
         // trees, so its mkdir line serves to change the mode. plain/ is new too, but has no line
         // of its own because the add below it brings it into being.
         chmod((n + "/data").c_str(), 0700);
         WriteFile(n + "/private/f", "f");
         chmod((n + "/private").c_str(), 0750);
         WriteFile(n + "/plain/f", "f");
       },
       {},
       {"mkdir \"data/\" \"0700\"", "mkdir \"private/\" \"0750\"", "add \"plain/f\"",
        "add \"private/f\""}},
      {"file modes: changed in place, and bits a umask would strip",
       [&](auto& o, auto& n) {
         // tool differs in mode alone and gets a single chmod. run differs in both, so its chmod
         // follows its patch. shared is 0664 in both trees, yet its chmod follows the add that
         // replaces it, since a umask of 022 would leave 0644. The new shared-new has the same
         // mode and is expected with its add alone.
         WriteFile(o + "/bin/tool", lib, 0644);
         WriteFile(n + "/bin/tool", lib, 0755);
         WriteFile(o + "/bin/run", lib, 0755);
         WriteFile(n + "/bin/run", libChanged, 0700);
         WriteFile(o + "/shared", "s", 0664);
         WriteFile(n + "/shared", "t", 0664);
         WriteFile(n + "/shared-new", "s", 0664);
       },
       {},
       {"patch \"bin/run.patch\" \"bin/run\"", "chmod \"bin/run\" \"0700\"",
        "chmod \"bin/tool\" \"0755\"", "add \"shared\"", "chmod \"shared\" \"0664\"",
        "add \"shared-new\""}},
      {"file and link swap places",
       [](auto& o, auto& n) {
         // Neither path needs a remove or unlink line: the add of b replaces a link, and the
         // symlink of a replaces a file. Adds come before symlinks, so b is listed ahead of a. x
         // is the same on both sides and gives no line.
         WriteFile(o + "/a", "file a");
         Link("x", o + "/b");
         Link("x", n + "/a");
         WriteFile(n + "/b", "file b");
         WriteFile(o + "/x", "x");
         WriteFile(n + "/x", "x");
       },
       {},
       {"add \"b\"", "symlink \"a\" \"x\""}},
      {"file becomes a directory, directory becomes a file",
       [](auto& o, auto& n) {
         // The old file d must be gone before d/f is added, as nothing can be written below a path
         // that is still a file. Removals therefore come ahead of the adds.
         WriteFile(o + "/d", "file");
         WriteFile(n + "/d/f", "in d");
         WriteFile(o + "/e/f", "in e");
         WriteFile(o + "/e/sub/g", "in e/sub");
         WriteFile(n + "/e", "file");
       },
       {},
       // No rmdir for e or below: the add moves the emptied directory aside.
       {"remove \"d\"", "remove \"e/f\"", "remove \"e/sub/g\"", "add \"d/f\"", "add \"e\""}},
      {"link becomes a directory, directory becomes a link",
       [](auto& o, auto& n) {
         WriteFile(o + "/real/x", "x");
         WriteFile(n + "/real/x", "x");
         Link("real", o + "/d");
         WriteFile(n + "/d/f", "f");
         WriteFile(o + "/e/f", "f");
         // The empty directory gives no rmdir line, and neither does e itself, since the symlink
         // line takes the place of the whole directory.
         MakeDirs(o + "/e/empty");
         Link("real", n + "/e");
       },
       {},
       // d's mkdir moves the old link aside before the add writes below it.
       {"remove \"e/f\"", "mkdir \"d/\" \"0755\"", "add \"d/f\"", "symlink \"e\" \"real\""}},
      {"link that leads out of the tree, allowed",
       [](auto& o, auto& n) {
         WriteFile(o + "/f", "f");
         WriteFile(n + "/f", "f");
         // One absolute target and one that climbs above the root. Both are written to the
         // manifest exactly as given.
         Link("/etc", n + "/etc");
         Link("../outside", n + "/up");
       },
       {"--allow-outside-links"},
       {"symlink \"etc\" \"/etc\"", "symlink \"up\" \"../outside\""}},
      {"complete update: links of the old tree only are removed",
       [](auto& o, auto& n) {
         // f and kept-link are unchanged but still listed, because a complete update carries the
         // whole new tree. old-link exists in the old tree alone, so it is unlinked.
         WriteFile(o + "/f", "f");
         Link("f", o + "/old-link");
         Link("f", o + "/kept-link");
         WriteFile(n + "/f", "f");
         Link("f", n + "/kept-link");
       },
       {"--complete"},
       {"unlink \"old-link\"", "add \"f\"", "add \"precomplete\"",
        "symlink \"kept-link\" \"f\""}},
  };
  for (const KindCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    MakeDirs(t / "old");
    MakeDirs(t / "new");
    c.make(t / "old", t / "new");
    std::vector<std::string> args = {"--from", t / "old", "--to", t / "new", "-o", t / "u.upk",
                                     "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = RunProgram("mkupdate", args);
    // A failed assertion here ends the whole test, later cases included, while a mismatch in the
    // lines below lets the loop go on.
    ASSERT_EQ(0, r.exitCode) << r.err;
    bool found = false;
    std::vector<std::string> lines =
        Lines(WithoutContent(ArchiveEntry(t / "u.upk", "updatev3.manifest", &found)));
    ASSERT_TRUE(found);
    // Erasing the first element of an empty vector is undefined, so this has to hold before the
    // type line is dropped.
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    EXPECT_EQ(c.lines, lines);
  }
}

// A complete update's list names the links of the new tree for the next complete update.
TEST(MkupdateTreeKinds, PrecompleteUnlinksTheNewTreesLinks) {
  TempDir t;
  WriteFile(t / "tree/lib/libfoo.so.1", "lib");
  Link("libfoo.so.1", t / "tree/lib/libfoo.so");
  MakeDirs(t / "tree/empty");
  // No archive is built in this mode; the list is written into the tree itself.
  auto r = RunProgram("mkupdate", {"--write-precomplete", t / "tree", "-q"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // The list names itself, so the next complete update removes it as well. Links come first, then
  // files, then directories, which can be removed once they are empty.
  EXPECT_EQ("unlink \"lib/libfoo.so\"\nremove \"lib/libfoo.so.1\"\nremove \"precomplete\"\n"
            "rmdir \"lib/\"\nrmdir \"empty/\"\n",
            testing_support::ReadFile(t / "tree/precomplete"));
}

// Only the mode of a large file changes: the update says so in one line and carries no data.
TEST(MkupdateTreeKinds, ModeOnlyChangeOfALargeFileCarriesNoData) {
  TempDir t;
  // 20 MiB that do not compress: if any real part of the file were carried, the archive would
  // exceed the 4096 bytes allowed below.
  const std::string big = Noise(20 * 1024 * 1024, 7);
  WriteFile(t / "old/bin/big", big, 0644);
  WriteFile(t / "new/bin/big", big, 0755);
  auto r = RunProgram("mkupdate",
                      {"--from", t / "old", "--to", t / "new", "-o", t / "u.upk", "-q"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  struct stat st;
  ASSERT_EQ(0, stat((t / "u.upk").c_str(), &st));
  EXPECT_LT(st.st_size, 4096);
  bool found = false;
  EXPECT_EQ("type \"partial\"\nchmod \"bin/big\" \"0755\"\n",
            WithoutContent(ArchiveEntry(t / "u.upk", "updatev3.manifest", &found)));
}

// Every case is run twice: first it must fail with one exact message and leave no archive, then
// --skip-unsupported must drop the entry and build the rest.
TEST(MkupdateTreeKinds, OutsideLinksAndSpecialFilesAreRefusedByName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& newRoot)> make;
    // NEW stands for the new tree's root, whose temporary path is known only at run time.
    const char* message;  // after "mkupdate: "
  };
  const Case kCases[] = {
      {"absolute link", [](auto& n) { Link("/usr/lib/libc.so.6", n + "/libc.so.6"); },
       "refusing link NEW/libc.so.6 -> /usr/lib/libc.so.6: it leads out of the tree "
       "(--allow-outside-links ships it as given)"},
      {"relative link climbing out", [](auto& n) { Link("../x", n + "/up"); },
       "refusing link NEW/up -> ../x: it leads out of the tree "
       "(--allow-outside-links ships it as given)"},
      {"fifo", [](auto& n) { ASSERT_EQ(0, mkfifo((n + "/pipe").c_str(), 0644)); },
       "cannot express NEW/pipe: named pipe (FIFO), a special file (--skip-unsupported leaves "
       "it out)"},
      {"socket",
       [](auto& n) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         struct sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         const std::string path = n + "/sock";
         // sun_path is a short fixed array. The strict comparison leaves room for the terminating
         // null that the copy below includes.
         ASSERT_LT(path.size(), sizeof(addr.sun_path));
         memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
         // Closing the descriptor does not remove the name bind created, so the socket file stays
         // in the tree for mkupdate to find.
         close(fd);
       },
       "cannot express NEW/sock: socket, a special file (--skip-unsupported leaves it out)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    WriteFile(t / "old/keep", "kept\n");
    // keep differs between the trees so that the second run still has a change to ship.
    WriteFile(t / "new/keep", "kept, changed\n");
    c.make(t / "new");
    std::string message = c.message;
    message.replace(message.find("NEW"), 3, t / "new");
    auto r = RunProgram("mkupdate", {"--from", t / "old", "--to", t / "new", "-o", t / "u.upk"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("mkupdate: " + message + "\n", r.err);
    EXPECT_FALSE(testing_support::Exists(t / "u.upk"));

    // Left out with a warning, the rest of the update still travels.
    r = RunProgram("mkupdate", {"--from", t / "old", "--to", t / "new", "-o", t / "u.upk", "-q",
                                "--skip-unsupported"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("mkupdate: warning: leaving out ")) << r.err;
    const size_t at = message.find(t / "new");
    // Cuts the entry's path out of the message, ending at the first blank or colon: "refusing link
    // NEW/up -> ../x" ends at the blank and "cannot express NEW/pipe: named" at the colon. The
    // temporary directory's own path must contain neither.
    const std::string path = message.substr(at, message.find_first_of(" :", at) - at);
    EXPECT_NE(std::string::npos, r.err.find(path)) << r.err;
    bool found = false;
    EXPECT_EQ("type \"partial\"\nadd \"keep\"\n",
              WithoutContent(ArchiveEntry(t / "u.upk", "updatev3.manifest", &found)));
  }
}

TEST(MkupdateTreeKinds, LinkLeadsOutsideResolvesThroughTheTreesOwnLinks) {
  const std::vector<TreeEntry> tree = {
      {"a", true, 0755, 0, false, ""},
      {"a/b", true, 0755, 0, false, ""},
      {"deep", false, 0, 0, true, "a/b"},
      {"out", false, 0, 0, true, "../elsewhere"},
      {"loop1", false, 0, 0, true, "loop2"},
      {"loop2", false, 0, 0, true, "loop1"},
  };
  std::map<std::string, const TreeEntry*> byPath;
  // The map points into the vector, so the vector must outlive it and must not be resized.
  for (const TreeEntry& e : tree) byPath[e.path] = &e;
  struct Case {
    const char* path;
    const char* target;
    bool outside;
  };
  // Targets are resolved from the directory that holds the link, which need not be in the tree
  // itself. From a/b/c, "../../d" climbs two levels from a/b to the root and stays inside; a third
  // ".." leaves it, and "." steps change nothing. The two links that point at each other must not
  // hang the resolution, and count as not leading out.
  const Case kCases[] = {
      {"lib/libfoo.so", "libfoo.so.1", false},
      {"x", "/etc", true},
      {"x", ".", false},
      {"a/b/c", "../../d", false},
      {"a/b/c", "../../../d", true},
      {"a/b/c", "./.././../..", true},
      // Through "deep" (a/b): two levels up is the root itself; by name alone it would be out.
      {"x", "deep/../..", false},
      {"x", "deep/../../..", true},
      // A link inside that leads through one that leads out.
      {"x", "out/f", true},
      {"x", "loop1/f", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " -> " + c.target);
    EXPECT_EQ(c.outside, LinkLeadsOutside(byPath, c.path, c.target));
  }
}

// The publisher reads what the update does without knowing the manifest: mkupdate -v and
// upk list -l both say it in words.
TEST(MkupdateTreeKinds, LinesInWords) {
  TempDir t;
  WriteFile(t / "old/lib/libfoo.so.1", "1");
  WriteFile(t / "new/lib/libfoo.so.1", "1");
  WriteFile(t / "new/lib/libfoo.so.2", "2");
  Link("libfoo.so.1", t / "old/lib/libfoo.so");
  Link("libfoo.so.2", t / "new/lib/libfoo.so");
  MakeDirs(t / "new/share/plugins");
  WriteFile(t / "old/bin/tool", "tool", 0644);
  WriteFile(t / "new/bin/tool", "tool", 0755);
  auto r = RunProgram("mkupdate", {"--from", t / "old", "--to", t / "new", "-o", t / "u.upk",
                                   "-v"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // Each phrase is searched for on its own, so the order of the -v output is not tested here.
  // mkupdate has both trees at hand and can name the old mode and the old link target.
  for (const char* words : {"mkupdate: partial update\n",
                            "mkupdate: directory share/plugins/ (new, empty, mode 0755)\n",
                            "mkupdate: mode bin/tool 0644 -> 0755\n",
                            "mkupdate: file lib/libfoo.so.2 (new, mode 0644)\n",
                            "mkupdate: link lib/libfoo.so -> libfoo.so.2 (was -> libfoo.so.1)\n"}) {
    EXPECT_NE(std::string::npos, r.err.find(words)) << words << r.err;
  }
  r = RunProgram("upk", {"list", "-l", t / "u.upk"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // This is one contiguous block, so order matters here. It is read from the archive alone, whose
  // lines hold new values, hence "-> 0755" without the 0644 it replaces.
  EXPECT_NE(std::string::npos,
            r.out.find("updatev3.manifest in words:\n  partial update\n"
                       "  directory share/plugins/ (mode 0755)\n"
                       "  mode bin/tool -> 0755\n"
                       "  file lib/libfoo.so.2\n"
                       "  link lib/libfoo.so -> libfoo.so.2\n"))
      << r.out;
}

}  // namespace
