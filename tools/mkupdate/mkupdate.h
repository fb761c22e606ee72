// The update builder: compares an installed tree with its next version and writes the update
// archive whose manifest turns the one into the other, every entry one XZ stream.
// The tree walk, the path rules and the plan are separate so that tests can reach them without
// building an archive; BuildUpdate is the whole job behind the mkupdate program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/signing_key.h"

// A work directory that goes with everything in it when its owner ends, however it ends (path
// set from MakeSignalCleanupDir, so that a signal removes it too).
struct StagingDir {
  std::string path;
  StagingDir() = default;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();
};

// One file, directory or symbolic link of a tree, relative to the tree's root.
struct TreeEntry {
  std::string path;  // '/'-separated, no leading or trailing slash
  bool isDir;
  mode_t mode;       // st_mode & 07777 (meaningless for a link)
  uint64_t size;     // files only
  bool isLink = false;
  std::string target;  // a link's target, exactly as stored
};

// Why `path` cannot be named in a manifest or held by an installation the applier manages,
// or null when it can. Covers the manifest syntax (double quotes, line breaks), the path rules
// of the applier (".." anywhere, 1024 bytes or longer), the applier's own names (see
// common/reserved_names.h: its records at the top, names ending in its backup suffix or its
// suffix of new content), and the names the applier reserves at the top of an installation:
// its scratch directory "updating", the manifest entry names, and "updated" and "updates/0",
// which a staged update never copies.
const char* UnsupportedPathReason(const std::string& path, bool isDir);

// Walks the tree at `root` without following symbolic links and appends every file, directory
// and link below it to `entries` in byte-wise sorted order (a directory before its contents).
// Special files (named by their kind), set-id or sticky mode bits, unsupported paths and link
// targets a manifest cannot hold either stop the walk (false, after one "mkupdate: " line on
// standard error naming the path) or, with `skipUnsupported`, are left out after a warning
// line; a skipped path is added to `skipped`. Also returns false, with a message, when a
// directory or a link cannot be read.
[[nodiscard]] bool WalkTree(const std::string& root, bool skipUnsupported,
                            std::vector<TreeEntry>* entries, std::vector<std::string>* skipped);

// Whether the link at `path` with `target` leads out of the tree `byPath` (every entry of the
// tree by its path): an absolute target does, and so does a relative one that climbs above the
// root, resolved by name from the link's own directory and through the tree's own links as the
// tree holds them. A dangling link or a loop that stays inside does not.
bool LinkLeadsOutside(const std::map<std::string, const TreeEntry*>& byPath,
                      const std::string& path, const std::string& target);

struct BuildOptions {
  std::string fromDir;  // the installation to update; may be empty for a complete update
  std::string toDir;    // what the installation must look like afterwards
  std::string output;   // the archive to write
  bool complete = false;
  bool skipUnsupported = false;
  bool allowOutsideLinks = false;  // ship links that lead out of the tree as they are
  bool quiet = false;   // no progress and no summary on standard error
  bool verbose = false; // every manifest line in words on standard error
  std::string productId = "app";
  std::string productVersion = "0";
  // The version OLD_DIR holds, written into a partial update's manifest so that the applier
  // refuses an installation of another version; empty: taken from OLD_DIR's installed record
  // when it has one, else not written.
  std::string fromVersion;
  // Keys that sign the archive before it is put in place (none: unsigned).
  const SigningSecretKey* signingKeys = nullptr;
  size_t signingKeyCount = 0;
  // The most memory the build may take at once, in bytes; 0: DefaultMemoryBudget().
  uint64_t memoryBudget = 0;
  // Complete update archives, the most preferred first, whose entries a complete update takes
  // as they are for every file one of them decodes to exactly, stored with the same mode
  // (see ready_entries.h); the others are compressed. Read from the complete update's options.
  std::vector<std::string> readyArchives;
};

// What stands at a path of a tree.
enum class EntryKind { kNothing, kFile, kLink, kDirectory };

