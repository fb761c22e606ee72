// The names the applier gives to, and expects of, files on disk: in the patch directory, in the
// installation and in the working directory. Each is defined here once; tools and tests that
// must agree with the applier take them from here.
#pragma once

constexpr char kArchiveName[] = "update.upk";            // the update, in the patch directory
constexpr char kStatusName[] = "update.status";          // the outcome, in the patch directory
constexpr char kStatusTempName[] = "update.status.tmp";  // the next status while it is written
constexpr char kLogName[] = "update.log";                // the log, in the patch directory
constexpr char kManifestEntry[] = "updatev3.manifest";   // the manifest entry of the archive
constexpr char kOldManifestEntry[] = "updatev2.manifest";  // its older name, read as a fallback
constexpr char kFileListEntry[] = "updatev3.files";    // a complete update's list of its files
constexpr char kPrecompleteName[] = "precomplete";       // the installation's list of its files
constexpr char kBackupSuffix[] = ".kiv-backup";          // "<path>.kiv-backup": a file moved aside
constexpr char kNewSuffix[] = ".kiv-new";                // "<path>.kiv-new": new content before its rename
constexpr char kScratchDirName[] = "updating";           // scratch files, in the working directory
constexpr char kScratchManifestName[] = "update.manifest";  // the manifest, in the scratch dir
constexpr char kRecordName[] = ".kiv-update-journal";    // the recovery record, in the installation
constexpr char kStagedMarkName[] = ".kiv-staged-complete";  // a finished staged copy carries it
constexpr char kInstalledName[] = ".kiv-installed";  // the installed product and version
constexpr char kStagedCopyName[] = "updated";            // "<install>/updated": the staged copy
constexpr char kReplacedSuffix[] = ".bak";               // "<install>.bak": the old one, in a swap
constexpr char kReplaceRecordSuffix[] = ".kiv-replace";  // "<install>.kiv-replace": a swap's record
