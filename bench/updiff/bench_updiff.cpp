// bench_updiff: patch size and generation time of updiff against the bsdiff command on the
// same file pairs. Our patch is measured XZ-compressed the way an update archive stores it
// (preset 9 extreme, pb=0, dictionary cut to the patch), and at preset 6 for comparison.
#include <fcntl.h>
#include <lzma.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "patch/patch_create.h"
#include "xzenc.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Runs a program found on PATH, silencing its output; true when it exits with 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rv = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rv != 0) return false;
  int status;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t XzSize(const std::string& data, uint32_t preset) {
  std::vector<uint8_t> out(lzma_stream_buffer_bound(data.size()));
  size_t outPos = 0;
  if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                              out.data(), &outPos, out.size()) != LZMA_OK)
    return 0;
  return outPos;
}

// A C program of `functions` small functions with strings and a dispatch table. `revision` 1
// changes constants in every 40th function, one string, and inserts a new function a third of
// the way in, which shifts every address after it: what a real rebuild looks like.
std::string ProgramSource(int functions, int revision) {
  std::string src = "#include <stdio.h>\n#include <string.h>\nstatic int table[64];\n";
  char line[512];
  for (int i = 0; i < functions; ++i) {
    if (revision == 1 && i == functions / 3)
      src += "int added(int x) { int s = 0; for (int k = 0; k < x; ++k) s += k * k ^ 0x55; "
             "return s; }\n";
    const int k = (revision == 1 && i % 40 == 7) ? i * 3 + 1 : i * 3;
    snprintf(line, sizeof(line),
             "static const char s%d[] = \"function %d reports value %%d%s\\n\";\n"
             "int f%d(int x) { int t = x * %d + %d; if (t & 1) t ^= %d; "
             "for (int j = 0; j < (x & 7); ++j) t += table[(j + %d) & 63]; "
             "if (x > %d) printf(s%d, t); return t + (int)strlen(s%d); }\n",
             i, i, (revision == 1 && i == functions / 2) ? " (changed)" : "", i, k + 1, i, k, i,
             1000 + i, i, i);
    src += line;
  }
  src += "typedef int (*fn)(int);\nstatic fn all[] = {";
  for (int i = 0; i < functions; ++i) {
    snprintf(line, sizeof(line), "f%d,", i);
    src += line;
  }
  src += "};\nint main(int argc, char** argv) { (void)argv; long sum = 0;\n";
  if (revision == 1) src += "  sum += added(argc);\n";
  src += "  for (unsigned i = 0; i < sizeof(all) / sizeof(all[0]); ++i) sum += all[i](argc);\n"
         "  printf(\"%ld\\n\", sum); return 0; }\n";
  return src;
}

bool BuildProgram(const std::string& dir, const std::string& name, int functions, int revision) {
  const std::string source = dir + "/" + name + ".c";
  return WriteWholeFile(source, ProgramSource(functions, revision)) &&
         Run({"gcc", "-O2", "-o", dir + "/" + name, source});
}

// `base` with an edit in one place: a few bytes changed and 32 KiB of random bytes (from a
// fixed seed) inserted near the middle, data that no compressor can shrink.
std::string LocalEdit(const std::string& base) {
  std::string out = base;
  const size_t at = out.size() / 2;
  for (size_t i = 0; i < 64 && at + i < out.size(); ++i) out[at + i] ^= 0x21;
  std::string random(32 << 10, '\0');
  SeededRandom state = {0x9e3779b97f4a7c15u};
  for (char& c : random) c = static_cast<char>(state.Next() >> 56);
  out.insert(std::min(at + 64, out.size()), random);
  return out;
}

struct Pair {
  std::string name, oldPath, newPath;
};

