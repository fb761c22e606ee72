// upk: creates, lists, extracts, inspects, refreshes and verifies update archives.
// Exit status: 0 success, 1 failure (one "upk: " line on standard error, after any message of
// the archive library), 2 usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/package_reader.h"
#include "archive/product_info.h"
#include "archive/upk.h"
#include "archive/upk_create.h"
#include "common/result.h"
#include "xzenc.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: upk COMMAND [options] ARCHIVE [NAME...]\n"
    "Creates and inspects update archives.\n"
    "\n"
    "Commands:\n"
    "  create   make an archive from files\n"
    "  list     one line per entry: MODE LENGTH NAME\n"
    "  extract  write entries out as files\n"
    "  info     header, product information and entry count\n"
    "  refresh  replace the product id and version\n"
    "  verify   check the product id and that the archive is no downgrade\n"
    "\n"
    "upk COMMAND --help describes one command.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

struct Command {
  const char* name;
  const char* options;  // option letters it takes: p v C c, x (--xz), r (--raw)
  int minArgs;          // positional arguments, ARCHIVE included
  int maxArgs;          // -1: no limit
  const char* usage;
};

const Command kCommands[] = {
    {"create", "pvCx", 2, -1,
     "Usage: upk create [-p ID] [-v VERSION] [-C DIR] [--xz | --xz=x86] ARCHIVE NAME...\n"
     "Creates ARCHIVE from the files NAME..., each stored under its NAME as written, with\n"
     "the file's permission bits.\n"
     "  -p ID       product id, at most 63 bytes (default empty)\n"
     "  -v VERSION  product version, at most 31 bytes (default \"0\")\n"
     "  -C DIR      read the files relative to DIR\n"
     "  --xz        store each file as one XZ stream (CRC-64, LZMA2 preset 6)\n"
     "  --xz=x86    the same, with the x86 BCJ filter in front for ELF files\n"
     "Without --xz the files are stored as they are.\n"},
    {"list", "", 1, 1,
     "Usage: upk list ARCHIVE\n"
     "Prints one line per entry in index order: MODE (octal) LENGTH NAME.\n"},
    {"extract", "Cr", 1, -1,
     "Usage: upk extract [-C DIR] [--raw] ARCHIVE [NAME...]\n"
     "Writes the entries NAME... (default: all) below DIR (default: the current directory),\n"
     "XZ-decoded, or as stored with --raw. Absolute names and names with a \"..\" component\n"
     "are refused.\n"},
    {"info", "", 1, 1,
     "Usage: upk info ARCHIVE\n"
     "Prints the header information, the product id and version and the number of entries.\n"},
    {"refresh", "pv", 1, 1,
     "Usage: upk refresh -p ID -v VERSION ARCHIVE\n"
     "Replaces the product id and version of an unsigned archive in place.\n"},
    {"verify", "pc", 1, 1,
     "Usage: upk verify [-p \"ID1,ID2\"] -c CURRENT_VERSION ARCHIVE\n"
     "Succeeds when the archive's product id is among the given ones (any, without -p) and\n"
     "CURRENT_VERSION is not newer than the archive's version; otherwise prints the result\n"
     "code's name on standard error.\n"},
};

struct Options {
  std::string productId;
  std::string version = "0";
  std::string dir;
  std::string current;
  std::string acceptedIds;
  bool haveProductId = false;
  bool haveVersion = false;
  bool haveCurrent = false;
  bool xz = false;
  bool x86 = false;
  bool raw = false;
  std::vector<std::string> args;
};

int UsageError(const Command* command, const std::string& what) {
  fprintf(stderr, "upk: %s (see upk %s--help)\n", what.c_str(),
          command ? (std::string(command->name) + " ").c_str() : "");
  return kExitUsage;
}

int Fail(const std::string& what) {
  fprintf(stderr, "upk: %s\n", what.c_str());
  return kExitFailure;
}

// Parses argv[first...] for `command`. Returns -1 when the command should run, else the exit
// status (0 after --help).
int ParseOptions(const Command& command, int argc, char** argv, int first, Options* o) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = arg.size() == 2 && arg[0] == '-' && strchr("pvCc", arg[1]) &&
                        strchr(command.options, arg[1]);
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      o->args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      fputs(command.usage, stdout);
      return kExitOk;
    } else if ((arg == "--xz" || arg == "--xz=x86") && strchr(command.options, 'x')) {
      o->xz = true;
      o->x86 = arg == "--xz=x86";
    } else if (arg == "--raw" && strchr(command.options, 'r')) {
      o->raw = true;
    } else if (valued) {
      if (i + 1 >= argc) return UsageError(&command, "option " + arg + " needs a value");
      const std::string value = argv[++i];
      switch (arg[1]) {
        case 'p':
          o->productId = o->acceptedIds = value;
          o->haveProductId = true;
          break;
        case 'v':
          o->version = value;
          o->haveVersion = true;
          break;
        case 'C':
          o->dir = value;
          break;
        default:
          o->current = value;
          o->haveCurrent = true;
          break;
      }
    } else {
      return UsageError(&command, "unknown option " + arg);
    }
  }
  const int n = static_cast<int>(o->args.size());
  if (n < command.minArgs) return UsageError(&command, "missing arguments");
  if (command.maxArgs >= 0 && n > command.maxArgs)
    return UsageError(&command, "too many arguments");
  return -1;
}

