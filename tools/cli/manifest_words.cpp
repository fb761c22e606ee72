// Manifest lines in words.
#include "manifest_words.h"

#include <cstring>

// Walks the line by index: a keyword up to the first blank, then quoted strings parted by exactly
// one space. There is no escape, so the next quote ends an argument. On false, *keyword and *args
// may hold parts of the line and mean nothing.
bool SplitManifestLine(const std::string& line, std::string* keyword,
                       std::vector<std::string>* args) {
  args->clear();
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  if (line[start] == '#') {
    keyword->assign(1, '#');  // not a literal: g++ 12 warns wrongly of overlapping copies
    args->push_back(line.substr(start + 1));
    return true;
  }
  size_t blank = line.find_first_of(" \t", start);
  if (blank == std::string::npos) return false;
  *keyword = line.substr(start, blank - start);
  // For add "a b" the blank is at 3, the quotes at 4 and 8, and the argument is the 3 characters
  // between.
  size_t at = blank + 1;
  while (at < line.size()) {
    if (line[at] != '"') return false;
    size_t close = line.find('"', at + 1);
    if (close == std::string::npos) return false;
    args->push_back(line.substr(at + 1, close - at - 1));
    at = close + 1;
    if (at < line.size()) {
      if (line[at] != ' ') return false;
      ++at;
    }
  }
  return !args->empty();
}

std::string ManifestLineInWords(const std::string& line, const std::string& note,
                                const std::string& oldMode) {
  std::string keyword;
  std::vector<std::string> a;
  if (!SplitManifestLine(line, &keyword, &a)) {
    // "\r" and "\n" count as blank here but not in SplitManifestLine, so a lone "\r" fails the
    // split and still gives no words.
    return line.find_first_not_of(" \t\r\n") == std::string::npos ? "" : "malformed line: " + line;
  }
  const std::string after = note.empty() ? "" : " (" + note + ")";
  // Checking the count first makes each a[...] below valid; a known keyword with the wrong number
  // of arguments ends as an unknown line.
  auto is = [&](const char* word, size_t count) { return keyword == word && a.size() == count; };
  if (keyword == "#") {
    static constexpr char kFrom[] = " from-version ";
    if (a[0].rfind(kFrom, 0) == 0) return "made from version " + a[0].substr(strlen(kFrom));
    return "";
  }
  if (is("type", 1)) return a[0] + " update";
  if (is("add", 1)) return "file " + a[0] + after;
  // The conditional forms name the tested path first, so the file itself is a[1].
  if (is("add-if", 2)) return "file " + a[1] + after + ", if " + a[0] + " exists";
  if (is("add-if-not", 2)) return "file " + a[1] + after + ", if " + a[0] + " does not exist";
  if (is("patch", 2)) return "patch " + a[1] + " (entry " + a[0] + ")";
  if (is("patch-if", 3)) return "patch " + a[2] + " (entry " + a[1] + "), if " + a[0] + " exists";
  if (is("remove", 1)) return "remove file " + a[0] + after;
  if (is("unlink", 1)) return "remove link " + a[0] + after;
  if (is("rmdir", 1)) return "remove directory " + a[0] + " if empty at the end" + after;
  if (is("rmrfdir", 1)) return "remove directory " + a[0] + " with everything in it" + after;
  if (is("symlink", 2)) return "link " + a[0] + " -> " + a[1] + after;
  if (is("mkdir", 2)) {
    // A known old mode takes the place of the note, which is dropped.
    if (!oldMode.empty()) return "directory " + a[0] + " (mode " + oldMode + " -> " + a[1] + ")";
    return "directory " + a[0] + " (" + (note.empty() ? "" : note + ", ") + "mode " + a[1] + ")";
  }
  if (is("chmod", 2)) {
    return "mode " + a[0] + " " + (oldMode.empty() ? "" : oldMode + " ") + "-> " + a[1] + after;
  }
  return "unknown line: " + line;
}
