#include "mkupdate_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/upk.h"
#include "test_support.h"

namespace mkupdate_fixture {

std::string ProgramPath(const char* name) { return std::string(UPD_BIN_DIR) + "/" + name; }

bool HaveProgram(const char* name) { return access(ProgramPath(name).c_str(), X_OK) == 0; }

RunResult RunProgram(const char* name, const std::vector<std::string>& args) {
  testing_support::TempDir capture;
  std::string outPath = capture / "out", errPath = capture / "err";
  std::string program = ProgramPath(name);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  RunResult result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  result.out = testing_support::ReadFile(outPath);
  result.err = testing_support::ReadFile(errPath);
  return result;
}

static void SnapshotDir(const std::string& root, const std::string& rel,
                        std::map<std::string, std::string>* out) {
  std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dirPath.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + childRel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    char head[32];
    snprintf(head, sizeof(head), "%s %04o ",
             S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other",
             static_cast<unsigned>(st.st_mode & 07777));
    (*out)[childRel] = head + (S_ISREG(st.st_mode) ? testing_support::ReadFile(path) : "");
    if (S_ISDIR(st.st_mode)) SnapshotDir(root, childRel, out);
  }
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  SnapshotDir(root, "", &out);
  return out;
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

}  // namespace mkupdate_fixture
