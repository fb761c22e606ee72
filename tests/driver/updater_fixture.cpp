/*
 * Builds the inputs of end-to-end updater tests, runs the real program on them and describes the
 * tree that should result. An update is held as a list of entries with its manifest first;
 * WriteArchive stages these as files and packs them, and RunUpdater then starts the program in a
 * forked child and hands back its exit code and standard error. Expected trees are compared as
 * snapshots, so a stray file fails a test just as a missing one does. The functions that give a
 * tree away share two globals for the new owner. A tree for a process-limited run must be handed
 * over by the same test process that calls RunUpdater, because the user id is derived from the
 * process id.
 */
#include "updater_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "archive/product_info.h"
#include "archive/upk_create.h"
#include "manifest/installed.h"
#include "patch/patch_create.h"
#include "test_support.h"

namespace updater_fixture {

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::RemoveTree;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::XzCompress;

const char kInstalledRecordPath[] = ".kiv-installed";

// The outer loop looks at updatev3.manifest last, so it wins when both names are present, wherever
// they stand in `entries`. Without a manifest the id is taken from an empty text. The product and
// version must stay the same as WriteArchive's product and default version.
std::string InstalledRecordText(const std::vector<Entry>& entries) {
  std::string manifest;
  for (const char* name : {"updatev2.manifest", "updatev3.manifest"}) {
    for (const Entry& e : entries) {
      if (e.name == name) manifest = e.data;
    }
  }
  return FormatInstalledRecord("test-product", "1.0", ArchiveContentId(manifest.c_str()));
}

void WriteArchive(const std::string& path, const std::vector<Entry>& entries,
                  const std::string& version) {
  // Staged files are named by index, since entry names may contain slashes or occur twice.
  // Anything left there by an earlier call goes first.
  std::string staging = path + ".entries";
  RemoveTree(staging);
  std::vector<std::string> sources;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    sources.push_back(staging + "/" + std::to_string(i));
    // The quickest preset: an archive of hundreds of entries must not cost hundreds of large
    // encoders. The streams are ordinary LZMA2 all the same.
    WriteFile(sources.back(),
              e.raw ? e.data : XzCompress(e.data, LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN, 0), e.mode);
  }
  // The pointers are collected only once `sources` is complete: a push_back that reallocates would
  // move the strings and could leave earlier c_str() pointers dangling.
  std::vector<const char*> names;
  std::vector<const char*> sourcePtrs;
  for (size_t i = 0; i < entries.size(); ++i) {
    names.push_back(entries[i].name.c_str());
    sourcePtrs.push_back(sources[i].c_str());
  }
  char id[] = "test-product";
  std::string versionText = version;
  UpkProductInfo info{id, versionText.data()};
  int rv = upk_create_archive_named(path.c_str(), static_cast<int>(names.size()), names.data(),
                                    sourcePtrs.data(), &info);
  // Cleaned up before the assertion, which returns from the function when it fails.
  RemoveTree(staging);
  ASSERT_EQ(0, rv) << "archive " << path;
}

// A failure is recorded without ending the test, as a gtest ASSERT cannot be used in a function
// that returns a value; the caller then goes on with whatever `patch` holds.
std::string Patch(const std::string& oldData, const std::string& newData) {
  std::string patch;
  EXPECT_TRUE(MakePatch(oldData, newData, &patch));
  return patch;
}

