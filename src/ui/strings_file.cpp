#include "ui/strings_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/result.h"
#include "common/tokenizer.h"

namespace {

struct Fclose {
  void operator()(FILE* f) const { fclose(f); }
};

// The whole file with a NUL after it, or null. The size is taken by seeking, so a pipe or
// anything else without a size fails here.
std::unique_ptr<char[]> ReadWhole(const char* path) {
  std::unique_ptr<FILE, Fclose> file(fopen(path, "rb"));
  if (!file || fseek(file.get(), 0, SEEK_END) != 0) return nullptr;
  long size = ftell(file.get());
  if (size <= 0 || size > kMaxIniFileSize) return nullptr;
  std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
  if (!text || fseek(file.get(), 0, SEEK_SET) != 0) return nullptr;
  if (fread(text.get(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size)) {
    return nullptr;
  }
  text[size] = '\0';
  return text;
}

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

  std::unique_ptr<char[]> text = ReadWhole(path);
  if (!text) return UE_READ;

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
