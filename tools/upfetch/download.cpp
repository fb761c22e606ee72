/*
 * Moves bytes from a URL into a string or a resumable file through libcurl, with a hard size limit
 * on both paths. Each fetch makes its own handle, lets Prepare set the shared options, then adds a
 * sink whose write callback receives the body. A callback stops a transfer by returning 0 and
 * leaves the cause in its sink, so the fetch functions look at the sink before libcurl's code. For
 * files, the sink's offset is the one record of how much is held, and it drives writing, progress
 * and the final length check.
 */
#include "download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/result.h"
#include "common/sys.h"
#include "common/version.h"
#include "progress_line.h"

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than one byte a second for this long has stalled.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;

// Keeps the error buffer next to the handle because libcurl stores only a pointer to it: the
// buffer must live as long as the handle does.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// The options every transfer shares. False when the handle cannot be had or an option is
// refused (a libcurl too old to know the protocol lists).
bool Prepare(CurlHandle& h, const std::string& url) {
  if (!h.curl) return false;
  const std::string scheme = UrlScheme(url);
  static const std::string agent = std::string("upfetch/") + kUpdaterVersion;
  // The chain stops at the first refused option, so no transfer runs with only some of the limits
  // set. FAILONERROR turns HTTP statuses of 400 and above into a failed transfer, which keeps an
  // error page from being stored as content.
  return !scheme.empty() &&
         curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https,file") == CURLE_OK &&
         // A redirect stays on the scheme the URL names: https never drops to http, and no
         // server can send the client to a file of this machine.
         curl_easy_setopt(h.curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str()) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
         curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, h.error) == CURLE_OK;
}

// libcurl's detailed message when it left one, otherwise the general text for the code.
std::string Reason(const CurlHandle& h, CURLcode code) {
  return h.error[0] ? h.error : curl_easy_strerror(code);
}

struct MemorySink {
  std::string* out;
  size_t limit;
  bool tooLarge = false;
};

size_t WriteToMemory(char* data, size_t one, size_t count, void* user) {
  auto* sink = static_cast<MemorySink*>(user);
  const size_t n = one * count;
  // The string never exceeds the limit, so the unsigned subtraction cannot wrap. With a limit of
  // 10 and 8 bytes held, a chunk of 3 is refused whole, as 3 > 2.
  if (n > sink->limit - sink->out->size()) {
    sink->tooLarge = true;
    return 0;
  }
  sink->out->append(data, n);
  return n;
}

struct FileSink {
  CURL* curl;
  int fd;
  uint64_t offset;       // where the next byte goes
  uint64_t size;         // the most the file may hold
  ProgressLine* progress;
  bool firstWrite = true;
  bool tooLarge = false;
  int writeErrno = 0;
  int lastPercent = -1;
};

size_t WriteToFile(char* data, size_t one, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const size_t n = one * count;
  if (sink->firstWrite) {
    sink->firstWrite = false;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // A whole file where the rest was asked for: what the partial file holds is dropped, never
    // appended to.
    if (sink->offset > 0 && status == 200) {
      if (sys_ftruncate(sink->fd, 0) != 0) {
        sink->writeErrno = errno;
        return 0;
      }
      sink->offset = 0;
    }
  }
  // Needs offset <= size, which FetchToFile ensures before the transfer starts. With size 1000 and
  // offset 900, a chunk of 150 is refused before any of it is written.
  if (n > sink->size - sink->offset) {
    sink->tooLarge = true;
    return 0;
  }
  // A write may take only part of the chunk, so the loop goes on from where it stopped. The
  // position is given explicitly, which is why the truncation above needs no seek.
  for (size_t done = 0; done < n;) {
    ssize_t put = sys_pwrite(sink->fd, data + done, n - done, static_cast<off_t>(sink->offset));
    if (put <= 0) {
      // A write of 0 bytes sets no errno, so one is supplied; a writeErrno of 0 would read as no
      // failure.
      sink->writeErrno = put == 0 ? ENOSPC : errno;
      return 0;
    }
    done += static_cast<size_t>(put);
    sink->offset += static_cast<uint64_t>(put);
  }
  return n;
}

// Ignores libcurl's own counters, which leave out the bytes held from an earlier run, and uses the
// sink's offset. At 1048576 of 4194304 bytes it shows "downloading 1024 of 4096 KiB (25%)". It
// redraws only when the percentage changes, and returns 0 because another value would abort the
// transfer.
int ShowProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<FileSink*>(user);
  if (sink->size == 0) return 0;
  const int percent = static_cast<int>(sink->offset * 100 / sink->size);
  if (percent == sink->lastPercent) return 0;
  sink->lastPercent = percent;
  sink->progress->Show(percent, "downloading " + std::to_string(sink->offset >> 10) + " of " +
                                    std::to_string(sink->size >> 10) + " KiB (" +
                                    std::to_string(percent) + "%)");
  return 0;
}

}  // namespace

