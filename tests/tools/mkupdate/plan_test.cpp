// The plan step alone: trees in, actions out, no file system involved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mkupdate.h"

namespace {

TreeEntry Dir(const std::string& path) { return {path, true, 0755, 0, false, ""}; }
// The defaults show up in the expected strings: a new file made by File("x") is described as "x -
// new 10 0".
TreeEntry File(const std::string& path, uint64_t size = 10, mode_t mode = 0644) {
  return {path, false, mode, size, false, ""};
}

TreeEntry Link(const std::string& path, const std::string& target) {
  return {path, false, 0777, 0, true, target};
}

// The two roots serve only as prefixes in the expected messages, such as "/new/precomplete"; the
// trees are passed to PlanUpdate separately.
BuildOptions Options(bool complete, bool skipUnsupported = false) {
  BuildOptions options;
  options.fromDir = "/old";
  options.toDir = "/new";
  options.complete = complete;
  options.skipUnsupported = skipUnsupported;
  return options;
}

// "path patchEntry inOld size oldSize" per planned file.
std::vector<std::string> Describe(const UpdatePlan& plan) {
  std::vector<std::string> out;
  for (const PlannedFile& f : plan.files) {
    // A dash stands in for an empty patch name, so a file shipped whole still yields five fields.
    out.push_back(f.path + " " + (f.patchEntry.empty() ? "-" : f.patchEntry) + " " +
                  (f.inOldTree ? "old" : "new") + " " + std::to_string(f.size) + " " +
                  std::to_string(f.oldSize));
  }
  return out;
}

TEST(PlanUpdate, PartialPatchesWhatKeepsItsModeAndNamesPatchesApart) {
  const std::vector<TreeEntry> oldTree = {
      File("a", 100),       File("a.patch", 5), File("b", 7, 0600), Dir("d"),
      File("d/x"),          Dir("d/e"),         File("d/e/y"),      File("precomplete"),
  };
  // File b keeps its size of 7 and changes only its mode, yet a patch is expected for it: a tree
  // entry holds no content to compare. The new directory n gets no action of its own; only n/z
  // appears in the plan.
  const std::vector<TreeEntry> newTree = {
      File("a", 120), File("a.patch", 6), File("a.patch.1"), File("b", 7, 0755),
      Dir("n"),       File("n/z", 3),
  };
  UpdatePlan plan;
  std::string error;
  ASSERT_TRUE(PlanUpdate(Options(false), oldTree, newTree, {}, &plan, &error)) << error;
  EXPECT_FALSE(plan.complete);
  // In a partial update the old "precomplete" is removed like any other file that the new tree
  // lacks.
  EXPECT_EQ((std::vector<std::string>{"d/x", "d/e/y", "precomplete"}), plan.removes);
  // "a.patch" and "a.patch.1" are files of the new tree, so a's patch takes the next name;
  // a file whose mode changes may be patched too (its mode is set by a line of its own).
  EXPECT_EQ((std::vector<std::string>{"a a.patch.2 old 120 100",
                                      "a.patch a.patch.patch old 6 5", "a.patch.1 - new 10 0",
                                      "b b.patch old 7 7", "n/z - new 3 0"}),
            Describe(plan));
  // Children come before parents although the old tree lists d first, because a directory must be
  // empty before it can be removed.
  EXPECT_EQ((std::vector<std::string>{"d/e", "d"}), plan.rmdirs);
  EXPECT_TRUE(plan.precomplete.empty());
  EXPECT_TRUE(plan.warnings.empty());
}

TEST(PlanUpdate, CompleteAddsEverythingAndListsTheNewTree) {
  const std::vector<TreeEntry> oldTree = {File("gone"), Dir("old"), File("old/f"),
                                          File("precomplete"), File("same")};
  const std::vector<TreeEntry> newTree = {Dir("lib"), File("lib/l"), File("precomplete"),
                                          File("same")};
  UpdatePlan plan;
  std::string error;
  ASSERT_TRUE(PlanUpdate(Options(true), oldTree, newTree, {}, &plan, &error)) << error;
  // Only files that the new tree lacks are removed. "same" is absent because it is added again,
  // and the old "precomplete" because a generated list takes its place.
  EXPECT_EQ((std::vector<std::string>{"gone", "old/f"}), plan.removes);
  // A complete update patches nothing: "same" is in both trees but is still described as new, with
  // no patch and an old size of 0.
  EXPECT_EQ((std::vector<std::string>{"lib/l - new 10 0", "same - new 10 0"}), Describe(plan));
  // The list names itself after the other files, and directories follow all files so that they are
  // empty by the time their rmdir lines are reached.
  EXPECT_EQ("remove \"lib/l\"\nremove \"same\"\nremove \"precomplete\"\nrmdir \"lib/\"\n",
            plan.precomplete);
  EXPECT_EQ((std::vector<std::string>{"old"}), plan.rmdirs);
  EXPECT_EQ((std::vector<std::string>{"note: /new/precomplete is replaced by the generated list"}),
            plan.notes);
}

// Each case plans small trees and checks the result, the exact error and the exact warnings
// together. The same outward link x is refused by default, left out with a warning when skipping
// is on, and accepted silently when the old tree already has it with the same target.
TEST(PlanUpdate, RefusesWhatAManifestCannotSay) {
  struct Case {
    const char* what;
    bool complete;
    bool skip;
    std::vector<TreeEntry> oldTree, newTree;
    const char* error;    // null: planned
    const char* warning;  // the one warning expected, or null
  };
  const Case kCases[] = {
      {"link out of the tree", false, false, {File("f")}, {File("f"), Link("x", "/etc")},
       "refusing link /new/x -> /etc: it leads out of the tree (--allow-outside-links ships it "
       "as given)",
       nullptr},
      {"link out of the tree, skipped", false, true, {File("f")}, {File("f"), Link("x", "/etc")},
       nullptr, "warning: leaving out link /new/x -> /etc: it leads out of the tree"},
      {"link out of the tree, unchanged", false, false, {Link("x", "/etc")},
       {File("f"), Link("x", "/etc")}, nullptr, nullptr},
      {"old empty directory kept", false, false, {Dir("e"), File("f")}, {Dir("e"), File("f")},
       nullptr, nullptr},
      {"precomplete directory", true, false, {}, {Dir("precomplete"), File("precomplete/f")},
       "cannot express /new/precomplete: a directory where the list of a complete update "
       "belongs",
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UpdatePlan plan;
    std::string error;
    bool planned = PlanUpdate(Options(c.complete, c.skip), c.oldTree, c.newTree, {}, &plan, &error);
    EXPECT_EQ(c.error == nullptr, planned);
    // A successful plan must leave the error empty, and a refused one must add no warnings.
    EXPECT_EQ(c.error ? c.error : "", error);
    EXPECT_EQ(c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{},
              plan.warnings);
  }
}

TEST(PlanUpdate, SkippedPathsAreNeitherRemovedNorListed) {
  const std::vector<TreeEntry> oldTree = {Dir("s"), File("s/old"), File("t")};
  const std::vector<TreeEntry> newTree = {Dir("k"), File("k/f"), File("t")};
  UpdatePlan plan;
  std::string error;
  // The fifth argument names paths to leave alone. Skipping "s" also covers s/old beneath it;
  // otherwise both would be planned for removal, as "old" and "old/f" are in the complete update
  // above. "k/link" is in neither tree, and its directory k is still listed.
  ASSERT_TRUE(PlanUpdate(Options(true), oldTree, newTree, {"s", "k/link"}, &plan, &error));
  EXPECT_TRUE(plan.removes.empty());
  EXPECT_TRUE(plan.rmdirs.empty());
  EXPECT_EQ("remove \"k/f\"\nremove \"t\"\nremove \"precomplete\"\nrmdir \"k/\"\n",
            plan.precomplete);
}

}  // namespace
