// Reading, checking, writing and editing the feed's JSON. nlohmann-json throws; every call into
// it that can stays inside this file behind a try/catch, so no exception leaves the module.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/raii.h"
#include "feed/feed.h"

namespace {

using Json = nlohmann::ordered_json;

// Where a member sits, for error messages: "releases[2].archives[0].sha256".
std::string Member(const std::string& at, const char* name) {
  // Top-level members pass an empty `at`, so the path reads "serial" and not ".serial".
  return at.empty() ? std::string(name) : at + "." + name;
}

std::string Item(const std::string& at, size_t index) {
  return at + "[" + std::to_string(index) + "]";
}

// The constant false lets a reader write "return Fail(...)" or "optional || Fail(...)" and report
// and stop in one expression.
bool Fail(std::string* error, const std::string& at, const std::string& what) {
  if (error) *error = at + ": " + what;
  return false;
}

int Malformed(std::string* error, const std::string& at, const std::string& what) {
  Fail(error, at, what);
  return UE_FEED_MALFORMED;
}

// The members of `object` that are not among `known`, as compact JSON ("" when none).
std::string UnknownMembers(const Json& object, std::initializer_list<const char*> known) {
  // ordered_json keeps insertion order, so unknown members are stored, and later written back, in
  // the order they were read.
  Json rest = Json::object();
  for (const auto& [key, value] : object.items()) {
    bool isKnown = false;
    for (const char* name : known) isKnown = isKnown || key == name;
    if (!isKnown) rest[key] = value;
  }
  return rest.empty() ? std::string() : rest.dump();
}

// Adds the members kept in `unknown` to `object`, never over a member written already. Text
// that is not a JSON object (a caller may have set anything) is left out.
void PutUnknown(Json* object, const std::string& unknown) {
  if (unknown.empty()) return;
  // The third argument turns exceptions off: text that does not parse gives a discarded value,
  // which is_object() below rejects like any other non-object.
  Json rest = Json::parse(unknown, nullptr, false);
  if (!rest.is_object()) return;
  // The contains() test lets the record win over the kept text: if `unknown` holds a "size", the
  // size already written from the field stays.
  for (const auto& [key, value] : rest.items())
    if (!object->contains(key)) (*object)[key] = value;
}

// Member readers: each takes object `o` at path `at`, and fails with a message when the member
// is missing (unless optional) or of the wrong type.
const Json* Find(const Json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

// When an optional member is absent, *out is left alone, so the default of the record stands (a
// release without "channel" stays "stable"). A member that is present must still be a string; null
// is refused.
bool GetString(const Json& o, const std::string& at, const char* name, bool optional,
               std::string* out, std::string* error) {
  const Json* v = Find(o, name);
  if (!v) return optional || Fail(error, Member(at, name), "missing");
  if (!v->is_string()) return Fail(error, Member(at, name), "not a string");
  *out = v->get<std::string>();
  return true;
}

bool GetUnsigned(const Json& o, const std::string& at, const char* name, uint64_t* out,
                 std::string* error) {
  const Json* v = Find(o, name);
  if (!v) return Fail(error, Member(at, name), "missing");
  // The library stores a whole number without a minus sign as unsigned, and is_number_integer() is
  // true for both kinds. So -5 is reported here as negative, while 5.0, or a number too large for
  // 64 bits, is held as floating point and fails the next test.
  if (v->is_number_integer() && !v->is_number_unsigned())
    return Fail(error, Member(at, name), "negative");
  if (!v->is_number_unsigned()) return Fail(error, Member(at, name), "not a whole number");
  *out = v->get<uint64_t>();
  return true;
}

bool GetTime(const Json& o, const std::string& at, const char* name, time_t* out,
             std::string* error) {
  std::string text;
  if (!GetString(o, at, name, false, &text, error)) return false;
  if (!feed_parse_time(text, out))
    return Fail(error, Member(at, name),
                "\"" + text + "\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ");
  return true;
}

// With `withFrom` false (the release's file list) a "from" member is not read as a field but lands
// in `unknown`, so it still survives an edit.
bool ReadArchive(const Json& o, const std::string& at, FeedArchive* a, std::string* error,
                 bool withFrom = true) {
  if (!o.is_object()) return Fail(error, at, "not an object");
  a->unknown = withFrom ? UnknownMembers(o, {"from", "file", "size", "sha256"})
                        : UnknownMembers(o, {"file", "size", "sha256"});
  // The && chain stops at the first failure, so *error describes the earliest bad member. A
  // missing "from" leaves the field empty, which marks a complete archive.
  return (!withFrom || GetString(o, at, "from", true, &a->from, error)) &&
         GetString(o, at, "file", false, &a->file, error) &&
         GetUnsigned(o, at, "size", &a->size, error) &&
         GetString(o, at, "sha256", false, &a->sha256, error);
}

// An archive (or a release's file list, which has no `from`) as its JSON object.
Json ArchiveJson(const FeedArchive& a) {
  Json ja = Json::object();
  if (!a.from.empty()) ja["from"] = a.from;
  ja["file"] = a.file;
  ja["size"] = a.size;
  ja["sha256"] = a.sha256;
  PutUnknown(&ja, a.unknown);
  return ja;
}

// Checks only presence and type; ranges, names and duplicates are left to ValidRelease. `r` must
// be freshly constructed, because absent members keep its defaults and archives are appended.
bool ReadRelease(const Json& o, const std::string& at, FeedRelease* r, std::string* error) {
  if (!o.is_object()) return Fail(error, at, "not an object");
  // This list must name each member read below. A name left out would also be kept in `unknown`,
  // and an editor who cleared the field, such as the notes, would see the old value return when
  // the feed is written.
  r->unknown = UnknownMembers(o, {"version", "channel", "published", "rollout", "minimum_version",
                                  "notes", "notes_url", "withdrawn", "archives", "files"});
  if (!GetString(o, at, "version", false, &r->version, error) ||
      !GetString(o, at, "channel", true, &r->channel, error) ||
      !GetTime(o, at, "published", &r->published, error) ||
      !GetString(o, at, "minimum_version", true, &r->minimumVersion, error) ||
      !GetString(o, at, "notes", true, &r->notes, error) ||
      !GetString(o, at, "notes_url", true, &r->notesUrl, error))
    return false;
  // Without the member the roll-out keeps its default of 100. Both 25 and 12.5 are accepted, since
  // is_number() covers whole and floating-point values.
  if (const Json* v = Find(o, "rollout")) {
    if (!v->is_number()) return Fail(error, Member(at, "rollout"), "not a number");
    r->rollout = v->get<double>();
  }
  if (const Json* v = Find(o, "withdrawn")) {
    if (!v->is_boolean()) return Fail(error, Member(at, "withdrawn"), "not true or false");
    r->withdrawn = v->get<bool>();
  }
  const Json* archives = Find(o, "archives");
  if (!archives) return Fail(error, Member(at, "archives"), "missing");
  if (!archives->is_array()) return Fail(error, Member(at, "archives"), "not a list");
  for (size_t i = 0; i < archives->size(); ++i) {
    // The entry is added first and filled in place. On failure a half-read one stays behind, which
    // does not reach the caller because feed_parse reads into a local feed.
    r->archives.emplace_back();
    if (!ReadArchive((*archives)[i], Item(Member(at, "archives"), i), &r->archives.back(), error))
      return false;
  }
  if (const Json* files = Find(o, "files"))
    return ReadArchive(*files, Member(at, "files"), &r->files, error, false);
  return true;
}

bool ReadFeed(const Json& o, Feed* f, std::string* error) {
  if (!o.is_object()) return Fail(error, "feed", "not a JSON object");
  f->unknown = UnknownMembers(
      o, {"format", "product", "serial", "published", "expires", "next_keys", "releases"});
  // Read as 64 bits and compared before narrowing: 4294967297 cast straight to int would typically
  // become 1 and pass. Format 0 gets through here and is refused by feed_validate.
  uint64_t format = 0;
  if (!GetUnsigned(o, "", "format", &format, error)) return false;
  // Tested ahead of the other members, so a newer feed is reported as newer and not as having some
  // member missing or of the wrong type.
  if (format > static_cast<uint64_t>(kFeedFormat))
    return Fail(error, "format", std::to_string(format) +
                                     " is newer than this program reads (" +
                                     std::to_string(kFeedFormat) + ")");
  f->format = static_cast<int>(format);
  if (!GetString(o, "", "product", false, &f->product, error) ||
      !GetUnsigned(o, "", "serial", &f->serial, error) ||
      !GetTime(o, "", "published", &f->published, error) ||
      !GetTime(o, "", "expires", &f->expires, error))
    return false;
  // Only the shape is checked here; whether each string is a public key is decided in
  // feed_validate.
  if (const Json* keys = Find(o, "next_keys")) {
    if (!keys->is_array()) return Fail(error, "next_keys", "not a list");
    for (size_t i = 0; i < keys->size(); ++i) {
      if (!(*keys)[i].is_string()) return Fail(error, Item("next_keys", i), "not a string");
      f->nextKeys.push_back((*keys)[i].get<std::string>());
    }
  }
  const Json* releases = Find(o, "releases");
  if (!releases) return Fail(error, "releases", "missing");
  if (!releases->is_array()) return Fail(error, "releases", "not a list");
  for (size_t i = 0; i < releases->size(); ++i) {
    f->releases.emplace_back();
    if (!ReadRelease((*releases)[i], Item("releases", i), &f->releases.back(), error))
      return false;
  }
  return true;
}

// A file name relative to the feed: not empty, not absolute, no empty, "." or ".." component,
// no backslash (which another system would take for a separator) and no control character.
bool SafeRelativeName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" the first part ends at 1, start
  // becomes 2, equal to the size, and the part found there is empty. With < the loop would end
  // before seeing it.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  // Taken as unsigned char because a signed char would make the bytes of UTF-8 letters negative,
  // hence below 0x20, and refuse the name.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

// One line of next_keys: the base64 of one public key, nothing else.
bool ParseKeyLine(const std::string& line, SigningPublicKey* key) {
  // Line breaks are refused first, so one entry cannot spread over several lines;
  // parse_public_keys is given room for a single key.
  size_t count = 0;
  return line.find_first_of("\r\n") == std::string::npos &&
         parse_public_keys(line.data(), line.size(), key, 1, &count) == UE_OK;
}

bool IsSha256Hex(const std::string& text) {
  // kSha256HexSize counts the closing NUL, so the text itself must have 64 characters.
  if (text.size() != kSha256HexSize - 1) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool ValidRelease(const FeedRelease& r, const std::string& at, std::string* error) {
  if (r.version.empty()) return Fail(error, Member(at, "version"), "empty");
  if (r.channel.empty()) return Fail(error, Member(at, "channel"), "empty");
  // Written as a negated range because comparisons with NaN are false: NaN fails here, while
  // "rollout < 0 || rollout > 100" would let it through.
  if (!(r.rollout >= 0 && r.rollout <= 100))
    return Fail(error, Member(at, "rollout"), "not between 0 and 100");
  if (r.archives.empty()) return Fail(error, Member(at, "archives"), "no archive");
  for (size_t i = 0; i < r.archives.size(); ++i) {
    const FeedArchive& a = r.archives[i];
    std::string here = Item(Member(at, "archives"), i);
    if (!SafeRelativeName(a.file))
      return Fail(error, Member(here, "file"),
                  "\"" + a.file + "\" is not a relative path inside the feed's folder");
    if (!IsSha256Hex(a.sha256))
      return Fail(error, Member(here, "sha256"), "not 64 lower-case hex digits");
    // Each archive is compared with those before it, so `from` is unique within a release. Two
    // empty ones also clash, which leaves at most one complete archive and one partial archive per
    // starting version to choose from.
    for (size_t j = 0; j < i; ++j)
      if (r.archives[j].from == a.from)
        return Fail(error, here,
                    a.from.empty() ? "a second complete archive"
                                   : "a second archive from version " + a.from);
  }
  // Both fields empty means the release names no file list. If just one is set the block runs and
  // the empty one fails its check, so a half-filled list is refused.
  if (!r.files.file.empty() || !r.files.sha256.empty()) {
    const std::string here = Member(at, "files");
    if (!SafeRelativeName(r.files.file))
      return Fail(error, Member(here, "file"),
                  "\"" + r.files.file + "\" is not a relative path inside the feed's folder");
    if (!IsSha256Hex(r.files.sha256))
      return Fail(error, Member(here, "sha256"), "not 64 lower-case hex digits");
  }
  return true;
}

}  // namespace

int feed_validate(const Feed& feed, std::string* error) {
  if (feed.format < 1 || feed.format > kFeedFormat)
    return Malformed(error, "format", "not " + std::to_string(kFeedFormat));
  if (feed.product.empty()) return Malformed(error, "product", "empty");
  // Equal times pass, which also lets a feed fresh from feed_init, with both at 0, be validated
  // before its first publication.
  if (feed.expires < feed.published)
    return Malformed(error, "expires", "before published");
  for (size_t i = 0; i < feed.nextKeys.size(); ++i) {
    SigningPublicKey key;
    if (!ParseKeyLine(feed.nextKeys[i], &key))
      return Malformed(error, Item("next_keys", i), "not the base64 line of a public key");
  }
  for (size_t i = 0; i < feed.releases.size(); ++i) {
    std::string at = Item("releases", i);
    if (!ValidRelease(feed.releases[i], at, error)) return UE_FEED_MALFORMED;
    // Versions are compared as plain strings, so "1.0" and "1.0.0" count as two releases. The
    // message points at the later of the two duplicates.
    for (size_t j = 0; j < i; ++j)
      if (feed.releases[j].version == feed.releases[i].version)
        return Malformed(error, Member(at, "version"), "a second release of " +
                                                       feed.releases[i].version);
  }
  return UE_OK;
}

int feed_parse(const char* text, size_t size, Feed* feed, std::string* error) {
  if (size > kFeedMaxSize)
    return Malformed(error, "feed", "larger than " + std::to_string(kFeedMaxSize) + " bytes");
  // Everything is read into a local feed and moved out after feed_validate succeeds, which is what
  // keeps *feed unchanged on failure.
  Feed parsed;
  try {
    // The pointer pair bounds the text, so it need not end in a NUL.
    Json json = Json::parse(text, text + size);
    if (!ReadFeed(json, &parsed, error)) return UE_FEED_MALFORMED;
  } catch (const nlohmann::json::exception& e) {
    // parse_error's text says where ("parse error at line 3, column 1: ..."), after the
    // library's own tag "[json.exception.parse_error.101] ", which is left out.
    std::string what = e.what();
    size_t tag = what.find("] ");
    if (what.compare(0, 1, "[") == 0 && tag != std::string::npos) what.erase(0, tag + 2);
    if (error) *error = "not valid JSON: " + what;
    return UE_FEED_MALFORMED;
  } catch (const std::bad_alloc&) {
    return UE_MEMORY;
  }
  int rv = feed_validate(parsed, error);
  if (rv == UE_OK) *feed = std::move(parsed);
  return rv;
}

std::string feed_serialize(const Feed& feed) {
  try {
    Json o = Json::object();
    // ordered_json writes members in the order they are assigned, so the order of these statements
    // is the order in the file. Moving one changes the text, and with it the bytes that get
    // signed.
    o["format"] = feed.format;
    o["product"] = feed.product;
    o["serial"] = feed.serial;
    o["published"] = feed_format_time(feed.published);
    o["expires"] = feed_format_time(feed.expires);
    if (!feed.nextKeys.empty()) o["next_keys"] = feed.nextKeys;
    Json releases = Json::array();
    for (const FeedRelease& r : feed.releases) {
      Json jr = Json::object();
      jr["version"] = r.version;
      jr["channel"] = r.channel;
      jr["published"] = feed_format_time(r.published);
      // A whole roll-out is written as a whole number: 100, not 100.0.
      if (r.rollout == std::floor(r.rollout))
        jr["rollout"] = static_cast<int64_t>(r.rollout);
      else
        jr["rollout"] = r.rollout;
      if (!r.minimumVersion.empty()) jr["minimum_version"] = r.minimumVersion;
      if (!r.notes.empty()) jr["notes"] = r.notes;
      if (!r.notesUrl.empty()) jr["notes_url"] = r.notesUrl;
      jr["withdrawn"] = r.withdrawn;
      Json archives = Json::array();
      for (const FeedArchive& a : r.archives) archives.push_back(ArchiveJson(a));
      jr["archives"] = std::move(archives);
      if (!r.files.file.empty()) jr["files"] = ArchiveJson(r.files);
      // Has to come after the known members: they then take precedence over kept ones of the same
      // name, and the unknown ones end up last.
      PutUnknown(&jr, r.unknown);
      releases.push_back(std::move(jr));
    }
    o["releases"] = std::move(releases);
    PutUnknown(&o, feed.unknown);
    // Text that is not UTF-8 (only a feed built in memory can hold it) is written with U+FFFD.
    return o.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (...) {
    return std::string();  // out of memory
  }
}

int feed_read_file(const char* path, size_t max, std::string* text) {
  // ReadWhole's result is used as an errno value, 0 meaning success. It is copied to errno so that
  // a caller can report the cause, and EFBIG stands for a file beyond `max`.
  int err = ReadWhole(path, max, text);
  if (err == 0) return UE_OK;
  errno = err;
  if (err == EFBIG) return UE_FEED_MALFORMED;
  return err == ENOMEM ? UE_MEMORY : UE_READ;
}

bool feed_parse_time(const std::string& text, time_t* out) {
  // YYYY-MM-DDTHH:MM:SSZ
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  // sizeof includes the NUL, so the text must have exactly 20 characters. This also keeps the
  // fixed offsets used below inside the string.
  if (text.size() != sizeof(kShape) - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // A 'd' in the shape stands for one digit; each other character must match itself.
    bool ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
    if (!ok) return false;
  }
  auto number = [&](size_t at, size_t digits) {
    int v = 0;
    for (size_t i = 0; i < digits; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0: "2024-03-05" gives tm_year 124, tm_mon 2
  // and tm_mday 5.
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  // timegm reads the fields as UTC whatever the local time zone, unlike mktime. Its -1 is not
  // tested as an error because it is also the real time 1969-12-31T23:59:59Z; the comparison below
  // decides instead. That also refuses a seconds value of 60, which is carried into the next
  // minute.
  time_t t = timegm(&tm);
  // timegm normalises "02-30" into March: only a date that formats back to itself is real.
  if (feed_format_time(t) != text) return false;
  *out = t;
  return true;
}

std::string feed_format_time(time_t t) {
  struct tm tm = {};
  char text[64];
  // gmtime_r gives null when the year does not fit struct tm. The empty text returned then is one
  // feed_parse_time refuses.
  if (!gmtime_r(&t, &tm) || strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return std::string();
  return text;
}

int feed_check_current(const Feed& feed, time_t now, uint64_t lastSerial) {
  // A feed is still current in the very second it expires. Expiry is tested first, so a feed both
  // expired and of a lower serial is reported as expired.
  if (now > feed.expires) return UE_FEED_EXPIRED;
  // An equal serial passes, so the feed accepted last time can be read again. With lastSerial 0
  // the test cannot fail, as serials are unsigned.
  if (feed.serial < lastSerial) return UE_FEED_SERIAL;
  return UE_OK;
}

int feed_next_keys(const Feed& feed, std::vector<SigningPublicKey>* keys) {
  keys->clear();
  for (const std::string& line : feed.nextKeys) {
    SigningPublicKey key;
    if (!ParseKeyLine(line, &key)) {
      // Drops the keys parsed so far, so a caller never gets a partial list along with the error.
      keys->clear();
      return UE_FEED_MALFORMED;
    }
    keys->push_back(key);
  }
  return UE_OK;
}

void feed_init(Feed* feed, const std::string& product) {
  *feed = Feed();
  feed->product = product;
}

int feed_add_release(Feed* feed, const FeedRelease& release, std::string* error) {
  // The edit is made on a copy and the whole feed is validated, so a fault already in the feed
  // also blocks the addition. Success replaces the release vector, and pointers obtained earlier
  // from feed_find_release are then invalid.
  Feed edited = *feed;
  edited.releases.push_back(release);
  // The default goes into the copy; the caller's `release` is not changed.
  if (edited.releases.back().channel.empty()) edited.releases.back().channel = kFeedDefaultChannel;
  int rv = feed_validate(edited, error);
  if (rv == UE_OK) *feed = std::move(edited);
  return rv;
}

// The pointer leads into feed->releases and is valid only until that vector is changed or
// replaced.
FeedRelease* feed_find_release(Feed* feed, const std::string& version) {
  for (FeedRelease& r : feed->releases)
    if (r.version == version) return &r;
  return nullptr;
}

const FeedRelease* feed_find_release(const Feed& feed, const std::string& version) {
  // The cast is sound because the other overload only reads the feed, and the result becomes
  // pointer-to-const again on return.
  return feed_find_release(const_cast<Feed*>(&feed), version);
}

bool feed_withdraw(Feed* feed, const std::string& version) {
  FeedRelease* r = feed_find_release(feed, version);
  // Sets the flag alone; serial and times stay as they are until feed_publish. Withdrawing a
  // release twice also returns true.
  if (r) r->withdrawn = true;
  return r != nullptr;
}

void feed_publish(Feed* feed, time_t now, time_t lifetime) {
  // Call this after the edits and before feed_serialize, since serial and times are part of the
  // text that is signed. The higher serial is what lets feed_check_current tell the new feed from
  // older ones: after 7 comes 8, and a client that accepted 8 refuses 7.
  feed->serial += 1;
  feed->published = now;
  // With now 1000 and lifetime 600 the feed expires at 1600 and is refused from 1601. A negative
  // lifetime would put expires before published, which feed_validate rejects.
  feed->expires = now + lifetime;
}
