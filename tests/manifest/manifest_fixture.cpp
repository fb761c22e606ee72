/*
 * Test support for manifest parsing: it builds a scratch tree with its own install, work and log
 * directories, points an update run at them, and turns parsed results into strings that tests can
 * compare. A test parses manifest text into an action sequence, and Describe walks that linked
 * list to give one line per action. While doing so it also checks that each recognised action's
 * absolute target agrees with its manifest path. ListTree does the same job for the disk,
 * flattening a directory into a sorted list.
 */
#include "manifest_fixture.h"

#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "log/update_log.h"
#include "manifest/actions.h"
#include "manifest/manifest.h"

using testing_support::MakeDirs;
using testing_support::ReadFile;

namespace {

// The strict bound leaves room for the terminating zero, which the copy includes. A failed
// assertion returns from this helper only, leaving the buffer untouched while the caller carries
// on.
void SetPath(char* buffer, const std::string& value) {
  ASSERT_LT(value.size(), static_cast<size_t>(kMaxPath));
  memcpy(buffer, value.c_str(), value.size() + 1);
}

std::string Relative(const UpdateRun* run, const char* absolute) {
  std::string base = std::string(run->BaseDir()) + "/";
  std::string path = absolute;
  // The base ends in a slash so that a sibling sharing its prefix doesn't match: with base
  // /t/install/, /t/install/a gives a, but /t/install2/a is marked as outside.
  if (path.compare(0, base.size(), base) == 0) return path.substr(base.size());
  return "<outside>" + path;
}

void CheckTarget(const ActionTarget& target) {
  EXPECT_EQ(std::string(target.manifestPath), Relative(target.run, target.targetPath));
}

}  // namespace

void ManifestTest::SetUp() {
  install = root / "install";
  work = root / "work";
  MakeDirs(install);
  MakeDirs(work + "/updating");
  SetPath(run.paths.installDir, install);
  SetPath(run.paths.workingDir, work);
  SetPath(run.paths.patchDir, root.path());
  SetProgress(0);
  MakeDirs(root / "log");
  PrimaryLogger().Open((root / "log").c_str(), "update.log");
}

void ManifestTest::TearDown() { PrimaryLogger().Close(); }

int ManifestTest::Parse(const std::string& text, ActionSequence& sequence) {
  // The parser gets a writable pointer, so it works on the fixture's copy and the caller's text
  // stays as it was.
  texts.push_back(text);
  return ParseManifest(texts.back().data(), sequence);
}

std::string ManifestTest::Log() {
  // Closed before reading, so call this after the last step whose messages the test wants to see.
  PrimaryLogger().Close();
  return ReadFile(root / "log/update.log");
}

std::vector<std::string> Describe(const ActionSequence& sequence) {
  std::vector<std::string> out;
  for (Action* a = sequence.firstAction; a; a = a->nextAction) {
    char mode[8];
    if (auto* u = dynamic_cast<UnlinkAction*>(a)) {
      CheckTarget(u->target);
      out.push_back(std::string("unlink ") + u->target.manifestPath);
    } else if (auto* l = dynamic_cast<SymlinkAction*>(a)) {
      CheckTarget(l->target);
      out.push_back(std::string("symlink ") + l->target.manifestPath + " -> " + l->linkTarget);
    } else if (auto* m = dynamic_cast<MkdirAction*>(a)) {
      CheckTarget(m->target);
      snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(m->mode));
      out.push_back(std::string("mkdir ") + m->target.manifestPath + " " + mode);
    } else if (auto* c = dynamic_cast<ChmodAction*>(a)) {
      CheckTarget(c->target);
      snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c->mode));
      out.push_back(std::string("chmod ") + c->target.manifestPath + " " + mode);
    } else if (auto* r = dynamic_cast<RemoveFileAction*>(a)) {
      CheckTarget(r->target);
      out.push_back(std::string("remove ") + r->target.manifestPath);
    } else if (auto* d = dynamic_cast<RemoveDirAction*>(a)) {
      CheckTarget(d->target);
      out.push_back(std::string("rmdir ") + d->target.manifestPath);
    } else if (auto* n = dynamic_cast<AddIfNotAction*>(a)) {
      // A dynamic_cast also matches derived classes, so the conditional kinds are tried before the
      // plain add and patch; keep that order when adding a kind.
      CheckTarget(n->target);
      out.push_back("add-if-not " + Relative(a->run, n->conditionPath) + " " + n->target.manifestPath);
    } else if (auto* i = dynamic_cast<AddIfAction*>(a)) {
      CheckTarget(i->target);
      out.push_back("add-if " + Relative(a->run, i->conditionPath) + " " + i->target.manifestPath);
    } else if (auto* add = dynamic_cast<AddAction*>(a)) {
      CheckTarget(add->target);
      out.push_back(std::string("add ") + add->target.manifestPath);
    } else if (auto* pi = dynamic_cast<PatchIfAction*>(a)) {
      CheckTarget(pi->target);
      out.push_back("patch-if " + Relative(a->run, pi->conditionPath) + " " + pi->patchEntry + " " +
                    pi->target.manifestPath);
    } else if (auto* p = dynamic_cast<PatchAction*>(a)) {
      CheckTarget(p->target);
      out.push_back(std::string("patch ") + p->patchEntry + " " + p->target.manifestPath);
    } else {
      out.push_back("?");
    }
  }
  return out;
}

static void ListInto(const std::string& dir, const std::string& prefix,
                     std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  // A directory that can't be opened adds nothing, so a missing one lists the same as an empty
  // one.
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat doesn't follow links, so a link to a directory is listed by name without a slash and
    // never entered.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out->push_back(prefix + name + "/");
      ListInto(path, prefix + name + "/", out);
    } else {
      out->push_back(prefix + name);
    }
  }
  closedir(d);
}

std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  ListInto(dir, "", &out);
  // readdir promises no order. Sorting is by byte, so a.txt comes before a/, which comes before
  // a/b.
  std::sort(out.begin(), out.end());
  return out;
}
