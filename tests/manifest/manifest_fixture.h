// Shared set-up for the manifest tests: an installation and a working directory in a fresh
// temporary tree, a fresh run for them, and the update log captured for inspection.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/globals.h"
#include "manifest/action.h"
#include "manifest/run.h"
#include "test_support.h"

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Parses `text` into `sequence`; the text is kept alive as long as the fixture.
  int Parse(const std::string& text, ActionSequence& sequence);
  // Closes the log and returns what it collected; later lines are dropped.
  std::string Log();

  std::string Install(const std::string& relative) const { return install + "/" + relative; }

  testing_support::TempDir root;
  std::string install;  // the run's installation
  std::string work;     // its working directory, with its "updating" directory
  UpdateRun run;
  std::deque<std::string> texts;
};

// "kind path" for every action of the sequence, in order: "remove a/b", "rmdir d",
// "add x", "add-if cond x", "add-if-not cond x", "patch entry x", "patch-if cond entry x",
// "symlink x -> target", "mkdir d 0755", "chmod x 0644", "unlink x".
// Condition paths are shown relative to the installation. Also checks that every targetPath
// is the installation joined with the manifestPath.
std::vector<std::string> Describe(const ActionSequence& sequence);

// The file names below `dir` (recursively, relative, sorted), with "/" after directories.
std::vector<std::string> ListTree(const std::string& dir);
