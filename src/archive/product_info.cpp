/*
 * Reads which product and version an archive is meant for and decides whether they suit the
 * application being updated; it also parses and writes the installed record and picks values out
 * of manifest comment lines. VerifyProductInfo drives the archive side: upk_get_product_info walks
 * the additional blocks, the id is looked up in the accepted list, and CompareVersions orders the
 * two versions part by part through ParseVersionPart and compare_parts. No state is kept between
 * calls, but reading an archive moves its stream.
 */
#include "archive/product_info.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "archive/package_reader.h"
#include "common/raii.h"
#include "common/result.h"

namespace {

// Where long has 64 bits, a plain cast would wrap: 4294967297 would become 1, and a huge version
// number would look old.
int32_t saturate(long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t clamp_length(size_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n); }

// The result is exactly 1, 0 or -1, which VerifyProductInfo relies on when it tests for 1.
// Comparing avoids the overflow a subtraction could cause.
int sign_of(long long a, long long b) { return a > b ? 1 : (a < b ? -1 : 0); }

// Fields are compared in the order number, text, second_number, rest, and the first difference
// decides. So 1b3 is older than 1b10, because 3 and 10 are compared as numbers.
int compare_parts(const VersionPart& a, const VersionPart& b) {
  if (int r = sign_of(a.number, b.number)) return r;

  // A part without text is the release and newer than any pre-release text.
  if (!a.text != !b.text) return a.text ? -1 : 1;
  if (a.text) {
    int32_t n = a.text_length < b.text_length ? a.text_length : b.text_length;
    // The text is not cut at text_length, so the loop needs the length to stop. Bytes compare as
    // signed, which sorts those from 0x80 up below ASCII; if one text begins the other, the
    // shorter is older, as with 1a and 1ab.
    for (int32_t i = 0; i < n; ++i) {
      signed char ca = static_cast<signed char>(a.text[i]);
      signed char cb = static_cast<signed char>(b.text[i]);
      if (ca != cb) return ca > cb ? 1 : -1;
    }
    if (int r = sign_of(a.text_length, b.text_length)) return r;
  }

  if (int r = sign_of(a.second_number, b.second_number)) return r;

  if (!a.rest != !b.rest) return a.rest ? -1 : 1;
  if (a.rest) {
    int r = strcmp(a.rest, b.rest);
    return r > 0 ? 1 : (r < 0 ? -1 : 0);
  }
  return 0;
}

}  // namespace

void upk_free_product_info(UpkProductInfo* info) {
  free(info->product_id);
  free(info->product_version);
  info->product_id = nullptr;
  info->product_version = nullptr;
}

// The first block with id 1 decides: if its data is unusable, the walk ends with an error and does
// not look for a later one. On success the stream is left just behind that block's data.
int upk_get_product_info(UpkArchive* archive, UpkProductInfo* info) {
  info->product_id = nullptr;
  info->product_version = nullptr;
  FILE* stream = archive->stream;

  // A short header has no block section: what the walk would take for blocks is entry data.
  int hasSignature = 0;
  int hasBlocks = 0;
  uint32_t firstBlock = 0;
  uint32_t blockCount = 0;
  if (get_upk_file_info_from_stream(stream, &hasSignature, nullptr, &hasBlocks, &firstBlock,
                                    &blockCount) != UE_OK ||
      !hasSignature || !hasBlocks || blockCount == 0)
    return UE_PRODUCT_INFO_MISSING;

  // The stream is on the first block. A hostile count ends at the first failed read.
  for (uint32_t i = 0; i < blockCount; ++i) {
    uint32_t blockSize = 0;
    uint32_t blockId = 0;
    if (!upk_read_be32(stream, &blockSize) || !upk_read_be32(stream, &blockId))
      return UE_PRODUCT_INFO_MISSING;
    // A size that does not even cover its own header.
    if (blockSize < 8) return UE_PRODUCT_INFO_MISSING;
    const uint32_t dataSize = blockSize - 8;
    if (blockId != kProductInfoBlockId) {
      // Seeking past the end of a file succeeds, so an oversized block shows up at the next header
      // read or when the loop runs out.
      if (fseeko(stream, dataSize, SEEK_CUR) != 0) return UE_PRODUCT_INFO_MISSING;
      continue;
    }
    if (dataSize == 0 || dataSize > kProductInfoMaxData) return UE_PRODUCT_INFO_MISSING;
    // One spare zero byte, so both texts end inside the buffer whatever the block holds.
    char data[kProductInfoMaxData + 1] = {};
    if (fread(data, 1, dataSize, stream) != dataSize) return UE_PRODUCT_INFO_MISSING;
    // With 96 non-zero bytes idLength is 96, and the check below returns before version could
    // point behind the buffer. An accepted id ends at index 63 at the latest; if no second text
    // follows it, the zero fill makes version an empty string.
    const size_t idLength = strlen(data);
    if (idLength > kProductIdMax) return UE_PRODUCT_INFO_MISSING;
    const char* version = data + idLength + 1;
    if (strlen(version) > kProductVersionMax) return UE_PRODUCT_INFO_MISSING;
    // Both copies are made before either is handed over, so when one fails, info keeps its nulls.
    HeapText id(strdup(data));
    HeapText ver(strdup(version));
    if (!id || !ver) return UE_MEMORY;
    info->product_id = id.release();
    info->product_version = ver.release();
    return UE_OK;
  }
  return UE_PRODUCT_INFO_MISSING;
}

