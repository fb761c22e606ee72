/*
 * Checks copying and moving of files, links and whole trees on a real file system. Each test
 * builds its sources in a temporary directory, runs one of the copy or rename functions and
 * compares contents, modes, link texts and log lines with what was put in. Tests that depend on
 * permissions or limits do the copy through RunUnprivileged in a shared directory, because root is
 * not held back by permission bits. The tests of ownership need root to set up the source and are
 * skipped otherwise.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/result.h"
#include "fileops/fileops.h"
#include "fileops_fixtures.h"
#include "sys_fault.h"
#include "test_support.h"

using fileops_fixtures::LinkText;
using fileops_fixtures::LogCapture;
using fileops_fixtures::MakeDeepDir;
using fileops_fixtures::ModeOf;
using fileops_fixtures::SharedDir;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunUnprivileged;
using testing_support::SysFault;
using testing_support::SysRecord;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// A writable copy of a path for the functions that take a buffer.
struct PathBuf {
  // rename_file takes its destination as a writable buffer, which c_str() cannot provide. A path
  // of kMaxPath characters or more would be cut here without notice, so the tests using it keep to
  // short ones.
  char text[kMaxPath];
  explicit PathBuf(const std::string& path) { snprintf(text, sizeof(text), "%s", path.c_str()); }
};

TEST(EnsureCopy, CopiesContentAndModeAcrossBufferBoundaries) {
  struct Case {
    size_t size;
    mode_t mode;
  };
  // The sizes cover an empty file, a single byte, exactly 32 KiB, and 100001 bytes, which is three
  // times 32 KiB and 1697 over. Mode 0444 also shows that a copy can be filled and still end up
  // read-only.
  const Case kCases[] = {{0, 0644}, {1, 0600}, {32768, 0755}, {100001, 0444}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    TempDir t;
    std::string data = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    WriteFile(t / "src", data, c.mode);
    EXPECT_EQ(0, ensure_copy((t / "src").c_str(), (t / "dst").c_str()));
    EXPECT_EQ(data, ReadFile(t / "dst"));
    EXPECT_EQ(S_IFREG | c.mode, ModeOf(t / "dst"));
    EXPECT_EQ(S_IFREG | c.mode, ModeOf(t / "src"));  // the source is only read
  }
}

TEST(EnsureCopy, ReplacesExistingDestination) {
  TempDir t;
  WriteFile(t / "src", "new");
  // The old file is longer than the new one, so a copy that did not drop the old content would
  // leave its tail behind. It is also read-only, and its mode must give way to that of the source.
  WriteFile(t / "dst", "much longer old content", 0400);
  EXPECT_EQ(0, ensure_copy((t / "src").c_str(), (t / "dst").c_str()));
  EXPECT_EQ("new", ReadFile(t / "dst"));
  EXPECT_EQ(S_IFREG | 0644, ModeOf(t / "dst"));
}

TEST(CopyFailures, ReturnTheirCodeAndLog) {
  TempDir t;
  WriteFile(t / "src/file", "x");
  ASSERT_EQ(0, mkfifo((t / "fifo").c_str(), 0644));
  using Copy = int (*)(const char*, const char*);
  // Lambdas without captures convert to plain function pointers, so both functions fit one table
  // despite their different parameters.
  Copy file = [](const char* s, const char* d) { return ensure_copy(s, d); };
  Copy tree = [](const char* s, const char* d) { return ensure_copy_recursive(s, d, nullptr); };
  struct Case {
    Copy copy;
    std::string source, destination;
    int rv;
    std::string logged;
  };
  const Case kCases[] = {
      {file, t / "missing", t / "d1", UE_READ,
       "ensure_copy: failed to read file status info: " + t / "missing" + ", err: 2\n"},
      {file, t / "src/file", t / "no-dir/d2", UE_WRITE,
       "ensure_copy: failed to open the file for writing: " + t / "no-dir/d2" + ", err: 2\n"},
      // Opening a FIFO without a writer would block the copy for ever.
      {file, t / "fifo", t / "d3", UE_READ,
       "ensure_copy: not a regular file: " + t / "fifo" + "\n"},
      {tree, t / "missing", t / "d4", UE_READ,
       "ensure_copy_recursive: path doesn't exist: " + t / "missing" + ", rv: -1, err: 2\n"},
      {tree, t / "src", t / "no-dir/d5", UE_WRITE,
       "ensure_copy_recursive: could not create destination directory: " + t / "no-dir/d5" +
           ", rv: -1, err: 2\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.destination);
    LogCapture log;
    EXPECT_EQ(c.rv, c.copy(c.source.c_str(), c.destination.c_str()));
    // Compares the whole log, so an extra line fails the case too. In the expected texts err 2 is
    // ENOENT.
    EXPECT_EQ(c.logged, log.Text());
  }
  // The source is refused before a destination is made, so no empty file is left behind.
  EXPECT_FALSE(Exists(t / "d3"));
}

TEST(EnsureCopy, DataLostAtFinalFlushIsAFailure) {
  // A file-size limit makes the flush at the end fail the way a full disk does: every byte
  // fits in the stream's buffer, so only the flush and close see the error.
  TempDir t;
  std::string shared = SharedDir(t);
  WriteFile(shared + "/src", RandomBytes(3000, 7));
  int rc = RunUnprivileged([&] {
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
    // copy can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    // 100 marks a failed setup, so that it is not mistaken for a result of the copy.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    return ensure_copy((shared + "/src").c_str(), (shared + "/dst").c_str());
  });
  EXPECT_EQ(UE_COPY_WRITE, rc);
}

TEST(EnsureCopySymlink, CopiesTargetTextAndRefusesExistingDestination) {
  TempDir t;
  ASSERT_EQ(0, symlink("../relative/nowhere", (t / "dangling").c_str()));
  // The link text is copied as it stands and never resolved, so a link to nowhere is copied like
  // any other.
  EXPECT_EQ(0, ensure_copy_symlink((t / "dangling").c_str(), (t / "copy").c_str()));
  EXPECT_EQ("../relative/nowhere", LinkText(t / "copy"));

  LogCapture log;
  // The first copy is still there, so creating the link fails with err 17, EEXIST. This failure
  // returns UE_READ just as an unreadable source does; the log tells the two apart.
  EXPECT_EQ(UE_READ, ensure_copy_symlink((t / "dangling").c_str(), (t / "copy").c_str()));
  EXPECT_EQ(UE_READ, ensure_copy_symlink((t / "missing").c_str(), (t / "copy2").c_str()));
  EXPECT_EQ("ensure_copy_symlink: failed to create the new link: " + t / "copy" +
                ", target: ../relative/nowhere err: 17\n"
                "ensure_copy_symlink: failed to read the link: " + t / "missing" + ", err: 2\n",
            log.Text());
}

TEST(EnsureCopySymlink, TargetsThatDoNotFitAreRefused) {
  struct Case {
    size_t length;
    bool copied;
  };
  // A target of kMaxPath - 1 characters and its terminator just fill a buffer of kMaxPath.
  // readlink cuts longer ones without an error, so a target that was not checked would become a
  // link to some other place.
  const Case kCases[] = {{kMaxPath - 1, true}, {kMaxPath, false}, {kMaxPath + 500, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    TempDir t;
    std::string target(c.length, 'x');
    ASSERT_EQ(0, symlink(target.c_str(), (t / "link").c_str()));
    EXPECT_EQ(c.copied ? 0 : UE_READ,
              ensure_copy_symlink((t / "link").c_str(), (t / "copy").c_str()));
    // "<not a link>" is what LinkText gives when no link was made.
    EXPECT_EQ(c.copied ? target : "<not a link>", LinkText(t / "copy"));
  }
}

TEST(EnsureCopyRecursive, CopiesTreeWithLinksAsLinks) {
  TempDir t;
  std::string src = t / "src", dst = t / "dst";
  WriteFile(src + "/top", "top", 0444);
  // The same size and seed give the same bytes again, so the check below can rebuild the content
  // instead of keeping it.
  WriteFile(src + "/sub/deeper/file", RandomBytes(70000, 3), 0750);
  MakeDirs(src + "/empty", 0700);
  // A link to a directory inside the tree. It must arrive as a link, not as a second copy of the
  // files below it.
  ASSERT_EQ(0, symlink("sub/deeper", (src + "/dirlink").c_str()));
  ASSERT_EQ(0, symlink("gone", (src + "/sub/dangling").c_str()));

  EXPECT_EQ(0, ensure_copy_recursive(src.c_str(), dst.c_str(), nullptr));
  EXPECT_EQ("top", ReadFile(dst + "/top"));
  EXPECT_EQ(S_IFREG | 0444, ModeOf(dst + "/top"));
  EXPECT_EQ(RandomBytes(70000, 3), ReadFile(dst + "/sub/deeper/file"));
  EXPECT_EQ(S_IFREG | 0750, ModeOf(dst + "/sub/deeper/file"));
  EXPECT_EQ(S_IFDIR | 0700, ModeOf(dst + "/empty"));
  EXPECT_EQ("sub/deeper", LinkText(dst + "/dirlink"));
  EXPECT_EQ("gone", LinkText(dst + "/sub/dangling"));

  // Copying an empty directory onto one that exists is a success.
  EXPECT_EQ(0, ensure_copy_recursive((src + "/empty").c_str(), (dst + "/empty").c_str(), nullptr));
}

TEST(EnsureCopyRecursive, ExclusionsMatchWholePathsIgnoringCase) {
  TempDir t;
  std::string install = t / "install";
  WriteFile(install + "/Updated/staged", "x");
  WriteFile(install + "/sub/updated/kept", "x");
  WriteFile(install + "/updates/0/staged", "x");
  WriteFile(install + "/updates/1/kept", "x");
  // Each row holds one full path, and an entry is left out when its own full path matches a row.
  // Row 0 therefore hits "Updated" at the top, whatever its case, but not "sub/updated".
  char excluded[2][kMaxPath];
  snprintf(excluded[0], kMaxPath, "%s/%s", install.c_str(), "updated");
  snprintf(excluded[1], kMaxPath, "%s/%s", install.c_str(), "updates/0");

  std::string dst = t / "work";
  EXPECT_EQ(0, ensure_copy_recursive(install.c_str(), dst.c_str(), excluded));
  EXPECT_FALSE(Exists(dst + "/Updated"));
  EXPECT_FALSE(Exists(dst + "/updates/0"));
  EXPECT_TRUE(Exists(dst + "/sub/updated/kept"));
  EXPECT_TRUE(Exists(dst + "/updates/1/kept"));

  // The same directory named through another spelling is not excluded.
  std::string other = t / "other";
  // The comparison is by text. With the slash at the end of the source, the paths of its entries
  // are spelled differently from the excluded ones, so a caller must build both from the same
  // string.
  EXPECT_EQ(0, ensure_copy_recursive((install + "/").c_str(), other.c_str(), excluded));
  EXPECT_TRUE(Exists(other + "/Updated/staged"));
  EXPECT_TRUE(Exists(other + "/updates/0/staged"));
}

TEST(EnsureCopyRecursive, SpecialFilesAreSkippedNotRead) {
  TempDir t;
  std::string src = t / "src";
  WriteFile(src + "/file", "x");
  ASSERT_EQ(0, mkfifo((src + "/fifo").c_str(), 0644));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sockPath = src + "/sock";
  // sun_path is a small fixed array. The length is checked before the copy, which takes in the
  // terminator as well.
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  // Closing the socket does not remove its name, so the entry is still in the directory for the
  // copy to meet.
  close(sock);

  LogCapture log;
  // Skipped entries do not make the copy fail, and the ordinary file beside them still arrives.
  EXPECT_EQ(0, ensure_copy_recursive(src.c_str(), (t / "dst").c_str(), nullptr));
  EXPECT_EQ("x", ReadFile(t / "dst/file"));
  EXPECT_FALSE(Exists(t / "dst/fifo"));
  EXPECT_FALSE(Exists(t / "dst/sock"));
  std::string text = log.Text();
  // Looks for each line separately, since the order in which a directory lists its entries is not
  // fixed.
  EXPECT_NE(std::string::npos,
            text.find("ensure_copy_recursive: skipping special file: " + src + "/fifo\n"));
  EXPECT_NE(std::string::npos,
            text.find("ensure_copy_recursive: skipping special file: " + sockPath + "\n"));
}

TEST(EnsureCopyRecursive, SourceDirectoryWithoutOwnerWriteBlocksItsFiles) {
  TempDir t;
  std::string shared = SharedDir(t);
  int rc = RunUnprivileged([&] {
    WriteFile(shared + "/src/ro/file", "x");
    chmod((shared + "/src/ro").c_str(), 0555);
    return ensure_copy_recursive((shared + "/src").c_str(), (shared + "/dst").c_str(), nullptr);
  });
  // The copy of "ro" already has mode 0555 when its file is to be created, so an ordinary user
  // cannot write into it. The directory itself is left behind with that mode.
  EXPECT_EQ(UE_WRITE, rc);
  EXPECT_EQ(S_IFDIR | 0555, ModeOf(shared + "/dst/ro"));
}

// Directory and file modes of a tree whose modes a umask or a new owner would change.
struct ModeCase {
  const char* path;
  mode_t mode;
  bool dir;
};
// Modes that a umask would damage: under 022 a plain create turns 0664 into 0644 and 0777 into
// 0755. Others carry set-id or sticky bits. Directories stand before the files inside them, and
// paths are relative to the top of the tree.
const ModeCase kOddModes[] = {
    {"", 02770, true},  // the top itself
    {"group", 0775, true},         {"open", 0777, true},          {"setgid", 02775, true},
    {"sticky", 01777, true},       {"private", 0700, true},       {"group/shared", 0664, false},
    {"setgid/setuid", 04755, false}, {"setgid/setgid", 02755, false}, {"open/all", 0777, false},
    {"private/secret", 0600, false},
};

// Builds the tree of kOddModes at `root`, each entry owned by uid:gid.
void WriteOddModes(const std::string& root, uid_t uid, gid_t gid) {
  for (const ModeCase& c : kOddModes) {
    const std::string path = root + (c.path[0] ? "/" : "") + c.path;
    if (c.dir) {
      MakeDirs(path);
    } else {
      WriteFile(path, c.path);
    }
    // The owner has to come first: on Linux a chown clears the set-id bits of an executable file,
    // so 04755 set earlier would end as 0755. The chmod after it also undoes what the umask took
    // away when the entry was made.
    ASSERT_EQ(0, chown(path.c_str(), uid, gid)) << path;
    ASSERT_EQ(0, chmod(path.c_str(), c.mode)) << path;
  }
}

TEST(EnsureCopyRecursive, CopiesKeepTheOwnerAndEveryModeBit) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
  struct passwd* pw = getpwnam("nobody");
  // If there is no user called "nobody", the number 65534 serves as well, since the files need
  // just an owner other than root.
  const uid_t uid = pw ? pw->pw_uid : 65534;
  const gid_t gid = pw ? pw->pw_gid : 65534;
  TempDir t;
  WriteOddModes(t / "src", uid, gid);
  const mode_t previousMask = umask(022);
  SysFault fault;
  fault.Record(true);
  // The result is kept and checked after the umask is put back. An ASSERT here would leave the
  // test at once and pass the changed mask on to later tests.
  const int rv = ensure_copy_recursive((t / "src").c_str(), (t / "dst").c_str(), nullptr);
  fault.Record(false);
  const std::vector<SysRecord> records = fault.Records();
  umask(previousMask);
  ASSERT_EQ(0, rv);
  for (const ModeCase& c : kOddModes) {
    SCOPED_TRACE(c.path);
    const std::string copy = t / "dst" + (c.path[0] ? "/" : "") + c.path;
    struct stat st;
    ASSERT_EQ(0, lstat(copy.c_str(), &st));
    // Compares st_mode whole, so the type, set-id, sticky and permission bits must all match.
    EXPECT_EQ(static_cast<mode_t>((c.dir ? S_IFDIR : S_IFREG) | c.mode), st.st_mode);
    EXPECT_EQ(uid, st.st_uid);
    EXPECT_EQ(gid, st.st_gid);
  }
  // A set-id bit stands on a copy only once it belongs to the source's owner.
  std::vector<std::string> given;
  // Goes through the recorded calls in order. An fchmod that sets a set-id bit passes only if an
  // fchown of the same path came before it; otherwise the bit would for a moment apply to the user
  // making the copy.
  for (const SysRecord& r : records) {
    if (std::string(r.call) == "fchown") given.push_back(r.path);
    if (std::string(r.call) == "fchmod" && (r.mode & (S_ISUID | S_ISGID))) {
      EXPECT_NE(given.end(), std::find(given.begin(), given.end(), r.path))
          << r.path << " had its set-id bits before its owner";
    }
  }
}

TEST(EnsureCopyRecursive, ACopyThatCannotBeGivenItsOwnerLosesItsSetIdBits) {
  // Made by an unprivileged user from root's files: the copy is the user's own, so of the
  // set-id bits none may pass; every other bit does.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the source";
  TempDir t;
  const std::string shared = SharedDir(t);
  WriteOddModes(shared + "/src", 0, 0);
  // The unprivileged user must be able to read the source, so the three entries closed to others
  // are opened: the top, "private" and the file in it. The expected modes below are adjusted to
  // match.
  ASSERT_EQ(0, chmod((shared + "/src").c_str(), 02775));
  ASSERT_EQ(0, chmod((shared + "/src/private").c_str(), 0755));
  ASSERT_EQ(0, chmod((shared + "/src/private/secret").c_str(), 0644));
  int rc = RunUnprivileged([&] {
    // A strict mask makes a forgotten chmod visible: a directory meant to be 0775 would come out
    // as 0700.
    umask(077);
    return ensure_copy_recursive((shared + "/src").c_str(), (shared + "/dst").c_str(), nullptr);
  });
  ASSERT_EQ(0, rc);
  for (const ModeCase& c : kOddModes) {
    SCOPED_TRACE(c.path);
    // Takes away just the two set-id bits: 04755 becomes 0755 and 02775 becomes 0775, while the
    // sticky 01777 stays whole.
    mode_t mode = c.mode & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (std::string(c.path) == "private") mode = 0755;
    if (std::string(c.path) == "private/secret") mode = 0644;
    if (c.path[0] == '\0') mode = 0775;
    const std::string copy = shared + "/dst" + (c.path[0] ? "/" : "") + c.path;
    EXPECT_EQ(static_cast<mode_t>((c.dir ? S_IFDIR : S_IFREG) | mode), ModeOf(copy));
  }
}

TEST(EnsureCopyRecursive, ChildPathsThatDoNotFitAreRefusedNotCut) {
  TempDir t;
  // Destination side: a cut "<dst>/keepme" would be "<dst>/keep", a file that must survive.
  std::string src = t / "s";
  WriteFile(src + "/keepme", "from source");
  // The directory path has 1018 characters. With "/keepme" that makes 1025, too long for the
  // buffer, and a cut at 1023 would end exactly after "/keep".
  std::string dst = MakeDeepDir(t / "long", kMaxPath - 1 - 5);
  WriteFile(dst + "/keep", "decoy");
  LogCapture log;
  EXPECT_EQ(UE_WRITE, ensure_copy_recursive(src.c_str(), dst.c_str(), nullptr));
  EXPECT_EQ("decoy", ReadFile(dst + "/keep"));
  EXPECT_FALSE(Exists(dst + "/keepme"));
  EXPECT_EQ("ensure_copy_recursive: path too long: " + dst + "/keepme\n", log.Text());

  // Source side: the same entry as a source child.
  std::string deepSrc = MakeDeepDir(t / "deep", kMaxPath - 1 - 5);
  WriteFile(deepSrc + "/keepme", "x");
  // The destination "d" is three characters shorter than "deep", so the child has 1025 characters
  // on the source side but 1022 on the other, which fits. The failure is therefore the source's,
  // and the code is UE_READ instead of UE_WRITE.
  EXPECT_EQ(UE_READ, ensure_copy_recursive((t / "deep").c_str(), (t / "d").c_str(), nullptr));
}

TEST(RenameFile, MovesIntoPlaceClearingWhatIsInTheWay) {
  struct Case {
    const char* name;
    void (*makeDestination)(const std::string& path);
    int rv;
  };
  // In the first case neither "a" nor "a/b" exists, so rename_file has to create them. A file or
  // an empty directory at the destination is cleared away; a directory with content is not.
  const Case kCases[] = {
      {"missing with missing parents", [](const std::string&) {}, 0},
      {"existing read-only file", [](const std::string& p) { WriteFile(p, "old", 0444); }, 0},
      {"empty directory", [](const std::string& p) { MakeDirs(p); }, 0},
      {"non-empty directory", [](const std::string& p) { WriteFile(p + "/x", "x"); },
       UE_RENAME_DEST_BUSY},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    WriteFile(t / "src", "new");
    std::string dest = t / "a/b/dest";
    c.makeDestination(dest);
    PathBuf buffer(dest);
    EXPECT_EQ(c.rv, rename_file((t / "src").c_str(), buffer.text, false));
    // The buffer belongs to the caller and must hold the same path after the call, whether the
    // move succeeded or not.
    EXPECT_EQ(dest, buffer.text);
    if (c.rv == 0) {
      EXPECT_EQ("new", ReadFile(dest));
      EXPECT_FALSE(Exists(t / "src"));
      // The group and other write bits of a created parent depend on the umask of the test run, so
      // they are masked out: 0775 and 0755 both pass.
      EXPECT_EQ(S_IFDIR | 0755, ModeOf(t / "a/b") & ~S_IWGRP & ~S_IWOTH);
    } else {
      // After a refusal both sides are untouched: the source has not moved and the directory still
      // has its file.
      EXPECT_EQ("new", ReadFile(t / "src"));
      EXPECT_EQ("x", ReadFile(dest + "/x"));
    }
  }
}

TEST(RenameFile, SourceKindsAndFileOrDirOnly) {
  struct Case {
    const char* name;
    void (*makeSource)(const std::string& path);
    bool fileOrDirOnly;
    int rv;
    const char* logged;  // the line logged about the source, or ""
  };
  auto fifo = [](const std::string& p) { mkfifo(p.c_str(), 0644); };
  // The status is read through links, so a link to a file counts as a file and a dangling one
  // fails with ENOENT. Without fileOrDirOnly a FIFO is moved too, and is logged with the same line
  // as a directory.
  const Case kCases[] = {
      {"file", [](const std::string& p) { WriteFile(p, "x"); }, true, 0, ""},
      {"directory", [](const std::string& p) { WriteFile(p + "/x", "x"); }, true, 0,
       "rename_file: proceeding to rename the directory\n"},
      {"link to a file", [](const std::string& p) {
         WriteFile(p + "-target", "x");
         // The link text is relative and written out, so it works only while the source is named
         // "src", as it is below.
         symlink("src-target", p.c_str());
       }, true, 0, ""},
      {"dangling link", [](const std::string& p) { symlink("gone", p.c_str()); }, false, UE_READ,
       "rename_file: failed to read file status info: %s, err: 2\n"},
      {"fifo, files or dirs only", fifo, true, UE_RENAME_NOT_A_FILE,
       "rename_file: path present, but not a file: %s, err: "},
      {"fifo, any kind", fifo, false, 0, "rename_file: proceeding to rename the directory\n"},
      {"missing", [](const std::string&) {}, false, UE_READ,
       "rename_file: failed to read file status info: %s, err: 2\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string src = t / "src";
    c.makeSource(src);
    // Taken before the call, because after a successful move there is nothing left at src to ask.
    mode_t kind = ModeOf(src) & S_IFMT;
    PathBuf dest(t / "dest");
    LogCapture log;
    EXPECT_EQ(c.rv, rename_file(src.c_str(), dest.text, c.fileOrDirOnly));
    std::string expected = c.logged;
    size_t mark = expected.find("%s");
    // Puts the real path in place of "%s", as the temporary directory is not known when the table
    // is written.
    if (mark != std::string::npos) expected.replace(mark, 2, src);
    std::string text = log.Text();
    if (expected.empty()) {
      EXPECT_EQ("", text);  // a file or a link to one is renamed without a word
    } else {
      // Compares the start of the log only, since the FIFO case leaves the number after "err: "
      // open.
      EXPECT_EQ(0u, text.find(expected)) << text;
    }
    if (c.rv == 0) {
      EXPECT_FALSE(Exists(src));
      EXPECT_EQ(kind, ModeOf(t / "dest") & S_IFMT);  // links are moved as links
    } else {
      EXPECT_FALSE(Exists(t / "dest"));
    }
  }
}

TEST(RenameFile, ParentThatCannotBeCreatedFails) {
  TempDir t;
  WriteFile(t / "src", "x");
  WriteFile(t / "f", "file in the way");
  // "f" is a regular file, so "f/x" cannot be created as a directory. The call must fail before
  // the source is touched and leave the path in the buffer whole.
  PathBuf dest(t / "f/x/dest");
  EXPECT_EQ(UE_WRITE, rename_file((t / "src").c_str(), dest.text, false));
  EXPECT_EQ(t / "f/x/dest", dest.text);
  EXPECT_EQ("x", ReadFile(t / "src"));
}

}  // namespace
