// Fixtures for the update builder's tests: runs of the built programs in a child process,
// tree snapshots and copies, and the decoded entries of a finished archive.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace mkupdate_fixture {

using RunResult = testing_support::ProgramResult;

// Path of a program in the build directory, and whether it has been built.
std::string ProgramPath(const char* name);
bool HaveProgram(const char* name);

// Runs the program `name` of the build directory with `args`, without a display.
RunResult RunProgram(const char* name, const std::vector<std::string>& args);

// Copies the tree at `from` to the new path `to`, keeping modes.
void CopyTree(const std::string& from, const std::string& to);

// The stored (compressed) bytes of the entry `name`, empty when there is none.
std::string StoredEntry(const std::string& archive, const std::string& name);

// The decompressed content of the entry `name` of the archive at `archive`; `found` tells
// whether the entry exists and decodes.
std::string ArchiveEntry(const std::string& archive, const std::string& name, bool* found);

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text);

// The manifest `text` without its "# content <id>" line, which names the new tree's file list.
std::string WithoutContent(const std::string& text);

}  // namespace mkupdate_fixture