// Removes the scratch directory of `upk create --xz` and whatever is in it.
struct ScratchDir {
  std::string path;
  std::vector<std::string> files;
  ~ScratchDir() {
    for (const std::string& f : files) unlink(f.c_str());
    if (!path.empty()) rmdir(path.c_str());
  }
};

int Create(const Options& o) {
  if (o.productId.size() > kProductIdMax)
    return UsageError(&kCommands[0], "product id longer than 63 bytes");
  if (o.version.size() > kProductVersionMax)
    return UsageError(&kCommands[0], "product version longer than 31 bytes");

  const std::string& archive = o.args[0];
  std::vector<std::string> names(o.args.begin() + 1, o.args.end());
  std::vector<std::string> sources;
  for (const std::string& name : names)
    sources.push_back(o.dir.empty() ? name : o.dir + "/" + name);

  ScratchDir scratch;
  if (o.xz) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/upk.XXXXXX";
    if (!mkdtemp(templ.data()))
      return Fail("cannot create a scratch directory: " + std::string(strerror(errno)));
    scratch.path = templ;
    for (size_t i = 0; i < sources.size(); ++i) {
      struct stat st;
      if (stat(sources[i].c_str(), &st) != 0)
        return Fail("cannot read " + sources[i] + ": " + strerror(errno));
      if (!S_ISREG(st.st_mode)) return Fail("not a regular file: " + sources[i]);
      std::string packed = scratch.path + "/" + std::to_string(i);
      scratch.files.push_back(packed);
      std::string error;
      if (!XzEncodeFile(sources[i], packed, o.x86 ? kXzBcjElf : kXzBcjNever, nullptr, &error))
        return Fail(error);
      // The archive takes each entry's mode from the file it reads.
      if (chmod(packed.c_str(), st.st_mode & 0777) != 0)
        return Fail("cannot set the mode of " + packed);
      sources[i] = packed;
    }
  }

  std::vector<const char*> nameArgs, sourceArgs;
  for (size_t i = 0; i < names.size(); ++i) {
    nameArgs.push_back(names[i].c_str());
    sourceArgs.push_back(sources[i].c_str());
  }
  UpkProductInfo info = {const_cast<char*>(o.productId.c_str()),
                         const_cast<char*>(o.version.c_str())};
  if (upk_create_archive_named(archive.c_str(), static_cast<int>(names.size()), nameArgs.data(),
                               sourceArgs.data(), &info) != 0)
    return Fail("cannot create " + archive);
  return kExitOk;
}

// Every entry in index order; false when the index cannot be loaded.
bool EntriesInIndexOrder(UpkArchive* archive, std::vector<const UpkEntry*>* entries) {
  int rv = upk_for_each_entry(
      archive,
      [](UpkArchive*, const UpkEntry* e, void* user) {
        static_cast<std::vector<const UpkEntry*>*>(user)->push_back(e);
        return 0;
      },
      entries);
  std::sort(entries->begin(), entries->end(),
            [](const UpkEntry* a, const UpkEntry* b) { return a->ordinal < b->ordinal; });
  return rv == 0;
}

int List(const Options& o) {
  UpkArchive* archive = upk_open(o.args[0].c_str());
  if (!archive) return Fail("cannot open " + o.args[0]);
  std::vector<const UpkEntry*> entries;
  bool ok = EntriesInIndexOrder(archive, &entries);
  if (ok)
    for (const UpkEntry* e : entries) printf("%o %u %s\n", e->mode, e->length, e->name);
  upk_close(archive);
  return ok ? kExitOk : Fail("cannot read the index of " + o.args[0]);
}

// Decodes one entry to the file of its name below the current directory.
int ExtractDecoded(PackageReader& reader, const UpkEntry* entry) {
  std::string name = entry->name;
  make_parent_dirs(name.data());
  // The reader's creat would follow a link left in the entry's place.
  struct stat st;
  if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Fail("refusing to write through the symbolic link " + name);
  int rv = reader.ExtractToFile(entry->name, name.c_str());
  if (rv != UE_OK) {
    const char* code = ResultName(rv);
    return Fail("cannot extract " + name + ": " + (code ? code : std::to_string(rv)));
  }
  return kExitOk;
}

