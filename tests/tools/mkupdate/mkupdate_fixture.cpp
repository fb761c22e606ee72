/*
 * Helpers that let the tests run built programs and look inside the archives they produce.
 * ArchiveEntry builds on StoredEntry: the first fetches an entry's compressed bytes through the
 * archive reader, the second runs them through liblzma in memory. An empty result stands for a
 * missing archive or entry, so callers tell it from empty content by the found flag. Lines and
 * WithoutContent work on plain text, such as a decoded manifest.
 */
#include "mkupdate_fixture.h"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "archive/upk.h"
#include "test_support.h"

namespace mkupdate_fixture {

std::string ProgramPath(const char* name) { return std::string(UPD_BIN_DIR) + "/" + name; }

bool HaveProgram(const char* name) { return access(ProgramPath(name).c_str(), X_OK) == 0; }

RunResult RunProgram(const char* name, const std::vector<std::string>& args) {
  return testing_support::RunProgram(ProgramPath(name), args);
}

void CopyTree(const std::string& from, const std::string& to) {
  std::string command = "cp -a '" + from + "' '" + to + "'";
  if (system(command.c_str()) != 0) abort();
}

std::string StoredEntry(const std::string& archive, const std::string& name) {
  UpkArchive* upk = upk_open(archive.c_str());
  if (!upk) return "";
  std::string stored;
  if (const UpkEntry* entry = upk_find_entry(upk, name.c_str())) {
    char buf[65536];
    int32_t got;
    // The bytes gathered so far are the next read offset; zero or a negative result ends the loop.
    while ((got = upk_read_entry(upk, entry, static_cast<int32_t>(stored.size()), buf,
                                 sizeof(buf))) > 0) {
      stored.append(buf, got);
    }
  }
  upk_close(upk);
  return stored;
}

std::string ArchiveEntry(const std::string& archive, const std::string& name, bool* found) {
  *found = false;
  std::string stored = StoredEntry(archive, name);
  if (stored.empty()) return "";
  std::string out;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) return "";
  stream.next_in = reinterpret_cast<const uint8_t*>(stored.data());
  stream.avail_in = stored.size();
  lzma_ret ret;
  do {
    uint8_t buf[65536];
    stream.next_out = buf;
    stream.avail_out = sizeof(buf);
    // All input is supplied up front, hence LZMA_FINISH: a truncated stream then ends in an error
    // instead of looping for more.
    ret = lzma_code(&stream, LZMA_FINISH);
    out.append(reinterpret_cast<char*>(buf), sizeof(buf) - stream.avail_out);
  } while (ret == LZMA_OK);
  lzma_end(&stream);
  *found = ret == LZMA_STREAM_END;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string WithoutContent(const std::string& text) {
  std::string out = text;
  const size_t at = out.find("\n# content ");
  // The newline before the line stays and the one after it goes: "x\n# content 1\ny" has at = 1,
  // erases 12 characters from index 2 and leaves "x\ny".
  if (at != std::string::npos) out.erase(at + 1, out.find('\n', at + 1) - at);
  return out;
}

}  // namespace mkupdate_fixture
