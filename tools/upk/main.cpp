// upk: creates, lists, extracts, inspects, tests, checks, refreshes, verifies and signs update
// archives, and shows release feeds.
// Exit status: 0 success, 1 failure (one "upk: " line on standard error), 2 usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/package_reader.h"
#include "archive/product_info.h"
#include "archive/signing_key.h"
#include "archive/upk.h"
#include "archive/upk_create.h"
#include "archive/upk_signature.h"
#include "common/result.h"
#include "signing.h"
#include "upk_tool.h"
#include "xzenc.h"

// Passes on the program and command name, such as "upk create", so that the message can point to
// that command's own help.
int Invocation::UsageError(const std::string& what) const {
  const std::string help = std::string(kProgram) + " " + command.name;
  return CliUsageError(kProgram, what, help.c_str());
}

// Returns the exit status, so that a command can print its one error line and leave with "return
// Fail(...)".
int Fail(const std::string& what) {
  fprintf(stderr, "upk: %s\n", what.c_str());
  return kExitFailure;
}

// Collects pointers to the archive's own entries, so they are valid only while the archive stays
// open. Commands that print or extract must finish with the list before closing.
int EntriesInIndexOrder(UpkArchive* archive, std::vector<const UpkEntry*>* entries) {
  int rv = upk_for_each_entry(
      archive,
      [](UpkArchive*, const UpkEntry* e, void* user) {
        static_cast<std::vector<const UpkEntry*>*>(user)->push_back(e);
        return 0;
      },
      entries);
  // The order in which the walk visits entries is not relied on; the ordinal restores the order of
  // the index. After a failed walk the list may be incomplete, so callers test the returned code
  // first.
  std::sort(entries->begin(), entries->end(),
            [](const UpkEntry* a, const UpkEntry* b) { return a->ordinal < b->ordinal; });
  return rv;
}

int CannotOpen(const std::string& path, int rv) {
  return Fail("cannot open " + path + ": " + FailureReason(rv, errno));
}

// Returns an exit status and prints the error itself, so callers only pass on a value other than
// kExitOk.
int OpenArchive(PackageReader& reader, const std::string& path) {
  int why = UE_OK;
  const int rv = reader.Open(path.c_str(), &why);
  if (rv == UE_OK) return kExitOk;
  // The reader's second result says more exactly what went wrong and is preferred when it is set;
  // otherwise the plain return code is reported.
  return CannotOpen(path, why != UE_OK ? why : rv);
}

int CannotReadIndex(const std::string& path, int rv) {
  return Fail("cannot read the index of " + path + ": " + FailureReason(rv, errno));
}

// For a lookup that returned no entry: a code other than UE_OK means that the index could not be
// read, while UE_OK means that it was read and the name is not in it.
int EntryLookupFailure(const std::string& path, const std::string& name, int rv) {
  return rv != UE_OK ? CannotReadIndex(path, rv) : Fail("no entry " + name + " in " + path);
}

namespace {

// These options are shared by the tables further down. A letter has its meaning only within one
// command's table, so two options with the same letter must not be put into the same table.
constexpr CliOption kProductId = {kOptProductId, 'p', "product-id", kCliValue};
// -v is "verbose" in every program; as the product version it is the old spelling that create
// and refresh keep for the scripts written against them, documented as such.
constexpr CliOption kVersion = {kOptVersion, 'v', "product-version", kCliValue};
constexpr CliOption kDir = {kOptDir, 'C', "directory", kCliValue};
constexpr CliOption kCurrent = {kOptCurrent, 'c', "current-version", kCliValue};
constexpr CliOption kForce = {kOptForce, 'f', "force", kCliFlag};
constexpr CliOption kLong = {kOptLong, 'l', "long", kCliFlag};
constexpr CliOption kVerbose = {kOptVerbose, 'v', "verbose", kCliFlag};
constexpr CliOption kQuiet = {kOptQuiet, 'q', "quiet", kCliFlag};
// The value is optional, so "given" and "given with a value" are two questions: Create asks Has
// for the first and looks at the value for the second.
constexpr CliOption kXz = {kOptXz, 0, "xz", kCliOptionalValue};
constexpr CliOption kRaw = {kOptRaw, 0, "raw", kCliFlag};
constexpr CliOption kPublicKey = {kOptPublicKey, 'P', "public-key", kCliValue};
constexpr CliOption kSecretKey = {kOptSecretKey, 's', "secret-key", kCliValue};
// -p is the product id elsewhere; keygen keeps it as the old spelling of --public-key-file.
constexpr CliOption kPublicKeyFile = {kOptPublicKeyFile, 'p', "public-key-file", kCliValue};
constexpr CliOption kUnprotected = {kOptUnprotected, 'W', "without-password", kCliFlag};

// Every value of a repeatable option, in command-line order.
std::vector<std::string> Values(const CliArgs& args, int id) {
  // For options such as -P and -s that may be given several times. The result is empty when the
  // option was not given, which callers use as the test for that.
  std::vector<std::string> values;
  for (const CliArgs::Given& given : args.options)
    if (given.id == id) values.push_back(given.value);
  return values;
}

}  // namespace