int read_product_info_block(const char* path, UpkProductInfo* info) {
  FILE* stream = fopen(path, "rb");
  if (!stream) {
    info->product_id = nullptr;
    info->product_version = nullptr;
    return UE_READ;
  }
  // A handle that only lends the stream: the index is never loaded.
  UpkArchive archive = {};
  archive.stream = stream;
  int rv = upk_get_product_info(&archive, info);
  fclose(stream);
  return rv;
}

// Cuts the text at the first dot, reads the leading number, then splits the remainder: 10rc2x
// gives 10, rc, 2 and x. Apart from the constant used for a plus, the pointers in part refer to
// the caller's buffer, which must outlive it.
char* ParseVersionPart(char* text, VersionPart* part) {
  *part = VersionPart{0, nullptr, 0, 0, nullptr};
  if (!text) return nullptr;

  char* next = nullptr;
  if (char* dot = strchr(text, '.')) {
    *dot = '\0';
    // A trailing dot adds no part, but an empty part in the middle counts as 0: 1..2 equals 1.0.2.
    if (dot[1] != '\0') next = dot + 1;
  }

  if (strcmp(text, "*") == 0) {
    part->number = INT32_MAX;
    return next;
  }

  char* end = nullptr;
  // Without a leading number strtol returns 0 and leaves end at the start, so beta becomes number
  // 0 with text beta.
  part->number = saturate(strtol(text, &end, 10));
  if (*end == '\0') return next;

  if (*end == '+') {
    // "1.0+" means "after 1.0", which sorts like the pre-release of 1.1.
    if (part->number < INT32_MAX) ++part->number;
    part->text = "pre";
    part->text_length = 3;
    return next;
  }

  part->text = end;
  // Signs are in the set too, so the text may be empty: 1-2 gives number 1, text_length 0 and
  // second_number -2. The pointer is still set, which makes 1-2 older than 1.
  char* digits = strpbrk(end, "0123456789+-");
  if (!digits) {
    part->text_length = clamp_length(strlen(end));
    return next;
  }
  part->text_length = clamp_length(static_cast<size_t>(digits - end));
  char* after = nullptr;
  part->second_number = saturate(strtol(digits, &after, 10));
  if (*after != '\0') part->rest = after;
  return next;
}

int CompareVersions(const char* a, const char* b) {
  HeapText copyA(strdup(a));
  HeapText copyB(strdup(b));
  if (!copyA || !copyB) return 1;

  char* restA = copyA.get();
  char* restB = copyB.get();
  // Runs until both strings are used up; the shorter one passes null and gets zero parts. 1.0.1
  // against 1 compares 1 with 1, 0 with 0, then 1 with 0, and returns 1.
  while (restA || restB) {
    VersionPart partA;
    VersionPart partB;
    restA = ParseVersionPart(restA, &partA);
    restB = ParseVersionPart(restB, &partB);
    if (int r = compare_parts(partA, partB)) return r;
  }
  return 0;
}

int CheckArchiveOpen(const PackageReader& reader) {
  return reader.archive ? UE_OK : UE_ARCHIVE_NOT_OPEN;
}

