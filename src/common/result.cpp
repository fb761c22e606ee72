/*
 * Turns the numeric result codes into names and sentences for messages. One constant table holds a
 * row for each code, and a single linear search, Find, serves both lookups, which differ only in
 * what they give for a code without a row: ResultName answers null, ResultText a general sentence.
 * ResultTable hands out the same rows for callers that want to walk through them. Nothing here
 * changes after start-up, so the functions need no locking or order of calls, and the pointers
 * they return stay valid for the life of the program.
 */
#include "common/result.h"

#include <iterator>

namespace {

// Builds one row from an enumerator and its text. The # operator spells the argument as it is
// written, so the name cannot drift from the enumerator: UE_ROW(UE_READ, "...") becomes {UE_READ,
// "UE_READ", "..."}, with 6 as its code. The argument therefore has to be the enumerator itself; a
// plain 6 would compile, but would give the row the name "6". The macro is undefined again right
// after the table.
#define UE_ROW(code, text) {code, #code, text}
// The texts complete "update failed: ..." and "cannot extract NAME: ...": lower case, no full
// stop, the user's words rather than the code's.
const ResultInfo kResults[] = {
    UE_ROW(UE_OK, "success"),
    UE_ROW(UE_EMPTY_ACTION_LIST, "the manifest lists no action"),
    UE_ROW(UE_SOURCE_SIZE, "an installed file does not have the size the patch was made for"),
    UE_ROW(UE_SOURCE_CRC, "an installed file does not have the contents the patch was made for"),
    UE_ROW(UE_PARSE, "the manifest, the precomplete list or the strings file is invalid"),
    UE_ROW(UE_READ, "a file, directory or archive entry cannot be opened or read"),
    UE_ROW(UE_WRITE, "a file or directory cannot be created, given its mode or renamed"),
    UE_ROW(UE_ARCHIVE_MEMORY, "out of memory for the extraction buffer"),
    UE_ROW(UE_PATCH_MEMORY, "out of memory for the data of a patch"),
    UE_ROW(UE_MEMORY, "out of memory"),
    UE_ROW(UE_DIR_ENTRY, "out of memory for a directory tree to remove"),
    UE_ROW(UE_ARCHIVE_NOT_OPEN, "no archive is open"),
    UE_ROW(UE_PRODUCT_INFO_MISSING, "the archive has no readable product information"),
    UE_ROW(UE_PRODUCT_ID_MISMATCH, "the archive is for another product"),
    UE_ROW(UE_VERSION_DOWNGRADE, "the installed version is newer than the archive's"),
    UE_ROW(UE_XZ_DECODE, "an archive entry is corrupt, cut short or not a supported XZ stream"),
    UE_ROW(UE_EMPTY_ENTRY, "an archive entry is empty"),
    UE_ROW(UE_PATCH_HEADER, "a patch is invalid"),
    UE_ROW(UE_DIR_WALK, "a directory tree to remove cannot be walked"),
    UE_ROW(UE_NOT_A_DIRECTORY, "a directory to remove is not a directory"),
    UE_ROW(UE_NOT_A_FILE, "a file to remove is not a regular file"),
    UE_ROW(UE_RENAME_NOT_A_FILE, "a rename met something that is neither a file nor a directory"),
    UE_ROW(UE_COPY_WRITE, "writing a copied file failed"),
    UE_ROW(UE_RENAME_DEST_BUSY, "the destination of a rename exists and cannot be removed"),
    UE_ROW(UE_PATCH_CREATE, "a patched file cannot be created"),
    UE_ROW(UE_PATCH_WRITE, "writing a patched file failed"),
    UE_ROW(UE_FILE_NOT_WRITABLE, "the directory of a file to remove is not writable"),
    UE_ROW(UE_DIR_NOT_WRITABLE, "a directory to remove is not writable"),
    UE_ROW(UE_BACKUP_DELETE, "a backup file cannot be removed"),
    UE_ROW(UE_EXTRACT_WRITE, "writing an extracted file failed (is the disk full?)"),
    UE_ROW(UE_INVALID_INSTALL_DIR, "the installation directory argument is not valid"),
    UE_ROW(UE_INVALID_WORKING_DIR, "the working directory argument is not valid"),
    UE_ROW(UE_INVALID_CALLBACK_PATH, "the callback path argument is not valid"),
    UE_ROW(UE_CALLBACK_NOT_IN_INSTALL_DIR,
           "the callback program is not inside the installation directory"),
    UE_ROW(UE_INSTALL_BUSY, "another update is running on this installation"),
    UE_ROW(UE_STAGED_INCOMPLETE, "the staged copy of the update was never finished"),
    UE_ROW(UE_NOT_REGULAR_FILE,
           "a FIFO, socket or device stands where the update expects a regular file"),
    UE_ROW(UE_RECOVERY, "an interrupted update could not be undone or finished"),
    UE_ROW(UE_PATH_ESCAPE, "a path of the update leads out of the installation by a symbolic link"),
    UE_ROW(UE_ROLLBACK_INCOMPLETE, "the update failed and putting the installation back could not "
                                   "be completed; the next run completes it"),
    UE_ROW(UE_STATUS_WRITE, "the outcome cannot be written into the status file"),
    UE_ROW(UE_XZ_SIZE, "an archive entry decodes to more than it declares or can hold"),
    UE_ROW(UE_SIGNATURE, "the archive is not signed by a trusted key, or was altered"),
    UE_ROW(UE_TRUSTED_KEYS,
           "the trusted-keys file cannot be read, holds no valid key, or may be changed by others, "
           "or the program's own file was replaced since it started"),
    UE_ROW(UE_STOPPED, "the run was stopped by a signal and rolled back"),
    UE_ROW(UE_ARCHIVE_FORMAT,
           "not an update archive, or its header or index is cut short or malformed"),
    UE_ROW(UE_ARCHIVE_ARGUMENT,
           "an archive cannot hold this: no entry, an empty entry name, not 1 to 8 signing keys, "
           "or a product id or version missing or too long"),
    UE_ROW(UE_ARCHIVE_TOO_LARGE, "the archive would be larger than an archive may be (500 MiB)"),
    UE_ROW(UE_ARCHIVE_NOT_A_FILE, "not a regular file"),
    UE_ROW(UE_ARCHIVE_FILE_CHANGED, "the file changed while it was read"),
    UE_ROW(UE_ARCHIVE_SHORT_HEADER,
           "the archive has the short header, which has no room for signatures or blocks"),
    UE_ROW(UE_ARCHIVE_SIGNED, "a signed archive cannot be changed in place"),
    UE_ROW(UE_ARCHIVE_BLOCK_SIZE,
           "the product-information block is not 104 bytes long and cannot be replaced in place"),
    UE_ROW(UE_ARCHIVE_UNSAFE_NAME, "an entry name is empty, absolute or has a \"..\" component"),
    UE_ROW(UE_ARCHIVE_PRODUCT_TEXT,
           "the update's product id or version holds a control character, which the "
           "installation's record cannot hold"),
    UE_ROW(UE_INSTALLED_OTHER_PRODUCT,
           "the update is for another product than the one installed"),
    UE_ROW(UE_INSTALLED_NEWER,
           "the installed version is newer than the update's: a replayed update or a downgrade"),
    UE_ROW(UE_ALREADY_APPLIED, "the update is already applied: its version is installed"),
    UE_ROW(UE_INSTALLED_WRONG_BASE,
           "the partial update was made from another version than the one installed"),
    UE_ROW(UE_INSTALLED_RECORD,
           "the installation's record of its product and version cannot be read or is malformed"),
    UE_ROW(UE_INSTALLED_OTHER_CONTENT,
           "the installed version is the update's, but with other content: each release must "
           "have its own version"),
    UE_ROW(UE_SIG_MISSING, "no signature"),
    UE_ROW(UE_SIG_UNKNOWN_KEY, "signed by an unknown key"),
    UE_ROW(UE_SIG_MISMATCH, "signature does not match the archive"),
    UE_ROW(UE_SIG_BAD_RECORD, "malformed signature record"),
    UE_ROW(UE_SIG_BAD_SECTION, "malformed archive header or signature section"),
    UE_ROW(UE_WAIT_TIMEOUT,
           "the application the update waits for did not exit in time; nothing was changed"),
    UE_ROW(UE_KEY_MALFORMED, "the file is not a key file of the expected kind"),
    UE_ROW(UE_KEY_NEEDS_PASSWORD, "the secret key is protected by a password"),
    UE_ROW(UE_KEY_WRONG_PASSWORD, "the secret key does not open with this password"),
    UE_ROW(UE_KEY_EXISTS, "the secret key file exists already"),
    UE_ROW(UE_KEY_CRYPTO, "a key cannot be processed (libsodium failed, out of memory?)"),
    UE_ROW(UE_XZ_MEMORY, "out of memory for decoding an XZ stream"),
    UE_ROW(UE_XZ_DICT_LIMIT, "an XZ stream asks for a dictionary larger than allowed"),
    UE_ROW(UE_XZ_FORMAT, "not an XZ stream"),
    UE_ROW(UE_XZ_OPTIONS, "an XZ stream of an unsupported check, filter or option"),
    UE_ROW(UE_XZ_DATA, "an XZ stream is corrupt"),
    UE_ROW(UE_XZ_TRUNCATED, "an XZ stream is cut short"),
    UE_ROW(UE_MODE_TARGET, "a file whose mode is to change is missing or not a regular file"),
    UE_ROW(UE_FEED_MALFORMED, "the release feed is malformed or of a newer format"),
    UE_ROW(UE_FEED_SIGNATURE, "the release feed's signature is malformed or does not match"),
    UE_ROW(UE_FEED_UNKNOWN_KEY, "the release feed is signed by an unknown key"),
    UE_ROW(UE_FEED_EXPIRED, "the release feed has expired"),
    UE_ROW(UE_FEED_SERIAL, "the release feed is older than one seen before (serial too low)"),
    UE_ROW(UE_FETCH_DOWNLOAD, "a download failed"),
    UE_ROW(UE_FETCH_TOO_LARGE, "a download is larger than the release feed allows"),
    UE_ROW(UE_FETCH_HASH, "a downloaded archive does not have the SHA-256 the release feed lists"),
    UE_ROW(UE_FETCH_STATE, "the download client's state or id file is malformed"),
    UE_ROW(UE_FETCH_NO_ARCHIVE, "the release lists no archive for the installed version"),
    UE_ROW(UE_FETCH_VERSION, "the archive holds another version than the release feed lists"),
    UE_ROW(UE_FETCH_BUSY, "another download client is at work in the patch directory"),
};
#undef UE_ROW

// Goes through the rows from the top and stops at the first match, so if a code were listed twice
// the second row would never be found. The search does not rely on the rows being sorted; the
// ascending order matters to callers of ResultTable, to whom the header promises it. A new row
// therefore belongs at its place by number, not at the end.
const ResultInfo* Find(int code) {
  // The loop variable has to be a reference: its address is returned, and it must point into
  // kResults. With a copy per round the caller would get a pointer to a local that is gone.
  for (const ResultInfo& row : kResults)
    if (row.code == code) return &row;
  // The codes have gaps, so a small positive number can end here too: 3 lies between
  // UE_SOURCE_SIZE (2) and UE_SOURCE_CRC (4) and has no row.
  return nullptr;
}

}  // namespace

