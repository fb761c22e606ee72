// mkupdate: builds the update archive that turns one installation tree into another.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "archive/product_info.h"
#include "archive/signing_key.h"
#include "common/result.h"
#include "cli.h"
#include "mkupdate.h"
#include "signing.h"
#include "signal_cleanup.h"

namespace {

// One text serves both command lines: main and ReleaseMain hand it to CliAnswer alike. The limits
// and defaults in it are typed out by hand, so a change to kProductIdMax, kProductVersionMax, the
// range checks in ReleaseMain or an option table has to be repeated here.
constexpr char kUsage[] =
    "Usage: mkupdate --from OLD_DIR --to NEW_DIR -o ARCHIVE [options]\n"
    "       mkupdate --complete [--from OLD_DIR] --to NEW_DIR -o ARCHIVE [options]\n"
    "       mkupdate --write-precomplete TREE [-f] [--skip-unsupported]\n"
    "       mkupdate release --to NEW_DIR --version V [--from OLD_VERSION=PATH]... -o OUT_DIR\n"
    "                -p ID --sign SECRET [options]\n"
    "       mkupdate release --withdraw V -o OUT_DIR --sign SECRET\n"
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
    "  --memory SIZE            the most memory the build takes at once (512M, 2G; default\n"
    "                           a quarter of the machine's); as many patches and compressions\n"
    "                           run side by side as it holds, and a budget too small for the\n"
    "                           largest one alone is refused with the least that works\n"
    "  -v, --verbose            every line of the manifest in words, e.g.\n"
    "                           \"link lib/libfoo.so -> libfoo.so.2 (was -> libfoo.so.1)\"\n"
    "  -q, --quiet              no progress and no summary on standard error\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version\n"
    "\n"
    "Files, directories (empty ones too), symbolic links and permission bits travel; a link\n"
    "is never followed. Hard links become separate files; owners and extended attributes\n"
    "do not travel.\n"
    "\n"
    "mkupdate release publishes version V into OUT_DIR: the complete update ID-V-complete.upk,\n"
    "a partial update ID-OLD-to-V.upk from each old version, and OUT_DIR/feed.json with its\n"
    "signature feed.json.minisig (an existing feed gets the release added, its serial grows).\n"
    "The new tree is compressed once for all archives; the patches for all old versions run\n"
    "side by side within --memory.\n"
    "  --from OLD_VERSION=PATH  an old version served: its tree, or its complete update\n"
    "  --version V              the new version (also the archives' product version)\n"
    "  -o, --output DIR         OUT_DIR\n"
    "  --sign SECRET            signs every archive; the first key signs the feed\n"
    "  --channel NAME           the release's channel (default \"stable\")\n"
    "  --rollout PERCENT        the share of installations offered it, 0-100 (default 100)\n"
    "  --minimum-version V      installations older than V get nothing from this release\n"
    "  --notes TEXT | --notes-url URL   what the release brings\n"
    "  --expires-days N         the feed is refused N days after publication (default 30)\n"
    "  --max-partial-share F    leave out a partial update larger than F times the complete\n"
    "                           one (default 0.5)\n"
    "  --next-key PUBLIC        announce the public key(s) in file PUBLIC as signing future\n"
    "                           feeds (repeatable; replaces those announced before)\n"
    "  --withdraw V             mark release V withdrawn and publish the feed again\n"
    "  --skip-unsupported, --allow-outside-links, --memory, --verbose, --quiet\n"
    "                           as above, for every archive of the release\n"
    "\n"
    "Progress goes to standard error: one line rewritten on a terminal, otherwise a line at\n"
    "each further tenth. Interrupted, mkupdate removes its work directory.\n"
    "Exit status: 0 written, 1 failed, 2 usage error.\n";

constexpr char kProgram[] = "mkupdate";

// Numbering starts at 256, above every single-byte character, so an id cannot be mistaken for a
// short option letter. Both tables draw on these ids. kOptVersion is --product-version of a plain
// build, while kOptRelVersion is --version of a release.
enum : int { kOptFrom = 256, kOptTo, kOptOutput, kOptProductId, kOptVersion, kOptComplete,
             kOptFromVersion, kOptSkipUnsupported, kOptForce, kOptVerbose, kOptQuiet, kOptSign,
             kOptWritePrecomplete, kOptMemory, kOptRelVersion, kOptChannel, kOptRollout,
             kOptMinimumVersion, kOptNotes, kOptNotesUrl, kOptExpiresDays, kOptMaxPartialShare,
             kOptNextKey, kOptWithdraw, kOptAllowOutsideLinks };

// Options of a plain build. Each row holds the id, the short letter or 0 for none, the long name,
// and whether a value follows. An option added here has no effect until main reads its id.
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
    {kOptMemory, 0, "memory", kCliValue},
    {kOptAllowOutsideLinks, 0, "allow-outside-links", kCliFlag},
};