// Gathers the keys of all -P files in one array, in command-line order. No -P at all is a success
// with a count of 0, so a caller that needs a key has to check for that itself.
int LoadPublicKeys(const Invocation& in, SigningPublicKey keys[kMaxTrustedKeys], size_t* count) {
  *count = 0;
  for (const std::string& path : Values(in.args, kOptPublicKey)) {
    size_t got = 0;
    // Each file is read behind the keys already there and is told how much room is left: after 3
    // keys it gets keys + 3 and kMaxTrustedKeys - 3. This keeps the total within the array however
    // many files are given.
    int rv = read_public_keys(path.c_str(), keys + *count, kMaxTrustedKeys - *count, &got);
    if (rv != UE_OK)
      return Fail("cannot read the public key file " + path + ": " + FailureReason(rv, errno));
    *count += got;
  }
  return kExitOk;
}

namespace {

// One line per signature record of the archive: "<prefix>KEYID", or what else the record is.
// Prints nothing for an archive without a sound signature section.
void PrintSignatures(const char* path, const char* prefix) {
  // Opens the file a second time instead of using the caller's archive, so it works with any path
  // and leaves the caller's read position alone.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // Silent on failure: these lines only add to a listing, and the calling command reports its own
  // errors about the archive.
  if (fd < 0) return;
  UpkSignatureSection section;
  if (upk_read_signature_section(fd, &section) == UE_OK) {
    for (uint32_t i = 0; i < section.count; ++i) {
      const UpkSignatureRecord& r = section.records[i];
      unsigned char id[kKeyIdSize];
      char text[kKeyIdTextSize];
      // A record from which no key id can be read is still listed, by its field number and length,
      // so the lines match the number of records.
      if (upk_signature_key_id(fd, r, id)) {
        format_key_id(id, text);
        printf("%s%s\n", prefix, text);
      } else {
        printf("%s(record of field %u, %u bytes)\n", prefix, r.field, r.length);
      }
    }
  }
  close(fd);
}

// Removes the scratch directory of `upk create --xz` and whatever is in it.
struct ScratchDir {
  // Set only after mkdtemp succeeded; while it is empty the destructor removes no directory.
  std::string path;
  std::vector<std::string> files;
  ~ScratchDir() {
    // The files go first, because rmdir removes only an empty directory. Names of files that were
    // never made are harmless here: unlink fails and its result is not used.
    for (const std::string& f : files) unlink(f.c_str());
    if (!path.empty()) rmdir(path.c_str());
  }
};

// The product id and version an archive is to carry, as a usage error when they cannot be
// (too long, or holding a control character); -1 when they can.
int CheckProductInfo(const Invocation& in, const std::string& productId,
                     const std::string& version) {
  // The limits count bytes and not characters, so an id with accented letters in UTF-8 reaches
  // them sooner. Callers must test the result with ">= 0", since the value for "all is well" is -1
  // and not kExitOk.
  if (productId.size() > kProductIdMax) return in.UsageError("product id longer than 63 bytes");
  if (version.size() > kProductVersionMax)
    return in.UsageError("product version longer than 31 bytes");
  for (const std::string& why : {ControlCharacterProblem("--product-id", productId),
                                 ControlCharacterProblem("--product-version", version)})
    if (!why.empty()) return in.UsageError(why);
  return -1;
}

// Checks the options and the output path first, then packs each file into a scratch directory if
// --xz is given, and at last hands names and source files to upk_create_archive_named as two
// parallel lists. Position i in one list belongs to position i in the other throughout.
int Create(const Invocation& in) {
  const std::string productId = in.args.Value(kOptProductId);
  const std::string version = in.args.Value(kOptVersion, "0");
  const std::string dir = in.args.Value(kOptDir);
  const bool xz = in.args.Has(kOptXz);
  const std::string filter = in.args.Value(kOptXz);
  // An empty value is accepted and means the same as plain --xz; "x86" is the one filter name
  // known here.
  if (xz && !filter.empty() && filter != "x86")
    return in.UsageError("unknown option --xz=" + filter);
  if (int status = CheckProductInfo(in, productId, version); status >= 0) return status;

  const std::string& archive = in.Archive();
  // Asked before any file is compressed, so that an output path that cannot be used does not cost
  // the whole run.
  if (std::string why = OutputPathProblem(archive, in.args.Has(kOptForce)); !why.empty())
    return Fail(why);
  // The names stay as typed, because they become the entry names. Only the sources change: with -C
  // build, the name "bin/tool" is read from "build/bin/tool" and still stored as "bin/tool".
  std::vector<std::string> names(in.args.operands.begin() + 1, in.args.operands.end());
  std::vector<std::string> sources;
  for (const std::string& name : names)
    sources.push_back(dir.empty() ? name : dir + "/" + name);

  ScratchDir scratch;
  if (xz) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/upk.XXXXXX";
    // mkdtemp fills in the X's inside the string itself, so templ holds the real path afterwards.
    // The path is handed to scratch only then, which makes its destructor responsible for the
    // directory.
    if (!mkdtemp(templ.data()))
      return Fail("cannot create a scratch directory: " + std::string(strerror(errno)));
    scratch.path = templ;
    for (size_t i = 0; i < sources.size(); ++i) {
      struct stat st;
      if (stat(sources[i].c_str(), &st) != 0)
        return Fail("cannot read " + sources[i] + ": " + strerror(errno));
      // stat follows symbolic links, so a link to a regular file is accepted and stored with the
      // mode of its target.
      if (!S_ISREG(st.st_mode)) return Fail("not a regular file: " + sources[i]);
      // The packed files are named by their position. "lib/a.so" and "bin/a.so" become "0" and
      // "1", so they cannot collide and need no subdirectories.
      std::string packed = scratch.path + "/" + std::to_string(i);
      // Entered before the encoder runs, so that a file left half written by a failure is removed
      // as well.
      scratch.files.push_back(packed);
      std::string error;
      if (!XzEncodeFile(sources[i], packed, filter == "x86" ? kXzBcjElf : kXzBcjNever, nullptr, &error))
        return Fail(error);
      // The archive takes each entry's mode from the file it reads.
      if (chmod(packed.c_str(), st.st_mode & 0777) != 0)
        return Fail("cannot set the mode of " + packed);
      // From here on the archive reads the packed copy, while names[i] keeps the entry's own name.
      sources[i] = packed;
    }
  }

