/*
 * Checks how NextToken cuts a writable string through a caller-held cursor: one test drains whole
 * strings with Split, the other steps by hand to pin the cursor between calls.
 */
#include "common/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Splits `text` completely and records the tokens and where the cursor ended.
static std::vector<std::string> Split(std::string text, const char* seps, bool* endedNull) {
  std::vector<std::string> out;
  // The cursor needs writable memory, so it walks the by-value copy and not the literals in the
  // case table.
  char* cursor = text.data();
  while (char* t = NextToken(seps, &cursor)) out.push_back(t);
  *endedNull = cursor == nullptr;
  return out;
}

TEST(NextToken, SplitsInPlace) {
  struct Case {
    const char* text;
    const char* seps;
    std::vector<std::string> tokens;
    bool endedNull;
  };
  const Case kCases[] = {
      {"a\r\n\r\nb\nc", "\r\n", {"a", "b", "c"}, true},
      {"\n\nline\n\n", "\r\n", {"line"}, false},  // trailing separators: cursor stays on NUL
      {"", "\r\n", {}, true},
      {"  add \"x y\"", " \t", {"add", "\"x", "y\""}, true},
      {"\"\"\"quoted arg\" \"next", "\"", {"quoted arg", " ", "next"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    bool endedNull = false;
    EXPECT_EQ(c.tokens, Split(c.text, c.seps, &endedNull));
    EXPECT_EQ(c.endedNull, endedNull);
  }
}

TEST(NextToken, ConsumesExactlyOneSeparator) {
  char text[] = "ab  cd";
  char* cursor = text;
  EXPECT_STREQ("ab", NextToken(" ", &cursor));
  // "ab" fills offsets 0 and 1 and the blank at 2 is consumed, leaving 3.
  EXPECT_EQ(text + 3, cursor);  // the second blank is still there
  EXPECT_STREQ("cd", NextToken(" ", &cursor));
  EXPECT_EQ(nullptr, cursor);
  // A finished cursor may be passed again, which lets Split's loop end after a last token without
  // separator.
  EXPECT_EQ(nullptr, NextToken(" ", &cursor));
}