// Release mode has a table of its own because the same words mean other things there: --version
// takes a value, --from may be repeated and takes OLD_VERSION=PATH, and there is no --force or
// --complete.
constexpr CliOption kReleaseOptions[] = {
    {kOptFrom, 0, "from", kCliValue},
    {kOptTo, 0, "to", kCliValue},
    {kOptOutput, 'o', "output", kCliValue},
    {kOptProductId, 'p', "product-id", kCliValue},
    {kOptRelVersion, 0, "version", kCliValue},
    {kOptSkipUnsupported, 0, "skip-unsupported", kCliFlag},
    {kOptVerbose, 'v', "verbose", kCliFlag},
    {kOptQuiet, 'q', "quiet", kCliFlag},
    {kOptSign, 0, "sign", kCliValue},
    {kOptMemory, 0, "memory", kCliValue},
    {kOptChannel, 0, "channel", kCliValue},
    {kOptRollout, 0, "rollout", kCliValue},
    {kOptMinimumVersion, 0, "minimum-version", kCliValue},
    {kOptNotes, 0, "notes", kCliValue},
    {kOptNotesUrl, 0, "notes-url", kCliValue},
    {kOptExpiresDays, 0, "expires-days", kCliValue},
    {kOptMaxPartialShare, 0, "max-partial-share", kCliValue},
    {kOptNextKey, 0, "next-key", kCliValue},
    {kOptWithdraw, 0, "withdraw", kCliValue},
    {kOptAllowOutsideLinks, 0, "allow-outside-links", kCliFlag},
};

// Returns the exit status, so a caller can report and leave in one statement.
// RefuseControlCharacters passes this status on to callers that test it with >= 0, so it must
// never be negative.
int UsageError(const std::string& what) { return CliUsageError(kProgram, what); }

// stat follows links, so a symbolic link to a directory counts as one. A path that is missing or
// cannot be reached gives false too, and the callers report it in the same words.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Collects each value of a repeatable option in the order args.options holds them. The order
// matters for --sign, since the usage text promises that the first key signs the feed. The result
// is empty when the option was not given.
std::vector<std::string> AllValues(const CliArgs& args, int id) {
  std::vector<std::string> values;
  for (const CliArgs::Given& given : args.options)
    if (given.id == id) values.push_back(given.value);
  return values;
}

// Loads the --sign keys; false after a message.
bool LoadKeys(const CliArgs& args, SecretKeys* keys) {
  std::string error;
  if (!LoadSecretKeys(AllValues(args, kOptSign), keys, &error)) {
    fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return false;
  }
  return true;
}

// Accepts text only if the whole of it is a number from low to high, both ends included. On
// failure *out keeps its old value.
bool ParseNumber(const std::string& text, double low, double high, double* out) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would make a good number fail.
  errno = 0;
  const double value = strtod(text.c_str(), &end);
  // For empty text strtod leaves end on the terminating zero, so *end alone would let it pass as
  // 0. With "50%" end stops at the percent sign and the text is refused. The range test is written
  // as a negation because strtod accepts "nan", for which both comparisons are false; value < low
  // || value > high would let it through.
  if (text.empty() || *end || errno || !(value >= low && value <= high)) return false;
  *out = value;
  return true;
}

// The first of `given` (option, value) whose value holds a control character, as a usage
// error; -1 when none does.
int RefuseControlCharacters(
    std::initializer_list<std::pair<const char*, std::string>> given) {
  // An empty answer from ControlCharacterProblem means the value is fine. The loop stops at the
  // first bad value, so the user sees one message even when several are bad.
  for (const auto& [option, value] : given)
    if (std::string why = ControlCharacterProblem(option, value); !why.empty())
      return UsageError(why);
  return -1;
}

// Applies to the release's --version and to the version half of each --from. Versions become part
// of archive names such as ID-V-complete.upk, which is why a slash, "." and ".." are refused.
// "1.2.0" passes and "1.2 beta" fails on the blank; an empty version fails too, so callers need no
// separate test for a missing one. The length is counted in bytes.
bool ValidVersion(const std::string& version) {
  return !version.empty() && version.size() <= kProductVersionMax &&
         version.find_first_of("\r\n\"/ ") == std::string::npos && version != "." &&
         version != "..";
}

