// XZ compression of whole files for the upk tool: each file becomes one XZ stream that the
// package reader can decode (CRC-64 check, LZMA2 at preset 6, optionally x86 BCJ first).
#pragma once

// Compresses the file at `source` into a new file `destination` (created 0600). With
// `x86_for_elf`, a source that begins with the ELF magic gets the x86 BCJ filter in front of
// LZMA2. Returns false after one "upk: " line on standard error.
[[nodiscard]] bool XzEncodeFile(const char* source, const char* destination, bool x86_for_elf);
