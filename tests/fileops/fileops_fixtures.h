// Fixtures shared by the fileops tests: log capture, mode and link inspection, deep trees
// for paths near the length limit, and fixtures that an unprivileged child may change.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/globals.h"
#include "log/update_log.h"
#include "test_support.h"

namespace fileops_fixtures {

// Routes the update log into a temporary directory for the life of the object.
class LogCapture {
 public:
  LogCapture() { PrimaryLogger().Open(dir_.path().c_str(), "update.log"); }
  ~LogCapture() { PrimaryLogger().Close(); }
  // Everything logged so far; ends the capture.
  std::string Text() {
    PrimaryLogger().Close();
    return testing_support::ReadFile(dir_ / "update.log");
  }

 private:
  testing_support::TempDir dir_;
};

// The whole st_mode of the entry itself, or 0 when there is none.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The target text of a symbolic link, or "<not a link>".
inline std::string LinkText(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
}

// Creates nested directories under `base` and returns a directory path of exactly `length`
// bytes (length must exceed base.size() + 2).
inline std::string MakeDeepDir(const std::string& base, size_t length) {
  std::string dir = base;
  while (dir.size() < length) {
    size_t room = length - dir.size() - 1;  // bytes left for the next component
    // Leave at least 2 bytes for a following "/x" step, so the loop always ends exactly.
    size_t part = room > 200 ? (room - 200 < 2 ? 150 : 200) : room;
    dir += "/" + std::string(part, 'd');
    mkdir(dir.c_str(), 0755);
  }
  return dir;
}

// A directory below `parent` that the unprivileged child of RunUnprivileged can write into,
// so that what the child creates there is its own.
inline std::string SharedDir(const testing_support::TempDir& parent) {
  std::string dir = parent / "shared";
  mkdir(dir.c_str(), 0777);
  chmod(dir.c_str(), 0777);
  return dir;
}

}  // namespace fileops_fixtures
