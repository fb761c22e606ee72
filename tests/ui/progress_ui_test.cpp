#include "ui/progress_ui.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/globals.h"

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

// Without a display the program path is recorded, and neither setting up nor running the
// window loads the toolkit.
TEST(SetupProgressUI, WithoutDisplayLoadsNoToolkit) {
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  SetupProgressUI("/opt/app/updater");
  EXPECT_EQ(0, gUiAvailable);
  EXPECT_STREQ("/opt/app/updater", gProgramPath);
  RunProgressWindow();
  EXPECT_EQ(nullptr, dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD));

  // A display named is only noted: the toolkit waits for a window to show.
  setenv("DISPLAY", ":99", 1);
  SetupProgressUI("/opt/app/updater");
  EXPECT_EQ(1, gUiAvailable);
  EXPECT_EQ(nullptr, dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD));
  unsetenv("DISPLAY");
}

// The window's half-second wait ends as soon as the worker asks it to quit, not at its end.
TEST(WaitQuitRequest, TimesOutThenWakesOnTheRequest) {
  ASSERT_EQ(0, gQuitRequested.load());
  EXPECT_FALSE(WaitQuitRequest(10));

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::thread worker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QuitProgressUI();
  });
  EXPECT_TRUE(WaitQuitRequest(600000));
  worker.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(300));
  // Once requested, the request stays.
  EXPECT_TRUE(WaitQuitRequest(0));
}

}  // namespace