// Writes the number of rows without testing the pointer, so count must not be null. The number
// comes from the array's own type, so it follows when a row is added or removed and there is no
// constant to keep in step.
const ResultInfo* ResultTable(int* count) {
  *count = static_cast<int>(std::size(kResults));
  // The array decays to a pointer to its first row. There is no end marker, so a caller must stop
  // after *count rows; the storage is static and is not to be freed.
  return kResults;
}

// Gives 6 as "UE_READ", but 3 and -1 as null, since neither has a row. A caller that puts the name
// into a message has to test for null first; ResultText needs no such test.
const char* ResultName(int code) {
  const ResultInfo* row = Find(code);
  return row ? row->name : nullptr;
}

// Tries three sources in turn: the row's text, the fixed text for -1, then a last resort for all
// other values. So 6 gives the text of UE_READ, -1 the file-system sentence and 3 "unknown
// failure". Each path returns a string literal, which the caller must neither change nor free.
const char* ResultText(int code) {
  if (const ResultInfo* row = Find(code)) return row->text;
  // -1 is no enumerator and has no row, so Find misses it and ResultName has no name for it. It is
  // answered here rather than by a row, which would also make it appear among the codes that
  // ResultTable lists.
  if (code == -1) return "a file-system operation failed";
  return "unknown failure";
}
