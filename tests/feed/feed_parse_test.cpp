// Reading, checking, writing and editing the feed's JSON.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "feed/feed.h"
#include "test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// Equals the digest of the first archive in kFeed, so it serves both as the expected value after
// parsing and as the search text that the sha256 cases replace. It must stay 64 characters long to
// match the literal there.
const std::string kSha1(64, 'a');
const std::string kSha2(64, 'b');

// A feed in exactly the form feed_serialize writes, with unknown members at every level.
const std::string kFeed = R"({
  "format": 1,
  "product": "app",
  "serial": 7,
  "published": "2026-12-16T12:00:00Z",
  "expires": "2027-01-15T12:00:00Z",
  "next_keys": [
    "RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f"
  ],
  "releases": [
    {
      "version": "2.0",
      "channel": "stable",
      "published": "2026-12-16T12:00:00Z",
      "rollout": 12.5,
      "minimum_version": "1.0",
      "notes": "Faster start",
      "notes_url": "https://example.org/2.0",
      "withdrawn": false,
      "archives": [
        {
          "from": "1.0",
          "file": "app-1.0-to-2.0.upk",
          "size": 12345,
          "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
          "mirror": "b"
        },
        {
          "file": "full/app-2.0-complete.upk",
          "size": 99999,
          "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
        }
      ],
      "signed_off": [
        "qa",
        "ops"
      ]
    },
    {
      "version": "1.0",
      "channel": "beta",
      "published": "2026-11-01T08:30:00Z",
      "rollout": 100,
      "withdrawn": true,
      "archives": [
        {
          "file": "app-1.0.upk",
          "size": 1,
          "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
        }
      ],
      "files": {
        "file": "app-1.0.files",
        "size": 300,
        "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
        "mirror": "c"
      }
    }
  ],
  "publisher": {
    "name": "Example"
  }
}
)";

// Changes only the first occurrence, and works on a copy, so kFeed stays intact for the next case.
// A pattern that is not found is reported as a test failure and the text comes back unchanged;
// without that check, a case whose pattern no longer matches kFeed would quietly test the valid
// feed.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Passes the length explicitly, so the parser gets exactly the string's bytes. The error pointer
// goes straight through, and one caller below passes null for it.
int Parse(const std::string& text, Feed* feed, std::string* error) {
  return feed_parse(text.data(), text.size(), feed, error);
}

// The fields are checked one by one first, then the whole feed is written out and compared with
// kFeed byte for byte. That last step also covers order, indentation and members that have no
// field, so any change to the writer's layout needs the same change in kFeed.
TEST(FeedParse, ReadsEveryMemberAndWritesTheSameTextBack) {
  Feed feed;
  std::string error;
  ASSERT_EQ(UE_OK, Parse(kFeed, &feed, &error)) << error;
  EXPECT_EQ(1, feed.format);
  EXPECT_EQ("app", feed.product);
  EXPECT_EQ(7u, feed.serial);
  EXPECT_EQ("2026-12-16T12:00:00Z", feed_format_time(feed.published));
  // 16 December to 15 January is 15 days to the end of the month plus 15 more, so 30 days of 86400
  // seconds.
  EXPECT_EQ(feed.published + 30 * 86400, feed.expires);
  ASSERT_EQ(1u, feed.nextKeys.size());
  // The size checks are ASSERTs because the lines after them index into the vectors; going on with
  // too few elements would read out of bounds.
  ASSERT_EQ(2u, feed.releases.size());
  const FeedRelease& r = feed.releases[0];
  EXPECT_EQ("2.0", r.version);
  EXPECT_EQ("stable", r.channel);
  EXPECT_DOUBLE_EQ(12.5, r.rollout);
  EXPECT_EQ("1.0", r.minimumVersion);
  EXPECT_EQ("Faster start", r.notes);
  EXPECT_EQ("https://example.org/2.0", r.notesUrl);
  EXPECT_FALSE(r.withdrawn);
  ASSERT_EQ(2u, r.archives.size());
  EXPECT_EQ("1.0", r.archives[0].from);
  EXPECT_EQ("app-1.0-to-2.0.upk", r.archives[0].file);
  EXPECT_EQ(12345u, r.archives[0].size);
  EXPECT_EQ(kSha1, r.archives[0].sha256);
  // An archive without a "from" member is the complete one, and the empty string stands for that.
  EXPECT_EQ("", r.archives[1].from);
  EXPECT_EQ("full/app-2.0-complete.upk", r.archives[1].file);
  EXPECT_TRUE(feed.releases[1].withdrawn);
  EXPECT_EQ("beta", feed.releases[1].channel);
  // The version's file list; a release without one names none.
  EXPECT_EQ("", r.files.file);
  EXPECT_EQ("app-1.0.files", feed.releases[1].files.file);
  EXPECT_EQ(300u, feed.releases[1].files.size);
  EXPECT_EQ(std::string(64, 'c'), feed.releases[1].files.sha256);

  // Unknown members survive at every level, in their place after the known ones.
  EXPECT_EQ(kFeed, feed_serialize(feed));
}