std::string UrlScheme(const std::string& url) {
  for (const char* scheme : {"https", "http", "file"}) {
    const std::string prefix = std::string(scheme) + "://";
    if (url.size() > prefix.size() && strncasecmp(url.c_str(), prefix.c_str(), prefix.size()) == 0)
      return scheme;
  }
  return "";
}

std::string SiblingUrl(const std::string& url, const std::string& file) {
  const std::string path = url.substr(0, url.find_first_of("?#"));
  std::string out = path.substr(0, path.rfind('/') + 1);
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : file) {
    if (isalnum(c) || strchr("-._~/+", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int FetchToMemory(const std::string& url, size_t limit, std::string* out, std::string* why) {
  CurlHandle h;
  MemorySink sink{out, limit};
  out->clear();
  if (!Prepare(h, url) ||
      curl_easy_setopt(h.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit)) != CURLE_OK ||
      curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, WriteToMemory) != CURLE_OK ||
      curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &sink) != CURLE_OK) {
    *why = "cannot set up the transfer";
    return UE_FETCH_DOWNLOAD;
  }
  CURLcode code = curl_easy_perform(h.curl);
  // Tested before the general failure, because a chunk refused by the sink also comes back as an
  // error code. MAXFILESIZE covers a length known in advance, the sink one that shows only as data
  // arrives.
  if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    *why = "more than " + std::to_string(limit) + " bytes";
    return UE_FETCH_TOO_LARGE;
  }
  if (code != CURLE_OK) {
    *why = Reason(h, code);
    return UE_FETCH_DOWNLOAD;
  }
  return UE_OK;
}

int FetchToFile(const std::string& url, const char* partPath, uint64_t size, bool progress,
                std::string* why) {
  int fd = sys_open(partPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return UE_WRITE;
  struct FdCloser {
    int fd;
    ~FdCloser() { sys_close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return UE_WRITE;
  if (!S_ISREG(st.st_mode)) {
    // UE_WRITE promises a meaningful errno, and the fstat that just succeeded set none.
    errno = EINVAL;
    return UE_WRITE;
  }
  uint64_t have = static_cast<uint64_t>(st.st_size);
  // More than the whole archive is not a beginning of it.
  if (have > size) {
    if (sys_ftruncate(fd, 0) != 0) return UE_WRITE;
    have = 0;
  }
  ProgressLine line = StderrProgress(progress);
  line.enabled = progress && line.terminal;
  // Twice at most: a server that refuses to resume is asked again for the whole file.
  for (int attempt = 0; have < size && attempt < 2; ++attempt) {
    CurlHandle h;
    FileSink sink{h.curl, fd, have, size, &line};
    if (!Prepare(h, url) ||
        curl_easy_setopt(h.curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(have)) != CURLE_OK ||
        curl_easy_setopt(h.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(size)) != CURLE_OK ||
        curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, WriteToFile) != CURLE_OK ||
        curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &sink) != CURLE_OK ||
        curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, line.enabled ? 0L : 1L) != CURLE_OK ||
        curl_easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, ShowProgress) != CURLE_OK ||
        curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &sink) != CURLE_OK) {
      *why = "cannot set up the transfer";
      return UE_FETCH_DOWNLOAD;
    }
    CURLcode code = curl_easy_perform(h.curl);
    line.End();
    if (sink.writeErrno) {
      // Set after the progress line is ended, so that drawing cannot overwrite the cause.
      errno = sink.writeErrno;
      return UE_WRITE;
    }
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      sys_unlink(partPath);
      *why = "the server has more than the " + std::to_string(size) + " bytes the feed lists";
      return UE_FETCH_TOO_LARGE;
    }
    if (code == CURLE_RANGE_ERROR && have > 0) {
      // The server cannot resume: start again from the first byte.
      if (sys_ftruncate(fd, 0) != 0) return UE_WRITE;
      // With nothing held, the next attempt asks for the whole file, and the test on have keeps a
      // second range error from coming back here.
      have = 0;
      continue;
    }
    have = sink.offset;
    if (code != CURLE_OK) {
      *why = Reason(h, code);
      return UE_FETCH_DOWNLOAD;
    }
    break;
  }
  // Also catches a transfer that libcurl calls complete but whose body was shorter than the listed
  // size.
  if (have != size) {
    *why = "the transfer ended after " + std::to_string(have) + " of " + std::to_string(size) +
           " bytes";
    return UE_FETCH_DOWNLOAD;
  }
  // Flushed before success is reported, since the caller later renames this file into place.
  if (sys_fsync(fd) != 0) return UE_WRITE;
  return UE_OK;
}
