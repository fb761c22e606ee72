// The upk commands that look into an archive without changing anything: list -l, test, check,
// cat and explain.
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/package_reader.h"
#include "archive/upk_create.h"
#include "common/globals.h"
#include "common/names.h"
#include "common/path_format.h"
#include "common/raii.h"
#include "common/result.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "manifest/actions.h"
#include "manifest/dry_run.h"
#include "manifest/installed.h"
#include "manifest/manifest.h"
#include "manifest/run.h"
#include "manifest_words.h"
#include "upk_tool.h"

namespace {

constexpr char kNoIndex[] = "the archive's index cannot be read: it is cut short or malformed";
constexpr char kNoManifest[] =
    "no manifest: the archive holds neither updatev3.manifest nor updatev2.manifest";

// Stored size over decoded size, so smaller is better packed: 250 bytes stored for 1000 decoded
// gives "0.250". An empty entry gives "-" instead of a division by zero.
std::string Ratio(uint64_t stored, uint64_t decoded) {
  if (decoded == 0) return "-";
  char text[32];
  snprintf(text, sizeof(text), "%.3f", static_cast<double>(stored) / static_cast<double>(decoded));
  return text;
}

// A stream that discards what is written to it: decoding without keeping the result.
UniqueFile NullStream() { return UniqueFile(fopen("/dev/null", "wb")); }

// A scratch directory with an "updating" directory inside, for the checks that parse a
// manifest (its relative paths are made absolute against a base directory) and extract
// patches. Removed with everything in it at the end.
struct Scratch {
  // Empty until mkdtemp has succeeded, and the destructor goes by that: an empty path means there
  // is nothing to remove.
  char path[kMaxPath] = {};
  ~Scratch() {
    if (path[0]) (void)ensure_remove_recursive(path, false);
  }
  bool Make() {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so path holds the real name afterwards. On failure path
    // is cleared, or the destructor would try to remove the template's name. A TMPDIR set to
    // nothing counts as unset.
    if (!FormatPath(path, "%s/upk.XXXXXX", tmp && *tmp ? tmp : "/tmp") || !mkdtemp(path)) {
      path[0] = '\0';
      return false;
    }
    char updating[kMaxPath];
    // If this step fails, path stays set, so the directory already made is still removed.
    return FormatPath(updating, "%s/updating", path) && mkdir(updating, 0700) == 0;
  }
};

// The archive entries the manifest's actions take data from: each add's path and each patch's
// patch entry.
std::vector<const char*> EntriesNamedBy(const ActionSequence& sequence) {
  // The pointers are taken from the actions and not copied, so the list must not outlive the
  // sequence. Actions of other types add no name.
  std::vector<const char*> names;
  for (Action* a = sequence.firstAction; a; a = a->nextAction) {
    if (auto* patch = dynamic_cast<PatchAction*>(a)) {
      names.push_back(patch->patchEntry);
    } else if (auto* add = dynamic_cast<AddAction*>(a)) {
      names.push_back(add->target.manifestPath);
    }
  }
  return names;
}

// Copies the log of the run (its lines kept in a temporary file until the log is closed) to
// standard error.
void CopyLogToStderr(const char* dir) {
  PrimaryLogger().Close();
  char logPath[kMaxPath];
  std::string log;
  // The log is read without a size limit. If it cannot be read, nothing is printed and the check's
  // result is unaffected.
  if (FormatPath(logPath, "%s/upk.log", dir) && ReadWhole(logPath, SIZE_MAX, &log) == 0)
    fputs(log.c_str(), stderr);
}

}  // namespace

