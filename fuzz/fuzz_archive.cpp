// Fuzz target for the archive reader: header, signatures section, additional blocks, product
// information and index, as an update run and the tools read them; and the signature section
// as a check, `upk list -l` and `upk signed-content` read it, against a fixed trusted key.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/product_info.h"
#include "archive/signing_key.h"
#include "archive/upk.h"
#include "archive/upk_signature.h"
#include "common/result.h"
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

// The key trusted by every check: fuzz/keys/fuzz.pub, whose secret half signs the seed
// archives, so that the seeds reach a valid signature. A target that cannot read it stops,
// rather than fuzz without ever getting past the key lookup.
const SigningPublicKey& TrustedKey() {
  static const SigningPublicKey key = [] {
    SigningPublicKey k;
    size_t count = 0;
    if (!signing_init() || read_public_keys(UPD_FUZZ_PUBLIC_KEY, &k, 1, &count) != UE_OK ||
        count != 1) {
      fprintf(stderr, "fuzz_archive: cannot read the public key %s\n", UPD_FUZZ_PUBLIC_KEY);
      abort();
    }
    return k;
  }();
  return key;
}

// The signature section of the archive open as `fd`, as each of its readers goes through it.
void ReadSignatures(int fd, const uint8_t* data) {
  UpkSignatureSection section;
  if (upk_read_signature_section(fd, &section) == UE_OK) {
    for (uint32_t i = 0; i < section.count; ++i) {
      unsigned char id[kKeyIdSize];
      (void)upk_signature_key_id(fd, section.records[i], id);
    }
    // The covered content is the first 16 bytes and everything after the records.
    char* content = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&content, &length);
    if (!out) abort();
    const bool wrote = upk_write_signed_content(fd, section, out) == 0;
    fclose(out);
    if (wrote && (length != kUpkCoveredHeader + section.total_size - section.end ||
                  memcmp(content, data, kUpkCoveredHeader) != 0 ||
                  memcmp(content + kUpkCoveredHeader, data + section.end,
                         section.total_size - section.end) != 0))
      abort();
    free(content);
  }
  UpkSignatureCheck check = upk_check_signatures(fd, &TrustedKey(), 1);
  (void)ResultText(check.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemFile file(data, size);
  if (!file.ok()) return 0;

  int hasSignature = 0, hasBlocks = 0;
  uint32_t signatureCount = 0, blocksOffset = 0, blockCount = 0;
  (void)get_upk_file_info_from_stream(file.stream(), &hasSignature, &signatureCount, &hasBlocks,
                                      &blocksOffset, &blockCount);

  // Positioned reads on a description of its own, as the updater checks before extracting.
  int fd = open(file.path(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ReadSignatures(fd, data);
    close(fd);
  }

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
