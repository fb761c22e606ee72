/*
 * Turns a tool's argv into option records and operands, and supplies the replies and checks around
 * that. ParseCommandLine fills a CliArgs, which Has, Count and Value then read by option id, while
 * CliAnswer turns a help or version result into output and an exit code. The two Problem functions
 * return their objection as text, so an empty string means there is none.
 */
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/result.h"
#include "common/version.h"

bool CliArgs::Has(int id) const { return Count(id) > 0; }

int CliArgs::Count(int id) const {
  int n = 0;
  for (const Given& g : options) n += g.id == id;
  return n;
}

std::string CliArgs::Value(int id, const std::string& fallback) const {
  // Searches from the back, so "-o a -o b" gives b. An option stored without a value yields its
  // empty string, not the fallback.
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->id == id) return it->value;
  return fallback;
}

namespace {

const CliOption* FindShort(std::span<const CliOption> options, char name) {
  for (const CliOption& o : options)
    if (o.shortName == name) return &o;
  return nullptr;
}

const CliOption* FindLong(std::span<const CliOption> options, const std::string& name) {
  for (const CliOption& o : options)
    if (o.longName && name == o.longName) return &o;
  return nullptr;
}

}  // namespace

CliParse ParseCommandLine(std::span<const CliOption> options, int argc, char** argv, int first,
                          CliArgs* out, std::string* error) {
  // Once set, each later word is an operand, even "--help" or "-f".
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // A negative number ("-1") is an operand: no tool has digit options.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || isdigit(static_cast<unsigned char>(arg[1]))) {
      out->operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Returns at once, so words are judged in order: an unknown option further left has already
    // ended the parse with a usage error, and *out keeps what came before.
    if (arg == "--help" || arg == "-h") return kCliHelp;
    // A tool whose options name a "version" of their own keeps -V for its own.
    if (arg == "-V" || (arg == "--version" && !FindLong(options, "version"))) return kCliVersion;

    if (arg[1] == '-') {
      const size_t eq = arg.find('=');
      // For "--output=FILE" eq is 8, so the name is the 6 characters from index 2.
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const CliOption* o = FindLong(options, name);
      if (!o) {
        *error = "unknown option --" + name;
        return kCliUsageError;
      }
      if (o->value == kCliFlag && eq != std::string::npos) {
        *error = "option --" + name + " takes no value";
        return kCliUsageError;
      }
      std::string value;
      if (eq != std::string::npos) {
        // Cut at the first "=", so "--output=a=b" gives "a=b"; "--output=" is accepted with an
        // empty value.
        value = arg.substr(eq + 1);
      } else if (o->value == kCliValue) {
        // An optional-value option without "=" skips this branch and leaves the next word alone:
        // in "--xz file", file stays an operand.
        if (i + 1 >= argc) {
          *error = "option --" + name + " needs a value";
          return kCliUsageError;
        }
        // Takes the next word whatever it looks like, "--" included. Advancing i keeps the outer
        // loop from parsing it a second time.
        value = argv[++i];
      }
      out->options.push_back({o->id, value});
      continue;
    }

    // A cluster of short options: flags, then at most one option that takes a value.
    for (size_t k = 1; k < arg.size(); ++k) {
      const CliOption* o = FindShort(options, arg[k]);
      if (!o) {
        *error = std::string("unknown option -") + arg[k];
        return kCliUsageError;
      }
      // An optional-value option counts as a flag here, since its value can only follow "=" in the
      // long form.
      if (o->value != kCliValue) {
        out->options.push_back({o->id, ""});
        continue;
      }
      std::string value;
      if (k + 1 < arg.size()) {
        // In "-qoout" the o stands at k = 2, so the value is "out".
        value = arg.substr(k + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        *error = std::string("option -") + arg[k] + " needs a value";
        return kCliUsageError;
      }
      out->options.push_back({o->id, value});
      // The value used up the rest of the word, so no letters are left to read as options.
      break;
    }
  }
  return kCliRun;
}

int CliAnswer(CliParse result, const char* program, const char* help) {
  if (result == kCliHelp) {
    fputs(help, stdout);
    return kExitOk;
  }
  if (result == kCliVersion) {
    PrintVersion(program);
    return kExitOk;
  }
  return -1;
}

std::string OutputPathProblem(const std::string& path, bool force) {
  struct stat st;
  // stat follows links, so a link to a directory is refused like the directory itself. When stat
  // fails, the checks on the parent directory decide.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + " is a directory; name the file to write";
    // A device or a pipe is written to, not replaced.
    if (!force && S_ISREG(st.st_mode)) return path + " exists; -f overwrites it";
  }
  const size_t slash = path.find_last_of('/');
  // "out.upk" gives ".", "a/b/out.upk" gives "a/b", and "/out.upk" needs its own case because the
  // text before its slash is empty.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "cannot write " + path + ": no directory " + dir;
  if (access(dir.c_str(), W_OK) != 0)
    return "cannot write " + path + ": " + dir + " is not writable";
  return "";
}

std::string ControlCharacterProblem(const char* option, const std::string& value) {
  for (size_t i = 0; i < value.size(); ++i) {
    // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
    // signed and be taken for control characters.
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    char text[128];
    snprintf(text, sizeof(text), "%s holds a control character (byte %zu is 0x%02x)", option,
             i + 1, c);
    return std::string(text) + "; an id or version is text on one line (a CR from a file with "
           "CRLF line ends?)";
  }
  return "";
}

std::string FailureReason(int rv, int err) {
  // With err at 0 strerror would describe success, so the result code's own text is used instead.
  if ((rv == UE_READ || rv == UE_WRITE) && err != 0) return strerror(err);
  return ResultText(rv);
}

void PrintVersion(const char* program) { printf("%s %s\n", program, kUpdaterVersion); }

int CliUsageError(const char* program, const std::string& what, const char* help) {
  fprintf(stderr, "%s: %s (see %s --help)\n", program, what.c_str(), help ? help : program);
  return kExitUsage;
}