TEST(FeedParse, DefaultsForOptionalMembers) {
  // Besides leaving out the optional members, this feed sits on the lowest accepted values: serial
  // 0, size 0, and an expiry equal to the publication time. The raw string is cut in two so that
  // kSha1 lands between the quotes of the sha256 value.
  std::string text = R"({"format":1,"product":"p","serial":0,"published":"2026-01-01T00:00:00Z",
    "expires":"2026-01-01T00:00:00Z","releases":[{"version":"1","published":"2026-01-01T00:00:00Z",
    "archives":[{"file":"a.upk","size":0,"sha256":")" + kSha1 + R"("}]}]})";
  Feed feed;
  std::string error;
  ASSERT_EQ(UE_OK, Parse(text, &feed, &error)) << error;
  EXPECT_TRUE(feed.nextKeys.empty());
  EXPECT_EQ("stable", feed.releases[0].channel);
  EXPECT_DOUBLE_EQ(100, feed.releases[0].rollout);
  EXPECT_FALSE(feed.releases[0].withdrawn);
  // What a reader makes of the written text is what it read.
  Feed again;
  // The compact input is not in the writer's layout, so it cannot be compared with the output
  // directly. Writing, reading and writing again must give the same text instead.
  std::string written = feed_serialize(feed);
  ASSERT_EQ(UE_OK, Parse(written, &again, &error)) << error;
  EXPECT_EQ(written, feed_serialize(again));
}

// One broken feed with the message expected for it. The text is an owned string because most rows
// build it with Replace.
struct MalformedCase {
  const char* what;
  std::string text;
  const char* error;  // a part of the message
};