int Extract(const Options& o) {
  PackageReader reader;
  if (reader.Open(o.args[0].c_str()) != UE_OK) return Fail("cannot open " + o.args[0]);
  UpkArchive* archive = reader.archive;

  std::vector<const UpkEntry*> entries;
  if (o.args.size() == 1) {
    if (!EntriesInIndexOrder(archive, &entries))
      return Fail("cannot read the index of " + o.args[0]);
  } else {
    for (size_t i = 1; i < o.args.size(); ++i) {
      const UpkEntry* e = upk_find_entry(archive, o.args[i].c_str());
      if (!e) return Fail("no entry " + o.args[i] + " in " + o.args[0]);
      entries.push_back(e);
    }
  }

  // The archive is open already, so its path may be relative to where we started.
  if (!o.dir.empty()) {
    std::string inside = o.dir + "/x";  // makes DIR itself and its missing parents
    make_parent_dirs(inside.data());
    if (chdir(o.dir.c_str()) != 0) return Fail("cannot enter " + o.dir + ": " + strerror(errno));
  }
  for (const UpkEntry* e : entries) {
    if (!upk_entry_name_is_safe(e->name))
      return Fail(std::string("refusing unsafe entry name ") + e->name);
    // Of several entries with one name, the first counts, as for a lookup.
    if (upk_find_entry(archive, e->name) != e) continue;
    if (o.raw) {
      if (upk_test_callback(archive, e, nullptr) != 0)
        return Fail(std::string("cannot extract ") + e->name);
    } else if (int rv = ExtractDecoded(reader, e); rv != kExitOk) {
      return rv;
    }
  }
  return kExitOk;
}

int Info(const Options& o) {
  const char* path = o.args[0].c_str();
  int hasSignature = 0;
  if (get_upk_file_info(path, &hasSignature, nullptr, nullptr, nullptr, nullptr) != 0)
    return Fail(std::string("cannot read the header of ") + path);
  if (!hasSignature) {
    printf("header: short\n");
  } else {
    uint32_t signatures = 0, blocksOffset = 0, blockCount = 0;
    int hasBlocks = 0;
    if (get_upk_file_info(path, &hasSignature, &signatures, &hasBlocks, &blocksOffset,
                          &blockCount) != 0)
      return Fail(std::string("cannot read the header of ") + path);
    printf("header: extended\nsignatures: %u\n", signatures);
    if (hasBlocks)
      printf("additional blocks: %u at offset %u\n", blockCount, blocksOffset);
    else
      printf("additional blocks: none\n");
  }

  UpkProductInfo info = {nullptr, nullptr};
  if (hasSignature && read_product_info_block(path, &info) == 0) {
    printf("product id: %s\nproduct version: %s\n", info.product_id, info.product_version);
    upk_free_product_info(&info);
  } else {
    printf("product information: none\n");
  }

  UpkArchive* archive = upk_open(path);
  if (!archive) return Fail(std::string("cannot open ") + path);
  std::vector<const UpkEntry*> entries;
  bool ok = EntriesInIndexOrder(archive, &entries);
  upk_close(archive);
  if (!ok) return Fail(std::string("cannot read the index of ") + path);
  printf("entries: %zu\n", entries.size());
  return kExitOk;
}

int Refresh(const Options& o) {
  if (!o.haveProductId || !o.haveVersion)
    return UsageError(&kCommands[4], "-p and -v are required");
  UpkProductInfo info = {const_cast<char*>(o.productId.c_str()),
                         const_cast<char*>(o.version.c_str())};
  if (upk_refresh_product_info(o.args[0].c_str(), &info) != 0)
    return Fail("cannot refresh " + o.args[0]);
  return kExitOk;
}

int Verify(const Options& o) {
  if (!o.haveCurrent) return UsageError(&kCommands[5], "-c is required");
  PackageReader reader;
  int rv = reader.Open(o.args[0].c_str());
  if (rv == UE_OK)
    rv = VerifyProductInfo(reader, o.haveProductId ? o.acceptedIds.c_str() : nullptr,
                           o.current.c_str());
  if (rv == UE_OK) return kExitOk;
  const char* name = ResultName(rv);
  fprintf(stderr, "%s\n", name ? name : std::to_string(rv).c_str());
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return UsageError(nullptr, "missing command");
  const std::string word = argv[1];
  if (word == "--help" || word == "-h") {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  using Runner = int (*)(const Options&);
  const Runner kRunners[] = {Create, List, Extract, Info, Refresh, Verify};
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    if (word != kCommands[i].name) continue;
    Options options;
    int status = ParseOptions(kCommands[i], argc, argv, 2, &options);
    return status >= 0 ? status : kRunners[i](options);
  }
  return UsageError(nullptr, "unknown command " + word);
}
