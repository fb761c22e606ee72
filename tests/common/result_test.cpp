#include "common/result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

// The numbers reach the status file, so they are fixed; a renumbering must fail here.
TEST(ResultCodes, ValuesAndNamesAreFixed) {
  struct Case { int code; const char* name; };
  const Case kCases[] = {
      {0, "UE_OK"}, {1, "UE_EMPTY_ACTION_LIST"}, {2, "UE_SOURCE_SIZE"}, {4, "UE_SOURCE_CRC"},
      {5, "UE_PARSE"}, {6, "UE_READ"}, {7, "UE_WRITE"}, {11, "UE_ARCHIVE_MEMORY"},
      {12, "UE_PATCH_MEMORY"}, {13, "UE_MEMORY"}, {14, "UE_DIR_ENTRY"},
      {20, "UE_ARCHIVE_NOT_OPEN"}, {21, "UE_PRODUCT_INFO_MISSING"},
      {22, "UE_PRODUCT_ID_MISMATCH"}, {23, "UE_VERSION_DOWNGRADE"}, {39, "UE_XZ_DECODE"},
      {40, "UE_EMPTY_ENTRY"}, {41, "UE_PATCH_HEADER"}, {42, "UE_DIR_WALK"},
      {46, "UE_NOT_A_DIRECTORY"}, {47, "UE_NOT_A_FILE"}, {48, "UE_RENAME_NOT_A_FILE"},
      {61, "UE_COPY_WRITE"}, {62, "UE_RENAME_DEST_BUSY"}, {63, "UE_PATCH_CREATE"},
      {64, "UE_PATCH_WRITE"}, {67, "UE_FILE_NOT_WRITABLE"}, {68, "UE_DIR_NOT_WRITABLE"},
      {69, "UE_BACKUP_DELETE"}, {70, "UE_EXTRACT_WRITE"}, {75, "UE_INVALID_INSTALL_DIR"},
      {76, "UE_INVALID_WORKING_DIR"}, {77, "UE_INVALID_CALLBACK_PATH"},
      {78, "UE_CALLBACK_NOT_IN_INSTALL_DIR"}, {80, "UE_INSTALL_BUSY"},
      {81, "UE_STAGED_INCOMPLETE"}, {82, "UE_NOT_REGULAR_FILE"}, {83, "UE_RECOVERY"},
      {84, "UE_PATH_ESCAPE"}, {89, "UE_XZ_SIZE"},
      {90, "UE_SIGNATURE"}, {91, "UE_TRUSTED_KEYS"}, {92, "UE_STOPPED"},
      // The archive library's ranges: the archive file, signatures, signing keys, XZ.
      {100, "UE_ARCHIVE_FORMAT"}, {101, "UE_ARCHIVE_ARGUMENT"}, {102, "UE_ARCHIVE_TOO_LARGE"},
      {103, "UE_ARCHIVE_NOT_A_FILE"}, {104, "UE_ARCHIVE_FILE_CHANGED"},
      {105, "UE_ARCHIVE_SHORT_HEADER"}, {106, "UE_ARCHIVE_SIGNED"},
      {107, "UE_ARCHIVE_BLOCK_SIZE"}, {108, "UE_ARCHIVE_UNSAFE_NAME"},
      {109, "UE_ARCHIVE_PRODUCT_TEXT"},
      // The applier's verdicts on the installed record, in the status file as they are.
      {114, "UE_INSTALLED_OTHER_PRODUCT"}, {115, "UE_INSTALLED_NEWER"},
      {116, "UE_ALREADY_APPLIED"}, {117, "UE_INSTALLED_WRONG_BASE"},
      {118, "UE_INSTALLED_RECORD"}, {119, "UE_INSTALLED_OTHER_CONTENT"},
      {120, "UE_SIG_MISSING"}, {121, "UE_SIG_UNKNOWN_KEY"}, {122, "UE_SIG_MISMATCH"},
      {123, "UE_SIG_BAD_RECORD"}, {124, "UE_SIG_BAD_SECTION"},
      {130, "UE_WAIT_TIMEOUT"},
      {140, "UE_KEY_MALFORMED"}, {141, "UE_KEY_NEEDS_PASSWORD"}, {142, "UE_KEY_WRONG_PASSWORD"},
      {143, "UE_KEY_EXISTS"}, {144, "UE_KEY_CRYPTO"},
      {160, "UE_XZ_MEMORY"}, {161, "UE_XZ_DICT_LIMIT"}, {162, "UE_XZ_FORMAT"},
      {163, "UE_XZ_OPTIONS"}, {164, "UE_XZ_DATA"}, {165, "UE_XZ_TRUNCATED"},
  };
  for (const auto& c : kCases) {
    ASSERT_NE(nullptr, ResultName(c.code)) << c.code;
    EXPECT_STREQ(c.name, ResultName(c.code));
  }
  EXPECT_EQ(nullptr, ResultName(3));
  EXPECT_EQ(nullptr, ResultName(-1));
}

// Every program explains a failure with the table's text, so no row may lack one, a code may
// not appear twice and the texts must be words for users, not names.
TEST(ResultCodes, EveryCodeHasItsOwnText) {
  int count = 0;
  const ResultInfo* rows = ResultTable(&count);
  ASSERT_GT(count, 30);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_NE(nullptr, rows[i].text);
    EXPECT_GT(strlen(rows[i].text), 5u);
    EXPECT_EQ(nullptr, strstr(rows[i].text, "UE_"));
    EXPECT_STREQ(rows[i].text, ResultText(rows[i].code));
    EXPECT_STREQ(rows[i].name, ResultName(rows[i].code));
    if (i > 0) {
      EXPECT_LT(rows[i - 1].code, rows[i].code) << "table out of order or doubled";
    }
  }
  // The file-system primitives hand on -1, which can reach the status file.
  EXPECT_STRNE("unknown failure", ResultText(-1));
  EXPECT_STREQ("unknown failure", ResultText(3));
}

// The formats document is where the codes are looked up by those who read a status file: each
// row of the table appears there with its number and name.
TEST(ResultCodes, TheFormatsDocumentListsEveryCode) {
  std::ifstream in(UPD_FORMATS_DOC);
  ASSERT_TRUE(in) << UPD_FORMATS_DOC;
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  int count = 0;
  const ResultInfo* rows = ResultTable(&count);
  for (int i = 0; i < count; ++i) {
    const std::string row = "| " + std::to_string(rows[i].code) + " | `" + rows[i].name + "` |";
    EXPECT_NE(std::string::npos, doc.find(row)) << row;
  }
}
