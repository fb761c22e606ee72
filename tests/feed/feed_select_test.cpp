// Which installations a roll-out reaches, which release and archive one is offered, and the
// archive checksum.
#include <gtest/gtest.h>

#include <string>

#include "feed/feed.h"
#include "test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(FeedBucket, IsTheAgreedHashAndSpreadsEvenly) {
  // The first 8 bytes of SHA-256("abc\n2.0"), big-endian, modulo 10000, as any other
  // implementation of the rule computes it.
  EXPECT_EQ(5456u, feed_bucket("abc", "2.0"));
  EXPECT_EQ(9114u, feed_bucket("install-1", "1.0"));

  FeedRelease release;
  release.version = "2.0";
  release.rollout = 10;
  int offered = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string id = "installation-" + std::to_string(i);
    bool first = feed_offered(release, id);
    EXPECT_EQ(first, feed_offered(release, id));
    offered += first;
  }
  EXPECT_GE(offered, 900);
  EXPECT_LE(offered, 1100);

  // The bounds: nobody at 0 %, everybody at 100 %, and the bucket itself is the cut.
  uint32_t bucket = feed_bucket("abc", "2.0");
  struct Case {
    double rollout;
    bool offered;
  };
  const Case cases[] = {{0, false},
                        {100, true},
                        {bucket / 100.0, false},
                        {(bucket + 1) / 100.0, true},
                        {(bucket + 0.5) / 100.0, true}};
  for (const Case& c : cases) {
    release.rollout = c.rollout;
    EXPECT_EQ(c.offered, feed_offered(release, "abc")) << c.rollout;
  }

  // A share written in decimal cuts where it says, though 0.07 * 100 is a little over 7.
  std::string seven;
  for (int i = 0; seven.empty(); ++i)
    if (feed_bucket("id-" + std::to_string(i), "2.0") == 7) seven = "id-" + std::to_string(i);
  release.rollout = 0.07;
  EXPECT_FALSE(feed_offered(release, seven));
  release.rollout = 0.08;
  EXPECT_TRUE(feed_offered(release, seven));
}

FeedArchive Archive(const std::string& from, const std::string& file) {
  FeedArchive a;
  a.from = from;
  a.file = file;
  a.sha256 = std::string(64, '0');
  return a;
}

FeedRelease Release(const std::string& version, const std::string& channel = "stable") {
  FeedRelease r;
  r.version = version;
  r.channel = channel;
  r.archives.push_back(Archive("", version + ".upk"));
  return r;
}

TEST(FeedPick, TheNewestReleaseThisInstallationMayTake) {
  const std::string id = "abc";
  Feed feed;
  feed.releases.push_back(Release("1.5"));
  feed.releases.push_back(Release("2.0"));
  feed.releases.push_back(Release("1.8"));  // order in the feed does not count
  feed.releases.push_back(Release("3.0", "beta"));
  FeedRelease pulled = Release("2.5");
  pulled.withdrawn = true;
  feed.releases.push_back(pulled);
  FeedRelease gated = Release("2.2");
  gated.minimumVersion = "1.5";
  feed.releases.push_back(gated);
  // Not yet rolled out to "abc": its bucket for 2.8 is just at the cut.
  FeedRelease partial = Release("2.8");
  partial.rollout = feed_bucket(id, "2.8") / 100.0;
  feed.releases.push_back(partial);
  FeedRelease nobody = Release("1.9", "nightly");
  nobody.rollout = 0;
  feed.releases.push_back(nobody);

  struct Case {
    const char* channel;
    const char* current;
    const char* expected;  // "" for none
  };
  const Case cases[] = {
      {"stable", "1.0", "2.0"},   // 2.2 needs at least 1.5
      {"stable", "1.5", "2.2"},   // 2.5 withdrawn, 2.8 not offered to this installation
      {"stable", "2.0", "2.2"},
      {"stable", "2.2", ""},      // nothing newer offered
      {"stable", "9.0", ""},
      {"beta", "1.0", "3.0"},     // only the channel's own releases
      {"beta", "3.0", ""},
      {"nightly", "1.0", ""},     // rolled out to nobody
      {"other", "1.0", ""},
  };
  for (const Case& c : cases) {
    const FeedRelease* r = feed_pick_release(feed, c.channel, c.current, id);
    EXPECT_EQ(c.expected, r ? r->version : "") << c.channel << " " << c.current;
  }

  // Once 2.8 reaches the installation's bucket it is the newest.
  feed.releases[6].rollout += 0.01;
  const FeedRelease* r = feed_pick_release(feed, "stable", "1.5", id);
  EXPECT_EQ("2.8", r ? r->version : "");
}

TEST(FeedPick, ThePartialArchiveFromThisVersionElseTheCompleteOne) {
  FeedRelease withComplete;
  withComplete.archives = {Archive("1.0", "p10"), Archive("", "full"), Archive("1.1", "p11")};
  FeedRelease partialsOnly;
  partialsOnly.archives = {Archive("1.0", "p10")};
  struct Case {
    const FeedRelease* release;
    const char* current;
    const char* expected;
  };
  const Case cases[] = {
      {&withComplete, "1.0", "p10"},  {&withComplete, "1.1", "p11"},
      {&withComplete, "0.9", "full"}, {&withComplete, "1.0.0", "full"},  // exactly that version
      {&partialsOnly, "1.0", "p10"},  {&partialsOnly, "0.9", ""},
  };
  for (const Case& c : cases) {
    const FeedArchive* a = feed_pick_archive(*c.release, c.current);
    EXPECT_EQ(c.expected, a ? a->file : "") << c.current;
  }
}

TEST(FeedSha256, HashesTheWholeFile) {
  TempDir dir;
  WriteFile(dir / "a", "abc");
  WriteFile(dir / "big", std::string(200000, 'x'));
  char hex[kSha256HexSize];
  ASSERT_EQ(UE_OK, feed_sha256_file((dir / "a").c_str(), hex));
  EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex);
  ASSERT_EQ(UE_OK, feed_sha256_file((dir / "big").c_str(), hex));
  EXPECT_STREQ("91e3faafd322bcdf160f3f0ce886acb092b9b9e2a1e8526b40f21a8898a8700b", hex);
  EXPECT_EQ(UE_READ, feed_sha256_file((dir / "none").c_str(), hex));
}

}  // namespace
