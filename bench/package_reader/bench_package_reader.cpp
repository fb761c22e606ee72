// Decoding speed and peak memory of the package reader against `xz -dc -T1` on the same
// stream: a large entry of mixed real files, x86 BCJ + LZMA2 preset 6.
//
//   bench_package_reader [megabytes]     (default 200)
//
// Each decoder runs in a process of its own, started afresh with exec. The reader's process
// reports its own peak resident size (VmHWM, which exec resets) and its size before opening
// the archive; xz's peak is its ru_maxrss. Both write to /dev/null; each runs five times in
// turn and the best time counts. Times are CPU seconds (user + system) of the decoding
// process, so that other work on a shared machine does not blur the comparison; wall-clock
// seconds are printed beside them.
#include <fcntl.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/package_reader.h"
#include "archive/upk_create.h"
#include "bench_support.h"
#include "common/result.h"

namespace {

constexpr const char* kEntryName = "payload.bin";
constexpr int kRounds = 5;

std::string gCorpus;

bool Compress(const std::string& data, const std::string& path) {
  lzma_options_lzma lzma2;
  if (lzma_lzma_preset(&lzma2, 6)) return false;
  lzma_filter chain[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &lzma2},
                         {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_encoder(&strm, chain, LZMA_CHECK_CRC64) != LZMA_OK) return false;
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return false;
  static uint8_t buf[1 << 20];
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  lzma_ret ret;
  do {
    strm.next_out = buf;
    strm.avail_out = sizeof(buf);
    ret = lzma_code(&strm, LZMA_FINISH);
    fwrite(buf, 1, sizeof(buf) - strm.avail_out, out);
  } while (ret == LZMA_OK);
  lzma_end(&strm);
  return fclose(out) == 0 && ret == LZMA_STREAM_END;
}

struct Run {
  bool ok;
  double seconds;  // CPU
  double wall;
  long maxRssKib;
};

// Runs argv with standard output on /dev/null and its own standard output line, if any, in
// `report`.
Run Spawn(char* const argv[], std::string* report) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {false, 0, 0, 0};
  double start = NowSeconds();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(pipeFds[1], 3);  // the reader's child reports on fd 3
    execvp(argv[0], argv);
    _exit(127);
  }
  close(pipeFds[1]);
  char buf[256];
  ssize_t got;
  std::string text;
  while ((got = read(pipeFds[0], buf, sizeof(buf))) > 0) text.append(buf, got);
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double wall = NowSeconds() - start;
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  if (report) *report = text;
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, cpu, wall, usage.ru_maxrss};
}

long StatusKib(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof(line), f))
    if (strncmp(line, field, n) == 0 && line[n] == ':') value = strtol(line + n + 1, nullptr, 10);
  fclose(f);
  return value;
}

// The measured process: extracts the entry to /dev/null and reports on fd 3 its resident
// size before opening the archive and its peak, in KiB.
int ExtractChild(const char* archive) {
  long before = StatusKib("VmRSS");
  PackageReader reader;
  FILE* out = fopen("/dev/null", "wb");
  if (!out || reader.Open(archive) != UE_OK) return 2;
  int rv = reader.ExtractToStream(kEntryName, out);
  fclose(out);
  reader.Close();
  dprintf(3, "%ld %ld\n", before, StatusKib("VmHWM"));
  return rv == UE_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--extract") == 0) return ExtractChild(argv[2]);

  long megabytes = argc > 1 ? strtol(argv[1], nullptr, 10) : 200;
  if (megabytes <= 0 || megabytes > 4000) {
    fprintf(stderr, "usage: %s [megabytes 1..4000]\n", argv[0]);
    return 2;
  }
  char dirTemplate[] = "/tmp/bench_package_reader.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  const std::string xzPath = dir + "/payload.xz";
  const std::string archivePath = dir + "/update.upk";

  gCorpus = CollectCorpus(static_cast<size_t>(megabytes) << 20);
  printf("corpus: %.1f MiB from /usr/lib and /usr/share\n", gCorpus.size() / 1048576.0);
  if (!Compress(gCorpus, xzPath)) {
    fprintf(stderr, "compression failed\n");
    return 1;
  }
  const double mib = gCorpus.size() / 1048576.0;
  std::string().swap(gCorpus);  // give the memory back before the decoders are started

  const char* names[] = {kEntryName};
  const char* sources[] = {xzPath.c_str()};
  UpkProductInfo info = {const_cast<char*>("bench"), const_cast<char*>("1.0")};
  if (upk_create_archive_named(archivePath.c_str(), 1, names, sources, &info) != 0) return 1;

  std::string self = "/proc/self/exe";
  char* readerArgv[] = {self.data(), const_cast<char*>("--extract"),
                        const_cast<char*>(archivePath.c_str()), nullptr};
  char* xzArgv[] = {const_cast<char*>("xz"), const_cast<char*>("-dc"), const_cast<char*>("-T1"),
                    const_cast<char*>(xzPath.c_str()), nullptr};

  Run bestReader = {true, 1e30, 0, 0};
  Run bestXz = {true, 1e30, 0, 0};
  long baselineKib = 0;
  long peakKib = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string report;
    Run r = Spawn(readerArgv, &report);
    Run x = Spawn(xzArgv, nullptr);
    if (!r.ok || !x.ok) {
      fprintf(stderr, "a decoder failed (reader %d, xz %d)\n", r.ok, x.ok);
      return 1;
    }
    if (r.seconds < bestReader.seconds) bestReader = r;
    if (x.seconds < bestXz.seconds) bestXz = x;
    long before = 0, peak = 0;
    if (sscanf(report.c_str(), "%ld %ld", &before, &peak) == 2 && peak > peakKib) {
      peakKib = peak;
      baselineKib = before;
    }
  }

  const double dictMib = 8.0;  // preset 6
  const double readerPeakMib = peakKib / 1024.0;
  const double addedMib = (peakKib - baselineKib) / 1024.0;
  printf("package reader: %8.1f MiB/s  (%.2f s CPU, %.2f s wall)\n", mib / bestReader.seconds,
         bestReader.seconds, bestReader.wall);
  printf("xz -dc -T1:     %8.1f MiB/s  (%.2f s CPU, %.2f s wall)\n", mib / bestXz.seconds,
         bestXz.seconds, bestXz.wall);
  printf("speed ratio reader / xz: %.3f  (target >= 0.95)\n", bestXz.seconds / bestReader.seconds);
  printf("package reader peak RSS: %.1f MiB, of which the extraction added %.1f MiB "
         "(dictionary %.0f MiB; target <= %.0f MiB)\n",
         readerPeakMib, addedMib, dictMib, dictMib + 2);
  printf("xz peak RSS: %.1f MiB\n", bestXz.maxRssKib / 1024.0);

  unlink(xzPath.c_str());
  unlink(archivePath.c_str());
  rmdir(dir.c_str());
  return 0;
}