namespace {
// Puts `from` at `to`: a hard link when it can, else a copy with the same permission bits.
void LinkOrCopy(const std::string& from, const std::string& to) {
  // link() fails, for example, across file systems, and the copy takes over. A hard link shares
  // its inode with the original, so a later chmod or chown of `to` shows at `from` as well.
  if (link(from.c_str(), to.c_str()) == 0) return;
  bool ok = false;
  WriteFile(to, testing_support::ReadFile(from, &ok), testing_support::PermissionBits(from));
  ASSERT_TRUE(ok) << from;
}

// The default updater, with the files that may stand next to it, placed in `dir`: the build
// tree may lie where only root can go, while a run that has dropped root must still reach
// the program it executes.
std::string UpdaterReachableByAll(const TempDir& dir) {
  for (const char* suffix : {"", ".ini", ".keys"}) {
    const std::string original = UPD_BIN_DIR "/updater" + std::string(suffix);
    // The program itself is linked without a check, so that its absence fails the test, while the
    // two companions are optional. The `/` binds before the `+`: the suffix is appended to the
    // finished path, giving "updater.ini" in `dir`.
    if (suffix[0] == '\0' || Exists(original)) LinkOrCopy(original, dir / "updater" + suffix);
  }
  return dir / "updater";
}

// `format` must take exactly one int: "lib/p%03d.bin" with 7 gives "lib/p007.bin". A result of 64
// bytes or more would be cut short.
std::string Name(const char* format, int i) {
  char name[64];
  snprintf(name, sizeof(name), format, i);
  return name;
}

// The directories that hold `files`, deepest first, each with its trailing '/'.
std::vector<std::string> DirectoriesDeepestFirst(const std::map<std::string, std::string>& files) {
  std::set<std::string> dirs;
  for (const auto& [path, data] : files) {
    // Every slash ends one directory: "keep/x/y/k02.txt" yields "keep/", "keep/x/" and
    // "keep/x/y/". The set drops the repeats from other files.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      dirs.insert(path.substr(0, slash + 1));
    }
  }
  std::vector<std::string> sorted(dirs.begin(), dirs.end());
  // Depth is the number of slashes, so a directory comes after those inside it and is empty by the
  // time its rmdir line is reached. The stable sort keeps the set's alphabetical order within one
  // depth.
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  return sorted;
}

}  // namespace

// Each loop below keeps three things in step for its group of files: the old tree, the new tree,
// and the manifest lines with their payload. A change to one of them needs the matching change in
// the others, or the expected tree no longer follows from the update.
UpdateFixture MakeUpdateFixture(bool complete, const FixtureSize& size) {
  UpdateFixture f;
  std::string manifest = complete ? "type \"complete\"\n" : "type \"partial\"\n";
  std::vector<Entry> payload;
  // Takes the content from f.newFiles, so the path must be stored there first; otherwise
  // operator[] would quietly create an empty file in the expected tree.
  auto add = [&](const std::string& path) {
    manifest += "add \"" + path + "\"\n";
    payload.push_back({path, f.newFiles[path]});
  };
  for (int i = 0; i < size.patched; ++i) {  // patched (replaced whole in a complete update)
    std::string path = Name("lib/p%03d.bin", i);
    std::string before = RandomBytes(1500 + 7 * i, 100 + i);
    std::string after = before;
    // Puts 80 bytes where 50 stood, so the rest of the file moves by 30: for i = 0 the size goes
    // from 1500 to 1530. The patch thus has to cope with shifted data as well as changed bytes.
    after.replace(200, 50, RandomBytes(80, 500 + i));
    f.oldFiles[path] = before;
    f.newFiles[path] = after;
    if (complete) {
      add(path);
    } else {
      manifest += "patch \"" + path + ".patch\" \"" + path + "\"\n";
      payload.push_back({path + ".patch", Patch(before, after)});
    }
  }
  for (int i = 0; i < size.replaced; ++i) {
    std::string path = Name("res/r%02d.txt", i);
    f.oldFiles[path] = "old resource " + std::to_string(i);
    f.newFiles[path] = "new resource " + std::to_string(i) + RandomBytes(300, 700 + i);
    add(path);
  }
  for (int i = 0; i < size.removed; ++i) {  // removed, with their directory
    f.oldFiles[Name("old/o%02d.txt", i)] = RandomBytes(400, 900 + i);
    // A complete update gets these removals from the old "precomplete" list instead, so its
    // manifest has no line for them.
    if (!complete) manifest += "remove \"" + Name("old/o%02d.txt", i) + "\"\n";
  }
  // Follows the remove lines, since rmdir is for a directory that has been emptied. With no
  // removed files there is no "old/" at all, hence no line.
  if (!complete && size.removed > 0) manifest += "rmdir \"old/\"\n";
  for (int i = 0; i < size.added; ++i) {  // added into directories that do not exist yet
    // Odd numbers go two levels deep and even ones one level: 1 gives "new/a/b/n01.txt" and 2
    // gives "new/c/n02.txt".
    std::string path = Name(i % 2 ? "new/a/b/n%02d.txt" : "new/c/n%02d.txt", i);
    f.newFiles[path] = RandomBytes(600, 1100 + i);
    add(path);
  }
  for (int i = 0; i < size.kept; ++i) {  // untouched
    // The three depths take turns: 0 is "keep/k00.txt", 1 is "keep/x/k01.txt" and 2 is
    // "keep/x/y/k02.txt".
    static const char* const kKept[] = {"keep/k%02d.txt", "keep/x/k%02d.txt", "keep/x/y/k%02d.txt"};
    std::string path = Name(kKept[i % 3], i);
    f.oldFiles[path] = "keep " + std::to_string(i);
    f.newFiles[path] = f.oldFiles[path];
  }
  // Copied before the next loop adds "tree/" to the old files; taken later, it would list that
  // tree too, and the rmrfdir line would no longer be what removes it.
  std::map<std::string, std::string> listed = f.oldFiles;  // what "precomplete" lists
  for (int i = 0; i < size.removedTree; ++i) {  // a tree removed whole
    static const char* const kTree[] = {"tree/t%02d.txt", "tree/s/t%02d.txt",
                                        "tree/s/u/t%02d.txt"};
    f.oldFiles[Name(kTree[i % 3], i)] = RandomBytes(200 + 10 * i, 1300 + i);
  }
  if (size.removedTree > 0) manifest += "rmrfdir \"tree/\"\n";
  if (complete) {
    // The old installation lists every file and directory it consists of, but for the tree
    // that the manifest removes itself; the new one lists its own.
    std::string oldList;
    for (const auto& [path, data] : listed) oldList += "remove \"" + path + "\"\n";
    oldList += "remove \"precomplete\"\n";
    for (const std::string& dir : DirectoriesDeepestFirst(listed)) {
      oldList += "rmdir \"" + dir + "\"\n";
    }
    f.oldFiles["precomplete"] = oldList;
    std::vector<std::string> kept;
    for (const auto& [path, data] : f.newFiles) {
      if (path.starts_with("keep/")) kept.push_back(path);
    }
    // The old list removes the untouched files along with everything else, so a complete update
    // has to ship them again.
    for (const std::string& path : kept) add(path);
    f.newFiles["precomplete"] = "remove \"keep/k00.txt\"\n";
    add("precomplete");
  }
  f.entries.push_back({"updatev3.manifest", manifest});
  f.entries.insert(f.entries.end(), payload.begin(), payload.end());
  f.failingEntries = f.entries;
  // Index 0 is the manifest because it was pushed first. The vector is a copy, so `entries` keeps
  // the manifest that succeeds.
  f.failingEntries[0].data += "add \"zz/missing.txt\"\n";
  return f;
}