  // These hold pointers into the strings of names and sources, so neither list may change between
  // here and the call.
  std::vector<const char*> nameArgs, sourceArgs;
  for (size_t i = 0; i < names.size(); ++i) {
    nameArgs.push_back(names[i].c_str());
    sourceArgs.push_back(sources[i].c_str());
  }
  // The structure has non-const members, hence the casts. It borrows both strings, which live
  // until the end of the function, so it must not be passed to upk_free_product_info.
  UpkProductInfo info = {const_cast<char*>(productId.c_str()),
                         const_cast<char*>(version.c_str())};
  const char* failed = nullptr;
  if (int rv = upk_create_archive_named(archive.c_str(), static_cast<int>(names.size()),
                                        nameArgs.data(), sourceArgs.data(), &info, &failed);
      rv != UE_OK) {
    // The file at fault is named only if it is another one than the archive, whose path is in the
    // message already. The comparison is of the text, since archive is a std::string.
    const std::string about = failed && archive != failed ? std::string(failed) + ": " : "";
    return Fail("cannot create " + archive + ": " + about + FailureReason(rv, errno));
  }
  if (!xz) {
    fprintf(stderr,
            "upk: warning: without --xz the entries are stored raw; the updater applies only "
            "XZ-compressed entries\n");
  }
  return kExitOk;
}

// The short listing needs only the index, so it opens the archive directly; -l goes to ListLong,
// which also needs a reader to decode the manifest.
int List(const Invocation& in) {
  if (in.args.Has(kOptLong)) return ListLong(in);
  int rv = UE_OK;
  UpkArchive* archive = upk_open(in.Archive().c_str(), &rv);
  if (!archive) return CannotOpen(in.Archive(), rv);
  std::vector<const UpkEntry*> entries;
  rv = EntriesInIndexOrder(archive, &entries);
  // The signatures come before the entries, and only when the index could be read, so a failing
  // command prints nothing but its error.
  if (rv == UE_OK) PrintSignatures(in.Archive().c_str(), "signature ");
  if (rv == UE_OK)
    for (const UpkEntry* e : entries) printf("%o %u %s\n", e->mode, e->length, e->name);
  // Comes after the printing loop because the entries belong to the archive. It is reached on
  // failure as well, so the archive is closed on both paths.
  upk_close(archive);
  return rv == UE_OK ? kExitOk : CannotReadIndex(in.Archive(), rv);
}

