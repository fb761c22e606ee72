// The result codes shared by every subsystem, each at a fixed value that never changes.
// A failed run writes its code into the status file, so these numbers are part of the
// applier's external interface; the archive library's own codes follow in ranges from 100.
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

  // The archive library's own failures, one range per part of it. The updater turns them
  // into the codes above before they reach the status file; the tools print their texts.
  // UE_READ and UE_WRITE (with errno kept) and UE_MEMORY serve every part as well.

  // 100-119: the archive file, its header, index and product-information block.
  UE_ARCHIVE_FORMAT = 100,       // not an archive: bad magic, header or index cut short/malformed
  UE_ARCHIVE_ARGUMENT = 101,     // no entry, empty name, not 1-8 keys, product info missing/long
  UE_ARCHIVE_TOO_LARGE = 102,    // the archive would exceed kUpkMaxArchiveSize or 32-bit offsets
  UE_ARCHIVE_NOT_A_FILE = 103,   // a file to store or to open as archive is not a regular file
  UE_ARCHIVE_FILE_CHANGED = 104,  // a file to store changed size while it was copied
  UE_ARCHIVE_SHORT_HEADER = 105,  // the short header: no signatures, no blocks
  UE_ARCHIVE_SIGNED = 106,       // a signed archive cannot be changed in place
  UE_ARCHIVE_BLOCK_SIZE = 107,   // the product-information block is not 104 bytes long
  UE_ARCHIVE_UNSAFE_NAME = 108,  // an entry name is empty, absolute or has a ".." component
  UE_ARCHIVE_PRODUCT_TEXT = 109,  // the product id or version holds a control character
  // 114-119: the applier's own, taken from this range: the installed record against the archive.
  UE_INSTALLED_OTHER_PRODUCT = 114,  // the archive is for another product than the installed one
  UE_INSTALLED_NEWER = 115,      // the installed version is newer than the archive's
  UE_ALREADY_APPLIED = 116,      // the installed version is the archive's (reported as success)
  UE_INSTALLED_WRONG_BASE = 117,  // a partial update made from another version than the installed
  UE_INSTALLED_RECORD = 118,     // the installed record cannot be read, or is malformed
  UE_INSTALLED_OTHER_CONTENT = 119,  // the installed version is the archive's, its content not

  // 120-139: signatures (upk_check_signatures, upk_read_signature_section).
  UE_SIG_MISSING = 120,          // the header has no signature record
  UE_SIG_UNKNOWN_KEY = 121,      // the records are by keys not trusted
  UE_SIG_MISMATCH = 122,         // a trusted key's record does not verify: the archive was altered
  UE_SIG_BAD_RECORD = 123,       // a signature record is not 74 bytes starting "ED"
  UE_SIG_BAD_SECTION = 124,      // header or signature section malformed or not fitting the file

  // 130-134: the applier's start.
  UE_WAIT_TIMEOUT = 130,         // the process named by wait-pid did not exit within the bound

  // 140-159: signing keys.
  UE_KEY_MALFORMED = 140,        // not a key file of the expected kind, or no key in it
  UE_KEY_NEEDS_PASSWORD = 141,   // the secret key is protected and no password was given
  UE_KEY_WRONG_PASSWORD = 142,   // the checksum does not match after decryption
  UE_KEY_EXISTS = 143,           // the secret key file exists and overwriting was not asked for
  UE_KEY_CRYPTO = 144,           // libsodium cannot start, or scrypt fails (out of memory)

  // 160-169: the XZ decoder. The package reader reports all of them as UE_XZ_DECODE.
  UE_XZ_MEMORY = 160,            // the dictionary or a decoder structure cannot be allocated
  UE_XZ_DICT_LIMIT = 161,        // a block declares a dictionary larger than the limit
  UE_XZ_FORMAT = 162,            // no XZ stream header at the start
  UE_XZ_OPTIONS = 163,           // unsupported check, filter chain, filter option or header flag
  UE_XZ_DATA = 164,              // corrupt data: bad header, block, check, index or footer
  UE_XZ_TRUNCATED = 165,         // the input ran out before the stream ended

  // 170-174: entries other than files (links, directories with modes, mode changes).
  UE_MODE_TARGET = 170,          // "chmod" target is missing, or not a regular file

  // 175-179: the release feed and its signature (src/feed).
  UE_FEED_MALFORMED = 175,       // not a feed: bad JSON, wrong or missing member, newer format
  UE_FEED_SIGNATURE = 176,       // the feed's signature file is malformed or does not verify
  UE_FEED_UNKNOWN_KEY = 177,     // the feed is signed by a key not trusted
  UE_FEED_EXPIRED = 178,         // the feed's expiry time has passed
  UE_FEED_SERIAL = 179,          // the feed's serial is lower than one accepted before

  // 180-189: the download client upfetch.
  UE_FETCH_DOWNLOAD = 180,       // a transfer failed or the server answered with an error
  UE_FETCH_TOO_LARGE = 181,      // a download is larger than its limit or than the feed says
  UE_FETCH_HASH = 182,           // a downloaded archive's SHA-256 is not the one the feed lists
  UE_FETCH_STATE = 183,          // the client's state or id file is malformed
  UE_FETCH_NO_ARCHIVE = 184,     // the release picked lists no archive for the installation
  UE_FETCH_VERSION = 185,        // the archive holds another version than its release
  UE_FETCH_BUSY = 186,           // another client holds the patch directory's lock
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
