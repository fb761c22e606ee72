// Reader of the strings file, the small INI-like text next to the program that labels the
// progress window. It fetches the values of wanted keys from one section and writes nothing to
// the update log.
#pragma once

constexpr int kIniValueSize = 600;  // a value slot: at most 599 bytes of value plus NUL
constexpr int kMaxIniKeys = 64;     // most keys one LoadIniStrings call can look for
// Larger files are refused: a file this size is no strings file, and reading it whole would
// only put memory at risk.
constexpr long kMaxIniFileSize = 16L * 1024 * 1024;

// The two texts of the progress window.
struct WindowStrings {
  char title[kIniValueSize];  // value of "Title"
  char info[kIniValueSize];   // value of "Info", the message above the bar
};

// Reads the file at `path` and fills values[i] with the value of keys[i] as found in the
// section `section` ("Strings" when null). Every slot is set to the empty string first; a value
// longer than 599 bytes is cut to its first 599. The last definition of a key wins. A wanted
// key written without "=" defines nothing.
// Returns UE_OK when every wanted key was defined at least once; UE_PARSE when one was not, or
// when keyCount is not between 1 and kMaxIniKeys; UE_READ when the file cannot be opened, sized
// or read whole, is empty, is larger than kMaxIniFileSize or does not fit in memory. Nothing stays open or allocated.
[[nodiscard]] int LoadIniStrings(const char* path, const char* const* keys,
                                 char (*values)[kIniValueSize], int keyCount,
                                 const char* section);

// LoadIniStrings for the keys "Title" and "Info" of the section "Strings", copied into
// `strings`. Returns LoadIniStrings' result; the texts are meant to be used only on UE_OK.
[[nodiscard]] int ReadWindowStrings(const char* path, WindowStrings* strings);