// Prints the table from the index and each entry's stated size, then the manifest line by line in
// words. An index that cannot be read is a failure, but a missing or undecodable manifest is not:
// the listing above it is still good.
int ListLong(const Invocation& in) {
  PackageReader reader;
  if (int status = OpenArchive(reader, in.Archive()); status != kExitOk) return status;
  std::vector<const UpkEntry*> entries;
  if (int rv = EntriesInIndexOrder(reader.archive, &entries); rv != UE_OK)
    return CannotReadIndex(in.Archive(), rv);
  printf("%5s %12s %12s %6s %s\n", "MODE", "STORED", "DECODED", "RATIO", "NAME");
  uint64_t storedTotal = 0, decodedTotal = 0;
  bool allDecoded = true;
  for (const UpkEntry* e : entries) {
    uint64_t decoded = 0;
    // The size is looked up rather than found by decoding. When there is none, this row shows "-"
    // and allDecoded turns false for good, so the totals show "?" rather than a sum that leaves
    // entries out.
    const bool known = xz_entry_stated_size(reader.archive, e, &decoded);
    allDecoded = allDecoded && known;
    // Added up in 64 bits, since the 32-bit lengths of several entries can exceed 32 bits
    // together.
    storedTotal += e->length;
    decodedTotal += decoded;
    printf("%5o %12u %12s %6s %s\n", e->mode, e->length,
           known ? std::to_string(decoded).c_str() : "-",
           known ? Ratio(e->length, decoded).c_str() : "-", e->name);
  }
  printf("%zu entries, %llu bytes stored, %s bytes decoded, ratio %s\n", entries.size(),
         static_cast<unsigned long long>(storedTotal),
         allDecoded ? std::to_string(decodedTotal).c_str() : "?",
         allDecoded ? Ratio(storedTotal, decodedTotal).c_str() : "?");
  // What the update does, for a reader who does not know the manifest's syntax.
  std::string manifest;
  const char* manifestName = nullptr;
  if (ReadArchiveManifest(reader, &manifest, &manifestName) != UE_OK) {
    // A name without a manifest text means that one was found but could not be decoded. With no
    // name, the archive holds none and nothing is said.
    if (manifestName) printf("%s cannot be decoded\n", manifestName);
    return kExitOk;
  }
  printf("%s in words:\n", manifestName);
  size_t start = 0;
  while (start < manifest.size()) {
    // Either character ends a line, so a "\r\n" pair produces an empty piece between the two.
    // Pieces for which there are no words are not printed.
    size_t end = manifest.find_first_of("\r\n", start);
    if (end == std::string::npos) end = manifest.size();
    const std::string words = ManifestLineInWords(manifest.substr(start, end - start));
    if (!words.empty()) printf("  %s\n", words.c_str());
    start = end + 1;
  }
  return kExitOk;
}

