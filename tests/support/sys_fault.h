// A replacement table of file-system calls for tests: it counts the applier's calls by kind,
// fails chosen calls with a chosen errno, and can record every call that changes files so that
// a test can replay a run up to any point, as a power cut would have left it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/sys.h"

namespace testing_support {

// The name of a kind ("open", "write", ...), for messages.
const char* SysKindName(SysKind kind);

// One call that changes files, as it was made.
struct SysRecord {
  SysKind kind = kSysOpen;
  const char* call = "";  // the system call's name: "openat", "pwrite", "renameat", ...
  std::string path;       // what the call acted on, absolute (descriptors and *at calls resolved)
  std::string path2;      // renameat, linkat: the new name; symlinkat: the link's text;
                          // copy_file_range: the file read from
  int64_t offset = -1;    // writes and copies: where the bytes went; ftruncate: the new length;
                          // fallocate: the start
  uint64_t length = 0;    // writes and copies: the bytes written (asked for, when the call
                          // failed); fallocate: the length
  std::string data;       // writes and copies: the bytes that reached the file
  int flags = 0;          // openat's, unlinkat's and linkat's flags
  mode_t mode = 0;        // openat, mkdirat, fchmod, fchmodat
  int64_t result = 0;     // what the call returned
  int error = 0;          // errno when it failed (fallocate: its result), 0 otherwise
  bool injected = false;  // failed by a rule of the table rather than by the system
};

// Installs the table for its lifetime and the real calls again when it goes; one at a time.
// Calls are counted by kind from the moment it is installed, from 1. Rules and counters may
// be used from the test while helper threads of the applier make calls.
//
// A failed call does nothing, except close: the descriptor is closed all the same, as the
// kernel does when close reports an error.
class SysFault {
 public:
  SysFault();
  ~SysFault();
  SysFault(const SysFault&) = delete;
  SysFault& operator=(const SysFault&) = delete;

  // Fails the `nth` call of `kind` with `error` (transient); with `persistent`, also every
  // later call of that kind.
  void Fail(SysKind kind, uint64_t nth, int error, bool persistent = false);
  // Drops every rule; counters and records stay.
  void ClearRules();

  // Calls of `kind` made so far, failed ones included.
  uint64_t Count(SysKind kind) const;
  // Calls of `kind` that a rule failed.
  uint64_t Injected(SysKind kind) const;

  // Starts or stops recording the calls that change files: opens that create or truncate,
  // writes, syncs, resizes, renames, removals, new directories and links, mode changes and
  // kernel copies. Failed calls are recorded too (with their error).
  void Record(bool on);
  std::vector<SysRecord> Records() const;
};

}  // namespace testing_support