int VerifyProductInfo(PackageReader& reader, const char* accepted_ids,
                      const char* current_version) {
  if (!reader.archive) return UE_ARCHIVE_NOT_OPEN;
  UpkProductInfo info;
  if (upk_get_product_info(reader.archive, &info) != UE_OK) return UE_PRODUCT_INFO_MISSING;

  int rv = UE_OK;
  if (accepted_ids && accepted_ids[0] != '\0') {
    // Only the first 511 bytes count: an id that straddles the cut cannot match.
    char list[512];
    size_t length = strnlen(accepted_ids, sizeof(list) - 1);
    memcpy(list, accepted_ids, length);
    list[length] = '\0';
    bool found = false;
    char* save = nullptr;
    // A list of separators alone yields no id and so refuses any archive, unlike an empty list.
    for (char* id = strtok_r(list, " ,\t", &save); id && !found;
         id = strtok_r(nullptr, " ,\t", &save))
      found = strcmp(id, info.product_id) == 0;
    if (!found) rv = UE_PRODUCT_ID_MISMATCH;
  }
  // The archive must not take the application back to an older version.
  if (rv == UE_OK && CompareVersions(current_version, info.product_version) == 1)
    rv = UE_VERSION_DOWNGRADE;
  upk_free_product_info(&info);
  return rv;
}

int ParseInstalledRecord(const char* text, UpkProductInfo* info, std::string* content) {
  info->product_id = nullptr;
  info->product_version = nullptr;
  if (content) content->clear();
  std::string id, version, contentId;
  bool haveId = false, haveVersion = false, haveContent = false;
  // The last line may lack its newline. A carriage return is not stripped: it stays in the value,
  // where the checks below refuse it for the known words.
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    if (!end) end = line + strlen(line);
    const std::string item(line, end);
    line = *end ? end + 1 : end;
    const size_t space = item.find(' ');
    if (space == std::string::npos) continue;
    const std::string word = item.substr(0, space);
    const std::string value = item.substr(space + 1);
    if (word == "content") {
      if (haveContent || !IsContentId(value)) return UE_INSTALLED_RECORD;
      haveContent = true;
      contentId = value;
      continue;
    }
    bool* seen = word == "product" ? &haveId : word == "version" ? &haveVersion : nullptr;
    if (!seen) continue;
    const size_t limit = seen == &haveId ? kProductIdMax : kProductVersionMax;
    if (*seen || value.empty() || value.size() > limit || HasControlByte(value.c_str()))
      return UE_INSTALLED_RECORD;
    *seen = true;
    (seen == &haveId ? id : version) = value;
  }
  if (!haveId || !haveVersion) return UE_INSTALLED_RECORD;
  HeapText idCopy(strdup(id.c_str()));
  HeapText versionCopy(strdup(version.c_str()));
  if (!idCopy || !versionCopy) return UE_MEMORY;
  info->product_id = idCopy.release();
  info->product_version = versionCopy.release();
  if (content) *content = contentId;
  return UE_OK;
}

// Checks nothing: a newline in id would start another line of the record, so callers must keep to
// the limits ParseInstalledRecord enforces.
std::string FormatInstalledRecord(const char* id, const char* version,
                                  const std::string& content) {
  std::string text = std::string("product ") + id + "\nversion " + version + "\n";
  if (!content.empty()) text += "content " + content + "\n";
  return text;
}

// Bytes are read as unsigned, since as signed ones those above 0x7f, common in UTF-8, would be
// negative and count as control characters.
bool HasControlByte(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f) return true;
  }
  return false;
}

bool IsContentId(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

namespace {

// The value of the first line of the manifest `text` that starts with `prefix` and whose
// value `fits`, up to the line's end; empty when there is none.
std::string ManifestComment(const char* text, const char* prefix,
                            bool (*fits)(const std::string&)) {
  // A line whose value does not fit is passed over, so it does not hide a good one further down.
  // Null text gives an empty result.
  const size_t prefixLength = strlen(prefix);
  for (const char* line = text; line && *line;) {
    const char* end = line + strcspn(line, "\r\n");
    if (strncmp(line, prefix, prefixLength) == 0) {
      const std::string value(line + prefixLength, end);
      if (fits(value)) return value;
    }
    line = end + strspn(end, "\r\n");
  }
  return std::string();
}

bool FitsVersion(const std::string& value) {
  return !value.empty() && value.size() <= kProductVersionMax;
}

}  // namespace

std::string ManifestFromVersion(const char* text) {
  return ManifestComment(text, kFromVersionPrefix, FitsVersion);
}

std::string ManifestContentId(const char* text) {
  return ManifestComment(text, kContentPrefix, IsContentId);
}
