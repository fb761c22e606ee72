#include "manifest/manifest.h"

#include <errno.h>
#include <fts.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <string>

#include "common/globals.h"
#include "common/names.h"
#include "common/path_format.h"
#include "common/raii.h"
#include "common/reserved_names.h"
#include "common/result.h"
#include "common/tokenizer.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "manifest/actions.h"
#include "manifest/run.h"

namespace {

struct FtsClose {
  void operator()(FTS* fts) const { fts_close(fts); }
};

// Parses the rest of the line into a new action of type A and appends it; a failing action is
// destroyed.
template <typename A>
int ParseAndAppend(char* rest, ActionSequence& sequence) {
  Action* action = new A();
  action->run = sequence.run;
  int rv = action->Parse(rest);
  if (rv != UE_OK) {
    delete action;
    return rv;
  }
  sequence.Append(action);
  return UE_OK;
}

// The first line of a manifest may name the update's kind; a complete update first removes
// what the installation's precomplete list names.
int ParseTypeLine(char* rest, ActionSequence& sequence) {
  char* kind = NextToken("\"", &rest);
  // A "type" line that names no kind is as broken as any other line missing its argument.
  if (!kind) {
    PrimaryLogger().Printf("DoUpdate: update type not found in manifest");
    return UE_PARSE;
  }
  PrimaryLogger().Printf("UPDATE TYPE %s", kind);
  if (strcmp(kind, "complete") == 0 && !sequence.run->paths.osUpdate) return AddPreCompleteActions(sequence);
  return UE_OK;
}

// UE_PARSE, logged by `operation` with the path, when `path` is one of the applier's own names.
int CheckNotReserved(const char* operation, const char* path) {
  const char* reason = ReservedNameReason(path);
  if (!reason) return UE_OK;
  PrimaryLogger().Printf("%s: the applier's own name: %s (%s)", operation, path, reason);
  return UE_PARSE;
}

int ParseRmrfdirLine(char* rest, ActionSequence& sequence) {
  char* directory = NextToken("\"", &rest);
  if (!directory || directory[strlen(directory) - 1] != '/') return UE_PARSE;
  if (int rv = CheckNotReserved("rmrfdir", directory); rv != UE_OK) return rv;
  return add_dir_entries(directory, sequence);
}

int SkipLine(char*, ActionSequence&) { return UE_OK; }

// A precomplete line that would remove one of the applier's own files is left out, logged: the
// list lives in the installation and may predate the rule, and a complete update (the repair of
// last resort) must not fail for it, nor remove the records the run itself relies on.
template <typename A>
int ParsePrecompleteRemoval(char* rest, ActionSequence& sequence) {
  // The first argument as the line's parser will read it, the text left as it is.
  const char* start = rest + strspn(rest, "\"");
  const size_t length = strcspn(start, "\"");
  char path[kMaxPath];
  if (length < sizeof(path)) {
    memcpy(path, start, length);
    path[length] = '\0';
    if (const char* reason = ReservedNameReason(path)) {
      PrimaryLogger().Printf("AddPreCompleteActions: left out, the applier's own name: %s (%s)",
                             path, reason);
      return UE_OK;
    }
  }
  return ParseAndAppend<A>(rest, sequence);
}

// One keyword a text may use and what its line turns into.
struct Keyword {
  const char* word;
  int (*parse)(char* rest, ActionSequence& sequence);
  bool firstLineOnly;  // elsewhere the word is unknown
};

const Keyword kManifestKeywords[] = {
    {"type", ParseTypeLine, true},
    {"add", ParseAndAppend<AddAction>, false},
    {"add-if", ParseAndAppend<AddIfAction>, false},
    {"add-if-not", ParseAndAppend<AddIfNotAction>, false},
    {"patch", ParseAndAppend<PatchAction>, false},
    {"patch-if", ParseAndAppend<PatchIfAction>, false},
    {"remove", ParseAndAppend<RemoveFileAction>, false},
    {"rmdir", ParseAndAppend<RemoveDirAction>, false},
    {"rmrfdir", ParseRmrfdirLine, false},
    {"symlink", ParseAndAppend<SymlinkAction>, false},
    {"mkdir", ParseAndAppend<MkdirAction>, false},
    {"chmod", ParseAndAppend<ChmodAction>, false},
    {"unlink", ParseAndAppend<UnlinkAction>, false},
};

// A precomplete list only removes; "remove-cc" lines belong to another platform.
const Keyword kPrecompleteKeywords[] = {
    {"remove", ParsePrecompleteRemoval<RemoveFileAction>, false},
    {"unlink", ParsePrecompleteRemoval<UnlinkAction>, false},
    {"rmdir", ParsePrecompleteRemoval<RemoveDirAction>, false},
    {"remove-cc", SkipLine, false},
};

// Counts the lines of a text as NextToken hands them out, so that a failing line can be named by
// its number. A line ends at LF, CR LF or a lone CR; the run of breaks NextToken skips before a
// line is still intact, but the byte that ended the previous line has become its NUL, so it is
// remembered before each read.
struct LineCounter {
  int number = 0;       // of the line last read
  char lastEnd = '\0';  // the byte that ended it, before NextToken overwrote it

