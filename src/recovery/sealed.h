// Records that close with a checksum line, so that a record cut short by a stop while it was
// written can be told from one that was changed afterwards.
// Used by the recovery record of in-place runs and by the record of a replace request.
#pragma once

#include <cstddef>
#include <string>

// Appends "end <CRC-32/BZIP2 of every byte of `text`, 8 lower-case hex digits>\n" to `text`.
void seal_append(std::string* text);

enum class SealState {
  kSealed,    // `text` ends in "\nend <crc>\n" and the checksum matches what comes before
  kBroken,    // it ends in such a line, but the checksum does not match
  kUnsealed,  // it does not end in such a line
};

// Judges the end of `text`; with kSealed, *bodySize is the length before the "end" line.
SealState seal_check(const std::string& text, size_t* bodySize);

// Takes off NUL bytes at the end of `text`, which a crash while the file was being extended
// can leave where the data never reached the disk. False when a NUL stands before some other
// byte: no record holds one.
bool seal_trim_zeros(std::string* text);

// fsyncs the directory `dir`, so that the entries created, renamed or removed in it are on
// disk. False (errno set) when it cannot be opened or synced.
bool sync_directory(const char* dir);

// syncfs of the file system that holds `dir`: one call covers every file a run wrote there,
// which costs far less than a sync of each file and of each directory it touched. False
// (errno set) when it cannot be opened or synced.
bool sync_file_system(const char* dir);
