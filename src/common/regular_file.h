// Opening of the files the applier reads: only regular files are opened, so that a FIFO, a
// socket or a device standing where a file should be can neither block the run nor feed it
// endless data.
#pragma once

#include <cstdio>

// Opens `path` for reading ("rb") when it is a regular file; a final symbolic link is followed.
// The open never waits: a FIFO without a writer is opened at once and then refused. Returns the
// stream (the caller closes it), or null with errno set: open's own errno when the path cannot
// be opened, EINVAL when it names something other than a regular file (then *notRegular is set
// to true when given; it is left alone otherwise). `extraFlags` are added to the open's flags
// (O_NOFOLLOW to refuse a final link). Logs nothing.
[[nodiscard]] FILE* OpenRegularFile(const char* path, bool* notRegular = nullptr,
                                    int extraFlags = 0);

// The same for `name` in the directory open as `dirFd` (AT_FDCWD: the working directory).
// `name` is taken as openat takes it.
[[nodiscard]] FILE* OpenRegularFileAt(int dirFd, const char* name, bool* notRegular = nullptr,
                                      int extraFlags = 0);
