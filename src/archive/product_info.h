// Product information of an update archive: which product and version an archive is meant
// for, read from its product-information block, plus the comparison of version strings.
// The verification checks an open archive against accepted product ids and the version of
// the application being updated.
//
// Product-information block (an additional block with id 1, integers big-endian):
//   u32 block size (104 when written here), u32 id 1, product id\0 (at most 63 bytes),
//   product version\0 (at most 31 bytes), zero filler up to the block size.
#pragma once

#include <cstdint>
#include <string>

#include "archive/upk.h"

struct PackageReader;

constexpr uint32_t kProductInfoBlockId = 1;
constexpr uint32_t kProductInfoBlockSize = 104;
constexpr uint32_t kProductInfoMaxData = 96;  // block size less the 8 header bytes
constexpr size_t kProductIdMax = 63;
constexpr size_t kProductVersionMax = 31;

// Both texts are zero-terminated heap copies (malloc) or null; whoever filled the record
// releases them with upk_free_product_info.
struct UpkProductInfo {
  char* product_id;
  char* product_version;
};

// Frees both texts and sets them to null.
void upk_free_product_info(UpkProductInfo* info);

// One "."-separated part of a version string, e.g. "2b3c" = number 2, text "b3c" with
// text_length 1, second_number 3, rest "c".
struct VersionPart {
  int32_t number;         // leading number, 0 when none; "*" is INT32_MAX
  const char* text;       // what follows the number, null when nothing; "pre" for a "+"
  int32_t text_length;    // bytes of text that take part in comparisons
  int32_t second_number;  // number found inside text, 0 when none
  const char* rest;       // what follows second_number, null when nothing
};

// Reads the first block with id 1 of the open archive (only its stream is used; the index is
// not loaded) into `info`, whose fields are first set to null. Returns UE_OK; UE_MEMORY when
// the copies cannot be made; UE_PRODUCT_INFO_MISSING when the archive has the short header or
// no additional blocks, no block with id 1, a block with id 1 whose data is empty or longer
// than 96 bytes, an id longer than 63 or a version longer than 31 bytes, a malformed block
// size, or a read or seek fails. On failure both fields are null.
[[nodiscard]] int upk_get_product_info(UpkArchive* archive, UpkProductInfo* info);

// The same for the archive at `path`; UE_READ when the file cannot be opened.
[[nodiscard]] int read_product_info_block(const char* path, UpkProductInfo* info);

// Parses the part at the start of `text` (modified in place: the "." after it becomes a zero
// byte) into `part`. Returns the start of the next part, or null when there is none (null
// input, no ".", or nothing after the "."). Numbers beyond the 32-bit range saturate.
char* ParseVersionPart(char* text, VersionPart* part);

// -1 when a is older than b, 0 when they are equal, 1 when a is newer. Neither string is
// modified. "1.0" equals "1"; a part with text is older than one without ("1.0a" < "1.0");
// "1.0+" equals "1.1pre"; "*" is newer than any number.
[[nodiscard]] int CompareVersions(const char* a, const char* b);

// Checks the product information of `reader`'s open archive. `accepted_ids` lists the
// accepted product ids separated by spaces, commas or tabs (only its first 511 bytes count);
// null or empty accepts any id. Results:
//   UE_OK                    the id is accepted and current_version is older or equal
//   UE_ARCHIVE_NOT_OPEN      the reader has no archive open
//   UE_PRODUCT_INFO_MISSING  the archive has no readable product-information block
//   UE_PRODUCT_ID_MISMATCH   the archive's id is not among the accepted ones
//   UE_VERSION_DOWNGRADE     current_version is newer than the archive's version
[[nodiscard]] int VerifyProductInfo(PackageReader& reader, const char* accepted_ids,
                                    const char* current_version);

// UE_ARCHIVE_NOT_OPEN when `reader` has no archive open, else UE_OK.
[[nodiscard]] int CheckArchiveOpen(const PackageReader& reader);

// ---- What an installation records of itself, and what a partial update was made from ----

// The installed record (kInstalledName at the top of an installation) is text, one item a
// line: "product <id>\n" and "version <version>\n", each once, in any order, and optionally
// "content <id>\n", the content id of what was applied (64 lower-case hex digits); lines with
// other words are skipped, so that later versions may add some. An id of 1 to 63 bytes, a
// version of 1 to 31, neither with a control character (a byte below 0x20, or 0x7f).
constexpr size_t kInstalledRecordMax = 4096;  // a longer file is no record

// Parses the record `text` into `info` (heap copies, as upk_get_product_info makes them; both
// null on failure) and, when `content` is not null, the content id into it (empty when the
// record has none). UE_OK, UE_MEMORY, or UE_INSTALLED_RECORD when the product or version line
// is missing, doubled, empty, too long or holds a control character, or a content line is
// doubled or not 64 lower-case hex digits.
[[nodiscard]] int ParseInstalledRecord(const char* text, UpkProductInfo* info,
                                       std::string* content = nullptr);

// The record's text for `id` and `version`, with the content line when `content` is not empty.
std::string FormatInstalledRecord(const char* id, const char* version,
                                  const std::string& content = "");

// True when `text` holds a byte below 0x20 or 0x7f: no record may hold such an id or version.
bool HasControlByte(const char* text);

// True when `text` is 64 lower-case hex digits, as a content id is written.
bool IsContentId(const std::string& text);

// A partial update names the version it was made from in a comment line of its manifest, which
// an applier that does not look for it skips: "# from-version <version>". Its prefix:
constexpr char kFromVersionPrefix[] = "# from-version ";

// The version of the first such line of the manifest `text` (1 to 31 bytes, up to the line's
// end), or an empty string when there is none.
std::string ManifestFromVersion(const char* text);

// Every manifest mkupdate makes names the content id of the version it brings (the SHA-256 of
// the version's file list, see manifest/file_list.h) in a comment line "# content <64 hex>",
// the same in the partial and the complete update of one release. Its prefix:
constexpr char kContentPrefix[] = "# content ";

// The content id of the first such line of the manifest `text`, or an empty string when there
// is none (or it is not 64 lower-case hex digits).
std::string ManifestContentId(const char* text);