  char* Next(char** cursor) {
    char* from = *cursor;
    if (!from) return nullptr;
    char* start = from + strspn(from, "\r\n");
    char* end = start + strcspn(start, "\r\n");
    // Breaks in the skipped run, the previous line's own end byte in front of it.
    int breaks = 0;
    char previous = lastEnd;
    for (const char* p = from; p <= start; p++) {
      char c = p < start ? *p : '\0';
      if (previous == '\n' || (previous == '\r' && c != '\n')) breaks++;
      previous = c;
    }
    lastEnd = *end;
    char* line = NextToken("\r\n", cursor);
    if (line) number += number == 0 ? 1 + breaks : breaks;
    return line;
  }
};

// The line loop of the manifest and of the precomplete list: skips comments, splits off each
// line's keyword and hands the rest to the keyword's parser. `operation` names the reader in
// its log lines. Stops at the first line that fails; *lines then tells which it was.
int ParseLines(char* text, std::span<const Keyword> keywords, const char* operation,
               ActionSequence& sequence, LineCounter* lines) {
  bool firstLine = true;
  char* cursor = text;
  while (char* line = lines->Next(&cursor)) {
    if (line[0] == '#') continue;
    char* rest = line;
    char* word = NextToken(" \t", &rest);
    if (!word) {
      PrimaryLogger().Printf("%s: token not found in manifest", operation);
      return UE_PARSE;
    }
    const Keyword* keyword = nullptr;
    for (const Keyword& k : keywords) {
      if (strcmp(word, k.word) == 0 && (firstLine || !k.firstLineOnly)) keyword = &k;
    }
    if (!keyword) {
      PrimaryLogger().Printf("%s: unknown token: %s", operation, word);
      return UE_PARSE;
    }
    int rv = keyword->parse(rest, sequence);
    if (rv != UE_OK) return rv;
    firstLine = false;
  }
  return UE_OK;
}


}  // namespace

char* MakeInstallPath(const UpdateRun* run, const char* relativePath) {
  const char* base = run->BaseDir();
  size_t baseLen = strlen(base);
  size_t relLen = strlen(relativePath);
  // Every consumer formats this path, and the run and its recovery its backup name, into
  // kMaxPath-byte buffers: a path refused only once something has changed would leave a
  // record that no later run can complete. The installation counts as well as a staged copy.
  size_t longestBase = std::max(baseLen, strlen(run->paths.installDir));
  if (relLen >= kMaxPath || longestBase + 1 + relLen + strlen(kBackupSuffix) >= kMaxPath) {
    PrimaryLogger().Printf("MakeInstallPath: path too long: %s (the directory, \"/\", the path and "
                           "\"%s\" must fit in %d bytes)",
                           relativePath, kBackupSuffix, kMaxPath - 1);
    return nullptr;
  }
  char* path = new (std::nothrow) char[baseLen + relLen + 2];
  if (!path) return nullptr;
  memcpy(path, base, baseLen);
  path[baseLen] = '/';
  memcpy(path + baseLen + 1, relativePath, relLen + 1);
  return path;
}

char* GetManifestContents(const char* path) {
  int error = 0;
  HeapText text = ReadWhole(path, SIZE_MAX, nullptr, &error);
  if (!text) {
    // A file that cannot be opened gets its own line: it is the common case of a missing one.
    if (error == ENOENT || error == EACCES || error == ENOTDIR)
      PrimaryLogger().Printf("GetManifestContents: error opening manifest file: %s", path);
    else if (error == EINVAL)
      PrimaryLogger().Printf("GetManifestContents: not a regular file: %s", path);
    else
      PrimaryLogger().Printf("GetManifestContents: error reading manifest file: %s, err: %d",
                             path, error);
    return nullptr;
  }
  return text.release();
}

int check_path(char* path, bool isDirectory) {
  // An empty path names the base directory itself, and has no last byte to test for the slash.
  if (path[0] == '\0') {
    PrimaryLogger().Printf("get_valid_path: unable to determine path: %s", path);
    return UE_PARSE;
  }
  if (path[0] == '/') {
    PrimaryLogger().Printf("get_valid_path: path must be relative: %s", path);
    return UE_PARSE;
  }
  size_t len = strlen(path);
  if (isDirectory) {
    if (path[len - 1] != '/') {
      PrimaryLogger().Printf(
          "get_valid_path: directory paths must have a trailing forward slash: %s", path);
      return UE_PARSE;
    }
    path[--len] = '\0';
  }
  if (strstr(path, "..")) {
    PrimaryLogger().Printf("get_valid_path: paths must not contain '..': %s", path);
    return UE_PARSE;
  }
  // The relative path is kept in a kMaxPath-byte buffer and must fit it whole.
  if (len >= kMaxPath) {
    PrimaryLogger().Printf("get_valid_path: path too long: %s", path);
    return UE_PARSE;
  }
  return UE_OK;
}

