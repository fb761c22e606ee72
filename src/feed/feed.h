// The release feed: one signed JSON file with the release history of a product, which a
// publisher writes and a client reads to choose the update an installation should take.
//
// The module reads and writes the feed (feed_parse.cpp), signs and verifies its detached
// signature file "feed.json.minisig" (feed_signature.cpp) and decides which release and which
// archive an installation is offered (feed_select.cpp). Everything is plain records and
// functions returning result codes (common/result.h); nothing here throws, and nothing prints.
//
// Result codes: UE_OK; UE_READ (errno kept) when a file cannot be opened or read; UE_MEMORY;
// UE_FEED_MALFORMED, UE_FEED_SIGNATURE, UE_FEED_UNKNOWN_KEY, UE_FEED_EXPIRED, UE_FEED_SERIAL as
// named at each function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "archive/signing_key.h"
#include "common/result.h"

constexpr int kFeedFormat = 1;                  // the newest format this code reads and writes
constexpr size_t kFeedMaxSize = 16 << 20;       // a feed file is refused beyond 16 MiB
constexpr size_t kFeedMaxSignatureSize = 4096;  // a signature file is refused beyond 4 KiB
constexpr size_t kSha256HexSize = 65;           // 64 lower-case hex digits and a NUL
constexpr uint32_t kFeedBuckets = 10000;        // feed_bucket's range: 0 .. 9999
constexpr char kFeedDefaultChannel[] = "stable";

// Every record keeps in `unknown` the members a reader did not know, as the compact JSON text
// of one object ("" when there were none), so that a writer editing a feed puts them back.

// One archive of a release: a complete update (`from` empty) or a partial update from exactly
// the version `from`. `file` is relative to the feed's own location.
struct FeedArchive {
  std::string from;
  std::string file;
  std::string sha256;  // 64 lower-case hex digits
  uint64_t size = 0;
  std::string unknown;
};

struct FeedRelease {
  std::string version;
  std::string channel = kFeedDefaultChannel;
  time_t published = 0;
  double rollout = 100;        // 0..100: the share of installations offered the release
  std::string minimumVersion;  // empty: none; older installations get nothing from it
  std::string notes;           // empty: none
  std::string notesUrl;        // empty: none
  bool withdrawn = false;      // pulled back: never offered
  std::vector<FeedArchive> archives;
  // The file list of the version (`from` unused; `file` empty: the release names none), which
  // a client compares an installation of this version with to find it damaged.
  FeedArchive files;
  std::string unknown;
};

struct Feed {
  int format = kFeedFormat;
  std::string product;
  uint64_t serial = 0;
  time_t published = 0;
  time_t expires = 0;
  std::vector<std::string> nextKeys;  // base64 lines of public keys, as in a keys file
  std::vector<FeedRelease> releases;
  std::string unknown;
};

// ---- Reading and writing (feed_parse.cpp) ----

// Parses and checks the feed `text`. UE_FEED_MALFORMED, with *error (may be null) saying what
// and where in words, when the text is not JSON, a member has the wrong type or is missing, the
// format is newer than kFeedFormat, a time is not RFC 3339 UTC, a file name is absolute or has a
// ".." component, a sha256 is not 64 lower-case hex digits, a roll-out lies outside 0..100, a
// key in next_keys is not a public key, or versions or archives repeat. *feed is replaced only
// on success.
[[nodiscard]] int feed_parse(const char* text, size_t size, Feed* feed, std::string* error);

// The same checks on a feed built or edited in memory (feed_parse runs them too).
[[nodiscard]] int feed_validate(const Feed& feed, std::string* error);

// The feed as pretty-printed JSON (two-space indent, final newline), members in the order of
// the records above, then the unknown ones; optional members only when they are set. The
// same feed always gives the same text; empty only when memory ran out.
std::string feed_serialize(const Feed& feed);

// Reads the whole file at `path` (at most `max` bytes, else UE_FEED_MALFORMED) into *text.
[[nodiscard]] int feed_read_file(const char* path, size_t max, std::string* text);

// "YYYY-MM-DDTHH:MM:SSZ" <-> seconds since the epoch, UTC. Parsing accepts exactly that form
// (a lower-case "t" or "z", fractions of seconds and offsets are refused).
[[nodiscard]] bool feed_parse_time(const std::string& text, time_t* out);
std::string feed_format_time(time_t t);

// UE_FEED_EXPIRED when `now` is past feed.expires; UE_FEED_SERIAL when the feed's serial is
// lower than `lastSerial`, the highest one accepted before (0: none yet); else UE_OK.
[[nodiscard]] int feed_check_current(const Feed& feed, time_t now, uint64_t lastSerial);