TEST(FeedParse, RefusesMalformedFeedsSayingWhere) {
  // The quotes are part of the pattern, so a case swaps the whole JSON value of the first
  // archive's file name.
  const std::string archive0 = "\"app-1.0-to-2.0.upk\"";
  // Nearly every row makes one change to the valid kFeed, so only the rule under test can refuse
  // it. Where a list or object is replaced, its old content moves to an unknown member "x" to keep
  // the JSON valid. The leading quote in "version" matters: it keeps the pattern from matching
  // inside "minimum_version", so the first hit for version 1.0 is in releases[1]. Patterns that
  // span lines depend on kFeed's exact indentation.
  const MalformedCase cases[] = {
      {"not JSON", kFeed.substr(0, 200), "not valid JSON"},
      {"empty", "", "not valid JSON"},
      {"not an object", "[1, 2]", "feed: not a JSON object"},
      {"newer format", Replace(kFeed, "\"format\": 1", "\"format\": 2"), "format: 2 is newer"},
      {"format as text", Replace(kFeed, "\"format\": 1", "\"format\": \"1\""), "format: not"},
      {"no product", Replace(kFeed, "\"product\": \"app\",", ""), "product: missing"},
      {"serial as text", Replace(kFeed, "\"serial\": 7", "\"serial\": \"7\""), "serial: not"},
      {"negative serial", Replace(kFeed, "\"serial\": 7", "\"serial\": -7"), "serial: negative"},
      {"time with offset",
       Replace(kFeed, "\"expires\": \"2027-01-15T12:00:00Z\"",
               "\"expires\": \"2027-01-15T12:00:00+01:00\""),
       "expires: \"2027-01-15T12:00:00+01:00\" is not a UTC time"},
      {"expires before published",
       Replace(kFeed, "2027-01-15T12:00:00Z", "2026-01-15T12:00:00Z"), "expires: before"},
      {"releases not a list", Replace(kFeed, "\"releases\": [", "\"releases\": 5, \"x\": ["),
       "releases: not a list"},
      {"no releases", Replace(kFeed, "\"releases\"", "\"releasez\""), "releases: missing"},
      {"key not a key", Replace(kFeed, "RWQBAgMEBQYHCAAB", "RWQBAgMEBQYHCAA!"),
       "next_keys[0]: not the base64 line of a public key"},
      {"version missing", Replace(kFeed, "\"version\": \"1.0\",", ""),
       "releases[1].version: missing"},
      {"withdrawn as text", Replace(kFeed, "\"withdrawn\": false", "\"withdrawn\": \"no\""),
       "releases[0].withdrawn: not true or false"},
      {"rollout over 100", Replace(kFeed, "\"rollout\": 12.5", "\"rollout\": 100.5"),
       "releases[0].rollout: not between 0 and 100"},
      {"rollout negative", Replace(kFeed, "\"rollout\": 12.5", "\"rollout\": -1"),
       "releases[0].rollout: not between 0 and 100"},
      {"rollout as text", Replace(kFeed, "\"rollout\": 12.5", "\"rollout\": \"12\""),
       "releases[0].rollout: not a number"},
      {"absolute file", Replace(kFeed, archive0, "\"/srv/app.upk\""),
       "releases[0].archives[0].file: \"/srv/app.upk\" is not a relative path"},
      {"file up and out", Replace(kFeed, archive0, "\"../app.upk\""), "archives[0].file"},
      {"file up inside", Replace(kFeed, archive0, "\"full/../../app.upk\""), "archives[0].file"},
      {"empty file", Replace(kFeed, archive0, "\"\""), "archives[0].file"},
      {"size missing", Replace(kFeed, "\"size\": 12345,", ""), "archives[0].size: missing"},
      {"negative size", Replace(kFeed, "\"size\": 12345", "\"size\": -5"),
       "archives[0].size: negative"},
      {"sha256 upper case", Replace(kFeed, kSha1, std::string(64, 'A')),
       "releases[0].archives[0].sha256: not 64 lower-case hex digits"},
      {"sha256 short", Replace(kFeed, kSha1, std::string(63, 'a')), "archives[0].sha256"},
      {"second complete archive", Replace(kFeed, "\"from\": \"1.0\",", ""),
       "releases[0].archives[1]: a second complete archive"},
      {"no archive",
       Replace(kFeed, "\"archives\": [\n        {\n          \"file\": \"app-1.0.upk\"",
               "\"archives\": [], \"x\": [{\n          \"file\": \"app-1.0.upk\""),
       "releases[1].archives: no archive"},
      {"files not an object", Replace(kFeed, "\"files\": {", "\"files\": 5, \"x\": {"),
       "releases[1].files: not an object"},
      {"files up and out", Replace(kFeed, "\"app-1.0.files\"", "\"../app-1.0.files\""),
       "releases[1].files.file: \"../app-1.0.files\" is not a relative path"},
      {"files without a size", Replace(kFeed, "\"size\": 300,", ""),
       "releases[1].files.size: missing"},
      {"files sha256 short", Replace(kFeed, std::string(64, 'c'), std::string(63, 'c')),
       "releases[1].files.sha256: not 64 lower-case hex digits"},
      {"second release of a version", Replace(kFeed, "\"version\": \"1.0\"", "\"version\": \"2.0\""),
       "releases[1].version: a second release of 2.0"},
  };
  for (const MalformedCase& c : cases) {
    Feed feed;
    // A marker that differs from the "app" in kFeed. A parser that filled the caller's feed while
    // still checking would overwrite it, so this shows that a refused feed leaves the output
    // alone.
    feed.product = "untouched";
    std::string error;
    EXPECT_EQ(UE_FEED_MALFORMED, Parse(c.text, &feed, &error)) << c.what;
    // Only a part of the message is compared, mostly the path to the bad member, such as
    // releases[0].rollout, so the rest of the wording may change freely.
    EXPECT_NE(std::string::npos, error.find(c.error)) << c.what << ": " << error;
    EXPECT_EQ("untouched", feed.product) << c.what;
  }
}

