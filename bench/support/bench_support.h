// What the benchmarks share: corpora of real files (cut from the machine, or the files of a
// fixed set of Debian packages), changed file pairs, and running commands with their time and
// peak memory. The figures then reflect data of every kind rather than a synthetic pattern.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The first `bytes` bytes of the non-empty regular files under /usr/lib (libraries: machine
// code), then /usr/share (data of every kind), walked without following links. Shorter when
// the machine has less.
std::string CollectCorpus(size_t bytes);

// Seconds on the monotonic clock.
double NowSeconds();

// --- Commands --------------------------------------------------------------------------------

struct CommandRun {
  bool ok;         // exited with 0
  double wall;     // seconds
  long maxRssKib;  // peak resident size of the command and what it waited for (wait4)
};

// Runs `command` through /bin/sh with standard output and error on /dev/null (unless the
// command redirects them itself) and without DISPLAY, so that the updater opens no window.
CommandRun RunCommand(const std::string& command);

// `s` quoted for the shell.
std::string ShellQuote(const std::string& s);

// The directory of the running program: the bench programs lie beside the tools they measure.
std::string ProgramDirectory();

// --- Files -----------------------------------------------------------------------------------

bool ReadWholeFile(const std::string& path, std::string* data);
bool WriteWholeFile(const std::string& path, const std::string& data);
// Copies a regular file to a new file `to` with `mode`, creating the directories above it.
bool CopyFileTo(const std::string& from, const std::string& to, mode_t mode);
// Calls `visit` for every regular file under `root`, links not followed.
void ForEachFile(const std::string& root,
                 const std::function<void(const char* path, const struct stat& st)>& visit);

// --- Corpora ---------------------------------------------------------------------------------

struct Corpus {
  std::string name;  // what the rows are headed with
  std::string root;  // the tree
  size_t files = 0;
  uint64_t bytes = 0;
};

// Up to `limit` bytes of installed package files, copied into `root` under their own paths:
// libraries, programs, compilers, runtimes, then data from /usr/share.
bool GatherMachineCorpus(const std::string& root, uint64_t limit, Corpus* corpus);

// Every regular file of kCorpusPackages, copied into `root` under its installed path: from the
// installed files where the package is installed, otherwise from its .deb, which
// `apt-get download` fetches into `cache` (kept for later runs) and `dpkg-deb -x` unpacks.
extern const char* const kCorpusPackages[];
extern const size_t kCorpusPackageCount;
bool GatherPackageCorpus(const std::string& root, const std::string& cache, Corpus* corpus);

// A copy of the tree `from` in `root`.
bool CopyTreeCorpus(const std::string& from, const std::string& root, Corpus* corpus);

// --- Changed pairs ---------------------------------------------------------------------------

// An old file and the new file that replaces it in an update.
struct ChangedPair {
  std::string name;
  std::string oldPath, newPath;
  bool synthetic;  // edits made here, not a real rebuild
};

// The pairs, written under `dir`: real files that differ between related builds (the C
// driver against the C++ driver, the C compiler proper against the C++ one, the perl library
// against the perl executable) and one library with scattered edits made from a fixed seed.
// Files come from the installed packages or from their .deb in `cache`, as for the corpus.
bool MakeChangedPairs(const std::string& cache, const std::string& dir,
                      std::vector<ChangedPair>* pairs);

// A deterministic stream of pseudo-random 64-bit values (xorshift).
struct SeededRandom {
  uint64_t state;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// `data` as a rebuild with small scattered changes leaves it: every few KiB, a few bytes
// changed (addresses, constants), now and then a short run inserted or dropped (code moved),
// all drawn from `seed`.
std::string ScatteredEdits(const std::string& data, uint64_t seed);
