// upk feed: a release feed in words, and the check of its signature file.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "archive/signing_key.h"
#include "common/result.h"
#include "feed/feed.h"
#include "upk_tool.h"

namespace {

std::string KeyId(const unsigned char id[kKeyIdSize]) {
  char text[kKeyIdTextSize];
  format_key_id(id, text);
  return text;
}

// Prints the shortest form of the number: 12.5 gives "12.5%" and 100 gives "100%".
std::string Rollout(double rollout) {
  char text[32];
  snprintf(text, sizeof(text), "%g%%", rollout);
  return text;
}

// Prints the parsed feed only; it knows nothing of the signature, which FeedCommand checks after
// this output.
void PrintFeed(const Feed& feed, time_t now) {
  printf("product %s\n", feed.product.c_str());
  printf("serial %llu\n", static_cast<unsigned long long>(feed.serial));
  printf("published %s\n", feed_format_time(feed.published).c_str());
  // The word comes from feed_check_current itself, so the display follows the same expiry rule as
  // other callers of that function. Results other than UE_FEED_EXPIRED print as "not expired".
  printf("expires %s (%s)\n", feed_format_time(feed.expires).c_str(),
         feed_check_current(feed, now, 0) == UE_FEED_EXPIRED ? "expired" : "not expired");
  std::vector<SigningPublicKey> next;
  if (feed_next_keys(feed, &next) == UE_OK && !next.empty()) {
    for (const SigningPublicKey& key : next) printf("next key %s\n", KeyId(key.id).c_str());
  } else {
    printf("next keys none\n");
  }
  for (const FeedRelease& r : feed.releases) {
    printf("\nrelease %s\n", r.version.c_str());
    printf("  channel %s\n", r.channel.c_str());
    printf("  published %s\n", feed_format_time(r.published).c_str());
    printf("  rollout %s\n", Rollout(r.rollout).c_str());
    printf("  minimum version %s\n", r.minimumVersion.empty() ? "none" : r.minimumVersion.c_str());
    printf("  withdrawn %s\n", r.withdrawn ? "yes" : "no");
    if (!r.notes.empty()) printf("  notes %s\n", r.notes.c_str());
    if (!r.notesUrl.empty()) printf("  notes url %s\n", r.notesUrl.c_str());
    for (const FeedArchive& a : r.archives) {
      // An archive without a "from" version is a complete one; otherwise the version it starts
      // from is shown.
      std::string kind = a.from.empty() ? "complete" : "from " + a.from;
      printf("  archive %s: %s, %llu bytes, sha256 %s\n", kind.c_str(), a.file.c_str(),
             static_cast<unsigned long long>(a.size), a.sha256.c_str());
    }
  }
}

}  // namespace

// Works in three stages: load the -P keys, parse and print the feed, then check the signature file
// beside it. The feed is printed before its signature is looked at, so the words on standard
// output say nothing about who made it; the last lines and the exit status do.
int FeedCommand(const Invocation& in) {
  const std::string& path = in.args.operands[0];
  const std::string sigPath = path + ".minisig";
  SigningPublicKey keys[kMaxTrustedKeys];
  size_t count = 0;
  // Keys are loaded first, so a bad key file stops the command before anything is printed. A count
  // of 0 afterwards means that no key was given, which the code below treats as "do not verify".
  if (int status = LoadPublicKeys(in, keys, &count); status != kExitOk) return status;

  std::string text;
  int rv = feed_read_file(path.c_str(), kFeedMaxSize, &text);
  // From feed_read_file this code stands for a file above the size limit, hence the special
  // wording here and for the signature file.
  if (rv == UE_FEED_MALFORMED) return Fail(path + ": larger than a feed may be");
  if (rv != UE_OK) return Fail("cannot read " + path + ": " + FailureReason(rv, errno));
  Feed feed;
  std::string error;
  if (int prv = feed_parse(text.data(), text.size(), &feed, &error); prv != UE_OK)
    return Fail(path + ": " + (error.empty() ? ResultText(prv) : error));
  PrintFeed(feed, time(nullptr));

  printf("\n");
  std::string sig;
  rv = feed_read_file(sigPath.c_str(), kFeedMaxSignatureSize, &sig);
  if (rv != UE_OK) {
    std::string why = rv == UE_FEED_MALFORMED ? "too large for a signature file"
                                              : FailureReason(rv, errno);
    // Without keys an unreadable signature file is only mentioned and the command still succeeds;
    // with keys it is a failure.
    if (count == 0) {
      printf("signature not checked: cannot read %s: %s\n", sigPath.c_str(), why.c_str());
      return kExitOk;
    }
    return Fail("cannot read " + sigPath + ": " + why);
  }
  unsigned char id[kKeyIdSize];
  // The key id is read before any verification. It serves the message without -P and the one for
  // an unknown key, and a signature file without a readable id fails in both modes.
  if (feed_signature_key_id(sig.data(), sig.size(), id) != UE_OK)
    return Fail(sigPath + ": " + ResultText(UE_FEED_SIGNATURE));
  if (count == 0) {
    printf("signature not checked (no -P): made by key %s\n", KeyId(id).c_str());
    return kExitOk;
  }
  size_t signer = 0;
  std::string comment;
  rv = feed_verify(text.data(), text.size(), sig.data(), sig.size(), keys, count, &signer,
                   &comment);
  if (rv == UE_FEED_UNKNOWN_KEY)
    return Fail(sigPath + ": " + ResultText(rv) + " " + KeyId(id));
  if (rv != UE_OK) return Fail(sigPath + ": " + FailureReason(rv, errno));
  // feed_verify reports the signer as an index into the keys array. The trusted comment is printed
  // only after the verification succeeded.
  printf("signature good: key %s\n", KeyId(keys[signer].id).c_str());
  printf("trusted comment %s\n", comment.c_str());
  return kExitOk;
}