// Runs "mkupdate release" in one of three forms: add a release (--to), withdraw one (--withdraw),
// or only announce future keys (--next-key). Mistakes in the arguments are found first and return
// UsageError's status; then the file system is consulted, where a problem returns kExitFailure.
// Keys are loaded last, just before PublishRelease does the work.
int ReleaseMain(int argc, char** argv) {
  CliArgs args;
  std::string error;
  // Parsing starts at index 2, past the program name and the word "release"; main starts at 1.
  const CliParse parsed = ParseCommandLine(kReleaseOptions, argc, argv, 2, &args, &error);
  // A status of 0 or more ends the run here, and a negative one means there is still work to do.
  // The same convention holds for RefuseControlCharacters.
  if (int status = CliAnswer(parsed, kProgram, kUsage); status >= 0) return status;
  if (parsed == kCliUsageError) return UsageError(error);
  if (!args.operands.empty()) return UsageError("unexpected argument " + args.operands[0]);

  // The checks below take an empty string to mean that the option was not given, so the values are
  // copied first and judged afterwards.
  ReleaseOptions options;
  options.outDir = args.Value(kOptOutput);
  options.toDir = args.Value(kOptTo);
  options.version = args.Value(kOptRelVersion);
  options.productId = args.Value(kOptProductId);
  options.channel = args.Value(kOptChannel);
  options.minimumVersion = args.Value(kOptMinimumVersion);
  options.notes = args.Value(kOptNotes);
  options.notesUrl = args.Value(kOptNotesUrl);
  options.withdraw = args.Value(kOptWithdraw);
  options.skipUnsupported = args.Has(kOptSkipUnsupported);
  options.allowOutsideLinks = args.Has(kOptAllowOutsideLinks);
  options.quiet = args.Has(kOptQuiet);
  // --quiet wins when both are given.
  options.verbose = args.Has(kOptVerbose) && !options.quiet;
  // Has to come before the checks further down that quote these values in their messages, such as
  // the one for an overlong product identifier.
  if (int status = RefuseControlCharacters({{"--product-id", options.productId},
                                            {"--version", options.version},
                                            {"--minimum-version", options.minimumVersion},
                                            {"--withdraw", options.withdraw}});
      status >= 0)
    return status;
  if (options.outDir.empty()) return UsageError("missing -o OUT_DIR");
  // Withdrawing a release or announcing keys publishes the feed again, so those forms need a key
  // as much as a new release does.
  if (!args.Has(kOptSign)) return UsageError("missing --sign SECRET: a feed is always signed");
  if (!options.withdraw.empty() && !options.toDir.empty())
    return UsageError("--withdraw and --to: withdraw a release or add one, not both");
  // At least one of the three forms must be asked for. --next-key may also accompany either of the
  // other two.
  if (options.toDir.empty() && options.withdraw.empty() && !args.Has(kOptNextKey))
    return UsageError("missing --to NEW_DIR (or --withdraw V, or --next-key PUBLIC)");
  if (!options.toDir.empty() && !ValidVersion(options.version))
    return UsageError("missing or unusable --version V (at most 31 bytes, no blank, quote or "
                      "slash)");
  // A withdrawal names its version as the value of --withdraw, so --version has no meaning there.
  // The check also guarantees that options.version is set and valid whenever the --from loop below
  // has something to compare with it.
  if (options.toDir.empty() && (args.Has(kOptFrom) || args.Has(kOptRelVersion)))
    return UsageError("--from and --version belong to a release built with --to");
  if (args.Has(kOptNotes) && args.Has(kOptNotesUrl))
    return UsageError("--notes or --notes-url, not both");
  if (options.productId.size() > kProductIdMax)
    return UsageError("product identifier longer than 63 bytes: " + options.productId);
  for (const std::string& given : AllValues(args, kOptFrom)) {
    // Splits at the first equals sign, so a path may contain more of them: "1.0=/srv/a=b" gives
    // version "1.0" and path "/srv/a=b". A version therefore cannot contain one.
    const size_t equals = given.find('=');
    ReleaseSource source;
    // Without an equals sign both fields stay empty, and the ValidVersion test below turns that
    // into the message about the expected form.
    if (equals != std::string::npos) {
      source.version = given.substr(0, equals);
      source.path = given.substr(equals + 1);
    }
    if (int status = RefuseControlCharacters({{"--from", source.version}}); status >= 0)
      return status;
    if (!ValidVersion(source.version) || source.path.empty())
      return UsageError("--from takes OLD_VERSION=PATH: " + given);
    // Compares with the sources accepted so far, so the second mention of a version is the one
    // that fails. Partial archives are named after the old version, and two sources with the same
    // one would claim the same name.
    for (const ReleaseSource& other : options.from)
      if (other.version == source.version)
        return UsageError("--from names version " + source.version + " twice");
    if (source.version == options.version)
      return UsageError("--from names the new version " + source.version);
    options.from.push_back(source);
  }
  // Scratch variable for the three numeric options below. A field of options is written only when
  // its option was given and parsed, so otherwise the default in ReleaseOptions stands.
  double number = 0;
  if (args.Has(kOptRollout)) {
    if (!ParseNumber(args.Value(kOptRollout), 0, 100, &number))
      return UsageError("--rollout takes a percentage from 0 to 100");
    options.rollout = number;
  }
  if (args.Has(kOptExpiresDays)) {
    // The range test must come first: it keeps the conversion to int within what an int can hold.
    // "1.5" becomes 1, differs from 1.5 and is refused, while "30.0" and "3e1" both count as 30.
    if (!ParseNumber(args.Value(kOptExpiresDays), 1, 3650, &number) || number != int(number))
      return UsageError("--expires-days takes a whole number of days from 1 to 3650");
    options.expiresDays = static_cast<int>(number);
  }
  if (args.Has(kOptMaxPartialShare)) {
    // Values above 1 are allowed: with 2, a partial update may be up to twice the size of the
    // complete one before it is left out. The upper bound also keeps out "inf", which strtod
    // accepts.
    if (!ParseNumber(args.Value(kOptMaxPartialShare), 0, 1e9, &number))
      return UsageError("--max-partial-share takes a non-negative fraction such as 0.5");
    options.maxPartialShare = number;
  }
  if (args.Has(kOptMemory) && !ParseMemorySize(args.Value(kOptMemory), &options.memoryBudget))
    return UsageError("--memory takes a size such as 512M or 2G");
  // Only the new tree is tested here. A --from path may name either a tree or a complete update,
  // so it need not be a directory.
  if (!options.toDir.empty() && !IsDirectory(options.toDir)) {
    fprintf(stderr, "%s: not a directory: %s\n", kProgram, options.toDir.c_str());
    return kExitFailure;
  }
  for (const std::string& path : AllValues(args, kOptNextKey)) {
    // The array is filled afresh for each file, so kMaxTrustedKeys limits the keys taken from one
    // file, not the total gathered in options.nextKeys.
    SigningPublicKey keys[kMaxTrustedKeys];
    size_t count = 0;
    if (int rv = read_public_keys(path.c_str(), keys, kMaxTrustedKeys, &count); rv != UE_OK) {
      fprintf(stderr, "%s: cannot read the public key %s: %s\n", kProgram, path.c_str(),
              ResultText(rv));
      return kExitFailure;
    }
    // Only the first count entries were filled by read_public_keys. Keys of several --next-key
    // files add up in the order the files were given.
    options.nextKeys.insert(options.nextKeys.end(), keys, keys + count);
    // Set only when --next-key was given, which separates a new list that replaces the announced
    // keys from a run that says nothing about them.
    options.setNextKeys = true;
  }
  SecretKeys keys;
  // Comes after all the other checks because a protected key may ask for its password at the
  // terminal; nobody should have to type one only to learn of a mistyped option.
  if (!LoadKeys(args, &keys)) return kExitFailure;
  options.signingKeys = keys.keys;
  options.signingKeyCount = keys.count;
  return PublishRelease(options) ? kExitOk : kExitFailure;
}

}  // namespace