// The manifest here, the old tree in WriteOld and the result in ExpectNew describe one update in
// three places and must be changed together. Entries without a manifest line, such as
// "share/conf", have to survive unchanged.
EntryTypesFixture MakeEntryTypesFixture() {
  EntryTypesFixture f;
  f.entries = {{"updatev3.manifest",
                "add \"lib/libfoo.so.2\"\n"
                "symlink \"lib/libfoo.so\" \"libfoo.so.2\"\n"  // link retargeted
                "add \"lib/libfoo.so.1\"\n"                    // link -> file
                "mkdir \"lib64/\" \"0755\"\n"                   // link to a directory -> directory
                "remove \"plugins/a.so\"\n"
                "rmdir \"plugins/\"\n"
                "symlink \"plugins\" \"lib\"\n"                 // directory -> link
                "chmod \"bin/tool\" \"0755\"\n"
                "mkdir \"bin/\" \"0750\"\n"                     // a directory's mode only
                "mkdir \"share/data/\" \"0750\"\n"              // file -> directory
                "add \"doc\"\n"                                // non-empty directory -> file
                "unlink \"old.lnk\"\n"                         // a dangling link
                "symlink \"etc/conf\" \"../share/conf\"\n"     // file -> link
                "mkdir \"cache/tmp/\" \"0700\"\n"},             // new, with its parent
               {"lib/libfoo.so.2", "foo 2"},
               {"lib/libfoo.so.1", "foo 1 as a file"},
               {"doc", "doc is a file now"}};
  return f;
}

void EntryTypesFixture::WriteOld(const std::string& root) {
  WriteFile(root + "/lib/libfoo.so.1.2.3", "foo 1.2.3");
  // The links form a chain, libfoo.so to libfoo.so.1 to libfoo.so.1.2.3; the update turns its
  // middle link into a file and points the first one elsewhere.
  EXPECT_EQ(0, symlink("libfoo.so.1.2.3", (root + "/lib/libfoo.so.1").c_str()));
  EXPECT_EQ(0, symlink("libfoo.so.1", (root + "/lib/libfoo.so").c_str()));
  EXPECT_EQ(0, symlink("lib", (root + "/lib64").c_str()));
  WriteFile(root + "/plugins/a.so", "plugin a");
  WriteFile(root + "/bin/tool", "tool", 0644);
  // Set explicitly so that the starting mode does not depend on the umask; the update changes it
  // to 0750.
  EXPECT_EQ(0, chmod((root + "/bin").c_str(), 0755));
  WriteFile(root + "/share/data", "data was a file");
  WriteFile(root + "/share/conf", "conf");
  WriteFile(root + "/doc/readme", "readme");
  WriteFile(root + "/doc/sub/more", "more");
  EXPECT_EQ(0, symlink("nowhere", (root + "/old.lnk").c_str()));
  WriteFile(root + "/etc/conf", "etc conf");
}

