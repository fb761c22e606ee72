// The command-line conventions the project's tools share: one parser for options and operands,
// the --help and --version answers and the usage-error line.
// Options may come before, between or after operands; "--" ends them, and "-" and negative
// numbers ("-1") are operands.
#pragma once

#include <span>
#include <string>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

enum CliValue {
  kCliFlag,           // -f, --force
  kCliValue,          // -o FILE, -oFILE, --output FILE, --output=FILE
  kCliOptionalValue,  // --xz or --xz=x86: a value only after "="
};

struct CliOption {
  int id;                // what the caller looks the option up by
  char shortName;        // 'o' for -o; 0 for an option with only a long name
  const char* longName;  // "output" for --output; null for an option with only a short name
  CliValue value;
};

struct CliArgs {
  struct Given {
    int id;
    std::string value;  // empty for a flag
  };
  std::vector<Given> options;  // in command-line order
  std::vector<std::string> operands;

  bool Has(int id) const;
  int Count(int id) const;  // -v -v is more than -v
  // The value of the last occurrence of `id`, or `fallback` when it was not given.
  std::string Value(int id, const std::string& fallback = "") const;
};

enum CliParse { kCliRun, kCliHelp, kCliVersion, kCliUsageError };

// Parses argv[first] onwards against `options`. Flags combine ("-fq"); a short option with a
// value takes the rest of its word or the next word. "--help"/"-h" and "--version"/"-V"
// return kCliHelp and kCliVersion wherever they stand. An unknown option or a missing value
// returns kCliUsageError with the reason in *error.
CliParse ParseCommandLine(std::span<const CliOption> options, int argc, char** argv, int first,
                          CliArgs* out, std::string* error);

// Answers kCliHelp with `help` and kCliVersion with the version, both on standard output, and
// returns kExitOk; returns -1 for any other result, which the caller goes on with.
int CliAnswer(CliParse result, const char* program, const char* help);

// Why `path` cannot take a new output file, or "" when it can: checked before any work, so
// that a run never does all its work to fail at the end. Its directory must exist and be
// writable; a directory at the path itself is refused, and so is an existing regular file
// unless `force`.
std::string OutputPathProblem(const std::string& path, bool force);

// Why `value`, given with `option` ("--product-version"), cannot be a product id or version, or
// "" when it can: it holds a control character (a byte below 0x20, or 0x7f). The applier keeps
// ids and versions in line-based records it could not read back with one of those inside.
std::string ControlCharacterProblem(const char* option, const std::string& value);

// Why a call that returned the result code `rv` failed, in words for the end of a message:
// the system's reason (strerror of `err`, the errno kept by the call) for UE_READ and UE_WRITE,
// the text of the table of result codes for every other code.
std::string FailureReason(int rv, int err);

// "<program> <version>" on standard output.
void PrintVersion(const char* program);

// "<program>: <what> (see <help> --help)" on standard error; returns kExitUsage. `help` is the
// command line that shows the help to read ("upk create"), the program's name when null.
int CliUsageError(const char* program, const std::string& what, const char* help = nullptr);
