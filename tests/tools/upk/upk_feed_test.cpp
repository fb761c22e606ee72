// upk feed: the feed in words, and the exit status of its signature check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "archive/signing_key.h"
#include "feed/feed.h"
#include "test_support.h"
#include "upk_runner.h"

namespace {

using testing_support::ProgramResult;
using testing_support::TempDir;
using testing_support::WriteFile;

// A fresh key pair for each object, with the key id kept as text because the tests look for it in
// upk's messages. The ids differ from run to run, so expected strings are built from `id`, never
// written out.
struct Key {
  SigningSecretKey secret;
  SigningPublicKey pub;
  std::string id;
  Key() {
    EXPECT_EQ(UE_OK, generate_signing_key(&secret));
    public_key_of(&secret, &pub);
    char text[kKeyIdTextSize];
    format_key_id(pub.id, text);
    id = text;
  }
  ~Key() { wipe_secret_key(&secret); }
};

class UpkFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    feed_init(&feed, "app");
    FeedRelease r;
    r.version = "2.0";
    r.rollout = 25;
    r.minimumVersion = "1.0";
    r.notes = "Faster start";
    // The release's own time, not the "published" line the test expects: that one matches the time
    // given to feed_publish below.
    r.published = 1797422400;
    r.archives.resize(2);
    // The first field is the version an archive updates from. "1.0" is shown as "archive from
    // 1.0", the empty one in the next line as "archive complete".
    r.archives[0] = {"1.0", "app-1.0-to-2.0.upk", std::string(64, 'a'), 12345, ""};
    r.archives[1] = {"", "app-2.0.upk", std::string(64, 'b'), 99999, ""};
    EXPECT_EQ(UE_OK, feed_add_release(&feed, r, nullptr));
    feed_set_next_keys(&feed, &next.pub, 1);
    // 1700000000 is 2023-11-14T22:13:20Z, and 30 days of 86400 seconds later is
    // 2023-12-14T22:13:20Z, the two times the first test expects.
    feed_publish(&feed, 1700000000, 30 * 86400);  // expired long before the test runs
    ASSERT_EQ(UE_OK, write_public_key_file((dir / "signer.pub").c_str(), &signer.pub));
    ASSERT_EQ(UE_OK, write_public_key_file((dir / "other.pub").c_str(), &other.pub));
  }

  // Writes the feed and its signature by `key`, `change` appended to the feed afterwards.
  void Write(const std::string& change = "") {
    std::string text = feed_serialize(feed), sig;
    // Signs the text without `change`, so a non-empty `change` leaves a signature that no longer
    // covers the file. A failed ASSERT returns from this helper only, not from the calling test.
    ASSERT_EQ(UE_OK, feed_sign(text.data(), text.size(), signer.secret,
                               feed_trusted_comment(1797422400, "feed.json", feed.serial), &sig));
    WriteFile(dir / "feed.json", text + change);
    WriteFile(dir / "feed.json.minisig", sig);
  }

  TempDir dir;
  Key signer, other, next;
  Feed feed;
};

TEST_F(UpkFeed, ShowsTheFeedAndTheSigner) {
  Write();
  ProgramResult r = Upk({"feed", dir / "feed.json"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  // Each string is searched for separately, so their order in the output is not checked.
  const std::string lines[] = {
      "product app\n", "serial 1\n", "published 2023-11-14T22:13:20Z\n",
      "expires 2023-12-14T22:13:20Z (expired)\n", "next key " + next.id + "\n",
      "release 2.0\n", "  channel stable\n", "  rollout 25%\n", "  minimum version 1.0\n",
      "  withdrawn no\n", "  notes Faster start\n",
      "  archive from 1.0: app-1.0-to-2.0.upk, 12345 bytes, sha256 " + std::string(64, 'a'),
      "  archive complete: app-2.0.upk, 99999 bytes, sha256 " + std::string(64, 'b'),
      "signature not checked (no -P): made by key " + signer.id + "\n"};
  for (const std::string& line : lines)
    EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;

  // The signer's key comes second, so a first -P that does not match must not end the check.
  r = Upk({"feed", "-P", dir / "other.pub", "-P", dir / "signer.pub", dir / "feed.json"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("signature good: key " + signer.id)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("trusted comment timestamp:1797422400\tfile:feed.json"
                                          "\tserial:1\n"))
      << r.out;
}

TEST_F(UpkFeed, FailsWhenTheSignatureOrTheFeedIsBad) {
  struct Case {
    const char* what;
    std::string change;   // appended to the signed feed
    std::string key;      // the -P file
    std::string message;  // on standard error
  };
  // A trailing space keeps the JSON valid, so only the signature can fail. A trailing "x" breaks
  // both, and the parse error must be among the messages.
  const Case cases[] = {
      {"unknown key", "", "other.pub", "signed by an unknown key " + signer.id},
      {"changed feed", " ", "signer.pub", "signature is malformed or does not match"},
      {"malformed feed", "x", "signer.pub", "feed.json: not valid JSON: parse error at line"},
  };
  for (const Case& c : cases) {
    // Rewrites feed and signature, so no case inherits the change of the one before.
    Write(c.change);
    ProgramResult r = Upk({"feed", "-P", dir / c.key, dir / "feed.json"});
    EXPECT_EQ(1, r.exitCode) << c.what;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
  }

  // Without a signature file: nothing to check without -P, a failure with it.
  Write();
  ASSERT_EQ(0, unlink((dir / "feed.json.minisig").c_str()));
  ProgramResult r = Upk({"feed", dir / "feed.json"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("signature not checked: cannot read")) << r.out;
  r = Upk({"feed", "-P", dir / "signer.pub", dir / "feed.json"});
  EXPECT_EQ(1, r.exitCode);
  // `/` binds tighter than `+`, so the path is joined first and then appended to the message.
  EXPECT_NE(std::string::npos, r.err.find("cannot read " + dir / "feed.json.minisig")) << r.err;
}

}  // namespace