// Builds the expected installation in a temporary directory and compares the two snapshots,
// leaving `root` untouched. Modes that the manifest dictates are set with chmod, so the umask of
// the test has no say in them.
void EntryTypesFixture::ExpectNew(const std::string& root) {
  testing_support::TempDir expected;
  const std::string e = expected.path();
  WriteFile(e + "/lib/libfoo.so.1.2.3", "foo 1.2.3");
  WriteFile(e + "/lib/libfoo.so.1", "foo 1 as a file");
  WriteFile(e + "/lib/libfoo.so.2", "foo 2");
  EXPECT_EQ(0, symlink("libfoo.so.2", (e + "/lib/libfoo.so").c_str()));
  testing_support::MakeDirs(e + "/lib64");
  EXPECT_EQ(0, chmod((e + "/lib64").c_str(), 0755));
  EXPECT_EQ(0, symlink("lib", (e + "/plugins").c_str()));
  WriteFile(e + "/bin/tool", "tool", 0755);
  EXPECT_EQ(0, chmod((e + "/bin").c_str(), 0750));
  testing_support::MakeDirs(e + "/share/data");
  EXPECT_EQ(0, chmod((e + "/share/data").c_str(), 0750));
  WriteFile(e + "/share/conf", "conf");
  WriteFile(e + "/doc", "doc is a file now");
  testing_support::MakeDirs(e + "/etc");
  EXPECT_EQ(0, symlink("../share/conf", (e + "/etc/conf").c_str()));
  testing_support::MakeDirs(e + "/cache/tmp");
  EXPECT_EQ(0, chmod((e + "/cache/tmp").c_str(), 0700));
  // The filter below matches ".kiv-" only at the very start of a relative path: ".kiv-installed"
  // is dropped, while such a name inside a subdirectory would still count as a difference.
  testing_support::TreeSnapshot actual = Snapshot(root);
  // The installed record, and a staged copy's mark of completion.
  std::erase_if(actual, [](const auto& item) { return item.first.rfind(".kiv-", 0) == 0; });
  // The parent a run creates gets the default mode less the umask; the expected one is made
  // the same way by MakeDirs.
  testing_support::TreeSnapshot want = Snapshot(e);
  EXPECT_EQ(want, actual);
}

// Adds to what is already there: listed files are written and others below `root` stay.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, data] : files) WriteFile(root + "/" + path, data);
}

