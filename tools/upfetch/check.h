// The checks a downloaded update archive passes before upfetch hands it to the updater: the
// archive's own signatures, its product version against the release it was listed for, and
// a dry run of the update against the installation that changes nothing there.
#pragma once

#include <cstddef>
#include <string>

#include "archive/signing_key.h"

// Checks the archive at `path` (whose SHA-256 has been checked already) against the
// installation at `installDir`, in this order:
//   - a signed archive must carry a valid signature by one of `keys` (an unsigned one passes:
//     the signed feed vouches for its hash)
//   - its product version must be `version`
//   - the installation's record must accept it (product, version, the base of a partial update)
//   - its manifest must parse and no step of the dry run may fail (a patched file that differs
//     from the one the patch was made for, a file missing)
// Patches are extracted into a scratch directory made below `scratchParent` and removed again.
// UE_OK, or the code of the first failure with *why in words.
[[nodiscard]] int CheckArchive(const std::string& path, const std::string& installDir,
                               const std::string& scratchParent, const std::string& version,
                               const SigningPublicKey* keys, size_t count, std::string* why);