// Hands "release" over to ReleaseMain and otherwise does one of two jobs: write a precomplete list
// into a tree, or build a single archive. For an archive the options are checked first, then the
// paths, then the keys are loaded, and only then does BuildUpdate start.
int main(int argc, char** argv) {
  // Comes before the branch so that both modes run with the cleanup in place.
  StartSignalCleanup();
  // Recognised only as the very first argument. In "mkupdate -q release" the word is an ordinary
  // operand and is refused below as unexpected.
  if (argc > 1 && strcmp(argv[1], "release") == 0) return ReleaseMain(argc, argv);
  CliArgs args;
  std::string error;
  const CliParse parsed = ParseCommandLine(kOptions, argc, argv, 1, &args, &error);
  if (int status = CliAnswer(parsed, kProgram, kUsage); status >= 0) return status;
  if (parsed == kCliUsageError) return UsageError(error);
  if (!args.operands.empty()) return UsageError("unexpected argument " + args.operands[0]);

  BuildOptions options;
  // Branches off before the tests for --to and -o, which this job does not need. It uses only the
  // options read in this block, and returns without looking at the rest.
  if (args.Has(kOptWritePrecomplete)) {
    // TREE takes the place of the new tree, since the list describes what a complete update to it
    // would ship.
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
  // The field's own initial value serves as the fallback, so the defaults for product identifier
  // and version live in BuildOptions and not here.
  options.productId = args.Value(kOptProductId, options.productId);
  options.productVersion = args.Value(kOptVersion, options.productVersion);
  options.complete = args.Has(kOptComplete);
  options.fromVersion = args.Value(kOptFromVersion);
  options.skipUnsupported = args.Has(kOptSkipUnsupported);
  options.allowOutsideLinks = args.Has(kOptAllowOutsideLinks);
  options.quiet = args.Has(kOptQuiet);
  options.verbose = args.Has(kOptVerbose) && !options.quiet;
  if (int status = RefuseControlCharacters({{"--product-id", options.productId},
                                            {"--product-version", options.productVersion},
                                            {"--from-version", options.fromVersion}});
      status >= 0)
    return status;
  if (args.Has(kOptMemory) && !ParseMemorySize(args.Value(kOptMemory), &options.memoryBudget))
    return UsageError("--memory takes a size such as 512M or 2G");
  if (options.toDir.empty()) return UsageError("missing --to NEW_DIR");
  if (options.output.empty()) return UsageError("missing -o ARCHIVE");
  // Only a partial update compares two trees. With --complete the old tree is optional, and
  // fromDir may stay empty from here on.
  if (!options.complete && options.fromDir.empty())
    return UsageError("a partial update needs --from OLD_DIR");
  if (options.productId.size() > kProductIdMax)
    return UsageError("product identifier longer than 63 bytes: " + options.productId);
  if (options.productVersion.size() > kProductVersionMax)
    return UsageError("product version longer than 31 bytes: " + options.productVersion);
  // Asks whether the option was given, not what it holds, so even an empty --from-version is
  // refused together with --complete.
  if (options.complete && args.Has(kOptFromVersion))
    return UsageError("--from-version is for a partial update; a complete one applies to any");
  // An empty value passes, as it also stands for an option that was not given; the usage text
  // names the version used in that case.
  if (options.fromVersion.size() > kProductVersionMax ||
      options.fromVersion.find_first_of("\r\n") != std::string::npos)
    return UsageError("from-version longer than 31 bytes or holding a line break");

  // Everything that can be known wrong before the trees are read.
  for (const std::string& dir : {options.fromDir, options.toDir}) {
    // An empty name can only be a --from left out of a complete update, because a missing --to has
    // already been refused.
    if (!dir.empty() && !IsDirectory(dir)) {
      fprintf(stderr, "%s: not a directory: %s\n", kProgram, dir.c_str());
      return kExitFailure;
    }
  }
  // Asked before the build, so that an existing archive without --force is reported at once and
  // not after the trees have been read and compressed.
  if (std::string why = OutputPathProblem(options.output, args.Has(kOptForce)); !why.empty()) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return kExitFailure;
  }
  // Declared outside the if so that the keys live until BuildUpdate has returned, since
  // options.signingKeys is taken from them. Signing is optional here, unlike in a release.
  SecretKeys keys;
  if (args.Has(kOptSign)) {
    if (!LoadKeys(args, &keys)) return kExitFailure;
    options.signingKeys = keys.keys;
    options.signingKeyCount = keys.count;
  }
  if (!BuildUpdate(options)) return kExitFailure;
  // Printed only after a successful build, even with --quiet, and the exit status stays kExitOk.
  // The test is whether the option was given, so an explicit "--product-version 0" draws no
  // warning.
  if (!args.Has(kOptVersion)) {
    fprintf(stderr, "%s: warning: no --product-version: the archive says version 0, as does "
            "every other built without one, and an installation that has one takes another "
            "for already applied; give each release its own version\n", kProgram);
  }
  return kExitOk;
}
