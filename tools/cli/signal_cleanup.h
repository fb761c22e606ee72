// Clean-up of a tool's scratch directory when SIGINT, SIGTERM or SIGHUP ends it: one thread of
// its own waits for those signals, which every other thread blocks, removes the directory
// that is registered at that moment and then ends the process as the signal would have.
#pragma once

#include <string>

// Blocks the signals and starts the waiting thread. Call once, first thing in main, before any
// other thread exists: threads inherit the blocked signals from the thread that starts them.
void StartSignalCleanup();

// The directory to remove on a signal, "" for none. A later call replaces the earlier one.
void SetSignalCleanupDir(const std::string& dir);

// Removes the work directory `dir` with everything in it, also below directories whose modes
// keep their owner out (an unpacked tree has the modes its archive gives them). Workers may
// still be writing into it, so the removal is repeated until the directory itself is gone:
// once it is, nothing can be created in it.
void RemoveWorkTree(const std::string& dir);

// Creates a directory from the mkdtemp template `tmpl` and registers it as the directory to
// remove, as one step: a signal either finds no directory or finds it registered. Returns its
// path, or "" with errno set when it cannot be created.
std::string MakeSignalCleanupDir(const std::string& tmpl);