// The mode the applier gives a directory it creates for a file below it (0755 less a umask
// of 022): a new directory with another mode gets a line of its own.
inline constexpr mode_t kImplicitDirMode = 0755;
// The mode bits a umask of 022 takes from an added file: a file that replaces one of the old
// tree and has any of them gets a chmod line after its add (the applier changes the modes of
// files that exist before the run only; a new file keeps its mode less the umask).
inline constexpr mode_t kUmaskedBits = 022;

// "0755": the permission bits of `mode` as a manifest writes them.
std::string ModeText(mode_t mode);

// One file of the new tree that the update carries.
struct PlannedFile {
  std::string path;        // manifest path; also the entry name when the file is added
  std::string patchEntry;  // entry name of its patch, when a patch may serve; else empty
  bool inOldTree = false;  // the old tree has a file at this path
  mode_t mode = 0644;
  uint64_t size = 0;
  uint64_t oldSize = 0;    // of the old file, when inOldTree
  mode_t oldMode = 0;      // of the old file, when inOldTree
  EntryKind was = EntryKind::kNothing;  // what the old tree has at the path
};

// A link the update makes or retargets.
struct PlannedLink {
  std::string path;
  std::string target;
  std::string oldTarget;  // when the old tree has a link there
  EntryKind was = EntryKind::kNothing;
};

// A directory that gets a line of its own: empty, of another mode than the applier gives
// implicitly or than the old tree's, or standing where the old tree has a link or a file.
struct PlannedDir {
  std::string path;  // without slash
  mode_t mode = kImplicitDirMode;
  mode_t oldMode = 0;  // when the old tree has a directory there
  bool empty = false;
  EntryKind was = EntryKind::kNothing;
};

// What an update must do, decided from the two trees alone. Whether a file that both trees
// hold is unchanged, patched or added again is left to the build, which reads the files.
// The manifest takes the lists in this order: removes, unlinks, mkdirs, files, links, rmdirs;
// so everything in a place's way is gone before anything is made there, a directory replacing
// a link exists before a file is written below it, and a directory's contents are gone before
// a file or link takes the directory's place.
struct UpdatePlan {
  bool complete = false;
  std::vector<std::string> removes;  // files the update removes, in manifest order
  std::vector<std::string> unlinks;  // links the update removes, in manifest order
  std::vector<PlannedDir> mkdirs;    // parents first
  std::vector<PlannedFile> files;    // in the order of the new tree
  std::vector<PlannedLink> links;    // in the order of the new tree
  std::string precomplete;           // a complete update's generated list, else empty
  std::vector<std::string> rmdirs;   // directories to remove, deepest first, without slash
  std::vector<std::string> warnings;  // lines for standard error, after "mkupdate: "
  std::vector<std::string> notes;     // the same, left out with -q
  // The entries of the new tree the version's file list names: all but those skipped or left
  // out, and but a precomplete file at the top.
  std::vector<TreeEntry> listed;
};

// The plan step: turns the two walked trees (and the paths WalkTree skipped) into the
// actions of the update, without touching the file system. A partial update may patch any
// file that both trees hold; a patch entry never takes a name that a file of the new tree, a
// manifest or another patch has. A link the update would make that leads out of the new tree
// is refused unless `allowOutsideLinks` (or left out with `skipUnsupported`). Returns false
// with *error set (one line, after "mkupdate: ") when the trees cannot be expressed.
[[nodiscard]] bool PlanUpdate(const BuildOptions& options, const std::vector<TreeEntry>& oldTree,
                              const std::vector<TreeEntry>& newTree,
                              const std::vector<std::string>& skipped, UpdatePlan* plan,
                              std::string* error);

// Writes ROOT/precomplete for the tree at `options.toDir`: the list a complete update of that
// tree would ship, so that the installer of a first release ships it and the first complete
// update finds it. Unsupported paths are handled as BuildUpdate handles them. An
// existing file there is replaced only with `force`. Returns true on success; otherwise one
// "mkupdate: " line has been written to standard error and the tree is as it was.
[[nodiscard]] bool WriteTreePrecomplete(const BuildOptions& options, bool force);

