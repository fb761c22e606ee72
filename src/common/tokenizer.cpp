/*
 * Cuts writable text into tokens, keeping all state in the caller's cursor.
 */
#include "common/tokenizer.h"

#include <cstring>

char* NextToken(const char* separators, char** cursor) {
  char* p = *cursor;
  if (!p || !*p) {
    *cursor = nullptr;
    return nullptr;
  }
  // With separator "," the text "a,,b" yields "a", then "b", never an empty token.
  p += strspn(p, separators);
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* token = p;
  p += strcspn(p, separators);
  if (*p) {
    *p = '\0';
    *cursor = p + 1;
  } else {
    *cursor = nullptr;
  }
  return token;
}
