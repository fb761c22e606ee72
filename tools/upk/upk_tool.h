// The upk program's commands and what they share: the parsed command line a runner gets, the
// table row that describes a command, and the failure line.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "archive/package_reader.h"
#include "archive/signing_key.h"
#include "archive/upk.h"
#include "cli.h"

inline constexpr char kProgram[] = "upk";

// Option ids: the letter where the option has one.
enum : int {
  kOptProductId = 'p',
  kOptVersion = 'v',
  kOptDir = 'C',
  kOptCurrent = 'c',
  kOptForce = 'f',
  kOptLong = 'l',
  kOptVerbose = 'V' + 256,  // -v where no product version is taken
  kOptQuiet = 'q',
  kOptPublicKey = 'P',
  kOptSecretKey = 's',
  kOptUnprotected = 'W',
  kOptXz = 512,
  kOptRaw,
  kOptPublicKeyFile,
};

struct Command;

// What a runner gets: the parsed command line and the command it was found under.
struct Invocation {
  const Command& command;
  CliArgs args;
  const std::string& Archive() const { return args.operands[0]; }
  // A usage error of this command: "upk: WHAT (see upk NAME --help)", exit status 2.
  int UsageError(const std::string& what) const;
};

// One upk command: the word that selects it, its options, its operand counts, its help and
// the function that runs it. main() and the general help both read the table of them.
struct Command {
  const char* name;
  const char* summary;  // one line in "upk --help"
  std::span<const CliOption> options;
  int minOperands;      // ARCHIVE included
  int maxOperands;      // -1: no limit
  const char* help;     // "upk NAME --help"
  int (*run)(const Invocation&);
};

// "upk: WHAT" on standard error; returns kExitFailure.
int Fail(const std::string& what);

// Every entry in index order. UE_OK, or why the index cannot be loaded.
int EntriesInIndexOrder(UpkArchive* archive, std::vector<const UpkEntry*>* entries);
// "upk: cannot open PATH: <reason>", "upk: cannot read the index of PATH: <reason>" and, for a
// failed lookup, that or "upk: no entry NAME in PATH"; each returns kExitFailure.
int CannotOpen(const std::string& path, int rv);
// Opens `path` in `reader`: kExitOk, or kExitFailure after CannotOpen.
int OpenArchive(PackageReader& reader, const std::string& path);
int CannotReadIndex(const std::string& path, int rv);
int EntryLookupFailure(const std::string& path, const std::string& name, int rv);

// The keys of every -P PUBLIC file, at most kMaxTrustedKeys: kExitOk, or kExitFailure after
// "upk: cannot read the public key file PATH: <reason>".
int LoadPublicKeys(const Invocation& in, SigningPublicKey keys[kMaxTrustedKeys], size_t* count);

// upk feed (feed.cpp).
int FeedCommand(const Invocation& in);

// The inspection commands (inspect.cpp).
int ListLong(const Invocation& in);  // list -l
int Test(const Invocation& in);
int Check(const Invocation& in);
int Cat(const Invocation& in);
int Explain(const Invocation& in);
