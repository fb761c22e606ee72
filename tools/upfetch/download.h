// Downloads for upfetch: small files (the feed and its signature) into memory, and an update
// archive into a partial file that a later run resumes with a range request.
// Only http, https and file URLs are fetched, and a redirect never leaves the URL's own scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The scheme of `url` ("http", "https" or "file"), or "" when it is none of them.
std::string UrlScheme(const std::string& url);

// The URL of `file` (a relative path) next to the resource `url` names: everything up to the
// last "/" before any query or fragment, then `file`.
std::string SiblingUrl(const std::string& url, const std::string& file);

// Fetches `url` whole into *out. UE_OK; UE_FETCH_DOWNLOAD with *why when the transfer fails or
// the server answers with an error status; UE_FETCH_TOO_LARGE when it holds more than `limit`
// bytes.
[[nodiscard]] int FetchToMemory(const std::string& url, size_t limit, std::string* out,
                                std::string* why);

// Fetches `url` into the file at `partPath`, which holds the first bytes of it from an
// earlier, interrupted run (or nothing): only the rest is asked for, and a server that answers
// with the whole file instead has the partial file started again from its first byte. The file
// never grows beyond `size` bytes. With `progress`, a progress line is drawn on standard error.
// UE_OK when the file holds `size` bytes; UE_FETCH_DOWNLOAD with *why when the transfer fails
// (what arrived is kept for the next run); UE_FETCH_TOO_LARGE when the server has more than
// `size` bytes to send (the partial file is removed); UE_WRITE (errno kept) when the file cannot
// be written.
[[nodiscard]] int FetchToFile(const std::string& url, const char* partPath, uint64_t size,
                              bool progress, std::string* why);
