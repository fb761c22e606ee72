// Runs the upk program under test, for the tests of the upk tool.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

// Runs build/upk with `args`, capturing both output streams.
inline testing_support::ProgramResult Upk(const std::vector<std::string>& args) {
  return testing_support::RunProgram(std::string(UPD_BIN_DIR) + "/upk", args);
}