char* get_valid_path(char** cursor, bool isDirectory) {
  // When no argument can be read the text is left as it stood; showing it (often an empty pair
  // of quotes) tells the reader what was there instead.
  const char* unread = *cursor ? *cursor : "";
  char* path = NextToken("\"", cursor);
  if (!path) {
    PrimaryLogger().Printf("get_valid_path: unable to determine path: %s", unread);
    return nullptr;
  }
  if (check_path(path, isDirectory) != UE_OK) return nullptr;
  // The applier's records and its names beside a file are its own: an update naming one could
  // overwrite or remove what a run or its recovery relies on.
  if (CheckNotReserved("get_valid_path", path) != UE_OK) return nullptr;
  return path;
}

namespace {

// A relative path as a key that names it once: empty and "." components left out, so that
// "a//b", "./a/b" and "a/b" meet.
std::string PathKey(const char* path) {
  std::string key;
  for (const char* p = path; *p;) {
    size_t len = strcspn(p, "/");
    if (len > 0 && !(len == 1 && p[0] == '.')) {
      if (!key.empty()) key += '/';
      key.append(p, len);
    }
    p += len;
    if (*p == '/') p++;
  }
  return key;
}

// The precomplete list names everything the old version holds, and the manifest makes most of
// it again. A removal of what the manifest itself makes whatever the installation holds would
// only move the entry aside for a moment (a file, a link) or, for a directory that no file
// keeps, remove the directory the update has just made: such removals are left out. So are
// the rmdir lines of directories the manifest places anything in. Lines with a condition
// (add-if, add-if-not, patch-if) make nothing for certain and keep every removal.
void KeepWhatTheUpdateMakes(ActionSequence& sequence) {
  std::set<std::string> made;
  std::set<std::string> holders;  // directories with something made below them
  for (Action* action = sequence.firstAction; action; action = action->nextAction) {
    const char* path = action->fromPrecomplete ? nullptr : action->Makes();
    if (!path) continue;
    std::string key = PathKey(path);
    for (size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      holders.insert(key.substr(0, slash));
    }
    made.insert(std::move(key));
  }
  Action* previous = nullptr;
  for (Action* action = sequence.firstAction; action;) {
    Action* next = action->nextAction;
    bool kept = true;
    if (action->fromPrecomplete) {
      bool directory = false;
      const char* removed = action->Removes(&directory);
      const std::string key = removed ? PathKey(removed) : std::string();
      kept = !removed || (!made.contains(key) && !(directory && holders.contains(key)));
      if (!kept) {
        PrimaryLogger().Printf("AddPreCompleteActions: keeping %s%s: the update makes it",
                               removed, directory ? "/" : "");
      }
    }
    if (kept) {
      previous = action;
    } else {
      (previous ? previous->nextAction : sequence.firstAction) = next;
      if (sequence.lastAction == action) sequence.lastAction = previous;
      sequence.count--;
      delete action;
    }
    action = next;
  }
}

}  // namespace

int ParseManifest(char* text, ActionSequence& sequence) {
  LineCounter lines;
  int rv = ParseLines(text, kManifestKeywords, "DoUpdate", sequence, &lines);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("ParseManifest: error in manifest line %d", lines.number);
    return rv;
  }
  KeepWhatTheUpdateMakes(sequence);
  return UE_OK;
}

int AddPreCompleteActions(ActionSequence& sequence) {
  std::unique_ptr<char[]> path(MakeInstallPath(sequence.run, kPrecompleteName));
  HeapText text(path ? GetManifestContents(path.get()) : nullptr);
  if (!text) {
    PrimaryLogger().Printf("AddPreCompleteActions: error getting contents of precomplete manifest");
    return UE_OK;
  }

  LineCounter lines;
  Action* before = sequence.lastAction;
  int rv = ParseLines(text.get(), kPrecompleteKeywords, "AddPreCompleteActions", sequence, &lines);
  for (Action* a = before ? before->nextAction : sequence.firstAction; a; a = a->nextAction) {
    a->fromPrecomplete = true;
  }
  if (rv != UE_OK) {
    PrimaryLogger().Printf("AddPreCompleteActions: error in precomplete line %d", lines.number);
  }
  return rv;
}

