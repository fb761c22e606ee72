// mkupdate: builds the update archive that turns one installation tree into another.
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/product_info.h"
#include "mkupdate.h"

namespace {

constexpr char kUsage[] =
    "Usage: mkupdate --from OLD_DIR --to NEW_DIR -o ARCHIVE [options]\n"
    "       mkupdate --complete [--from OLD_DIR] --to NEW_DIR -o ARCHIVE [options]\n"
    "Builds an update archive that turns the installation OLD_DIR into NEW_DIR.\n"
    "\n"
    "  --from DIR          the installation as it is before the update\n"
    "  --to DIR            the installation as the update leaves it\n"
    "  -o FILE             the archive to write (the applier reads it as update.upk)\n"
    "  --complete          add every file and ship a precomplete list, so that the update\n"
    "                      applies to any earlier installation; without it the update is\n"
    "                      partial: it patches, adds and removes what differs from OLD_DIR\n"
    "  -p ID               product identifier, at most 63 bytes (default \"app\")\n"
    "  -v VERSION          product version, at most 31 bytes (default \"0\")\n"
    "  --skip-unsupported  leave out symbolic links, special files and paths a manifest\n"
    "                      cannot name, with a warning, instead of failing\n"
    "  -q                  no progress and no summary on standard error\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 written, 1 failed, 2 usage error.\n";

int UsageError(const char* what, const char* arg) {
  fprintf(stderr, "mkupdate: %s%s (see mkupdate --help)\n", what, arg);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  BuildOptions options;
  bool haveTo = false, haveOutput = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    bool ok = true;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else if (strcmp(arg, "--from") == 0) {
      ok = value(&options.fromDir);
    } else if (strcmp(arg, "--to") == 0) {
      ok = haveTo = value(&options.toDir);
    } else if (strcmp(arg, "-o") == 0) {
      ok = haveOutput = value(&options.output);
    } else if (strcmp(arg, "-p") == 0) {
      ok = value(&options.productId);
    } else if (strcmp(arg, "-v") == 0) {
      ok = value(&options.productVersion);
    } else if (strcmp(arg, "--complete") == 0) {
      options.complete = true;
    } else if (strcmp(arg, "--skip-unsupported") == 0) {
      options.skipUnsupported = true;
    } else if (strcmp(arg, "-q") == 0) {
      options.quiet = true;
    } else {
      return UsageError("unknown argument: ", arg);
    }
    if (!ok) return UsageError("missing value after ", arg);
  }
  if (!haveTo || options.toDir.empty()) return UsageError("missing --to NEW_DIR", "");
  if (!haveOutput || options.output.empty()) return UsageError("missing -o ARCHIVE", "");
  if (!options.complete && options.fromDir.empty()) {
    return UsageError("a partial update needs --from OLD_DIR", "");
  }
  if (options.productId.size() > kProductIdMax) {
    return UsageError("product identifier longer than 63 bytes: ", options.productId.c_str());
  }
  if (options.productVersion.size() > kProductVersionMax) {
    return UsageError("product version longer than 31 bytes: ", options.productVersion.c_str());
  }
  return BuildUpdate(options) ? 0 : 1;
}
