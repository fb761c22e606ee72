#include "ui/progress_ui.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

// The window's half-second wait is the one call to usleep in ui_test; this stand-in counts the
// calls and sleeps as the real one does.
namespace {
int gUsleepCalls = 0;
}  // namespace

extern "C" int usleep(useconds_t microseconds) {
  ++gUsleepCalls;
  timespec left = {static_cast<time_t>(microseconds / 1000000),
                   static_cast<long>(microseconds % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

namespace {

TEST(FormatPath, RefusesWhatDoesNotFit) {
  char buffer[kUiPathSize];
  ASSERT_TRUE(FormatPath(buffer, "%s.ini", "./updater"));
  EXPECT_STREQ("./updater.ini", buffer);

  const std::string fits(kUiPathSize - 1 - 4, 'p');
  ASSERT_TRUE(FormatPath(buffer, "%s.ini", fits.c_str()));
  EXPECT_EQ(fits + ".ini", buffer);

  // One byte more would name a different file, "....in", if it were cut.
  const std::string tooLong(kUiPathSize - 4, 'p');
  EXPECT_FALSE(FormatPath(buffer, "%s.ini", tooLong.c_str()));
  EXPECT_STREQ("", buffer);
}

// Without a display: the program path is recorded, and the window code returns without its
// half-second wait.
TEST(SetupProgressUI, WithoutDisplay) {
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("DISPLAY");
  SetupProgressUI("/opt/app/updater");
  EXPECT_EQ(0, gUiAvailable);
  EXPECT_STREQ("/opt/app/updater", gProgramPath);

  const int callsBefore = gUsleepCalls;
  RunProgressWindow();
  EXPECT_EQ(callsBefore, gUsleepCalls);
}

}  // namespace
