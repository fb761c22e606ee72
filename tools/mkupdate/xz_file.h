// XZ encoding of archive entries: one stream per entry with a CRC-64 check, LZMA2 preceded by
// the x86 BCJ filter for x86 ELF programs and libraries, so that the applier's decoder (which
// accepts exactly those chains and dictionaries of at most 64 MiB) can read every entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// True when `head` (the first bytes of a file) starts an ELF object for x86 or x86-64, whose
// relative branch targets the BCJ filter turns into absolute ones before compression.
bool IsX86Elf(const unsigned char* head, size_t size);

// Compresses `data` into a new file at `path` (created or truncated, mode 0600; the caller
// sets the final mode). On success stores the file's size in *compressedSize and returns true;
// otherwise writes one "mkupdate: " line to standard error and returns false.
[[nodiscard]] bool XzCompressBuffer(const std::string& data, const std::string& path,
                                    uint64_t* compressedSize);

// The same for the whole file at `source`, read in chunks, never whole.
[[nodiscard]] bool XzCompressFile(const std::string& source, const std::string& path,
                                  uint64_t* compressedSize);
