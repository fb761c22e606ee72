// mkupdate: builds the update archive that turns one installation tree into another.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/product_info.h"
#include "cli.h"
#include "mkupdate.h"
#include "signing.h"
#include "signal_cleanup.h"

namespace {

constexpr char kUsage[] =
    "Usage: mkupdate --from OLD_DIR --to NEW_DIR -o ARCHIVE [options]\n"
    "       mkupdate --complete [--from OLD_DIR] --to NEW_DIR -o ARCHIVE [options]\n"
    "       mkupdate --write-precomplete TREE [-f] [--skip-unsupported]\n"
    "Builds an update archive that turns the installation OLD_DIR into NEW_DIR.\n"
    "\n"
    "  --from DIR               the installation as it is before the update\n"
    "  --to DIR                 the installation as the update leaves it\n"
    "  -o, --output FILE        the archive to write (the applier reads it as update.upk)\n"
    "  --complete               add every file and ship a precomplete list, so that the\n"
    "                           update applies to any earlier installation; without it the\n"
    "                           update is partial: it patches, adds and removes what differs\n"
    "                           from OLD_DIR\n"
    "  --write-precomplete TREE write TREE/precomplete, the list a complete update of TREE\n"
    "                           ships, for the installer of a first release to ship; an\n"
    "                           existing one is replaced only with -f\n"
    "  -p, --product-id ID      product identifier, at most 63 bytes (default \"app\")\n"
    "  --product-version VER    product version, at most 31 bytes (default \"0\")\n"
    "  --from-version VER       the version OLD_DIR holds, recorded in a partial update so\n"
    "                           that it applies only to an installation of that version\n"
    "                           (default: the version OLD_DIR's .kiv-installed records)\n"
    "  --skip-unsupported       leave out special files (FIFOs, sockets, devices), set-id\n"
    "                           and sticky bits, paths a manifest cannot name and links that\n"
    "                           lead out of the tree, with a warning, instead of failing\n"
    "  --allow-outside-links    ship links whose target is absolute or climbs out of the\n"
    "                           tree as they are (by default they are refused)\n"
    "  -f, --force              overwrite an existing ARCHIVE\n"
    "  --sign SECRET            sign the archive with this secret key (repeatable, at most\n"
    "                           8); a protected key's password is read from the terminal,\n"
    "                           or from UPK_PASSWORD, before the build starts\n"
    "  -v, --verbose            every line of the manifest in words, e.g.\n"
    "                           \"link lib/libfoo.so -> libfoo.so.2 (was -> libfoo.so.1)\"\n"
    "  -q, --quiet              no progress and no summary on standard error\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version\n"
    "\n"
    "Files, directories (empty ones too), symbolic links and permission bits travel; a link\n"
    "is never followed. Hard links become separate files; owners and extended attributes\n"
    "do not travel.\n"
    "Progress goes to standard error: one line rewritten on a terminal, otherwise a line at\n"
    "each further tenth. Interrupted, mkupdate removes its work directory.\n"
    "Exit status: 0 written, 1 failed, 2 usage error.\n";

constexpr char kProgram[] = "mkupdate";

enum : int { kOptFrom = 256, kOptTo, kOptOutput, kOptProductId, kOptVersion, kOptComplete,
             kOptFromVersion, kOptSkipUnsupported, kOptForce, kOptVerbose, kOptQuiet, kOptSign,
             kOptWritePrecomplete, kOptAllowOutsideLinks };

constexpr CliOption kOptions[] = {
    {kOptFrom, 0, "from", kCliValue},
    {kOptTo, 0, "to", kCliValue},
    {kOptOutput, 'o', "output", kCliValue},
    {kOptProductId, 'p', "product-id", kCliValue},
    {kOptVersion, 0, "product-version", kCliValue},
    {kOptComplete, 0, "complete", kCliFlag},
    {kOptFromVersion, 0, "from-version", kCliValue},
    {kOptSkipUnsupported, 0, "skip-unsupported", kCliFlag},
    {kOptForce, 'f', "force", kCliFlag},
    {kOptVerbose, 'v', "verbose", kCliFlag},
    {kOptQuiet, 'q', "quiet", kCliFlag},
    {kOptSign, 0, "sign", kCliValue},
    {kOptWritePrecomplete, 0, "write-precomplete", kCliValue},
    {kOptAllowOutsideLinks, 0, "allow-outside-links", kCliFlag},
};

int UsageError(const std::string& what) { return CliUsageError(kProgram, what); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  StartSignalCleanup();
  CliArgs args;
  std::string error;
  const CliParse parsed = ParseCommandLine(kOptions, argc, argv, 1, &args, &error);
  if (int status = CliAnswer(parsed, kProgram, kUsage); status >= 0) return status;
  if (parsed == kCliUsageError) return UsageError(error);
  if (!args.operands.empty()) return UsageError("unexpected argument " + args.operands[0]);

  BuildOptions options;
  if (args.Has(kOptWritePrecomplete)) {
    options.toDir = args.Value(kOptWritePrecomplete);
    options.skipUnsupported = args.Has(kOptSkipUnsupported);
    options.quiet = args.Has(kOptQuiet);
    if (!IsDirectory(options.toDir)) {
      fprintf(stderr, "%s: not a directory: %s\n", kProgram, options.toDir.c_str());
      return kExitFailure;
    }
    return WriteTreePrecomplete(options, args.Has(kOptForce)) ? kExitOk : kExitFailure;
  }
  options.fromDir = args.Value(kOptFrom);
  options.toDir = args.Value(kOptTo);
  options.output = args.Value(kOptOutput);
  options.productId = args.Value(kOptProductId, options.productId);
  options.productVersion = args.Value(kOptVersion, options.productVersion);
  options.complete = args.Has(kOptComplete);
  options.fromVersion = args.Value(kOptFromVersion);
  options.skipUnsupported = args.Has(kOptSkipUnsupported);
  options.allowOutsideLinks = args.Has(kOptAllowOutsideLinks);
  options.quiet = args.Has(kOptQuiet);
  options.verbose = args.Has(kOptVerbose) && !options.quiet;
  if (options.toDir.empty()) return UsageError("missing --to NEW_DIR");
  if (options.output.empty()) return UsageError("missing -o ARCHIVE");
  if (!options.complete && options.fromDir.empty())
    return UsageError("a partial update needs --from OLD_DIR");
  if (options.productId.size() > kProductIdMax)
    return UsageError("product identifier longer than 63 bytes: " + options.productId);
  if (options.productVersion.size() > kProductVersionMax)
    return UsageError("product version longer than 31 bytes: " + options.productVersion);
  if (options.complete && args.Has(kOptFromVersion))
    return UsageError("--from-version is for a partial update; a complete one applies to any");
  if (options.fromVersion.size() > kProductVersionMax ||
      options.fromVersion.find_first_of("\r\n") != std::string::npos)
    return UsageError("from-version longer than 31 bytes or holding a line break");

  // Everything that can be known wrong before the trees are read.
  for (const std::string& dir : {options.fromDir, options.toDir}) {
    if (!dir.empty() && !IsDirectory(dir)) {
      fprintf(stderr, "%s: not a directory: %s\n", kProgram, dir.c_str());
      return kExitFailure;
    }
  }
  if (std::string why = OutputPathProblem(options.output, args.Has(kOptForce)); !why.empty()) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return kExitFailure;
  }
  SecretKeys keys;
  if (args.Has(kOptSign)) {
    std::vector<std::string> paths;
    for (const CliArgs::Given& given : args.options)
      if (given.id == kOptSign) paths.push_back(given.value);
    if (!LoadSecretKeys(paths, &keys, &error)) {
      fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      return kExitFailure;
    }
    options.signingKeys = keys.keys;
    options.signingKeyCount = keys.count;
  }
  return BuildUpdate(options) ? kExitOk : kExitFailure;
}
