// Small pieces for writing archive bytes by hand in the archive tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "archive/upk.h"

namespace upk_fixture {

// One big-endian 32-bit field, as every integer of an archive is stored.
inline std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  upk_put_be32(reinterpret_cast<unsigned char*>(s.data()), v);
  return s;
}

// Runs `call` with both output streams captured and returns its result. The archive library
// reports through its results only: anything it printed fails the test.
template <typename F>
auto Quietly(F call) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = call();
  EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "the archive library printed";
  EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "the archive library printed";
  return result;
}

}  // namespace upk_fixture
