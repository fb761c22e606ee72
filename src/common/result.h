// The result codes shared by every subsystem, each at a fixed value that never changes.
// A failed run writes its code into the status file, so these numbers are part of the
// applier's external interface.
#pragma once

enum : int {
  UE_OK = 0,
  UE_EMPTY_ACTION_LIST = 1,      // the manifest yielded no action
  UE_SOURCE_SIZE = 2,            // installed file's length differs from the patch header
  UE_SOURCE_CRC = 4,             // installed file's CRC differs from the patch header
  UE_PARSE = 5,                  // invalid manifest, precomplete or strings file
  UE_READ = 6,                   // cannot open, examine or read something whole
  UE_WRITE = 7,                  // cannot create, chmod or rename something
  UE_ARCHIVE_MEMORY = 11,        // no extraction buffer, not even a small one
  UE_PATCH_MEMORY = 12,          // no memory for a patch's data blocks
  UE_MEMORY = 13,                // no memory for a copy buffer or a patch source
  UE_DIR_ENTRY = 14,             // an expanded "rmrfdir" path cannot be allocated
  UE_ARCHIVE_NOT_OPEN = 20,      // product verification without an open archive
  UE_PRODUCT_INFO_MISSING = 21,  // product-information block unreadable
  UE_PRODUCT_ID_MISMATCH = 22,   // product id not among the accepted ones
  UE_VERSION_DOWNGRADE = 23,     // the application is newer than the archive
  UE_XZ_DECODE = 39,             // XZ decoder failure or unsupported stream
  UE_EMPTY_ENTRY = 40,           // archive entry of length 0
  UE_PATCH_HEADER = 41,          // invalid patch
  UE_DIR_WALK = 42,              // "rmrfdir" walk failed
  UE_NOT_A_DIRECTORY = 46,       // "rmdir" target is not a directory
  UE_NOT_A_FILE = 47,            // "remove" target is not a regular file
  UE_RENAME_NOT_A_FILE = 48,     // rename of something that is neither file nor directory
  UE_COPY_WRITE = 61,            // a copy's write put out no bytes
  UE_RENAME_DEST_BUSY = 62,      // rename destination exists and cannot be removed
  UE_PATCH_CREATE = 63,          // patched file cannot be created
  UE_PATCH_WRITE = 64,           // writing the patched output failed
  UE_FILE_NOT_WRITABLE = 67,     // "remove": the containing directory is not writable
  UE_DIR_NOT_WRITABLE = 68,      // "rmdir": the directory is not writable
  UE_BACKUP_DELETE = 69,         // a backup cannot be removed after success
  UE_EXTRACT_WRITE = 70,         // extraction destination accepted fewer bytes
  UE_INVALID_INSTALL_DIR = 75,
  UE_INVALID_WORKING_DIR = 76,
  UE_INVALID_CALLBACK_PATH = 77,
  UE_CALLBACK_NOT_IN_INSTALL_DIR = 78,
  UE_INSTALL_BUSY = 80,          // another run holds the installation's lock
  UE_STAGED_INCOMPLETE = 81,     // a replace request found no finished staged copy
  UE_NOT_REGULAR_FILE = 82,      // a FIFO, socket or device where a regular file must be
  UE_RECOVERY = 83,              // an interrupted run's record cannot be read or undone
  UE_PATH_ESCAPE = 84,           // an action's path leads out of its base directory by a link
  UE_ROLLBACK_INCOMPLETE = 85,   // a failed run could not undo every step; the next run does
  UE_STATUS_WRITE = 86,          // the final status cannot be written into the status file
  UE_XZ_SIZE = 89,               // an XZ entry decodes (or declares) more than it can hold
  UE_SIGNATURE = 90,             // no valid signature by a trusted key on the archive
  UE_TRUSTED_KEYS = 91,          // the trusted-keys file is unreadable or holds no valid key
  UE_STOPPED = 92,               // SIGTERM, SIGHUP or SIGINT stopped the run before its commit
};

// One row of the table of result codes: the code, its name and what it means in words, for the
// messages of every program. A new code gets its row in result.cpp with its enum value.
struct ResultInfo {
  int code;
  const char* name;  // "UE_READ"
  const char* text;  // "a file, directory or archive entry cannot be opened or read"
};

// Every row, in ascending code order; *count receives the number of rows.
const ResultInfo* ResultTable(int* count);

// The code's name ("UE_READ"), or null for a value that is not in the table.
const char* ResultName(int code);

// What the code means, in words and without a final full stop; never null. -1, which the
// lowest file-system operations hand on, and codes outside the table get a text as well.
const char* ResultText(int code);