// The public keys named in feed.nextKeys (an empty vector when there are none);
// UE_FEED_MALFORMED when one is not a public key line.
[[nodiscard]] int feed_next_keys(const Feed& feed, std::vector<SigningPublicKey>* keys);

// ---- Editing, for a release writer ----

// Prepares a new, empty feed for `product` (serial 0: the first feed_publish makes it 1).
void feed_init(Feed* feed, const std::string& product);

// Adds `release` (its channel defaults to "stable" when empty). UE_FEED_MALFORMED with *error
// when the feed has a release of that version already or the release does not pass
// feed_validate; the feed is unchanged then.
[[nodiscard]] int feed_add_release(Feed* feed, const FeedRelease& release, std::string* error);

// Marks the release of `version` withdrawn; false when the feed has no such release.
bool feed_withdraw(Feed* feed, const std::string& version);

// The release of `version` exactly (string equality), or null.
FeedRelease* feed_find_release(Feed* feed, const std::string& version);
const FeedRelease* feed_find_release(const Feed& feed, const std::string& version);

// Replaces next_keys with the base64 lines of `keys`.
void feed_set_next_keys(Feed* feed, const SigningPublicKey* keys, size_t count);

// Stamps a new publication: serial one higher, published = now, expires = now + lifetime.
void feed_publish(Feed* feed, time_t now, time_t lifetime);

// ---- The signature file (feed_signature.cpp) ----

// The trusted comment a publisher writes: "timestamp:<now>\tfile:<fileName>\tserial:<serial>".
std::string feed_trusted_comment(time_t now, const std::string& fileName, uint64_t serial);

// Signs `text` (the exact bytes of feed.json) with `key` and puts the four lines of the
// signature file into *minisig. `trustedComment` is one line without CR or LF (else
// UE_FEED_SIGNATURE). UE_KEY_CRYPTO when libsodium cannot start or sign.
[[nodiscard]] int feed_sign(const char* text, size_t size, const SigningSecretKey& key,
                            const std::string& trustedComment, std::string* minisig);

// Checks the signature file `minisig` over `text` against the trusted `keys`. UE_OK with
// *signerIndex (may be null) the index of the key that signed and *trustedComment (may be
// null) the text after "trusted comment: ". UE_FEED_SIGNATURE when the signature file is
// malformed, of the legacy kind that signs the file itself rather than its hash, or either of
// its signatures does not verify; UE_FEED_UNKNOWN_KEY when it names a key not among `keys`.
[[nodiscard]] int feed_verify(const char* text, size_t size, const char* minisig,
                              size_t minisigSize, const SigningPublicKey* keys, size_t count,
                              size_t* signerIndex, std::string* trustedComment);

// The key id the signature file names, without checking anything else; UE_FEED_SIGNATURE when
// the file is malformed.
[[nodiscard]] int feed_signature_key_id(const char* minisig, size_t minisigSize,
                                        unsigned char id[kKeyIdSize]);

// ---- Choosing (feed_select.cpp) ----

// The installation's bucket for a release: the first 8 bytes (big-endian) of
// SHA-256(installId + "\n" + version) modulo 10000. The same arguments always give the same
// bucket.
uint32_t feed_bucket(const std::string& installId, const std::string& version);

// Whether the release's roll-out reaches this installation: bucket < rollout * 100 (the
// product rounded to a millionth, so that 0.07 means buckets 0..6). Says nothing about
// withdrawn or minimum_version.
bool feed_offered(const FeedRelease& release, const std::string& installId);

// Of the releases on `channel` that are not withdrawn, newer than `currentVersion`, offered to
// `installId` and whose minimum version is not newer than `currentVersion`: the newest. Null
// when there is none.
const FeedRelease* feed_pick_release(const Feed& feed, const std::string& channel,
                                     const std::string& currentVersion,
                                     const std::string& installId);

// The partial archive from `currentVersion`, else the complete one, else null.
const FeedArchive* feed_pick_archive(const FeedRelease& release,
                                     const std::string& currentVersion);

// SHA-256 of a whole file as 64 lower-case hex digits; UE_READ when it cannot be read. The
// descriptor form reads from the current offset to the end and leaves `fd` open.
[[nodiscard]] int feed_sha256_file(const char* path, char hex[kSha256HexSize]);
[[nodiscard]] int feed_sha256_fd(int fd, char hex[kSha256HexSize]);