TEST(FeedParse, RefusesAFeedLargerThanTheLimit) {
  std::string text = kFeed;
  // kFeed ends in a closing brace and a newline, so size() - 2 is just before that brace. Spaces
  // there keep the JSON valid, which leaves the size as the only reason to refuse it.
  text.insert(text.size() - 2, std::string(kFeedMaxSize, ' '));
  Feed feed;
  std::string error;
  EXPECT_EQ(UE_FEED_MALFORMED, Parse(text, &feed, &error));
  EXPECT_NE(std::string::npos, error.find("larger than")) << error;

  TempDir dir;
  WriteFile(dir / "feed.json", text);
  std::string read;
  // The same limit applies when reading from disk. An oversized file counts as malformed, while a
  // file that cannot be opened gives UE_READ, so callers can tell the two apart.
  EXPECT_EQ(UE_FEED_MALFORMED, feed_read_file((dir / "feed.json").c_str(), kFeedMaxSize, &read));
  EXPECT_EQ(UE_READ, feed_read_file((dir / "missing.json").c_str(), kFeedMaxSize, &read));
}

TEST(FeedTime, ParsesOnlyRealUtcTimesOfTheOneForm) {
  struct Case {
    const char* text;
    bool ok;
    time_t value;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2026-12-16T12:00:00Z", true, 1797422400},
      {"2028-02-29T23:59:59Z", true, 1835481599},
      {"2027-02-29T00:00:00Z", false, 0},  // no leap year
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-12-16T24:00:00Z", false, 0},
      {"2026-12-16t12:00:00z", false, 0},
      {"2026-12-16T12:00:00.5Z", false, 0},
      {"2026-12-16T12:00:00+00:00", false, 0},
      {"2026-12-16 12:00:00Z", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Zero is a valid result, the first row's, so the variable starts at -1 to expose a parser
    // that reports success without storing anything.
    time_t t = -1;
    EXPECT_EQ(c.ok, feed_parse_time(c.text, &t)) << c.text;
    // In refused rows the value is only a filler, and what the parser leaves in t is not checked.
    // Accepted times must also format back to the same text.
    if (c.ok) {
      EXPECT_EQ(c.value, t) << c.text;
      EXPECT_EQ(c.text, feed_format_time(t));
    }
  }
}

TEST(FeedCurrent, RefusesAnExpiredFeedAndALowerSerial) {
  Feed feed;
  feed.serial = 7;
  feed.expires = 1000;
  // The expiry second itself still counts as current: with expires at 1000, a clock of 1000 passes
  // and 1001 fails. The last argument is the lowest serial accepted, and 0 rules nothing out here.
  EXPECT_EQ(UE_OK, feed_check_current(feed, 1000, 0));
  EXPECT_EQ(UE_OK, feed_check_current(feed, 999, 7));  // the same publication fetched again
  EXPECT_EQ(UE_FEED_EXPIRED, feed_check_current(feed, 1001, 0));
  // The clock is before the expiry, so only the serial, 7 against a required 8, can cause this
  // refusal.
  EXPECT_EQ(UE_FEED_SERIAL, feed_check_current(feed, 999, 8));
}

// Builds the smallest release the tests need: one complete archive, since "from" stays empty.
// Everything not set here keeps the defaults of FeedRelease.
FeedRelease Release(const std::string& version) {
  FeedRelease r;
  r.version = version;
  r.published = 1797422400;
  FeedArchive a;
  a.file = "app-" + version + ".upk";
  a.size = 10;
  a.sha256 = kSha1;
  r.archives.push_back(a);
  return r;
}

// One feed goes through all the edits in turn, so later expectations build on earlier steps: the
// count of three releases, the withdrawn 2.0 and the serial that follows kFeed's 7.
TEST(FeedEdit, AddWithdrawRotateAndPublish) {
  Feed feed;
  ASSERT_EQ(UE_OK, Parse(kFeed, &feed, nullptr));
  std::string error;

  FeedRelease third = Release("3.0");
  // An empty channel is filled in as "stable" when the release is added.
  third.channel.clear();
  ASSERT_EQ(UE_OK, feed_add_release(&feed, third, &error)) << error;
  ASSERT_EQ(3u, feed.releases.size());
  EXPECT_EQ("stable", feed.releases[2].channel);

  // A version the feed has already, or a release that is not valid, leaves the feed as it was.
  FeedRelease unsafe = Release("4.0");
  unsafe.archives[0].file = "../x.upk";
  EXPECT_EQ(UE_FEED_MALFORMED, feed_add_release(&feed, Release("2.0"), &error));
  EXPECT_NE(std::string::npos, error.find("a second release of 2.0")) << error;
  EXPECT_EQ(UE_FEED_MALFORMED, feed_add_release(&feed, unsafe, &error));
  // Checked after both refusals, so neither the duplicate nor the bad path may have appended
  // anything.
  EXPECT_EQ(3u, feed.releases.size());

  EXPECT_TRUE(feed_withdraw(&feed, "2.0"));
  // Withdrawing marks the release but keeps it in the feed, where it can still be found by
  // version. An unknown version returns false.
  EXPECT_TRUE(feed_find_release(feed, "2.0")->withdrawn);
  EXPECT_FALSE(feed_withdraw(&feed, "9.9"));

  SigningSecretKey secret[2];
  SigningPublicKey keys[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(UE_OK, generate_signing_key(&secret[i]));
    public_key_of(&secret[i], &keys[i]);
  }
  // Replaces the list rather than adding to it: kFeed came with one key, yet exactly these two are
  // read back below.
  feed_set_next_keys(&feed, keys, 2);

  feed_publish(&feed, 1800000000, 86400);
  // Publishing raises the serial by one, from 7 to 8, and sets the expiry to the given time plus
  // the lifetime: 1800000000 + 86400 = 1800086400.
  EXPECT_EQ(8u, feed.serial);
  EXPECT_EQ(1800000000, feed.published);
  EXPECT_EQ(1800086400, feed.expires);

  Feed read;
  ASSERT_EQ(UE_OK, Parse(feed_serialize(feed), &read, &error)) << error;
  EXPECT_EQ(feed_serialize(feed), feed_serialize(read));
  // The unknown "publisher" member must survive the edits as well as a plain read and write.
  EXPECT_NE(std::string::npos, feed_serialize(read).find("\"name\": \"Example\""));
  std::vector<SigningPublicKey> next;
  ASSERT_EQ(UE_OK, feed_next_keys(read, &next));
  ASSERT_EQ(2u, next.size());
  for (int i = 0; i < 2; ++i) {
    // Comparing by index also fixes the order, so keys must come back in the order they were set.
    EXPECT_EQ(0, memcmp(&keys[i], &next[i], sizeof(keys[i])));
    wipe_secret_key(&secret[i]);
  }
}

TEST(FeedEdit, ANewFeedStartsAtSerialOne) {
  Feed feed;
  feed_init(&feed, "app");
  ASSERT_EQ(UE_OK, feed_add_release(&feed, Release("1.0"), nullptr));
  // The first publication takes the serial to 1, so a new feed has to start from 0. The expiry is
  // 30 days after 2026-12-16T12:00:00Z, which gives the date checked at the end.
  feed_publish(&feed, 1797422400, 30 * 86400);
  Feed read;
  std::string error;
  ASSERT_EQ(UE_OK, Parse(feed_serialize(feed), &read, &error)) << error;
  EXPECT_EQ(1u, read.serial);
  EXPECT_EQ("app", read.product);
  EXPECT_EQ("2027-01-15T12:00:00Z", feed_format_time(read.expires));
}

}  // namespace
