// Fuzz target for the archive reader: header, signatures section, additional blocks, product
// information and index, as an update run and the tools read them.
#include <cstdint>
#include <cstdio>

#include "archive/product_info.h"
#include "archive/upk.h"
#include "fuzz_support.h"

namespace {

int ReadEdges(UpkArchive* archive, const UpkEntry* entry, void*) {
  unsigned char buffer[64];
  (void)upk_read_entry(archive, entry, 0, buffer, sizeof(buffer));
  if (entry->length > sizeof(buffer))
    (void)upk_read_entry(archive, entry, static_cast<int32_t>(entry->length - sizeof(buffer)),
                         buffer, sizeof(buffer));
  (void)upk_find_entry(archive, entry->name);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemFile file(data, size);
  if (!file.ok()) return 0;

  int hasSignature = 0, hasBlocks = 0;
  uint32_t signatureCount = 0, blocksOffset = 0, blockCount = 0;
  (void)get_upk_file_info_from_stream(file.stream(), &hasSignature, &signatureCount, &hasBlocks,
                                      &blocksOffset, &blockCount);

  UpkProductInfo info;
  if (read_product_info_block(file.path(), &info) == 0) {
    (void)CompareVersions(info.product_version, "1.0b2.3+");
    (void)CompareVersions("*.9", info.product_version);
    upk_free_product_info(&info);
  }

  UpkArchive* archive = upk_open(file.path());
  if (!archive) return 0;
  (void)upk_find_entry(archive, "updatev3.manifest");
  (void)upk_for_each_entry(archive, ReadEdges, nullptr);
  upk_close(archive);
  return 0;
}