// The child prepares its environment and execs, while the parent waits and then reads the captured
// output. A setup step that fails ends the child with its own code: 122 for the stderr pipe, 123
// for the descriptor limit, 124 for the process limit, 125 for dropping root, 126 for the working
// directory and 127 for the exec. exitCode stays -1 when the temporary file or the fork fails, or
// a signal ends the program.
RunResult RunUpdater(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  // Without root there is nothing to drop: asNobody then has no effect, and neither has
  // processLimit, which is applied in the same branch.
  const bool dropsRoot = options.asNobody && geteuid() == 0;
  std::optional<TempDir> reachable;  // lives until the run is over
  std::string program = options.program.empty() ? UPD_BIN_DIR "/updater" : options.program;
  if (dropsRoot && options.program.empty()) {
    program = UpdaterReachableByAll(reachable.emplace());
  } else if (dropsRoot && program.rfind(UPD_BIN_DIR "/", 0) == 0) {
    // Another program of the build tree, out of that user's reach too.
    TempDir& at = reachable.emplace();
    const std::string reached = at / program.substr(program.rfind('/') + 1);
    LinkOrCopy(program, reached);
    program = reached;
  }
  // Standard error goes to a file rather than a pipe, so a talkative program cannot block on a
  // full pipe while the parent is in waitpid. The name is unlinked at once; the open descriptor
  // keeps the file alive until it is closed.
  char errTemplate[] = "/tmp/updater-stderr.XXXXXX";
  int errFd = mkstemp(errTemplate);
  if (errFd < 0) return result;
  unlink(errTemplate);

  std::vector<std::string> argvStrings = options.wrapper;
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  const uid_t lone = LoneUser();  // the parent's, as the tree was handed over to it
  // Empties the stdio buffers, so that the child does not inherit pending output that could be
  // written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Forked from the process that is about to exec: exec keeps the process id, so this one ends
    // up as the updater's own child and sees it through getppid(). It starts before the changes to
    // environment, directory and user below, and so is not affected by them.
    if (options.child) {
      pid_t child = fork();
      if (child == 0) {
        options.child();
        _exit(0);
      }
      for (std::string& s : argvStrings) {
        // Only an argument that is exactly "{child}" is replaced, not one that merely contains it.
        if (s == "{child}") s = std::to_string(child);
      }
    }
    // Pointers are taken after the replacement above, since assigning to a string may move its
    // buffer.
    std::vector<char*> argv;
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    dup2(errFd, STDERR_FILENO);
    int pipeFds[2];
    // Closing both original descriptors leaves standard error as the one write end and no read
    // end, so a write raises SIGPIPE. The disposition is reset because an ignored signal would
    // stay ignored across the exec.
    if (options.stderrReaderGone) {
      if (pipe(pipeFds) != 0 || dup2(pipeFds[1], STDERR_FILENO) < 0) _exit(122);
      close(pipeFds[0]);
      close(pipeFds[1]);
      signal(SIGPIPE, SIG_DFL);
    }
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Removals come before settings, so a name in both lists ends up set, and a test can give
    // DISPLAY back through setEnv.
    for (const std::string& name : options.unsetEnv) unsetenv(name.c_str());
    // putenv keeps the pointer it is given instead of copying, so the string is duplicated and
    // left to the environment.
    for (const std::string& kv : options.setEnv) putenv(strdup(kv.c_str()));
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.openFileLimit) {
      // Soft and hard limit are both lowered, so an unprivileged updater cannot raise its own
      // limit again.
      struct rlimit limit = {options.openFileLimit, options.openFileLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(123);
    }
    if (dropsRoot) {
      struct passwd* pw = getpwnam("nobody");
      uid_t uid = pw ? pw->pw_uid : 65534;
      gid_t gid = pw ? pw->pw_gid : 65534;
      if (options.processLimit) uid = gid = lone;
      if (options.processLimit) {
        struct rlimit limit = {options.processLimit, options.processLimit};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(124);
      }
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  // The child wrote through a duplicate of this descriptor, and duplicates share one file offset,
  // which now stands after the last byte written. Without the rewind the read would find nothing.
  lseek(errFd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(errFd, buf, sizeof(buf))) > 0) result.stderrText.append(buf, n);
  close(errFd);
  return result;
}

// Lines of `expected` appear in `log` in this order (other lines may stand between them).
void ExpectLinesInOrder(const std::string& log, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = log.find(line + "\n", at);
    ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << "\n" << log;
    // The search goes on from the newline that ends the match, so a line listed twice must also
    // occur twice in the log.
    at = found + line.size();
  }
}

// `path` must contain a slash, as the part before the last one is created as the parent directory.
// Only the program is placed; files that belong next to it are up to the test.
void InstallUpdaterAt(const std::string& path) {
  MakeDirs(path.substr(0, path.rfind('/')));
  LinkOrCopy(UPD_BIN_DIR "/updater", path);
}

namespace {
// nftw passes no argument of the caller's to its callback, so the owner travels through these
// globals. Two walks must therefore not run at the same time.
uid_t gChownUid;  // the owner ChownOne gives
gid_t gChownGid;

int ChownOne(const char* path, const struct stat*, int, struct FTW*) {
  // lchown changes a link itself and not its target. A nonzero result stops the walk and becomes
  // nftw's return value, which ChownTree checks.
  return lchown(path, gChownUid, gChownGid) != 0 ? -1 : 0;
}

// FTW_PHYS keeps the walk from following links out of the tree. Changing the owner clears set-id
// bits of executables, so a test that needs them must set them afterwards.
void ChownTree(const std::string& path, uid_t uid, gid_t gid) {
  gChownUid = uid;
  gChownGid = gid;
  EXPECT_EQ(0, nftw(path.c_str(), ChownOne, 16, FTW_PHYS)) << path;
}
}  // namespace

void ChownToNobody(const std::string& path) {
  struct passwd* pw = getpwnam("nobody");
  // The fallback id must match the one in RunUpdater, or the run would not own the tree it was
  // given.
  ChownTree(path, pw ? pw->pw_uid : 65534, pw ? pw->pw_gid : 65534);
}

