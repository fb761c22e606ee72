// Which release and which archive an installation is offered, and the checksums of archives.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "archive/product_info.h"  // CompareVersions
#include "common/sys.h"
#include "feed/feed.h"

// Narrows a feed down to what one installation may be given, first a release and then one archive
// of it, and computes the hex SHA-256 of a file's contents. The release choice hashes the
// installation id with the release version into a bucket and compares that with the rollout share.
// Repeated checks therefore agree without anything being stored, and raising a release's share
// only adds installations.
uint32_t feed_bucket(const std::string& installId, const std::string& version) {
  std::string message = installId + "\n" + version;
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size());
  uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | hash[i];
  return static_cast<uint32_t>(head % kFeedBuckets);
}

bool feed_offered(const FeedRelease& release, const std::string& installId) {
  // rollout * 100 rounded to a millionth, so that a share written in decimal is cut where it
  // says: 0.07 * 100 is 7.000000000000001 in binary, which would offer bucket 7 too.
  double cut = std::round(release.rollout * 1e8) / 1e6;
  // Buckets count from 0, so a rollout of 0.07 gives a cut of 7 and admits buckets 0 to 6, and a
  // rollout of 0 admits none.
  return feed_bucket(installId, release.version) < cut;
}

const FeedRelease* feed_pick_release(const Feed& feed, const std::string& channel,
                                     const std::string& currentVersion,
                                     const std::string& installId) {
  const FeedRelease* best = nullptr;
  for (const FeedRelease& r : feed.releases) {
    if (r.withdrawn || r.channel != channel) continue;
    if (CompareVersions(r.version.c_str(), currentVersion.c_str()) <= 0) continue;
    // With 1.0 installed, a 3.0 that requires 2.0 is passed over and a 2.0 without a minimum can
    // still win, so the update goes in steps.
    if (!r.minimumVersion.empty() &&
        CompareVersions(r.minimumVersion.c_str(), currentVersion.c_str()) > 0)
      continue;
    if (!feed_offered(r, installId)) continue;
    // Of equal versions the first listed stays. The result points into `feed.releases`, so it
    // lasts only as long as that list is unchanged.
    if (!best || CompareVersions(r.version.c_str(), best->version.c_str()) > 0) best = &r;
  }
  return best;
}

const FeedArchive* feed_pick_archive(const FeedRelease& release,
                                     const std::string& currentVersion) {
  const FeedArchive* complete = nullptr;
  for (const FeedArchive& a : release.archives) {
    // An exact text match on the installed version wins at once, even when a complete archive was
    // listed earlier.
    if (!a.from.empty() && a.from == currentVersion) return &a;
    if (a.from.empty() && !complete) complete = &a;
  }
  return complete;
}

int feed_sha256_fd(int fd, char hex[kSha256HexSize]) {
  if (sodium_init() < 0) return UE_KEY_CRYPTO;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buffer[65536];
  for (;;) {
    ssize_t n = sys_read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UE_READ;
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer, static_cast<size_t>(n));
  }
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, hash);
  sodium_bin2hex(hex, kSha256HexSize, hash, sizeof(hash));
  return UE_OK;
}

int feed_sha256_file(const char* path, char hex[kSha256HexSize]) {
  int fd = sys_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UE_READ;
  int rv = feed_sha256_fd(fd, hex);
  // Closing may overwrite errno, and the caller should see the one left by a failed read.
  int saved = errno;
  sys_close(fd);
  errno = saved;
  return rv;
}
