#include "patch/patch_create.h"

#include <cstdint>
#include <cstring>

#include "patch/patch.h"

namespace {

void PutBE32(std::string* out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(bytes, 4);
}

}  // namespace

bool MakePatch(const std::string& oldData, const std::string& newData, std::string* patch) {
  patch->clear();
  if (oldData.size() > kMaxPatchInput || newData.size() > kMaxPatchInput) return false;
  const auto* oldBytes = reinterpret_cast<const unsigned char*>(oldData.data());

  std::string control;
  PutBE32(&control, 0);
  PutBE32(&control, static_cast<uint32_t>(newData.size()));
  PutBE32(&control, 0);

  patch->append(kPatchMagic, sizeof(kPatchMagic));
  PutBE32(patch, static_cast<uint32_t>(oldData.size()));
  PutBE32(patch, crc32_bzip2(oldBytes, oldData.size()));
  PutBE32(patch, static_cast<uint32_t>(newData.size()));
  PutBE32(patch, static_cast<uint32_t>(control.size()));
  PutBE32(patch, 0);
  PutBE32(patch, static_cast<uint32_t>(newData.size()));
  patch->append(control);
  patch->append(newData);
  return true;
}
