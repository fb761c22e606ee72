// Fixtures for driving the updater program end to end: update archives built with the
// project's archive writer, runs of the real binary in a child process, and tree snapshots.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace updater_fixture {

// One archive entry. `data` is XZ-compressed in-process unless `raw` is set (for damaged
// entries that must reach the archive exactly as given).
struct Entry {
  std::string name;
  std::string data;
  mode_t mode = 0644;
  bool raw = false;
};

// Writes an update archive at `path` holding `entries` in order, for product "test-product" in
// `version`.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries,
                  const std::string& version = "1.0");

// The installation's record that a successful in-place run of such an archive (of version 1.0)
// leaves, by its name in the installation and its text: the product, the version and the
// archive's content id, here the SHA-256 of its manifest.
extern const char kInstalledRecordPath[];
std::string InstalledRecordText(const std::vector<Entry>& entries);

// A binary patch turning `oldData` into `newData`.
std::string Patch(const std::string& oldData, const std::string& newData);

struct RunOptions {
  std::vector<std::string> setEnv;    // "NAME=value"
  std::vector<std::string> unsetEnv;
  std::string cwd;                     // empty: the test's own
  std::string program;                 // empty: UPD_BIN_DIR/updater
  // Drop root to "nobody" before the exec. The default program then runs from a link or copy
  // in a temporary directory of its own, as the build tree may be out of that user's reach.
  bool asNobody = false;
  // With asNobody: the most processes and threads the user may have (0: no limit set). The
  // limit counts the user's processes on the whole machine, so a run with one is made as
  // LoneUser() rather than "nobody", whom other tests may be running as meanwhile. At 1
  // the updater cannot start a thread of its own, nor can a leak checker at its exit.
  unsigned processLimit = 0;
  // The most descriptors the updater may have open (0: the test's own limit).
  unsigned openFileLimit = 0;
  // A program (and its arguments) that runs the updater, such as a tracer: the updater's path
  // and arguments follow these.
  std::vector<std::string> wrapper;
  // Standard error is a pipe whose reader has gone, and SIGPIPE has its default disposition:
  // every write to it raises the signal (stderrText stays empty).
  bool stderrReaderGone = false;
  // When set, runs in a process forked just before the exec, so that the updater inherits it
  // as its own child (as it does the application that starts it); an argument "{child}" is
  // replaced by that process's id.
  std::function<void()> child;
};

struct RunResult {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string stderrText;
};

// Runs UPD_BIN_DIR/updater (or options.program) with `args` (without the program name) and
// no display.
RunResult RunUpdater(const std::vector<std::string>& args, const RunOptions& options = {});

// An installation of a few hundred files and an update of it that changes every kind of
// thing: patched files (replaced whole in a complete update), replaced files, removed files
// with their directory (`rmdir`), a removed tree (`rmrfdir`), files added into directories
// that do not exist yet, and untouched files in nested directories. A complete update starts
// from the old installation's "precomplete" list and ships a new one.
struct UpdateFixture {
  std::map<std::string, std::string> oldFiles;  // relative path -> content
  std::map<std::string, std::string> newFiles;
  std::vector<Entry> entries;                   // the archive, manifest first
  std::vector<Entry> failingEntries;            // the same update with a last line that fails:
                                                // an entry the archive lacks
};

// How many files of each part the fixture has.
struct FixtureSize {
  int patched = 100;
  int replaced = 60;
  int removed = 60;
  int added = 60;
  int kept = 30;
  int removedTree = 0;  // files of the tree that `rmrfdir` removes (none: no such line)
};

UpdateFixture MakeUpdateFixture(bool complete, const FixtureSize& size = {});

// A small installation of links, directories and modes, and an update that changes the type
// of entries in every direction (file <-> link, directory <-> link, file <-> directory, a
// non-empty directory made a file) with all of symlink, mkdir, chmod and unlink.
struct EntryTypesFixture {
  std::vector<Entry> entries;  // the archive, manifest first
  // Builds the old installation at `root` (which must not exist yet).
  static void WriteOld(const std::string& root);
  // Checks that `root` holds the new installation exactly (the applier's ".kiv-" files aside).
  static void ExpectNew(const std::string& root);
};
EntryTypesFixture MakeEntryTypesFixture();

// Writes `files` (relative path -> content) below `root`.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files);

// Puts the updater program at `path` (a hard link when it can, else a copy), for runs that
// need files of their own next to the program.
void InstallUpdaterAt(const std::string& path);

// Lines of `expected` appear in `log` in this order (other lines may stand between them).
void ExpectLinesInOrder(const std::string& log, const std::vector<std::string>& expected);

// The tests compare trees through the shared snapshot.
using testing_support::Snapshot;

// Changes the owner of `path` and everything below it to "nobody".
void ChownToNobody(const std::string& path);

// A user and group id of this test process's own, which no other process on the machine runs
// as, for runs with a process limit; ChownToLoneUser hands a tree over to it.
uid_t LoneUser();
void ChownToLoneUser(const std::string& path);

// Two trees apart by every kind of change an update builder has to express: a library link
// chain retargeted to a new versioned file, a library patched behind an unchanged link, a new
// link to a directory and a dangling one, empty directories added and removed, a directory
// and files whose only change is their mode, a file whose mode a umask would narrow, and each
// type change (file, link, directory into another kind) with its contents. OLD also has a link
// that NEW drops.
void MakeKindTrees(const std::string& oldRoot, const std::string& newRoot);

// Runs UPD_BIN_DIR/mkupdate with `args`, and whether it has been built.
testing_support::ProgramResult RunMkupdate(const std::vector<std::string>& args);
bool HaveMkupdate();

// The snapshot of an installation without the record of what is installed, to compare with
// the release tree it should equal.
testing_support::TreeSnapshot InstalledTree(const std::string& install);

}  // namespace updater_fixture