// Goes from the outside in: header, index, each entry, then the manifest. A damaged header or
// index ends the test at once because the later stages depend on it; bad entries are counted and
// the loop goes on, so one run names them all.
int Test(const Invocation& in) {
  const std::string& path = in.Archive();
  const bool verbose = in.args.Has(kOptVerbose) && !in.args.Has(kOptQuiet);
  int problems = 0;
  auto problem = [&](const std::string& what) {
    fprintf(stderr, "upk: %s: %s\n", path.c_str(), what.c_str());
    problems++;
  };

  // The header: magic and index offset. A cut archive has lost its index, which comes last.
  struct stat st;
  UniqueFile file(fopen(path.c_str(), "rb"));
  if (!file || fstat(fileno(file.get()), &st) != 0)
    return Fail("cannot open " + path + ": " + strerror(errno));
  unsigned char header[8];
  // The header is read by hand before the reader opens the archive, so a wrong magic or a cut file
  // gets its own exact message.
  if (fread(header, 1, sizeof(header), file.get()) != sizeof(header) ||
      memcmp(header, kUpkMagic, sizeof(kUpkMagic)) != 0) {
    problem("not an update archive (it does not start with UPK1)");
    return kExitFailure;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t indexOffset = upk_get_be32(header + 4);
  // At least four bytes must remain at the index offset. In a file of 100 bytes an offset of 96
  // passes and 97 is cut short. The offset is held in 64 bits so that adding 4 to a value near the
  // 32-bit maximum cannot wrap.
  if (indexOffset + 4 > size) {
    problem("cut short: the index at byte " + std::to_string(indexOffset) +
            " lies beyond the end of the file (" + std::to_string(size) + " bytes)");
    return kExitFailure;
  }
  file.reset();

  PackageReader reader;
  if (int status = OpenArchive(reader, path); status != kExitOk) return status;
  std::vector<const UpkEntry*> entries;
  if (EntriesInIndexOrder(reader.archive, &entries) != UE_OK) {
    problem(kNoIndex);
    return kExitFailure;
  }

  UniqueFile sink = NullStream();
  if (!sink) return Fail("cannot open /dev/null");
  for (const UpkEntry* e : entries) {
    const std::string name = e->name;
    // Entry data lies between the header and the index.
    if (e->offset < sizeof(header) || uint64_t{e->offset} + e->length > indexOffset) {
      problem(name + ": its stored bytes (" + std::to_string(e->length) + " at byte " +
              std::to_string(e->offset) + ") lie outside the data area");
      continue;
    }
    // Reported without leaving the loop: decoding goes to the sink and not to a path, so the name
    // does no harm here and the data is still tested.
    if (!upk_entry_name_is_safe(e->name)) problem(name + ": unsafe name (absolute or with \"..\")");
    // A lookup by name returns one entry. When that is not the entry at hand, another one of the
    // same name hides it, and decoding it would test bytes no lookup reaches.
    if (upk_find_entry(reader.archive, e->name) != e) {
      problem(name + ": a second entry of that name, which nothing reads");
      continue;
    }
    int rv = reader.ExtractEntry(e, sink.get());
    if (rv != UE_OK) {
      problem(name + ": " + ResultText(rv));
    } else if (verbose) {
      printf("%s: OK\n", e->name);
    }
  }

  // The manifest, parsed as the updater parses it, against an empty installation: the
  // precomplete list and "rmrfdir" trees of a real one are upk check's business.
  std::string text;
  const char* manifestName = nullptr;
  int rv = ReadArchiveManifest(reader, &text, &manifestName);
  if (!manifestName) {
    problem(kNoManifest);
  } else if (rv != UE_OK) {
    problem(std::string(manifestName) + ": " + ResultText(rv));
  } else {
    Scratch scratch;
    if (!scratch.Make()) return Fail("cannot create a scratch directory: " + std::string(strerror(errno)));
    UpdateRun run;
    // Both directories point at the scratch directory, so the paths the parser makes absolute lie
    // there and not in a real installation.
    if (!FormatPath(run.paths.installDir, "%s", scratch.path) ||
        !FormatPath(run.paths.workingDir, "%s", scratch.path)) {
      return Fail("scratch directory path too long");
    }
    ActionSequence sequence(&run);
    rv = ParseManifest(text.data(), sequence);
    if (rv != UE_OK) {
      problem(std::string(manifestName) + ": " + ResultText(rv));
    } else if (sequence.count == 0) {
      problem(std::string(manifestName) + ": " + ResultText(UE_EMPTY_ACTION_LIST));
    }
    // Runs after a failed parse too, over the actions the sequence holds by then, so missing
    // entries can be named in the same run.
    for (const char* name : EntriesNamedBy(sequence)) {
      if (!upk_find_entry(reader.archive, name))
        problem(std::string(manifestName) + " names the entry " + name + ", which is missing");
    }
    if (verbose && rv == UE_OK)
      printf("%s: OK, %d actions\n", manifestName, sequence.count);
  }
  if (verbose) {
    printf("%s: %zu entries, %d problem%s\n", path.c_str(), entries.size(), problems,
           problems == 1 ? "" : "s");
  }
  return problems ? kExitFailure : kExitOk;
}

namespace {

// The numbers behind the summary line of Check. Each step adds one to steps and one to exactly one
// of the other counters, so those add up to steps.
struct CheckTally {
  bool quiet;
  int steps = 0, skipped = 0, failed = 0;
  int add = 0, patch = 0, remove = 0, rmdir = 0;
  int other = 0;  // links, directories with a mode, mode changes, unlinks
};

// The callback that DryRunPrepare calls for a step, with Check's CheckTally as user. The order of
// the tests matters: a failure comes first, then a skip, then steps described by their detail
// text, and what is left is counted by its verb.
void PrintStep(const PlannedStep& step, void* user) {
  auto* tally = static_cast<CheckTally*>(user);
  tally->steps++;
  const bool isDir = strcmp(step.verb, "rmdir") == 0 || strcmp(step.verb, "mkdir") == 0;
  const std::string path = std::string(step.path) + (isDir ? "/" : "");
  if (step.rv != UE_OK) {
    tally->failed++;
    // Printed with -q as well, since the failing steps are what a quiet run is for.
    printf("FAIL    %s %s: %s\n", step.keyword, path.c_str(), ResultText(step.rv));
    return;
  }
  if (step.skipped) {
    tally->skipped++;
    if (tally->quiet) return;
    // A condition is a path whose presence decided the step. "add-if-not" is skipped because the
    // path is there, the other conditional keywords because it is not.
    if (step.condition) {
      printf("skip    %s %s: %s is %s\n", step.keyword, path.c_str(), step.condition,
             strcmp(step.keyword, "add-if-not") == 0 ? "present" : "absent");
    } else {
      printf("skip    %s %s: not installed\n", step.verb, path.c_str());
    }
    return;
  }
  if (step.detail) {
    tally->other++;
    if (!tally->quiet) printf("%-7s %s\n", step.verb, step.detail);
    return;
  }
  // A verb other than "add" and "patch" counts as a directory step if isDir is set, and as a
  // removal otherwise.
  int* count = strcmp(step.verb, "add") == 0     ? &tally->add
               : strcmp(step.verb, "patch") == 0 ? &tally->patch
               : isDir                           ? &tally->rmdir
                                                 : &tally->remove;
  ++*count;
  if (!tally->quiet) printf("%-7s %s\n", step.verb, path.c_str());
}

}  // namespace

// Decides in two stages whether the update would apply. CheckInstalled first compares the archive
// with the installed version and can end the command; only then is the manifest parsed and handed
// to DryRunPrepare, which reports step by step through PrintStep. Problems found on the way are
// printed as FAIL lines and counted in failures, which alone decides the verdict.
int Check(const Invocation& in) {
  const std::string& path = in.Archive();
  const std::string& installDir = in.args.operands[1];
  const bool verbose = in.args.Has(kOptVerbose) && !in.args.Has(kOptQuiet);
  struct stat st;
  char realInstall[PATH_MAX];
  if (stat(installDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !realpath(installDir.c_str(), realInstall))
    return Fail(installDir + " is not a directory");
  // realpath may return up to PATH_MAX bytes, while the run's paths are limited to kMaxPath, so
  // the length is checked again.
  if (strlen(realInstall) >= static_cast<size_t>(kMaxPath))
    return Fail(installDir + ": path too long");

  Scratch scratch;
  if (!scratch.Make()) return Fail("cannot create a scratch directory: " + std::string(strerror(errno)));
  // The dry run's own run: patches are extracted into the scratch directory, never into the
  // installation.
  UpdateRun run;
  if (!FormatPath(run.paths.installDir, "%s", realInstall) ||
      !FormatPath(run.paths.workingDir, "%s", scratch.path)) {
    return Fail(installDir + ": path too long");
  }
  // The log goes into the scratch directory, which must therefore exist by now. Without -v no log
  // is opened here.
  if (verbose) run.log->Open(scratch.path, "upk.log");

  PackageReader& package = run.package;
  if (int status = OpenArchive(package, path); status != kExitOk) return status;
  std::vector<const UpkEntry*> entries;
  // Only noted here, so that a bad index appears below as a FAIL line followed by the usual
  // summary.
  const bool indexRead = EntriesInIndexOrder(package.archive, &entries) == UE_OK;
  std::string text;
  const char* manifestName = nullptr;
  int rv = ReadArchiveManifest(package, &text, &manifestName);
  CheckTally tally{in.args.Has(kOptQuiet)};
  int failures = 0;
  // The updater's own verdict on the installation's record, before any step is looked at.
  int installedRv = UE_OK;
  // Skipped when the index or the manifest could not be read. installedRv then stays UE_OK and the
  // chain of checks below reports the cause.
  if (indexRead && manifestName && rv == UE_OK) {
    std::string fileList;
    const bool haveList = ReadArchiveFileList(package, &fileList) == UE_OK;
    InstalledCheck installed;
    // The archive's file list is optional; a null pointer tells CheckInstalled that there is none.
    installedRv = CheckInstalled(realInstall, package.archive, text.c_str(),
                                 haveList ? &fileList : nullptr, DowngradeAllowed(), &installed);
    if (installedRv == UE_OK || installedRv == UE_ALREADY_APPLIED) {
      // With -q the record line is kept only where it explains something: when there is nothing to
      // do, or before the drift lines.
      if (!tally.quiet || installedRv == UE_ALREADY_APPLIED || !installed.drift.empty())
        printf("record  %s\n", installed.note.c_str());
      // The installation is not what its version was: every entry that differs.
      for (const std::string& path : installed.drift) printf("drift   %s\n", path.c_str());
    } else {
      printf("FAIL    %s: %s\n", installed.note.c_str(), ResultText(installedRv));
      failures++;
    }
  }
  if (installedRv != UE_OK) {
    package.Close();
    printf("%s\n", installedRv == UE_ALREADY_APPLIED
                       ? "nothing to do: the updater would report success and change nothing"
                       : "the update would fail");
    // An update that is already in place is a good outcome, so it exits with 0 although no step
    // was looked at.
    return installedRv == UE_ALREADY_APPLIED ? kExitOk : kExitFailure;
  }
  {
    ActionSequence sequence(&run);  // destroyed before the text its actions point into
    if (!indexRead) {
      printf("FAIL    %s\n", kNoIndex);
      failures++;
    } else if (!manifestName) {
      printf("FAIL    %s\n", kNoManifest);
      failures++;
    } else if (rv != UE_OK) {
      printf("FAIL    %s: %s\n", manifestName, ResultText(rv));
      failures++;
    } else if ((rv = ParseManifest(text.data(), sequence)) != UE_OK) {
      printf("FAIL    %s: %s\n", manifestName, ResultText(rv));
      failures++;
    } else if (sequence.count == 0) {
      printf("FAIL    %s: %s\n", manifestName, ResultText(UE_EMPTY_ACTION_LIST));
      failures++;
    } else {
      // Runs only when the index, the manifest, its parse and a non-empty action list are all in
      // order.
      failures += DryRunPrepare(sequence, PrintStep, &tally);
    }
  }
  package.Close();
  // Has to happen before the function returns, because the scratch directory is removed with the
  // log in it.
  if (verbose) CopyLogToStderr(scratch.path);

  printf("%d steps: %d add, %d patch, %d remove, %d rmdir, ", tally.steps, tally.add,
         tally.patch, tally.remove, tally.rmdir);
  if (tally.other) printf("%d other, ", tally.other);
  printf("%d skipped, %d failing: ", tally.skipped, tally.failed);
  // The verdict follows failures and not tally.failed. An archive without a manifest has no steps
  // at all, so its summary reads "0 failing" and still ends in "the update would fail".
  printf(failures ? "the update would fail\n" : "the update would apply\n");
  return failures ? kExitFailure : kExitOk;
}

int Cat(const Invocation& in) {
  const std::string& name = in.args.operands[1];
  PackageReader reader;
  if (int status = OpenArchive(reader, in.Archive()); status != kExitOk) return status;
  int rv = UE_OK;
  // rv tells the two causes of a null entry apart: an index that could not be read, or a name that
  // is not in it.
  const UpkEntry* entry = upk_find_entry(reader.archive, name.c_str(), &rv);
  if (!entry) return EntryLookupFailure(in.Archive(), name, rv);
  if (in.args.Has(kOptRaw)) {
    char buffer[65536];
    int32_t position = 0, got;
    // Reads pieces of up to 64 KiB, each from where the last one ended, until the result is 0 at
    // the end or negative on an error.
    while ((got = upk_read_entry(reader.archive, entry, position, buffer, sizeof(buffer))) > 0) {
      if (fwrite(buffer, 1, static_cast<size_t>(got), stdout) != static_cast<size_t>(got))
        return Fail("cannot write to standard output");
      position += got;
    }
    // An end before the entry's full length is an error too, so a cut archive does not pass as a
    // short entry.
    if (got < 0 || static_cast<uint32_t>(position) != entry->length)
      return Fail("cannot read " + name + ": " + ResultText(UE_READ));
  } else if ((rv = reader.ExtractEntry(entry, stdout)) != UE_OK) {
    return Fail("cannot decode " + name + ": " + ResultText(rv));
  }
  // Standard output is buffered, so a full disk or a closed pipe may show only when the rest is
  // flushed.
  if (fflush(stdout) != 0) return Fail("cannot write to standard output");
  return kExitOk;
}

int Explain(const Invocation& in) {
  int count = 0;
  const ResultInfo* rows = ResultTable(&count);
  if (in.args.operands.empty()) {
    for (int i = 0; i < count; ++i) printf("%3d  %s\n", rows[i].code, rows[i].text);
    // -1 is printed apart from the table's rows, and the lookup below likewise lets it through
    // without asking ResultName.
    printf("%3d  %s\n", -1, ResultText(-1));
    return kExitOk;
  }
  const std::string& word = in.args.operands[0];
  char* end = nullptr;
  // strtol reports an overflow only through errno and does not reset it on success, so an old
  // value has to be cleared first.
  errno = 0;
  long code = strtol(word.c_str(), &end, 10);
  // Refuses what strtol would let pass: an empty word, which it reads as 0, trailing characters as
  // in "12x", and numbers that a cast to int would change.
  if (word.empty() || *end || errno || code < INT_MIN || code > INT_MAX)
    return in.UsageError("not a result code: " + word);
  if (code != -1 && !ResultName(static_cast<int>(code)))
    return Fail("no result code " + word);
  printf("%ld: %s\n", code, ResultText(static_cast<int>(code)));
  return kExitOk;
}