void Measure(const Pair& p, const std::string& dir) {
  std::string oldData, newData, patch;
  if (!ReadWholeFile(p.oldPath, &oldData) || !ReadWholeFile(p.newPath, &newData)) {
    printf("%-26s  (cannot read the pair)\n", p.name.c_str());
    return;
  }
  // Small pairs run three times and keep the best time of each tool.
  const int rounds = oldData.size() < (4u << 20) ? 3 : 1;
  double ours = 1e9, xz6 = 1e9, theirs = 1e9;
  size_t size6 = 0, size9 = 0;
  const std::string bsdiffOut = dir + "/bsdiff.out";
  bool bsdiffOk = true;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    if (!MakePatch(oldData, newData, &patch)) {
      printf("%-26s  (updiff failed)\n", p.name.c_str());
      return;
    }
    ours = std::min(ours, Seconds(t));
    t = Clock::now();
    size6 = XzSize(patch, 6);
    xz6 = std::min(xz6, Seconds(t));
    t = Clock::now();
    bsdiffOk = bsdiffOk && Run({"bsdiff", p.oldPath, p.newPath, bsdiffOut});
    theirs = std::min(theirs, Seconds(t));
  }
  // As mkupdate stores it: the generator variant that compresses smallest at the quick
  // setting, compressed for size.
  std::string error;
  uint64_t stored = 0;
  size_t diffStart, extraStart;
  if (!MakeCheapestPatch(oldData, newData, XzQuickSize, &patch)) {
    printf("%-26s  (updiff failed)\n", p.name.c_str());
    return;
  }
  PatchBlockStarts(patch, &diffStart, &extraStart);
  if (!XzEncodePatch(patch, diffStart, extraStart, dir + "/patch.xz", &stored, &error)) {
    printf("%-26s  (%s)\n", p.name.c_str(), error.c_str());
    return;
  }
  size9 = static_cast<size_t>(stored);
  struct stat st;
  const size_t bsdiffSize = bsdiffOk && stat(bsdiffOut.c_str(), &st) == 0 ? st.st_size : 0;
  if (!bsdiffSize) {
    printf("%-26s  (bsdiff failed or missing)\n", p.name.c_str());
    return;
  }
  printf("%-26s %9zu %9zu | %8zu %8zu %8zu %5.3f | %6.3f %6.3f %6.3f %5.2f %5.2f\n",
         p.name.c_str(), oldData.size(), newData.size(), size6, size9, bsdiffSize,
         static_cast<double>(size9) / bsdiffSize, ours, xz6, theirs, ours / theirs,
         (ours + xz6) / theirs);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench_updiff.XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("bench_updiff: mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;

  std::vector<Pair> pairs;
  for (int functions : {300, 3000}) {
    const std::string name = "prog" + std::to_string(functions);
    if (BuildProgram(dir, name + "_v1", functions, 0) &&
        BuildProgram(dir, name + "_v2", functions, 1))
      pairs.push_back({"gcc build, " + std::to_string(functions) + " fns",
                       dir + "/" + name + "_v1", dir + "/" + name + "_v2"});
    else
      printf("(gcc not usable: skipping the %d-function program)\n", functions);
  }
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                          "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0"}) {
    std::string data;
    if (!ReadWholeFile(lib, &data) || data.empty()) continue;
    const std::string base = strrchr(lib, '/') + 1;
    const std::string edited = dir + "/" + base + ".edited";
    if (WriteWholeFile(edited, LocalEdit(data)))
      pairs.push_back({base + " random insert", lib, edited});
  }

  printf("%-26s %9s %9s | %8s %8s %8s %5s | %6s %6s %6s %5s %5s\n", "pair", "old", "new",
         "ours.xz6", "ours.9e0", "bsdiff", "size", "diff", "xz6", "bsdiff", "time", "time");
  printf("%-26s %9s %9s | %8s %8s %8s %5s | %6s %6s %6s %5s %5s\n", "", "bytes", "bytes",
         "bytes", "bytes", "bytes", "ratio", "s", "s", "s", "diff", "+xz6");
  for (const Pair& p : pairs) Measure(p, dir);
  printf("size ratio = ours.9e0 (as stored in an archive) / bsdiff, target <= 0.90 for real\n"
         "pairs (the gcc builds) and <= 1.03 for the synthetic ones (random insert); time\n"
         "ratios = ours / bsdiff, for the diff alone and with an XZ -6 step; below 1 means ours\n"
         "is smaller or faster\n");

  Run({"rm", "-rf", dir});
  return 0;
}
