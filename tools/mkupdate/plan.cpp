// The plan step of the update builder: what the manifest will say, from the two trees alone.
#include <cstdio>
#include <map>
#include <set>

#include "common/names.h"
#include "mkupdate.h"

namespace {

constexpr const char* kManifestV3 = kManifestEntry;
constexpr const char* kManifestV2 = kOldManifestEntry;
constexpr const char* kPrecomplete = kPrecompleteName;

using ByPath = std::map<std::string, const TreeEntry*>;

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

EntryKind KindAt(const ByPath& tree, const std::string& path) {
  auto it = tree.find(path);
  if (it == tree.end()) return EntryKind::kNothing;
  if (it->second->isLink) return EntryKind::kLink;
  return it->second->isDir ? EntryKind::kDirectory : EntryKind::kFile;
}

// Whether the update writes the link `e` of the new tree: a complete update must build on any
// installation, a partial one leaves alone a link the old tree holds with the same target.
bool ShipsLink(bool complete, const ByPath& oldByPath, const TreeEntry& e) {
  if (complete) return true;
  auto old = oldByPath.find(e.path);
  return old == oldByPath.end() || !old->second->isLink || old->second->target != e.target;
}

}  // namespace

std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 0777));
  return text;
}

bool PlanUpdate(const BuildOptions& options, const std::vector<TreeEntry>& oldTree,
                const std::vector<TreeEntry>& newTree, const std::vector<std::string>& skippedList,
                UpdatePlan* plan, std::string* error) {
  *plan = UpdatePlan{};
  plan->complete = options.complete;
  std::set<std::string> skipped(skippedList.begin(), skippedList.end());

  ByPath oldByPath, newByPath;
  for (const TreeEntry& e : oldTree) oldByPath[e.path] = &e;
  for (const TreeEntry& e : newTree) newByPath[e.path] = &e;

  if (options.complete && KindAt(newByPath, kPrecomplete) == EntryKind::kDirectory) {
    *error = "cannot express " + options.toDir + "/" + kPrecomplete +
             ": a directory where the list of a complete update belongs";
    return false;
  }

  // A link that would lead out of the installation is the publisher's call, never a default.
  for (const TreeEntry& e : newTree) {
    if (!e.isLink || IsAtOrBelowAny(e.path, skipped) || options.allowOutsideLinks ||
        !ShipsLink(options.complete, oldByPath, e) ||
        !LinkLeadsOutside(newByPath, e.path, e.target))
      continue;
    const std::string shown = options.toDir + "/" + e.path + " -> " + e.target;
    if (!options.skipUnsupported) {
      *error = "refusing link " + shown +
               ": it leads out of the tree (--allow-outside-links ships it as given)";
      return false;
    }
    plan->warnings.push_back("warning: leaving out link " + shown + ": it leads out of the tree");
    skipped.insert(e.path);
  }

  // Directories of the old tree that become a file or a link: what was below them goes with
  // its own lines first, the directory itself is moved aside by the line that takes its place.
  std::set<std::string> replacedDirs;
  for (const TreeEntry& e : oldTree) {
    if (!e.isDir || IsAtOrBelowAny(e.path, skipped)) continue;
    EntryKind now = KindAt(newByPath, e.path);
    if (now == EntryKind::kFile || now == EntryKind::kLink) replacedDirs.insert(e.path);
  }

  // Removals. A file or link in the way of a new file, link or directory is moved aside by
  // the line that makes it; only one that would stand in a new directory's way goes first.
  for (const TreeEntry& e : oldTree) {
    if (e.isDir || IsAtOrBelowAny(e.path, skipped)) continue;
    if (options.complete && e.path == kPrecomplete) continue;  // the update ships a new one
    EntryKind now = KindAt(newByPath, e.path);
    if (e.isLink) {
      if (now == EntryKind::kNothing) plan->unlinks.push_back(e.path);
    } else if (now == EntryKind::kNothing || now == EntryKind::kDirectory) {
      plan->removes.push_back(e.path);
    }
  }

  // Which directories of the new tree hold something the update knows of.
  std::set<std::string> holding;
  for (const TreeEntry& e : newTree) {
    if (!IsAtOrBelowAny(e.path, skipped)) holding.insert(Parent(e.path));
  }
  for (const TreeEntry& e : newTree) {
    if (!e.isDir || IsAtOrBelowAny(e.path, skipped)) continue;
    PlannedDir dir;
    dir.path = e.path;
    dir.mode = e.mode;
    dir.empty = !holding.count(e.path);
    dir.was = KindAt(oldByPath, e.path);
    bool needed;
    if (dir.was == EntryKind::kDirectory) {
      dir.oldMode = oldByPath[e.path]->mode;
      needed = dir.oldMode != e.mode;
    } else {
      // A link standing there must go before anything is written below it.
      needed = dir.was == EntryKind::kLink || dir.empty || e.mode != kImplicitDirMode;
    }
    if (needed) plan->mkdirs.push_back(dir);
  }

  // Entry names: an add is named by its path; a patch must not take a name that a file of
  // the new tree, a manifest or another patch has.
  std::set<std::string> usedNames = {kManifestV3, kManifestV2, kPrecomplete};
  for (const TreeEntry& e : newTree) usedNames.insert(e.path);

  for (const TreeEntry& e : newTree) {
    if (e.isDir || IsAtOrBelowAny(e.path, skipped)) continue;
    if (e.isLink) {
      if (options.complete) plan->precomplete += "unlink " + Quoted(e.path) + "\n";
      if (!ShipsLink(options.complete, oldByPath, e)) continue;
      PlannedLink link;
      link.path = e.path;
      link.target = e.target;
      link.was = KindAt(oldByPath, e.path);
      if (link.was == EntryKind::kLink) link.oldTarget = oldByPath[e.path]->target;
      plan->links.push_back(link);
      continue;
    }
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
    file.was = KindAt(oldByPath, e.path);
    if (!options.complete && file.was == EntryKind::kFile) {
      const TreeEntry* old = oldByPath[e.path];
      file.inOldTree = true;
      file.oldSize = old->size;
      file.oldMode = old->mode;
      // A patch keeps the file's mode; a mode that changes gets a chmod line after it.
      std::string name = e.path + ".patch";
      for (int k = 1; usedNames.count(name); ++k) name = e.path + ".patch." + std::to_string(k);
      usedNames.insert(name);
      file.patchEntry = name;
    }
    if (!file.inOldTree && (e.mode & kUmaskedBits) != 0) {
      plan->notes.push_back("note: " + options.toDir + "/" + e.path + " arrives with mode " +
                            ModeText(e.mode) + " less the updater's umask (only a file that " +
                            "exists before the update can be given its mode by a line)");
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

  // What the version's file list names: its own precomplete file is the applier's list of
  // removals, which an update may replace, not part of the version.
  for (const TreeEntry& e : newTree) {
    if (!IsAtOrBelowAny(e.path, skipped) && e.path != kPrecomplete) plan->listed.push_back(e);
  }

  // Deepest first; the applier removes them only when they are empty at the end. A directory
  // that a file or link replaces, and everything below it, goes with the line that replaces it.
  for (auto e = oldTree.rbegin(); e != oldTree.rend(); ++e) {
    if (!e->isDir || IsAtOrBelowAny(e->path, skipped) || IsAtOrBelowAny(e->path, replacedDirs))
      continue;
    if (KindAt(newByPath, e->path) == EntryKind::kDirectory) continue;
    plan->rmdirs.push_back(e->path);
  }
  return true;
}
