// The fault table of tests/support over the applier's seam of file-system calls: failures land
// where they were asked for, primitives report them with their result codes, and the counters
// and the record see every call, also from several threads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/sys.h"
#include "fileops/fileops.h"
#include "fileops_fixtures.h"
#include "sys_fault.h"
#include "test_support.h"

using fileops_fixtures::LogCapture;
using testing_support::Exists;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::Snapshot;
using testing_support::SysFault;
using testing_support::SysRecord;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : "";
}

TEST(SysFault, FailsTheNthCallOnceOrFromThenOn) {
  struct Case {
    uint64_t nth;
    bool persistent;
    const char* outcome;  // one letter a call: f failed, o succeeded
  };
  const Case kCases[] = {{1, false, "fooooo"},
                         {3, false, "oofooo"},
                         {3, true, "ooffff"},
                         {6, true, "ooooof"},
                         {7, true, "oooooo"}};
  TempDir t;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.nth) + (c.persistent ? " persistent" : " once"));
    int fd = open((t / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string seen;
    {
      SysFault fault;
      fault.Fail(kSysSync, c.nth, EIO, c.persistent);
      for (int i = 0; i < 6; i++) {
        // A call that succeeds leaves errno as it was, as the system call would.
        errno = EINTR;
        int rv = sys_fsync(fd);
        EXPECT_EQ(rv == 0 ? EINTR : EIO, errno);
        seen += rv == 0 ? 'o' : 'f';
      }
      EXPECT_EQ(6u, fault.Count(kSysSync));
      EXPECT_EQ(0u, fault.Count(kSysWrite));
      uint64_t failed = 0;
      for (char outcome : seen) failed += outcome == 'f';
      EXPECT_EQ(failed, fault.Injected(kSysSync));
    }
    EXPECT_EQ(c.outcome, seen);
    EXPECT_FALSE(SysReplaced());
    close(fd);
  }
}

TEST(SysFault, StreamsGoThroughTheTable) {
  TempDir t;
  std::string path = t / "f";
  SysFault fault;
  fault.Fail(kSysWrite, 1, ENOSPC);

  FILE* stream = sys_fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ(1u, fault.Count(kSysOpen));
  // The descriptor under the stream is found although fileno cannot see it.
  struct stat byStream, byName;
  ASSERT_EQ(0, fstat(sys_fileno(stream), &byStream));
  ASSERT_EQ(0, stat(path.c_str(), &byName));
  EXPECT_EQ(byName.st_ino, byStream.st_ino);

  // Buffered data meets the failing write at the flush, with the injected errno.
  EXPECT_EQ(5u, fwrite("hello", 1, 5, stream));
  errno = 0;
  EXPECT_NE(0, fflush(stream));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_TRUE(ferror(stream));
  // The failure was transient: the next flush writes.
  clearerr(stream);
  EXPECT_EQ(5u, fwrite("world", 1, 5, stream));
  EXPECT_EQ(0, fclose(stream));
  EXPECT_EQ(1u, fault.Count(kSysClose));
  EXPECT_EQ("world", ReadFile(path));

  // Reads go through the table as well.
  stream = sys_fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, stream);
  fault.Fail(kSysRead, fault.Count(kSysRead) + 1, EIO);
  char buffer[8];
  EXPECT_EQ(0u, fread(buffer, 1, sizeof(buffer), stream));
  EXPECT_TRUE(ferror(stream));
  fclose(stream);
}

TEST(SysFault, RealTableKeepsPlainStreams) {
  TempDir t;
  std::string path = t / "f";
  int fd = sys_open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  FILE* stream = sys_fdopen(fd, "wb");
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ(fd, fileno(stream));
  EXPECT_EQ(fd, sys_fileno(stream));
  fclose(stream);
}

