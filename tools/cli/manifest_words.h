// Manifest lines told in words, for a publisher who reads what an update will do rather than
// the manifest's syntax. mkupdate -v and upk list -l both print them.
#pragma once

#include <string>
#include <vector>

// Splits a manifest line into its keyword and its quoted arguments (a comment gives the
// keyword "#" and the rest of the line as its one argument). False when the line is not of
// that shape.
bool SplitManifestLine(const std::string& line, std::string* keyword,
                       std::vector<std::string>* args);

// One manifest line in words, e.g. "link lib/libfoo.so -> libfoo.so.2". A builder that knows
// what stood there before passes `note` ("new, empty", "was -> libfoo.so.1") and, for a mode
// line, `oldMode` ("0644"). Empty for an empty line or a comment that means nothing.
std::string ManifestLineInWords(const std::string& line, const std::string& note = "",
                                const std::string& oldMode = "");
