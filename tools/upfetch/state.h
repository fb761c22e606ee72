// What upfetch keeps in the patch directory between runs: the state file (the serial of the
// last feed accepted, the keys it announced, and which archive the partial download belongs
// to) and the installation's id file, both replaced whole by a rename, never edited in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr char kStateName[] = "upfetch.state";
constexpr char kStateTempName[] = "upfetch.state.tmp";
constexpr char kIdName[] = "upfetch.id";
constexpr char kIdTempName[] = "upfetch.id.tmp";
constexpr char kLockName[] = "upfetch.lock";
constexpr char kPartName[] = "update.upk.part";
constexpr size_t kIdMax = 128;  // bytes of an installation id

struct FetchState {
  uint64_t serial = 0;                // the last feed accepted; 0: none yet
  std::vector<std::string> keys;      // base64 public key lines the last accepted feed announced
  std::string partSha256;             // the archive the partial file is a beginning of; "": none
};

// Reads "<patchDir>/upfetch.state"; a missing file is the empty state. UE_OK, UE_READ (errno
// kept), or UE_FETCH_STATE with *why when the file is not one this program wrote.
[[nodiscard]] int ReadFetchState(const std::string& patchDir, FetchState* state, std::string* why);

// Replaces the state file with `state`, synced. UE_OK or UE_WRITE (errno kept).
[[nodiscard]] int WriteFetchState(const std::string& patchDir, const FetchState& state);

// The installation's id from "<patchDir>/upfetch.id", written there first (16 random bytes in
// hex) when the file is missing. UE_OK; UE_READ or UE_WRITE with errno; UE_FETCH_STATE with
// *why when the file holds no valid id.
[[nodiscard]] int LoadInstallId(const std::string& patchDir, std::string* id, std::string* why);

// Whether `id` can be an installation id: 1 to kIdMax printable ASCII bytes without spaces.
[[nodiscard]] bool ValidInstallId(const std::string& id);

// Takes the lock of the patch directory for this process's lifetime (the descriptor is left
// open). UE_OK; UE_FETCH_BUSY when another upfetch holds it; UE_WRITE with errno.
[[nodiscard]] int LockPatchDir(const std::string& patchDir);
