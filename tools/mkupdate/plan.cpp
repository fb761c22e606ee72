// The plan step of the update builder: what the manifest will say, from the two trees alone.
#include <map>
#include <set>

#include "common/names.h"
#include "mkupdate.h"

namespace {

constexpr const char* kManifestV3 = kManifestEntry;
constexpr const char* kManifestV2 = kOldManifestEntry;
constexpr const char* kPrecomplete = kPrecompleteName;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

bool IsAtOrBelowAny(const std::string& path, const std::set<std::string>& tops) {
  for (std::string p = path;;) {
    if (tops.count(p)) return true;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    p.resize(slash);
  }
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool PlanUpdate(const BuildOptions& options, const std::vector<TreeEntry>& oldTree,
                const std::vector<TreeEntry>& newTree, const std::vector<std::string>& skippedList,
                UpdatePlan* plan, std::string* error) {
  *plan = UpdatePlan{};
  plan->complete = options.complete;
  std::set<std::string> skipped(skippedList.begin(), skippedList.end());

  std::map<std::string, const TreeEntry*> oldByPath, newByPath;
  for (const TreeEntry& e : oldTree) oldByPath[e.path] = &e;
  for (const TreeEntry& e : newTree) newByPath[e.path] = &e;
  auto isOldDir = [&](const std::string& p) {
    auto it = oldByPath.find(p);
    return it != oldByPath.end() && it->second->isDir;
  };

  // A directory exists in an installation only through the files added into it, and a
  // directory is removed only after every file action has run, so a directory without files
  // below it cannot be created, and one cannot give way to a file.
  std::set<std::string> dirsWithFiles;
  for (const TreeEntry& e : newTree) {
    if (e.isDir) continue;
    if (isOldDir(e.path)) {
      *error = "cannot express " + options.toDir + "/" + e.path +
               ": a directory in the old tree and a file in the new one";
      return false;
    }
    for (std::string p = Parent(e.path); !p.empty(); p = Parent(p)) dirsWithFiles.insert(p);
  }
  for (const TreeEntry& e : newTree) {
    if (!e.isDir || dirsWithFiles.count(e.path) || IsAtOrBelowAny(e.path, skipped)) continue;
    if (!options.complete && isOldDir(e.path)) continue;
    const char* why = options.complete
                          ? "directory without files (a complete update rebuilds directories "
                            "from the files added into them)"
                          : "new directory without files (directories are created by the files "
                            "added into them)";
    if (!options.skipUnsupported) {
      *error = "cannot express " + options.toDir + "/" + e.path + ": " + why +
               " (--skip-unsupported leaves it out)";
      return false;
    }
    plan->warnings.push_back("warning: leaving out " + options.toDir + "/" + e.path + ": " + why);
    skipped.insert(e.path);
  }

  if (options.complete) {
    auto it = newByPath.find(kPrecomplete);
    if (it != newByPath.end() && it->second->isDir) {
      *error = "cannot express " + options.toDir + "/" + kPrecomplete +
               ": a directory where the list of a complete update belongs";
      return false;
    }
  }

  for (const TreeEntry& e : oldTree) {
    if (e.isDir || IsAtOrBelowAny(e.path, skipped)) continue;
    auto it = newByPath.find(e.path);
    if (it != newByPath.end() && !it->second->isDir) continue;
    if (options.complete && e.path == kPrecomplete) continue;  // the update ships a new one
    plan->removes.push_back(e.path);
  }

  // Entry names: an add is named by its path; a patch must not take a name that a file of
  // the new tree, a manifest or another patch has.
  std::set<std::string> usedNames = {kManifestV3, kManifestV2, kPrecomplete};
  for (const TreeEntry& e : newTree) usedNames.insert(e.path);

  for (const TreeEntry& e : newTree) {
    if (e.isDir) continue;
    if (options.complete && e.path == kPrecomplete) {
      // The generated list takes its place.
      plan->notes.push_back("note: " + options.toDir + "/" + kPrecomplete +
                            " is replaced by the generated list");
      continue;
    }
    PlannedFile file;
    file.path = e.path;
    file.mode = e.mode;
    file.size = e.size;
    auto old = oldByPath.find(e.path);
    if (!options.complete && old != oldByPath.end() && !old->second->isDir) {
      file.inOldTree = true;
      file.oldSize = old->second->size;
      // Only a file whose mode stays has a patch entry; one whose mode changes is added again
      // even when its bytes are the same.
      if (old->second->mode == e.mode) {
        std::string name = e.path + ".patch";
        for (int k = 1; usedNames.count(name); ++k) name = e.path + ".patch." + std::to_string(k);
        usedNames.insert(name);
        file.patchEntry = name;
      }
    }
    if (options.complete) plan->precomplete += "remove " + Quoted(e.path) + "\n";
    plan->files.push_back(file);
  }
  if (options.complete) {
    plan->precomplete += "remove \"precomplete\"\n";
    for (auto e = newTree.rbegin(); e != newTree.rend(); ++e) {
      if (e->isDir && !IsAtOrBelowAny(e->path, skipped)) {
        plan->precomplete += "rmdir " + Quoted(e->path + "/") + "\n";
      }
    }
  }

  // Deepest first; the applier removes them only when they are empty at the end.
  for (auto e = oldTree.rbegin(); e != oldTree.rend(); ++e) {
    if (!e->isDir || IsAtOrBelowAny(e->path, skipped)) continue;
    auto it = newByPath.find(e->path);
    if (it != newByPath.end() && it->second->isDir) continue;
    plan->rmdirs.push_back(e->path);
  }
  return true;
}
