// updiff: makes a binary patch that turns one file into another, or applies one with the
// applier's own engine.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli.h"
#include "common/raii.h"
#include "common/result.h"
#include "patch/patch.h"
#include "patch/patch_create.h"

namespace {

constexpr char kUsage[] =
    "usage: updiff [-f] OLD NEW PATCH        write a patch that turns OLD into NEW\n"
    "       updiff [-f] --apply OLD PATCH NEW  rebuild NEW from OLD and PATCH\n"
    "       updiff --help | --version\n"
    "An existing PATCH or NEW is overwritten only with -f (--force).\n"
    "Files may be up to 2147483647 bytes. Exit status: 0 done, 1 failed, 2 usage error.\n";

using File = UniqueFile;

// One line on stderr naming the file and what went wrong; returns the failure status.
int Fail(const char* path, const char* reason) {
  fprintf(stderr, "updiff: %s: %s\n", path, reason);
  return 1;
}

// Reads `path` whole; on failure prints the reason and returns false.
bool ReadInput(const char* path, std::string* data) {
  switch (int error = ReadWhole(path, kMaxPatchInput, data)) {
    case 0: return true;
    case EINVAL: Fail(path, "not a regular file"); return false;
    case EFBIG: Fail(path, "too large for the patch format (more than 2147483647 bytes)"); return false;
    case EIO: Fail(path, "changed or unreadable while reading"); return false;
    default: Fail(path, strerror(error)); return false;
  }
}

// Opens `path` for writing; *regular tells whether a failed write may remove it (never a
// device or anything else that is not an ordinary file).
FILE* OpenOutput(const char* path, bool* regular) {
  FILE* f = fopen(path, "wb");
  struct stat st;
  *regular = f && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  return f;
}

// Writes `data` to `path`; a file that could not be written whole is removed.
bool WriteWhole(const char* path, const std::string& data) {
  bool regular;
  FILE* f = OpenOutput(path, &regular);
  if (!f) {
    Fail(path, strerror(errno));
    return false;
  }
  const bool written = fwrite(data.data(), 1, data.size(), f) == data.size();
  const int err = errno;
  if (fclose(f) != 0 || !written) {
    if (regular) remove(path);
    Fail(path, strerror(written ? errno : err));
    return false;
  }
  return true;
}

// Refuses, before any work, an output that exists (unless -f) or cannot be written.
bool OutputUsable(const char* path, bool force) {
  const std::string why = OutputPathProblem(path, force);
  if (why.empty()) return true;
  fprintf(stderr, "updiff: %s\n", why.c_str());
  return false;
}

int MakeCommand(const char* oldPath, const char* newPath, const char* patchPath, bool force) {
  if (!OutputUsable(patchPath, force)) return 1;
  std::string oldData, newData, patch;
  if (!ReadInput(oldPath, &oldData) || !ReadInput(newPath, &newData)) return 1;
  if (!MakePatch(oldData, newData, &patch)) return Fail(patchPath, "out of memory");
  return WriteWhole(patchPath, patch) ? 0 : 1;
}

const char* Describe(int code) {
  switch (code) {
    case UE_READ: return "cannot read it whole";
    case UE_PATCH_HEADER: return "not a valid patch";
    case UE_SOURCE_SIZE: return "OLD has the wrong size for this patch";
    case UE_SOURCE_CRC: return "OLD has the wrong contents for this patch";
    case UE_MEMORY:
    case UE_PATCH_MEMORY: return "out of memory";
    case UE_PATCH_WRITE: return "cannot write the new file";
    default: return ResultText(code);
  }
}

int ApplyCommand(const char* oldPath, const char* patchPath, const char* newPath, bool force) {
  File patchFile(fopen(patchPath, "rb"));
  if (!patchFile) return Fail(patchPath, strerror(errno));
  File oldFile(fopen(oldPath, "rb"));
  if (!oldFile) return Fail(oldPath, strerror(errno));

  PatchHeader header;
  int rv = ReadPatchHeader(patchFile.get(), &header);
  if (rv != UE_OK) return Fail(patchPath, Describe(rv));
  unsigned char* raw = nullptr;
  rv = LoadSourceFile(oldFile.get(), &header, oldPath, &raw);
  std::unique_ptr<unsigned char, BigFree> source(raw);
  if (rv != UE_OK) return Fail(oldPath, Describe(rv));
  oldFile.reset();

  // The patch is still being read: opening it as the output would truncate it, and the
  // failure that follows would then remove it.
  struct stat patchStat, newStat;
  if (fstat(fileno(patchFile.get()), &patchStat) == 0 && stat(newPath, &newStat) == 0 &&
      patchStat.st_dev == newStat.st_dev && patchStat.st_ino == newStat.st_ino) {
    return Fail(newPath, "is the patch itself; name another file for the output");
  }
  if (!OutputUsable(newPath, force)) return 1;
  bool regular;
  FILE* out = OpenOutput(newPath, &regular);
  if (!out) return Fail(newPath, strerror(errno));
  rv = ApplyPatch(&header, patchFile.get(), source.get(), out);
  if (fclose(out) != 0 && rv == UE_OK) rv = UE_PATCH_WRITE;
  if (rv != UE_OK) {
    if (regular) remove(newPath);
    return Fail(rv == UE_PATCH_WRITE ? newPath : patchPath, Describe(rv));
  }
  return 0;
}

// A usage error shows the short usage text after the reason: it is all there is to read.
int Usage(const std::string& what) {
  fprintf(stderr, "updiff: %s\n", what.c_str());
  fputs(kUsage, stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr CliOption kOptions[] = {{'a', 0, "apply", kCliFlag}, {'f', 'f', "force", kCliFlag}};
  CliArgs args;
  std::string error;
  const CliParse parsed = ParseCommandLine(kOptions, argc, argv, 1, &args, &error);
  if (int status = CliAnswer(parsed, "updiff", kUsage); status >= 0) return status;
  if (parsed == kCliUsageError) return Usage(error);
  if (args.operands.size() != 3) return Usage("three file names needed");
  const char* a = args.operands[0].c_str();
  const char* b = args.operands[1].c_str();
  const char* c = args.operands[2].c_str();
  const bool force = args.Has('f');
  return args.Has('a') ? ApplyCommand(a, b, c, force) : MakeCommand(a, b, c, force);
}
