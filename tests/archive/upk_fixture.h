// Small pieces for writing archive bytes by hand in the archive tests.
#pragma once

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

}  // namespace upk_fixture