// Writes one entry to the file of its name below the current directory, decoded or as stored.
// A file that could not be written whole is removed: a cut-short file must not pass for the
// entry.
int ExtractOne(PackageReader& reader, const UpkEntry* entry, bool raw) {
  // A copy, because make_parent_dirs takes a writable buffer and the entry's own name must stay as
  // it is.
  std::string name = entry->name;
  // The reader's creat would follow a link left in the entry's place.
  struct stat st;
  // lstat looks at the link itself where stat would look at its target. This matters with -f,
  // which lets Extract go on although something already stands at the name.
  if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Fail("refusing to write through the symbolic link " + name);
  if (raw) {
    // Gets the entry but no output path, so the file's place follows from the entry's name and the
    // current directory. Extract must have changed into DIR before this.
    const int rv = upk_test_callback(reader.archive, entry, nullptr);
    if (rv == UE_OK) return kExitOk;
    // Saved because unlink may overwrite errno before the message is put together.
    const int err = errno;
    unlink(name.c_str());
    return Fail("cannot extract " + name + ": " + FailureReason(rv, err));
  }
  make_parent_dirs(name.data());
  int rv = reader.ExtractToFile(entry->name, name.c_str());
  if (rv == UE_OK) return kExitOk;
  // Only a regular file is removed. If a directory or a device stands at the name, the extraction
  // failed because of it, and it is left alone.
  if (lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(name.c_str());
  return Fail("cannot extract " + name + ": " + ResultText(rv));
}

// Works in three passes: find the wanted entries, check each name and its target, then write. The
// change of directory lies between the first and the second, because both the checks and the
// writing use the entry names as paths relative to the current directory.
int Extract(const Invocation& in) {
  const std::vector<std::string>& operands = in.args.operands;
  const std::string dir = in.args.Value(kOptDir);
  PackageReader reader;
  if (int status = OpenArchive(reader, in.Archive()); status != kExitOk) return status;
  UpkArchive* archive = reader.archive;

  std::vector<const UpkEntry*> entries;
  // The archive alone means all of its entries. Otherwise each given name has to exist, and the
  // first that does not ends the command before a directory is made.
  if (operands.size() == 1) {
    if (int rv = EntriesInIndexOrder(archive, &entries); rv != UE_OK)
      return CannotReadIndex(in.Archive(), rv);
  } else {
    for (size_t i = 1; i < operands.size(); ++i) {
      int rv = UE_OK;
      const UpkEntry* e = upk_find_entry(archive, operands[i].c_str(), &rv);
      if (!e) return EntryLookupFailure(in.Archive(), operands[i], rv);
      entries.push_back(e);
    }
  }

  // The archive is open already, so its path may be relative to where we started.
  if (!dir.empty()) {
    std::string inside = dir + "/x";  // makes DIR itself and its missing parents
    make_parent_dirs(inside.data());
    if (chdir(dir.c_str()) != 0) return Fail("cannot enter " + dir + ": " + strerror(errno));
  }
  // Of several entries with one name, the first counts, as for a lookup. Every name is checked
  // before anything is written.
  std::vector<const UpkEntry*> chosen;
  for (const UpkEntry* e : entries) {
    // Checked before the name is first used as a path, by the lstat below.
    if (!upk_entry_name_is_safe(e->name))
      return Fail(std::string("refusing unsafe entry name ") + e->name);
    // Skips hidden duplicates, so that one output file is not written twice. The same comparison
    // marks such entries as problems in Test.
    if (upk_find_entry(archive, e->name) != e) continue;
    struct stat st;
    // lstat also finds a symbolic link whose target is missing, which stat would report as absent.
    if (!in.args.Has(kOptForce) && lstat(e->name, &st) == 0)
      return Fail(std::string(e->name) + " exists; -f overwrites it");
    chosen.push_back(e);
  }
  for (const UpkEntry* e : chosen) {
    // The first failure ends the command. Files written before it stay; only the one that failed
    // is cleaned up, by ExtractOne.
    if (int rv = ExtractOne(reader, e, in.args.Has(kOptRaw)); rv != kExitOk) return rv;
  }
  return kExitOk;
}

// Reads the archive in three independent steps by its path: header and signatures, product
// information, then the index for the number of entries. A failure in the first or last ends the
// command with an error, but lines already printed stay.
int Info(const Invocation& in) {
  const char* path = in.Archive().c_str();
  auto cannotReadHeader = [&](int rv) {
    return Fail(std::string("cannot read the header of ") + path + ": " + FailureReason(rv, errno));
  };
  int hasSignature = 0;
  // The first call asks only whether the header is the extended one. The details are asked for in
  // a second call, which is made only when there are any.
  if (int rv = get_upk_file_info(path, &hasSignature, nullptr, nullptr, nullptr, nullptr);
      rv != UE_OK)
    return cannotReadHeader(rv);
  if (!hasSignature) {
    printf("header: short\n");
  } else {
    uint32_t signatures = 0, blocksOffset = 0, blockCount = 0;
    int hasBlocks = 0;
    if (int rv = get_upk_file_info(path, &hasSignature, &signatures, &hasBlocks, &blocksOffset,
                                   &blockCount);
        rv != UE_OK)
      return cannotReadHeader(rv);
    printf("header: extended\nsignatures: %u\n", signatures);
    PrintSignatures(path, "signature: key ");
    if (hasBlocks)
      printf("additional blocks: %u at offset %u\n", blockCount, blocksOffset);
    else
      printf("additional blocks: none\n");
  }

  UpkProductInfo info = {nullptr, nullptr};
  // Product information is looked for only behind an extended header. A block that is absent and
  // one that cannot be read both print as "none".
  if (hasSignature && read_product_info_block(path, &info) == UE_OK) {
    printf("product id: %s\nproduct version: %s\n", info.product_id, info.product_version);
    // The two strings were allocated by read_product_info_block, so they are freed here, after the
    // last use.
    upk_free_product_info(&info);
  } else {
    printf("product information: none\n");
  }

  int rv = UE_OK;
  UpkArchive* archive = upk_open(path, &rv);
  if (!archive) return CannotOpen(path, rv);
  std::vector<const UpkEntry*> entries;
  rv = EntriesInIndexOrder(archive, &entries);
  // Closing leaves the pointers in entries dangling, which is fine only because nothing but their
  // number is used from here on.
  upk_close(archive);
  if (rv != UE_OK) return CannotReadIndex(path, rv);
  printf("entries: %zu\n", entries.size());
  return kExitOk;
}

int Refresh(const Invocation& in) {
  // Both are required because both are replaced. A default for the missing one would overwrite the
  // archive's present value without a word. An empty id is allowed if it is given explicitly.
  if (!in.args.Has(kOptProductId) || !in.args.Has(kOptVersion))
    return in.UsageError("-p ID and --product-version VERSION are required");
  const std::string productId = in.args.Value(kOptProductId);
  const std::string version = in.args.Value(kOptVersion);
  if (int status = CheckProductInfo(in, productId, version); status >= 0) return status;
  UpkProductInfo info = {const_cast<char*>(productId.c_str()),
                         const_cast<char*>(version.c_str())};
  if (int rv = upk_refresh_product_info(in.Archive().c_str(), &info); rv != UE_OK)
    return Fail("cannot refresh " + in.Archive() + ": " + FailureReason(rv, errno));
  return kExitOk;
}

// Checks the signatures of the archive open in `reader` against the public key files.
int VerifySignatures(const Invocation& in, PackageReader& reader) {
  SigningPublicKey keys[kMaxTrustedKeys];
  size_t count = 0;
  if (int status = LoadPublicKeys(in, keys, &count); status != kExitOk) return status;
  // Uses the descriptor of the archive that the reader has open, so the bytes checked are those of
  // the file read afterwards, even if the path is replaced in between.
  UpkSignatureCheck check = upk_check_signatures(fileno(reader.archive->stream), keys, count);
  char id[kKeyIdTextSize];
  format_key_id(check.key_id, id);
  if (check.status == UE_OK) {
    printf("signed by key %s\n", id);
    return kExitOk;
  }
  std::string why = FailureReason(check.status, errno);
  // The key id is added only for an unknown key, where it tells the user which public key file is
  // lacking.
  if (check.status == UE_SIG_UNKNOWN_KEY) why += std::string(" ") + id;
  return Fail(in.Archive() + ": " + why);
}

// Two checks that can be asked for separately: signatures with -P, product id and version with -c.
// With both, the signatures come first, so the product information is judged only after a key has
// vouched for the archive.
int Verify(const Invocation& in) {
  const bool signatures = in.args.Has(kOptPublicKey);
  // -p alone is not enough, since it only narrows the check that -c asks for.
  if (!in.args.Has(kOptCurrent) && !signatures) return in.UsageError("-c or -P is required");
  const std::string accepted = in.args.Value(kOptProductId);
  PackageReader reader;
  if (int status = OpenArchive(reader, in.Archive()); status != kExitOk) return status;
  // The product information is read from the descriptor whose signature was checked.
  if (signatures) {
    if (int status = VerifySignatures(in, reader); status != kExitOk) return status;
    if (!in.args.Has(kOptCurrent)) return kExitOk;
  }
  const int rv = VerifyProductInfo(
      reader, in.args.Has(kOptProductId) ? accepted.c_str() : nullptr,
      in.args.Value(kOptCurrent).c_str());
  if (rv == UE_OK) return kExitOk;
  return Fail(in.Archive() + ": " + ResultText(rv));
}

// Writes the secret key file first and the public one after it. Errors up to the first write leave
// no file behind, and the key id is printed only when both files are in place.
int Keygen(const Invocation& in) {
  const std::vector<std::string> secrets = Values(in.args, kOptSecretKey);
  // -s may be repeated for signing, so the parser accepts several; here exactly one makes sense.
  if (!in.args.Has(kOptPublicKeyFile) || secrets.size() != 1)
    return in.UsageError("--public-key-file PUBLIC and one -s SECRET are required");
  const std::string publicPath = in.args.Value(kOptPublicKeyFile);
  const std::string& secretPath = secrets[0];
  const bool force = in.args.Has(kOptForce);
  const bool unprotected = in.args.Has(kOptUnprotected);
  // Before asking for a password; the creation itself refuses an existing file anyway.
  auto cannotWrite = [](const std::string& what, int rv) {
    std::string why = FailureReason(rv, errno);
    if (rv == UE_KEY_EXISTS) why += "; -f replaces it";
    return Fail("cannot write the " + what + ": " + why);
  };
  // An early look that only saves the user from typing a password in vain. With -f it is skipped.
  if (!force && access(secretPath.c_str(), F_OK) == 0)
    return cannotWrite("secret key " + secretPath, UE_KEY_EXISTS);

  Password password;
  std::string error;
  // With -W no password is asked for, and the null pointer passed to write_secret_key_file below
  // makes it store the key without one.
  if (!unprotected && !ReadPassword("Password: ", true, &password, &error)) return Fail(error);
  SecretKeys secret;
  int rv = generate_signing_key(&secret.keys[0]);
  if (rv == UE_OK)
    rv = write_secret_key_file(secretPath.c_str(), &secret.keys[0],
                               unprotected ? nullptr : password.text, force);
  if (rv != UE_OK) return cannotWrite("secret key " + secretPath, rv);
  SigningPublicKey publicKey;
  public_key_of(&secret.keys[0], &publicKey);
  // The secret key file exists by now and stays if this write fails, so running the same command
  // again needs -f. Since -f makes a new pair, the earlier secret key is then replaced.
  if (rv = write_public_key_file(publicPath.c_str(), &publicKey); rv != UE_OK)
    return cannotWrite("public key " + publicPath, rv);
  char id[kKeyIdTextSize];
  format_key_id(publicKey.id, id);
  printf("key id %s\n", id);
  return kExitOk;
}

// Reads all the secret keys before the archive is touched, so a wrong password or a bad key file
// leaves it unchanged. The keys then go to upk_sign_archive in one call, which writes all the
// signatures together.
int Sign(const Invocation& in) {
  const std::vector<std::string> paths = Values(in.args, kOptSecretKey);
  if (paths.empty()) return in.UsageError("-s SECRET is required");
  SecretKeys keys;
  std::string error;
  if (!LoadSecretKeys(paths, &keys, &error)) return Fail(error);
  if (int rv = upk_sign_archive(in.Archive().c_str(), keys.keys, keys.count); rv != UE_OK)
    return Fail("cannot sign " + in.Archive() + ": " + FailureReason(rv, errno));
  return kExitOk;
}

int SignedContent(const Invocation& in) {
  const char* path = in.Archive().c_str();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(std::string("cannot open ") + path + ": " + strerror(errno));
  UpkSignatureSection section;
  int rv = upk_read_signature_section(fd, &section);
  if (rv == UE_SIG_MISSING) rv = UE_ARCHIVE_SHORT_HEADER;  // the only way to have none
  // Written straight from the open descriptor to standard output, so if it fails half way, some
  // bytes may already be out and only the exit status shows it.
  if (rv == UE_OK) rv = upk_write_signed_content(fd, section, stdout);
  // Kept before close, which may change errno, because the message below is built from it.
  const int err = errno;
  close(fd);
  if (rv != UE_OK) return Fail(std::string(path) + ": " + FailureReason(rv, err));
  return kExitOk;
}

// One table for each set of accepted options, used by the commands below. An option that is read
// by a command but not in its table can never be set, so both have to change together. test and
// check share kTestOptions, and refresh takes kVersion, in which -v means the version and not
// "verbose".
constexpr CliOption kCreateOptions[] = {kProductId, kVersion, kDir, kXz, kForce};
constexpr CliOption kListOptions[] = {kLong};
constexpr CliOption kExtractOptions[] = {kDir, kRaw, kForce};
constexpr CliOption kRefreshOptions[] = {kProductId, kVersion};
constexpr CliOption kVerifyOptions[] = {kProductId, kCurrent, kPublicKey};
constexpr CliOption kKeygenOptions[] = {kPublicKeyFile, kSecretKey, kUnprotected, kForce};
constexpr CliOption kSignOptions[] = {kSecretKey};
constexpr CliOption kTestOptions[] = {kVerbose, kQuiet};
constexpr CliOption kCatOptions[] = {kRaw};
constexpr CliOption kFeedOptions[] = {kPublicKey};

// The one list of commands: main searches it, PrintUsage prints it. The fields are name, summary,
// options, least and greatest number of operands, help text and function; -1 as the greatest
// number means no limit. The archive counts as an operand, so create needs 2: the archive and one
// file. The functions index their operands without checking, so lowering a minimum here means
// adding a check there.
const Command kCommands[] = {
    {"create", "make an archive from files", kCreateOptions, 2, -1,
     "Usage: upk create [-f] [-p ID] [--product-version VERSION] [-C DIR] [--xz | --xz=x86]\n"
     "                  ARCHIVE NAME...\n"
     "Creates ARCHIVE from the files NAME..., each stored under its NAME as written, with\n"
     "the file's permission bits.\n"
     "  -p, --product-id ID          product id, at most 63 bytes (default empty)\n"
     "  --product-version VERSION    product version, at most 31 bytes (default \"0\"); the\n"
     "                               old spelling -v VERSION still works here\n"
     "  -C, --directory DIR          read the files relative to DIR\n"
     "  --xz                         store each file as one XZ stream (CRC-64, LZMA2 preset 6)\n"
     "  --xz=x86                     the same, with the x86 BCJ filter in front for ELF files\n"
     "  -f, --force                  overwrite an existing ARCHIVE\n"
     "Without --xz the files are stored as they are, with a warning: the updater applies only\n"
     "XZ-compressed entries.\n",
     Create},
    {"list", "one line per entry: MODE LENGTH NAME (-l: sizes, ratio, manifest in words)",
     kListOptions, 1, 1,
     "Usage: upk list [-l] ARCHIVE\n"
     "Prints one line per entry in index order: MODE (octal) LENGTH NAME.\n"
     "  -l  MODE, stored size, decoded size, ratio and NAME, then a total line; the decoded\n"
     "      size is read from each XZ stream's index (\"-\" for an entry that is no XZ stream).\n"
     "      Then, when the archive holds a manifest, what each of its lines does, in words:\n"
     "      \"link lib/libfoo.so -> libfoo.so.2\", \"directory share/plugins/ (mode 0755)\",\n"
     "      \"mode bin/tool -> 0755\", \"remove link lib/old.so\", ...\n",
     List},
    {"extract", "write entries out as files", kExtractOptions, 1, -1,
     "Usage: upk extract [-f] [-C DIR] [--raw] ARCHIVE [NAME...]\n"
     "Writes the entries NAME... (default: all) below DIR (default: the current directory),\n"
     "XZ-decoded, or as stored with --raw. Absolute names and names with a \"..\" component\n"
     "are refused, and so are existing files unless -f is given; a file that cannot be\n"
     "written whole is removed.\n",
     Extract},
    {"cat", "write one entry, decoded, to standard output", kCatOptions, 2, 2,
     "Usage: upk cat [--raw] ARCHIVE NAME\n"
     "Writes the entry NAME, XZ-decoded (as stored with --raw), to standard output;\n"
     "upk cat ARCHIVE updatev3.manifest shows the manifest.\n",
     Cat},
    {"info", "header, product information and entry count", {}, 1, 1,
     "Usage: upk info ARCHIVE\n"
     "Prints the header information, the product id and version and the number of entries.\n",
     Info},
    {"test", "decode every entry and check the index and the manifest", kTestOptions, 1, 1,
     "Usage: upk test [-v | -q] ARCHIVE\n"
     "Decodes every entry without writing it, checking its XZ integrity check, checks that\n"
     "every entry lies inside the archive, and parses the manifest, checking that every entry\n"
     "it names is there. Names every bad entry and why on standard error.\n"
     "  -v, --verbose  also print one line per good entry and a summary on standard output\n"
     "  -q, --quiet    print nothing but the problems\n"
     "Exit status 1 when anything is wrong.\n",
     Test},
    {"check", "dry run: would this update apply to INSTALL-DIR?", kTestOptions, 2, 2,
     "Usage: upk check [-v | -q] ARCHIVE INSTALL-DIR\n"
     "Runs the update's checks against the installation at INSTALL-DIR without changing it:\n"
     "first the updater's verdict on the installed product and version (another product, an\n"
     "older version, another base or other content of the same version fail; \"already\n"
     "applied\" exits 0 at once; a complete update of the installed version lists each entry\n"
     "that differs from its file list as \"drift\", a repair), then\n"
     "parses the manifest, settles each condition, lists the precomplete removals of a\n"
     "complete update, checks each file to remove and each patch's source size and CRC.\n"
     "Prints one line per step (add, patch, remove, rmdir, skip, FAIL), then a summary.\n"
     "  -v, --verbose  also print the log of the checks on standard error\n"
     "  -q, --quiet    print only the failing steps and the summary\n"
     "Exit status 0 when the update would apply, 1 when not.\n",
     Check},
    {"refresh", "replace the product id and version", kRefreshOptions, 1, 1,
     "Usage: upk refresh -p ID --product-version VERSION ARCHIVE\n"
     "Replaces the product id and version of an unsigned archive in place.\n"
     "  -p, --product-id ID          the new product id, at most 63 bytes\n"
     "  --product-version VERSION    the new product version, at most 31 bytes\n"
     "                               (the old spelling -v VERSION still works here)\n",
     Refresh},
    {"verify", "check the product id, that the archive is no downgrade, and signatures",
     kVerifyOptions, 1, 1,
     "Usage: upk verify [-p \"ID1,ID2\"] -c CURRENT_VERSION ARCHIVE\n"
     "       upk verify -P PUBLIC [-P PUBLIC...] [-p \"ID1,ID2\"] [-c CURRENT_VERSION] ARCHIVE\n"
     "Succeeds when the archive's product id is among the given ones (any, without -p) and\n"
     "CURRENT_VERSION is not newer than the archive's version; otherwise says why on\n"
     "standard error. With -P, first checks that a signature of the archive is valid for one\n"
     "of the keys in the public key files, and says which key signed or why no signature is\n"
     "valid; without -c, that is all it checks.\n",
     Verify},
    {"explain", "what a result code of the updater means", {}, 0, 1,
     "Usage: upk explain [CODE]\n"
     "Prints what the result code CODE (as in \"failed: CODE\" in update.status) means, or\n"
     "every code with its meaning.\n",
     Explain},
    {"keygen", "make a signing key pair", kKeygenOptions, 0, 0,
     "Usage: upk keygen [-W] [-f] --public-key-file PUBLIC -s SECRET\n"
     "Makes an Ed25519 key pair in minisign's formats: the public key file PUBLIC and the\n"
     "secret key file SECRET (mode 0600). The secret key is protected by a password read\n"
     "from the terminal, or from the environment variable UPK_PASSWORD.\n"
     "  --public-key-file PUBLIC  the public key file to write (old spelling: -p PUBLIC)\n"
     "  -s, --secret-key SECRET   the secret key file to write\n"
     "  -W, --without-password    no password: the secret key is stored unprotected\n"
     "  -f, --force               replace an existing secret key file\n",
     Keygen},
    {"sign", "sign an archive with one or more secret keys", kSignOptions, 1, 1,
     "Usage: upk sign -s SECRET [-s SECRET...] ARCHIVE\n"
     "Signs ARCHIVE with each secret key (at most 8), replacing any signatures it has. The\n"
     "archive is rewritten through a temporary file; on failure it stays as it was.\n"
     "Passwords are read from the terminal or from UPK_PASSWORD.\n",
     Sign},
    {"signed-content", "write the bytes the signatures cover to standard output", {}, 1, 1,
     "Usage: upk signed-content ARCHIVE\n"
     "Writes the bytes that the archive's signatures cover to standard output: a signature\n"
     "of them made by minisign -S fits the archive's slot as it is.\n",
     SignedContent},
    {"feed", "show a release feed and check its signature", kFeedOptions, 1, 1,
     "Usage: upk feed [-P PUBLIC...] FEED\n"
     "Shows the release feed FEED (feed.json) in words: product, serial, when it was\n"
     "published, when it expires and whether it has, the key ids of the keys it announces for\n"
     "future feeds, and each release with its channel, roll-out, minimum version, whether it\n"
     "is withdrawn, its notes and its archives (from which version, or complete; file, size\n"
     "and SHA-256). Then checks the signature file FEED.minisig against the keys of the\n"
     "public key files PUBLIC; without -P it says that the signature was not checked and\n"
     "names the key that made it.\n"
     "  -P, --public-key PUBLIC  a public key file whose keys are trusted (repeatable)\n"
     "Exit status 0 when the feed is sound (and, with -P, its signature verifies), 1 when the\n"
     "feed is malformed or the signature does not verify.\n",
     FeedCommand},
};

void PrintUsage() {
  printf("Usage: upk COMMAND [options] ARCHIVE [NAME...]\n"
         "Creates, inspects, checks and signs update archives; shows release feeds.\n"
         "\n"
         "Commands:\n");
  // The column is 14 wide because "signed-content", the longest name, has 14 letters; a longer one
  // would push its summary out of line.
  for (const Command& c : kCommands) printf("  %-14s %s\n", c.name, c.summary);
  printf("\n"
         "upk COMMAND --help describes one command; upk --version prints the version.\n"
         "Exit status: 0 success, 1 failure, 2 usage error.\n");
}

}  // namespace