// Process 4242 gets 3000004242, which still fits an unsigned 32-bit id. A forked child would
// compute another value, so the call belongs in the test process itself.
uid_t LoneUser() {
  // Far above the ids of real users and "nobody", and apart for every test process.
  return 3000000000u + static_cast<uid_t>(getpid());
}

void ChownToLoneUser(const std::string& path) { ChownTree(path, LoneUser(), LoneUser()); }

namespace {
// The target is stored as given and not looked up, so dangling links can be made; `path` itself
// must not exist yet.
void MakeLink(const std::string& target, const std::string& path) {
  testing_support::MakeDirs(path.substr(0, path.rfind('/')));
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
}
}  // namespace

void MakeKindTrees(const std::string& o, const std::string& n) {
  testing_support::MakeDirs(o);
  testing_support::MakeDirs(n);
  const std::string lib = RandomBytes(40000, 41);
  std::string lib2 = lib;
  // Six bytes replace six, so both libraries stay 40000 bytes long and differ only in content.
  lib2.replace(1000, 6, "v2.0.0");
  // Library chains: one retargeted to a new file, one kept with its file patched.
  WriteFile(o + "/lib/libfoo.so.1.0", lib);
  MakeLink("libfoo.so.1.0", o + "/lib/libfoo.so.1");
  MakeLink("libfoo.so.1", o + "/lib/libfoo.so");
  WriteFile(n + "/lib/libfoo.so.2.0", lib2, 0755);
  MakeLink("libfoo.so.2.0", n + "/lib/libfoo.so.2");
  MakeLink("libfoo.so.2", n + "/lib/libfoo.so");
  WriteFile(o + "/lib/libbar.so.3", lib + "bar");
  WriteFile(n + "/lib/libbar.so.3", lib2 + "bar");
  for (const std::string& root : {o, n}) MakeLink("libbar.so.3", root + "/lib/libbar.so");
  // A link to a directory and a dangling one.
  MakeLink("lib", n + "/lib64");
  MakeLink("missing.so", n + "/plugins/current");
  // Empty directories, directory and file modes.
  testing_support::MakeDirs(o + "/cache/tmp");
  testing_support::MakeDirs(n + "/share/plugins");
  WriteFile(o + "/data/f", "data");
  WriteFile(n + "/data/f", "data");
  chmod((n + "/data").c_str(), 0700);
  WriteFile(n + "/private/key", "key", 0600);
  chmod((n + "/private").c_str(), 0750);
  WriteFile(o + "/bin/tool", "tool", 0644);
  WriteFile(n + "/bin/tool", "tool", 0755);
  WriteFile(o + "/shared.txt", "group-writable 1", 0664);
  WriteFile(n + "/shared.txt", "group-writable 2", 0664);
  // Type changes, both ways.
  WriteFile(o + "/real/x", "x");
  WriteFile(n + "/real/x", "x");
  WriteFile(o + "/f2l", "file");
  MakeLink("real/x", n + "/f2l");
  MakeLink("real/x", o + "/l2f");
  WriteFile(n + "/l2f", "file");
  WriteFile(o + "/f2d", "file");
  WriteFile(n + "/f2d/f", "in f2d");
  WriteFile(o + "/d2f/f", "in d2f");
  WriteFile(o + "/d2f/sub/g", "in d2f/sub");
  WriteFile(n + "/d2f", "file");
  MakeLink("real", o + "/l2d");
  WriteFile(n + "/l2d/f", "in l2d");
  WriteFile(o + "/d2l/f", "in d2l");
  testing_support::MakeDirs(o + "/d2l/empty");
  MakeLink("real", n + "/d2l");
  // A link only the old tree has.
  MakeLink("real/x", o + "/gone-link");
}

testing_support::ProgramResult RunMkupdate(const std::vector<std::string>& args) {
  return testing_support::RunProgram(UPD_BIN_DIR "/mkupdate", args);
}

// Tests for execute permission, so a file that is present but not executable counts as not built.
bool HaveMkupdate() { return access(UPD_BIN_DIR "/mkupdate", X_OK) == 0; }

testing_support::TreeSnapshot InstalledTree(const std::string& install) {
  testing_support::TreeSnapshot tree = Snapshot(install);
  // The same name as kInstalledRecordPath. Unlike ExpectNew, this drops nothing else, so any other
  // ".kiv-" file left in the installation shows up as a difference.
  tree.erase(".kiv-installed");
  return tree;
}

}  // namespace updater_fixture
