/*
 * Gathers real files as benchmark input, runs and times shell commands, and reads, writes and
 * copies whole files. Input comes either as one string cut to a byte count or as a directory tree
 * described by a Corpus. The tree builders differ in where they find files, but each passes them
 * to AddToCorpus, which filters the path, copies the file and keeps the totals. Packages that are
 * not installed are unpacked once into a cache directory and read from there. The nftw callbacks
 * reach their state through file-level pointers set for the length of one walk, so walks must not
 * nest or run on two threads.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// nftw takes no user pointer.
std::string* gCorpus = nullptr;
size_t gCorpusTarget = 0;

// Unreadable, empty and non-regular files are skipped with 0, which lets the walk go on; the
// nonzero result at the target size is what makes nftw stop.
int AddFile(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F || !S_ISREG(st->st_mode) || st->st_size == 0) return 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  char buf[65536];
  size_t got;
  // The last block is cut so the corpus ends exactly on the target: with 100000 bytes wanted, a
  // file of 80000 gives 65536 + 14464 and the next file gives its first 20000.
  while (gCorpus->size() < gCorpusTarget && (got = fread(buf, 1, sizeof(buf), f)) > 0)
    gCorpus->append(buf, std::min(got, gCorpusTarget - gCorpus->size()));
  fclose(f);
  return gCorpus->size() >= gCorpusTarget ? 1 : 0;
}

// Borrowed from the caller of ForEachFile, and null outside a walk.
const std::function<void(const char*, const struct stat&)>* gVisit = nullptr;

// Returns 0 even when the visitor has had enough, so a visitor with a limit must ignore the
// remaining files itself.
int VisitOne(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode)) (*gVisit)(path, *st);
  return 0;
}

// A path a manifest line can name, short enough for every tool.
bool PlainPath(const char* path) {
  for (const char* p = path; *p; ++p)
    if (*p == '"' || *p == '\n' || *p == '\r' || *p == '\\') return false;
  // Refuses two dots anywhere, so a name like "a..b" is left out as well as a parent directory
  // step.
  return strstr(path, "..") == nullptr && strlen(path) < 400;
}

// Adds the file at `from` to the corpus under `rel` (a path from the corpus root).
void AddToCorpus(const char* from, const std::string& rel, const struct stat& st, Corpus* corpus) {
  if (!PlainPath(rel.c_str())) return;
  // CopyFileTo creates its target exclusively, so a path that is already in the corpus fails here
  // and is not counted twice.
  if (!CopyFileTo(from, corpus->root + "/" + rel, st.st_mode)) return;  // a second owner
  corpus->files++;
  corpus->bytes += static_cast<uint64_t>(st.st_size);
}

// The first line `command` prints, without its newline.
std::string FirstLine(const std::string& command) {
  // Stays empty when the command cannot start or prints nothing; the exit status is dropped, so
  // callers judge by the text alone.
  std::string line;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return line;
  char buf[4096];
  if (fgets(buf, sizeof(buf), p)) line = buf;
  pclose(p);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

bool PackageInstalled(const std::string& package) {
  // The whole status is compared because dpkg also knows packages that are removed but still have
  // configuration files. The single quotes keep the shell from expanding ${Status} itself.
  return FirstLine("dpkg-query -W -f='${Status}\\n' " + ShellQuote(package) + " 2>/dev/null") ==
         "install ok installed";
}

// The tree `package`'s .deb unpacks to under `cache`, fetched and unpacked on first use.
bool UnpackedPackage(const std::string& package, const std::string& cache, std::string* tree) {
  *tree = cache + "/" + package + ".tree";
  // The marker is made by the last step of the && chain below, so a tree left half unpacked has
  // none and is deleted and unpacked again.
  if (access((*tree + "/.unpacked").c_str(), F_OK) == 0) return true;
  printf("fetching %s into %s\n", package.c_str(), cache.c_str());
  fflush(stdout);
  // The pattern stays outside the quotes so that the shell expands it. A .deb already in the cache
  // spares the download, and of several the most recently modified is unpacked.
  const std::string deb = ShellQuote(package) + "_*.deb";
  const std::string command = "mkdir -p " + ShellQuote(cache) + " && cd " + ShellQuote(cache) +
                              " && { ls " + deb + " || apt-get download " + ShellQuote(package) +
                              "; } && rm -rf " + ShellQuote(*tree) + " && dpkg-deb -x \"$(ls -t " +
                              deb + " | head -n 1)\" " + ShellQuote(*tree) + " && touch " +
                              ShellQuote(*tree + "/.unpacked");
  if (RunCommand(command).ok) return true;
  fprintf(stderr, "cannot fetch or unpack %s (%s)\n", package.c_str(), command.c_str());
  return false;
}

// Where the file `rel` (a path from /) of `package` can be read: the installed file, or the
// one in the package's .deb.
bool LocatePackageFile(const std::string& package, const std::string& rel, const std::string& cache,
                       std::string* path) {
  struct stat st;
  // An installed package whose file is missing falls through to the .deb.
  if (PackageInstalled(package) && stat(("/" + rel).c_str(), &st) == 0) {
    *path = "/" + rel;
    return true;
  }
  std::string tree;
  if (!UnpackedPackage(package, cache, &tree)) return false;
  *path = tree + "/" + rel;
  return stat(path->c_str(), &st) == 0;
}

}  // namespace

// May return fewer bytes than asked for when both roots run out. /usr/share is read only if
// /usr/lib did not fill the corpus.
std::string CollectCorpus(size_t bytes) {
  std::string corpus;
  corpus.reserve(bytes);
  gCorpus = &corpus;
  gCorpusTarget = bytes;
  for (const char* root : {"/usr/lib", "/usr/share"}) {
    if (corpus.size() >= bytes) break;
    nftw(root, AddFile, 32, FTW_PHYS);
  }
  gCorpus = nullptr;
  return corpus;
}

double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The peak size comes from wait4 and covers the shell and the descendants it waited for: it is
// that of the largest single process, not their sum.
CommandRun RunCommand(const std::string& command) {
  double start = NowSeconds();
  // Text printed so far becomes visible before a command that may run long.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    unsetenv("DISPLAY");
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only if the exec failed; _exit skips the exit handlers inherited from the parent.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {false, 0, 0};
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, NowSeconds() - start, usage.ru_maxrss};
}

// A quote inside the text closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. An empty string becomes '', which still counts as an argument.
std::string ShellQuote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ProgramDirectory() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return ".";
  // readlink does not terminate the text, which is why one byte of the buffer was held back.
  self[n] = '\0';
  return std::string(self, strrchr(self, '/') - self);
}

bool ReadWholeFile(const std::string& path, std::string* data) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  data->clear();
  char buf[1 << 16];
  for (size_t got; (got = fread(buf, 1, sizeof(buf), f)) > 0;) data->append(buf, got);
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first so that it runs even after a short write; its result counts because
  // buffered data may fail only when flushed.
  return fclose(f) == 0 && ok;
}

bool CopyFileTo(const std::string& from, const std::string& to, mode_t mode) {
  // Makes each parent in turn: for /a/b/c it tries /a, then /a/b. Failures are ignored since most
  // parents exist already; a missing one shows when the file is opened.
  for (size_t slash = to.find('/', 1); slash != std::string::npos; slash = to.find('/', slash + 1))
    mkdir(to.substr(0, slash).c_str(), 0755);
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // The mask drops setuid, setgid and sticky bits and write permission for group and others: 04755
  // becomes 0755, 0664 becomes 0644.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0755);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[1 << 16];
  for (ssize_t got; (got = read(in, buf, sizeof(buf))) != 0;) {
    if (got < 0 || write(out, buf, static_cast<size_t>(got)) != got) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  return ok;
}

// Symbolic links are neither followed nor visited, and a root that does not exist yields no files
// and no error.
void ForEachFile(const std::string& root,
                 const std::function<void(const char* path, const struct stat& st)>& visit) {
  gVisit = &visit;
  nftw(root.c_str(), VisitOne, 32, FTW_PHYS);
  gVisit = nullptr;
}

bool GatherMachineCorpus(const std::string& root, uint64_t limit, Corpus* corpus) {
  corpus->root = root;
  for (const char* from :
       {"/usr/lib/x86_64-linux-gnu", "/usr/libexec", "/usr/bin", "/usr/lib/gcc", "/usr/share/perl",
        "/usr/lib/python3", "/usr/share/icu", "/usr/include", "/usr/share"}) {
    ForEachFile(from, [&](const char* path, const struct stat& st) {
      // The limit is tested before a file is added, so the total can pass it by one file of up to
      // 64 MiB.
      if (corpus->bytes >= limit || st.st_size == 0 || st.st_size > (64 << 20)) return;
      AddToCorpus(path, path + 1, st, corpus);
    });
  }
  return corpus->files > 0;
}

// The names carry versions, so GatherPackageCorpus fails on a system that neither has one of them
// installed nor can download it.
const char* const kCorpusPackages[] = {"cpp-12",
                                       "g++-12",
                                       "gcc-12",
                                       "libgcc-12-dev",
                                       "libstdc++-12-dev",
                                       "libstdc++6",
                                       "binutils-x86-64-linux-gnu",
                                       "libbinutils",
                                       "libperl5.36",
                                       "perl-modules-5.36",
                                       "libpython3.11",
                                       "python3.11-minimal",
                                       "libpython3.11-minimal",
                                       "libpython3.11-stdlib",
                                       "libicu72"};
const size_t kCorpusPackageCount = sizeof(kCorpusPackages) / sizeof(kCorpusPackages[0]);

bool GatherPackageCorpus(const std::string& root, const std::string& cache, Corpus* corpus) {
  corpus->root = root;
  for (const char* package : kCorpusPackages) {
    if (PackageInstalled(package)) {
      FILE* list = popen(("dpkg -L " + ShellQuote(package)).c_str(), "r");
      if (!list) return false;
      char line[4096];
      while (fgets(line, sizeof(line), list)) {
        line[strcspn(line, "\n")] = '\0';
        struct stat st;
        // dpkg -L lists directories and links too; lstat keeps links out, as the walk of an
        // unpacked tree does.
        if (line[0] == '/' && lstat(line, &st) == 0 && S_ISREG(st.st_mode))
          AddToCorpus(line, line + 1, st, corpus);
      }
      if (pclose(list) != 0) return false;
      continue;
    }
    std::string tree;
    if (!UnpackedPackage(package, cache, &tree)) return false;
    ForEachFile(tree, [&](const char* path, const struct stat& st) {
      // The marker belongs to the cache, not the package. Cutting the tree's path leaves the same
      // relative names as for an installed package.
      if (strcmp(path + tree.size(), "/.unpacked") != 0)
        AddToCorpus(path, path + tree.size() + 1, st, corpus);
    });
  }
  return corpus->files > 0;
}

bool CopyTreeCorpus(const std::string& from, const std::string& root, Corpus* corpus) {
  corpus->root = root;
  // Trailing slashes would shift the cut below: with /a/b/ taken as /a/b, the file /a/b/c.txt is
  // stored as c.txt.
  std::string base = from;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  ForEachFile(base, [&](const char* path, const struct stat& st) {
    AddToCorpus(path, path + base.size() + 1, st, corpus);
  });
  return corpus->files > 0;
}

// Copies the data in unchanged runs of 2048 to 10239 bytes with one edit after each. The result
// depends on the order of the random draws; equal seeds give equal output, and so do 4 and 5,
// because the lowest bit is set.
std::string ScatteredEdits(const std::string& data, uint64_t seed) {
  SeededRandom random = {seed | 1};
  std::string out;
  out.reserve(data.size() + data.size() / 64);
  size_t at = 0;
  while (at < data.size()) {
    size_t gap = std::min<size_t>(data.size() - at, 2048 + random.Next() % 8192);
    out.append(data, at, gap);
    at += gap;
    if (at >= data.size()) break;
    uint64_t kind = random.Next() % 16;
    if (kind == 0) {  // code moved in: a copy of bytes from elsewhere in the file
      size_t length = 16 + random.Next() % 240;
      size_t from = random.Next() % data.size();
      // The source position does not move, so this is a pure insertion; it is shorter when the
      // copied range meets the end of the data.
      out.append(data, from, std::min(length, data.size() - from));
    } else if (kind == 1) {  // code dropped
      at += std::min<size_t>(data.size() - at, 16 + random.Next() % 240);
    } else {  // an address or constant changed in place
      size_t length = std::min<size_t>(data.size() - at, 1 + random.Next() % 4);
      // The XOR value lies between 1 and 255, never 0, so every byte touched really changes.
      for (size_t i = 0; i < length; ++i)
        out += static_cast<char>(data[at + i] ^ static_cast<char>(1 + random.Next() % 255));
      at += length;
    }
  }
  return out;
}

// Pairs are numbered from 0 in `dir`, which must not hold the copied pairs yet, since CopyFileTo
// refuses existing files. On failure, the pairs added so far stay in the vector.
bool MakeChangedPairs(const std::string& cache, const std::string& dir,
                      std::vector<ChangedPair>* pairs) {
  struct Side {
    const char* package;
    const char* rel;
  };
  struct Real {
    const char* name;
    Side from, to;
  };
  static const Real kReal[] = {
      {"gcc -> g++ driver",
       {"gcc-12", "usr/bin/x86_64-linux-gnu-gcc-12"},
       {"g++-12", "usr/bin/x86_64-linux-gnu-g++-12"}},
      {"cc1 -> cc1plus",
       {"cpp-12", "usr/lib/gcc/x86_64-linux-gnu/12/cc1"},
       {"g++-12", "usr/lib/gcc/x86_64-linux-gnu/12/cc1plus"}},
      {"libperl -> perl",
       {"libperl5.36", "usr/lib/x86_64-linux-gnu/libperl.so.5.36.0"},
       {"perl-base", "usr/bin/perl"}},
  };
  mkdir(dir.c_str(), 0755);
  int index = 0;
  for (const Real& real : kReal) {
    ChangedPair pair = {real.name, "", "", false};
    std::string from, to;
    if (!LocatePackageFile(real.from.package, real.from.rel, cache, &from) ||
        !LocatePackageFile(real.to.package, real.to.rel, cache, &to))
      return false;
    pair.oldPath = dir + "/" + std::to_string(index) + ".old";
    pair.newPath = dir + "/" + std::to_string(index) + ".new";
    if (!CopyFileTo(from, pair.oldPath, 0755) || !CopyFileTo(to, pair.newPath, 0755)) return false;
    pairs->push_back(pair);
    index++;
  }
  // A library of a few MB, rebuilt with scattered changes.
  std::string library, data;
  if (!LocatePackageFile("libpython3.11", "usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0", cache,
                         &library) ||
      !ReadWholeFile(library, &data))
    return false;
  ChangedPair edited = {"libpython, scattered edits", dir + "/" + std::to_string(index) + ".old",
                        dir + "/" + std::to_string(index) + ".new", true};
  // The fixed seed makes the same library give the same edited copy in every run.
  if (!WriteWholeFile(edited.oldPath, data) ||
      !WriteWholeFile(edited.newPath, ScatteredEdits(data, 0x5eed2026)))
    return false;
  pairs->push_back(edited);
  return true;
}