// Finds the command by its first argument, parses the rest against that command's option table,
// checks the number of operands and runs it. The command's return value is the exit status, so the
// functions above return kExit values and not UE_ codes.
int main(int argc, char** argv) {
  if (argc < 2) return CliUsageError(kProgram, "missing command");
  const std::string word = argv[1];
  // Recognised here only as the first argument; after a command name, "--help" belongs to that
  // command and is answered below with its own text.
  if (word == "--help" || word == "-h") {
    PrintUsage();
    return kExitOk;
  }
  if (word == "--version" || word == "-V") {
    PrintVersion(kProgram);
    return kExitOk;
  }
  for (const Command& command : kCommands) {
    if (word != command.name) continue;
    Invocation in{command, {}};
    std::string error;
    // Parsing starts at index 2, behind the program's name and the command.
    const CliParse parsed = ParseCommandLine(command.options, argc, argv, 2, &in.args, &error);
    // A status of 0 or more means that the command line was answered already, as with --help, and
    // the command must not run. This comes before the operand count, so "upk create --help" works
    // without an archive.
    if (int status = CliAnswer(parsed, kProgram, command.help); status >= 0) return status;
    if (parsed == kCliUsageError) return in.UsageError(error);
    const int n = static_cast<int>(in.args.operands.size());
    // The guarantee the command functions build on: in.Archive() and operands[1] are read without
    // a test because too short a line ends here.
    if (n < command.minOperands) return in.UsageError("missing arguments");
    // A negative maximum switches the limit off, as for create and extract, which take any number
    // of names.
    if (command.maxOperands >= 0 && n > command.maxOperands)
      return in.UsageError("too many arguments");
    return command.run(in);
  }
  return CliUsageError(kProgram, "unknown command " + word);
}
