// Helpers shared by the fileops sources and nothing else: owning handles for directory
// listings and streams, and the rename behind rename_file and the
// backups.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

#include "common/globals.h"
#include "common/path_format.h"
#include "common/raii.h"

namespace fileops_internal {

using DirPtr = UniqueDir;
using FilePtr = UniqueFile;

// True for "." and "..", which a directory walk must not enter.
bool IsDotEntry(const char* name);

// rename_file's algorithm. With `ownEntry` the source and the destination are judged by their
// own directory entries (lstat) instead of what they resolve to, so a dangling symbolic link is
// an entry like any other and is moved as itself.
[[nodiscard]] int RenameEntry(const char* source, char* destination, bool fileOrDirOnly,
                              bool ownEntry);

}  // namespace fileops_internal