const char* StripInstallPrefix(const UpdateRun* run, const char* path) {
  size_t baseLen = strlen(run->BaseDir());
  return strlen(path) > baseLen ? path + baseLen + 1 : path;
}

namespace {

template <typename A>
int AppendTreeEntry(char* path, bool isDirectory, int linkComponents, ActionSequence& sequence) {
  std::unique_ptr<A> action(new (std::nothrow) A());
  if (!action) return UE_DIR_ENTRY;
  action->run = sequence.run;
  int rv = action->target.Assign(sequence.run, path, isDirectory);
  if (rv != UE_OK) return rv;
  action->target.linkComponents = linkComponents;
  sequence.Append(action.release());
  return UE_OK;
}

// Appends the removal of one walked entry. The relative path goes straight into the action's
// fields through the same path rules as a manifest argument; it is never re-read as quoted
// text, so a name holding a double quote still names exactly that entry.
int AddWalkedEntry(const FTSENT* entry, bool isDirectory, int linkComponents,
                   ActionSequence& sequence) {
  char walked[kMaxPath];
  if (!FormatPath(walked, isDirectory ? "%s/" : "%s", entry->fts_accpath)) {
    PrimaryLogger().Printf("add_dir_entries: path too long: %s", entry->fts_path);
    return UE_PARSE;
  }
  const char* relative = walked[0] == '/' ? StripInstallPrefix(sequence.run, walked) : walked;
  char pathCopy[kMaxPath];
  memcpy(pathCopy, relative, strlen(relative) + 1);

  return isDirectory ? AppendTreeEntry<RemoveDirAction>(pathCopy, true, linkComponents, sequence)
                     : AppendTreeEntry<RemoveFileAction>(pathCopy, false, linkComponents, sequence);
}

// The number of names in a relative path ("a//b/" has two).
int CountComponents(const char* path) {
  int count = 0;
  for (const char* p = path; *p; p++) {
    if (*p != '/' && (p == path || p[-1] == '/')) count++;
  }
  return count;
}

}  // namespace

int add_dir_entries(const char* directory, ActionSequence& sequence) {
  std::unique_ptr<char[]> root(MakeInstallPath(sequence.run, directory));
  if (!root) return UE_PARSE;
  root[strlen(root.get()) - 1] = '\0';  // the argument's trailing "/"

  // The tree is walked by path, so the way to it must not lead out of the base through a link:
  // checked before anything outside could be listed. (An argument with two dots is refused by
  // the path rules at its first entry.) Inside the tree no link is followed, neither by the walk
  // nor later by the removals, which may follow links only above the tree's root.
  int rv;
  if (!strstr(directory, "..")) {
    ConfinedPath where;
    rv = confine_path_cached(&sequence.run->dirs, sequence.run->BaseDir(), root.get(), 0, -1,
                             &where);
    if (rv != UE_OK) return rv;
  }
  const int linkComponents = CountComponents(directory) - 1;

  char* roots[] = {root.get(), nullptr};
  std::unique_ptr<FTS, FtsClose> walk(
      fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL | FTS_XDEV, nullptr));
  if (!walk) return UE_DIR_WALK;

  for (;;) {
    errno = 0;
    FTSENT* entry = fts_read(walk.get());
    if (!entry) {
      // fts_read ends with errno 0; anything else is a walk that broke off part-way, and a tree
      // only partly listed must not pass for the whole one.
      if (errno != 0) {
        PrimaryLogger().Printf("add_dir_entries: fts_read() error: %s, err: %d", root.get(),
                               errno);
        return UE_DIR_WALK;
      }
      return UE_OK;
    }
    rv = UE_OK;
    switch (entry->fts_info) {
      case FTS_DEFAULT:
      case FTS_SL:
      case FTS_SLNONE:
        PrimaryLogger().Printf("add_dir_entries: found a non-standard file: %s", entry->fts_path);
        [[fallthrough]];
      case FTS_F:
      case FTS_NSOK:
        rv = AddWalkedEntry(entry, false, linkComponents, sequence);
        break;
      case FTS_DP:
        rv = AddWalkedEntry(entry, true, linkComponents, sequence);
        break;
      case FTS_DNR:
      case FTS_NS:
        if (entry->fts_errno == ENOENT) break;
        [[fallthrough]];
      case FTS_ERR:
        PrimaryLogger().Printf("add_dir_entries: fts_read() error: %s, err: %d", entry->fts_path,
                               entry->fts_errno);
        return UE_DIR_WALK;
      case FTS_DC:
        PrimaryLogger().Printf("add_dir_entries: fts_read() returned FT_DC: %s", entry->fts_path);
        return UE_DIR_WALK;
      default:  // FTS_D, FTS_DOT, FTS_INIT and anything newer
        break;
    }
    if (rv != UE_OK) return rv;
  }
}