// Builds the archive. A partial update patches or adds what changed, adds what is new,
// makes or retargets links, sets changed modes and removes what is gone; a complete update adds
// every file and makes every link, ships a "precomplete" list of the new tree for the next
// complete update, and removes what the old tree has beyond the new one. Returns true on success; on failure one "mkupdate: " line has been written to standard
// error and no archive is left at `output`.
[[nodiscard]] bool BuildUpdate(const BuildOptions& options);

// Builds several archives of one new tree at once: every BuildOptions names the same toDir,
// product, keys and budget, and its own old tree and output. The archive of list[k] is written
// to outputs[k] when given (list[k].output still names it in messages). A complete update among
// them compresses each file of the new tree once, and its entries serve as the partial
// updates' adds; those then also ship its precomplete list. All patches and compressions run
// side by side on every core, the largest first, as many as the memory budget holds. A budget
// too small for the largest job alone is refused before any work with a message naming the
// least budget that works. On failure one "mkupdate: " line has been written and no archive is
// left at an output not yet written. `fileList` (may be null) receives the new version's file
// list, the text a complete update carries as its entry and whose SHA-256 every manifest names.
[[nodiscard]] bool BuildUpdates(const std::vector<BuildOptions>& list,
                                const std::vector<std::string>& outputs,
                                std::string* fileList = nullptr);

// A quarter of the machine's memory.
uint64_t DefaultMemoryBudget();

// Reads a memory size: a whole number of bytes, or with the binary suffix K, M, G or T
// ("512M", "2G"; "MiB" and the like too). False for anything else, zero or too large.
[[nodiscard]] bool ParseMemorySize(const std::string& text, uint64_t* bytes);

// One old version a release carries a partial update from: its version and its tree, or its
// complete update archive (then unpacked into a scratch tree first).
struct ReleaseSource {
  std::string version;
  std::string path;
};

struct ReleaseOptions {
  std::string outDir;     // holds the archives and feed.json with feed.json.minisig
  std::string toDir;      // the new version's tree; empty when only the feed changes
  std::string version;    // of the new release
  std::vector<ReleaseSource> from;
  std::string productId;  // empty: the existing feed's product, else "app"
  std::string channel;    // empty: the feed's default
  double rollout = 100;
  std::string minimumVersion, notes, notesUrl;
  int expiresDays = 30;
  double maxPartialShare = 0.5;  // a partial update larger than this share of the complete
                                 // one is left out
  std::string withdraw;   // a version to mark withdrawn instead of adding a release
  bool setNextKeys = false;  // replace the feed's next_keys with nextKeys
  std::vector<SigningPublicKey> nextKeys;
  bool skipUnsupported = false;
  bool allowOutsideLinks = false;  // as BuildOptions::allowOutsideLinks, for every archive
  bool quiet = false;
  bool verbose = false;
  uint64_t memoryBudget = 0;
  // Every key signs the archives; the first one signs the feed. At least one.
  const SigningSecretKey* signingKeys = nullptr;
  size_t signingKeyCount = 0;
};

// The file names of a release's archives in OUT_DIR: "ID-V-complete.upk" and
// "ID-OLD-to-V.upk".
std::string CompleteArchiveName(const std::string& id, const std::string& version);
std::string PartialArchiveName(const std::string& id, const std::string& from,
                               const std::string& version);
// The name a release publishes its version's file list under.
std::string FileListName(const std::string& id, const std::string& version);

// Publishes a release into options.outDir: builds its complete update and a partial update
// from each old version (all at once, see BuildUpdates), leaves out a partial one larger than
// maxPartialShare of the complete one, and adds the release to the feed there (a new feed when
// there is none), which grows its serial and is signed again. With `withdraw` set it marks that
// release withdrawn instead; with neither it publishes the feed again (for new next_keys).
// Everything is written under temporary names and renamed into place at the end, the feed
// last, so a failure leaves the old feed as it was. False after one "mkupdate: " line.
[[nodiscard]] bool PublishRelease(const ReleaseOptions& options);
