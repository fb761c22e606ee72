#include "ui/strings_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/raii.h"
#include "common/result.h"
#include "common/tokenizer.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `line` starts with "[". True when it is a valid header naming `section`: the name runs to
// the first "]" (or the end of the line), must not be empty, and only blanks may follow the "]".
bool HeaderOpens(const char* line, const char* section) {
  const char* name = line + 1;
  size_t nameLength = strcspn(name, "]");
  if (nameLength == 0) return false;
  const char* rest = name + nameLength;
  if (*rest == ']') {
    for (++rest; *rest; ++rest) {
      if (!IsBlank(*rest)) return false;
    }
  }
  return strlen(section) == nameLength && memcmp(name, section, nameLength) == 0;
}

void CopyValue(char* slot, const char* value) {
  size_t length = strnlen(value, kIniValueSize - 1);
  memcpy(slot, value, length);
  slot[length] = '\0';
}

}  // namespace

int LoadIniStrings(const char* path, const char* const* keys, char (*values)[kIniValueSize],
                   int keyCount, const char* section) {
  if (keyCount < 1 || keyCount > kMaxIniKeys) return UE_PARSE;
  if (!section) section = "Strings";
  for (int i = 0; i < keyCount; ++i) values[i][0] = '\0';

  // Only a regular file has a length to check; a pipe or anything else fails here.
  size_t size = 0;
  int error = 0;
  HeapText text = ReadWhole(path, kMaxIniFileSize, &size, &error);
  if (!text || size == 0) return UE_READ;

  bool found[kMaxIniKeys] = {};
  bool inSection = false;
  char* cursor = text.get();
  while (char* line = NextToken("\r\n", &cursor)) {
    // Only the very first byte marks a comment; an indented "#" or ";" is ordinary text.
    if (line[0] == '#' || line[0] == ';') continue;
    while (IsBlank(*line)) ++line;
    if (!*line) continue;
    if (*line == '[') {
      inSection = HeaderOpens(line, section);
      continue;
    }
    if (!inSection) continue;

    char* rest = line;
    char* key = NextToken("=", &rest);
    // A null rest means no "=" followed the key, so there is no value to take.
    if (!key || !rest) continue;
    for (int i = 0; i < keyCount; ++i) {
      if (strcmp(key, keys[i]) == 0) {
        CopyValue(values[i], rest);
        found[i] = true;
        break;
      }
    }
  }

  for (int i = 0; i < keyCount; ++i) {
    if (!found[i]) return UE_PARSE;
  }
  return UE_OK;
}

int ReadWindowStrings(const char* path, WindowStrings* strings) {
  static const char* const kKeys[] = {"Title", "Info"};
  char values[2][kIniValueSize];
  int rv = LoadIniStrings(path, kKeys, values, 2, nullptr);
  CopyValue(strings->title, values[0]);
  CopyValue(strings->info, values[1]);
  return rv;
}
