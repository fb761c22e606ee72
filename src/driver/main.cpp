// Entry point of the applier: parses the command line, runs the update it asks for with the
// progress window, and hands over to the callback program.
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "archive/package_reader.h"
#include "common/version.h"
#include "driver/driver.h"
#include "ui/progress_ui.h"

namespace {

constexpr char kHelp[] =
    "Usage: updater patch-dir install-dir apply-to-dir [wait-pid "
    "[callback-working-dir callback-path args...]]\n"
    "       updater --help | --version\n"
    "Applies patch-dir/update.upk to the installation install-dir and writes update.status\n"
    "and update.log into patch-dir. Every directory is an absolute path.\n"
    "\n"
    "  apply-to-dir          the working directory: scratch files of an ordinary update, or\n"
    "                        the copy a staged update changes\n"
    "  wait-pid              a process to wait for first; -1 stages the update into\n"
    "                        apply-to-dir; a value containing /replace swaps a staged copy in\n"
    "  callback-working-dir  the directory the callback program starts in\n"
    "  callback-path args    a program inside install-dir to start when the work is done\n"
    "\n"
    "SIGTERM, SIGHUP and SIGINT stop the run at its next step and roll it back (failed: 92;\n"
    "the callback is then not started).\n"
    "\n"
    "Exit status: 0 when the update succeeded, 1 otherwise (also when the callback cannot be\n"
    "started), 2 when arguments are missing; update.status holds the result (\"failed: N\";\n"
    "upk explain N says what N means). A run that finds no update.upk in patch-dir fails\n"
    "with 6; where the arguments look swapped it writes nothing and exits with 1.\n";

}  // namespace

int main(int argc, char** argv) {
  // Only as the one argument: every argument of an update is a path or a process id.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
    printf("updater %s\n", kUpdaterVersion);
    return 0;
  }

  // Entries decoded ahead pass through buffers of up to the decode-ahead budget, hundreds of
  // them per update. Freed ones stay in the process for the next entry instead of going back
  // to the kernel, which would fault every page in again; free memory beyond the budget is
  // still returned.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAheadBudget));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAheadBudget));

  // The toolkit gets the program name only: every other argument is the update's or the
  // callback's, passed on exactly as given.
  SetupProgressUI(argc > 0 ? argv[0] : nullptr);

  CommandLine command;
  int exitStatus = ParseCommandLine(argc, argv, &command);
  if (exitStatus >= 0) return exitStatus;
  return RunUpdater(command, RunProgressWindow);
}