// Each primitive meets one failing call and reports it with its result code, and its log line
// carries the injected errno.
TEST(SysFault, PrimitivesReportInjectedFailures) {
  struct Case {
    const char* name;
    SysKind kind;
    uint64_t nth;
    bool persistent;
    int error;
    int expected;
    bool unchanged;  // the tree is as it was before
    std::function<int(const std::string& dir)> run;
  };
  const std::string data = RandomBytes(100000, 7);
  const Case kCases[] = {
      {"rename_file: rename fails", kSysRename, 1, false, EIO, UE_WRITE, true,
       [](const std::string& dir) {
         std::string destination = dir + "/b";
         return rename_file((dir + "/a").c_str(), destination.data(), true);
       }},
      {"backup_create: rename fails", kSysRename, 1, false, EXDEV, UE_WRITE, true,
       [](const std::string& dir) { return backup_create((dir + "/a").c_str()); }},
      {"ensure_copy: the source cannot be opened", kSysOpen, 1, false, EIO, UE_READ, true,
       [](const std::string& dir) {
         return ensure_copy((dir + "/a").c_str(), (dir + "/b").c_str());
       }},
      {"ensure_copy: the destination cannot be opened", kSysOpen, 2, false, EACCES, UE_WRITE, true,
       [](const std::string& dir) {
         return ensure_copy((dir + "/a").c_str(), (dir + "/b").c_str());
       }},
      {"ensure_copy: the disk is full", kSysWrite, 1, true, ENOSPC, UE_COPY_WRITE, false,
       [](const std::string& dir) {
         return ensure_copy((dir + "/a").c_str(), (dir + "/b").c_str());
       }},
      {"ensure_parent_dir: mkdir fails", kSysMkdir, 1, false, EROFS, UE_WRITE, true,
       [](const std::string& dir) {
         std::string path = dir + "/x/y/z";
         return ensure_parent_dir(path.data());
       }},
      {"ensure_remove: unlink fails", kSysUnlink, 1, false, EBUSY, -1, true,
       [](const std::string& dir) { return ensure_remove((dir + "/a").c_str()); }},
      {"confine_path: a directory cannot be made", kSysMkdir, 1, false, EDQUOT, UE_WRITE, true,
       [](const std::string& dir) {
         ConfinedPath where;
         return confine_path(dir.c_str(), (dir + "/x/y").c_str(), kConfineCreate, -1, &where);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    WriteFile(t / "a", data);
    auto before = Snapshot(t.path());
    LogCapture log;
    int rv;
    {
      SysFault fault;
      fault.Fail(c.kind, c.nth, c.error, c.persistent);
      // A copy finds the kernel's copy refused, so its data goes through the streams.
      fault.Fail(kSysCopyRange, 1, EXDEV, true);
      rv = c.run(t.path());
      EXPECT_LE(1u, fault.Injected(c.kind));
    }
    EXPECT_EQ(c.expected, rv);
    EXPECT_NE(std::string::npos, log.Text().find("err: " + std::to_string(c.error)));
    if (c.unchanged) {
      EXPECT_EQ(before, Snapshot(t.path()));
    }
    EXPECT_EQ(data, ReadFile(t / "a"));
  }
}

TEST(SysFault, CountsCallsOfAllThreads) {
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 2000;
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SysFault fault;
  // From the middle on, every write fails: exactly half of them, whoever makes them.
  fault.Fail(kSysWrite, kThreads * kCallsEach / 2 + 1, EIO, true);
  std::vector<std::thread> threads;
  std::vector<int> failed(kThreads, 0);
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kCallsEach; n++) failed[i] += sys_write(fd, "x", 1) < 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  int failedTotal = 0;
  for (int f : failed) failedTotal += f;
  EXPECT_EQ(uint64_t{kThreads * kCallsEach}, fault.Count(kSysWrite));
  EXPECT_EQ(kThreads * kCallsEach / 2, failedTotal);
  EXPECT_EQ(uint64_t(failedTotal), fault.Injected(kSysWrite));
  close(fd);
}

TEST(SysFault, RecordsWhatChangesFiles) {
  TempDir t;
  const std::string dir = RealPath(t.path());
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  std::vector<SysRecord> records;
  {
    SysFault fault;
    fault.Record(true);
    int fd = sys_openat(dirFd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(3, sys_write(fd, "abc", 3));
    EXPECT_EQ(2, sys_pwrite(fd, "xy", 2, 10));
    EXPECT_EQ(2, sys_write(fd, "de", 2));
    EXPECT_EQ(0, sys_fsync(fd));
    EXPECT_EQ(0, sys_close(fd));
    // Opens that neither create nor truncate, reads and closes change nothing.
    fd = sys_open((dir + "/f").c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4];
    EXPECT_EQ(4, sys_read(fd, buffer, sizeof(buffer)));
    EXPECT_EQ(0, sys_close(fd));
    EXPECT_EQ(0, sys_renameat(dirFd, "f", dirFd, "g"));
    EXPECT_EQ(0, sys_mkdirat(dirFd, "d", 0700));
    EXPECT_EQ(0, sys_symlink("g", (dir + "/d/l").c_str()));
    fault.Fail(kSysUnlink, 1, EPERM);
    EXPECT_EQ(-1, sys_unlinkat(dirFd, "g", 0));
    EXPECT_EQ(0, sys_remove((dir + "/d/l").c_str()));
    EXPECT_EQ(0, sys_remove((dir + "/d").c_str()));
    records = fault.Records();
  }
  close(dirFd);

  struct Expected {
    const char* call;
    std::string path;
    std::string path2;
    int64_t offset;
    uint64_t length;
    int error;
    std::string data = {};
  };
  const Expected kExpected[] = {
      {"openat", dir + "/f", "", -1, 0, 0},
      {"write", dir + "/f", "", 0, 3, 0, "abc"},
      {"pwrite", dir + "/f", "", 10, 2, 0, "xy"},
      {"write", dir + "/f", "", 3, 2, 0, "de"},
      {"fsync", dir + "/f", "", -1, 0, 0},
      {"renameat", dir + "/f", dir + "/g", -1, 0, 0},
      {"mkdirat", dir + "/d", "", -1, 0, 0},
      {"symlinkat", dir + "/d/l", "g", -1, 0, 0},
      {"unlinkat", dir + "/g", "", -1, 0, EPERM},
      {"unlinkat", dir + "/d/l", "", -1, 0, 0},
      // remove() of a directory: the unlink is refused, then rmdir.
      {"unlinkat", dir + "/d", "", -1, 0, EISDIR},
      {"unlinkat", dir + "/d", "", -1, 0, 0},
  };
  ASSERT_EQ(std::size(kExpected), records.size());
  for (size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE(i);
    const SysRecord& r = records[i];
    const Expected& e = kExpected[i];
    EXPECT_STREQ(e.call, r.call);
    EXPECT_EQ(e.path, r.path);
    EXPECT_EQ(e.path2, r.path2);
    EXPECT_EQ(e.offset, r.offset);
    EXPECT_EQ(e.length, r.length);
    EXPECT_EQ(e.error, r.error);
    EXPECT_EQ(e.data, r.data);
    EXPECT_EQ(e.error == EPERM, r.injected);
  }
  EXPECT_EQ(kSysRmdir, records.back().kind);
  EXPECT_EQ(0700u, records[6].mode);
}

// A kernel copy shows no bytes to the table: they are read back from the file, also through a
// descriptor that was opened for writing only.
TEST(SysFault, RecordsTheBytesOfAKernelCopy) {
  TempDir t;
  const std::string dir = RealPath(t.path());
  WriteFile(dir + "/from", "0123456789");
  int in = open((dir + "/from").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open((dir + "/to").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  std::vector<SysRecord> records;
  {
    SysFault fault;
    fault.Record(true);
    off_t inOffset = 2, outOffset = 5;
    ASSERT_EQ(4, sys_copy_file_range(in, &inOffset, out, &outOffset, 4, 0));
    records = fault.Records();
  }
  close(in);
  close(out);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(dir + "/to", records[0].path);
  EXPECT_EQ(dir + "/from", records[0].path2);
  EXPECT_EQ(5, records[0].offset);
  EXPECT_EQ("2345", records[0].data);
}

}  // namespace
