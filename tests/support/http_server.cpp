/*
 * Answers HTTP requests from memory on one background thread, one connection at a time. The
 * constructor binds the socket and starts Serve, which accepts connections and hands them to
 * Answer for one request and one reply each. The test thread changes the same maps through the
 * public setters, so both sides take mutex_; Answer copies what it needs under the lock and sends
 * without holding it. The destructor wakes Serve through stopPipe_ and joins the thread before
 * closing the descriptors.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace testing_support {

namespace {

// Sends all of `data`; false when the peer went away.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would by default kill the
    // test process. send may take fewer bytes than offered, hence the loop.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The request head (up to the blank line), or "" when the client sends none within a minute.
std::string ReadHead(int fd) {
  std::string head;
  char buffer[4096];
  // The search covers the whole head again after each recv, so a blank line split between two
  // reads is still found.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return "";
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return "";
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

// The value of header `name` in `head`, "" when absent.
std::string Header(const std::string& head, const char* name) {
  const size_t length = strlen(name);
  // Starts at the first CRLF, so the request line itself is not matched as a header.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const size_t start = at + 2;
    if (head.compare(start, length, name) != 0 && strncasecmp(head.c_str() + start, name, length) != 0)
      continue;
    // Without the colon check, looking for "Range" would also match a header such as "Range-Unit:
    // x".
    if (head.size() <= start + length || head[start + length] != ':') continue;
    size_t value = start + length + 1;
    while (value < head.size() && head[value] == ' ') ++value;
    return head.substr(value, head.find("\r\n", value) - value);
  }
  return "";
}

}  // namespace

HttpServer::HttpServer() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port asks bind for a free port; getsockname then writes the chosen one back
  // into this struct for port_.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(stopPipe_, O_CLOEXEC) != 0) {
    perror("HttpServer");
    abort();
  }
  port_ = ntohs(address.sin_port);
  // Started last, because Serve uses listenFd_ and stopPipe_ at once, and mutex_ and the maps are
  // declared after thread_.
  thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  char byte = 0;
  if (write(stopPipe_[1], &byte, 1) != 1) abort();
  // Joins before closing, since Serve still polls these descriptors. A reply in progress is
  // finished or given up first, so this can wait on a slow client.
  thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

std::string HttpServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void HttpServer::Put(const std::string& name, const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[name] = content;
}

// Counters, the last range and a pending cut for the name stay.
void HttpServer::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.erase(name);
  redirects_.erase(name);
}

void HttpServer::Redirect(const std::string& name, const std::string& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  redirects_[name] = location;
}

void HttpServer::SetIgnoreRanges(bool ignore) {
  std::lock_guard<std::mutex> lock(mutex_);
  ignoreRanges_ = ignore;
}

// The next request for the name uses up the cut, whatever its status. The count starts at the
// first body byte sent: with a 10-byte file, "bytes=4-" and a cut of 3, the reply announces 6
// bytes and sends bytes 4 to 6.
void HttpServer::CutNextAfter(const std::string& name, size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  cuts_[name] = bytes;
}

size_t HttpServer::BytesServed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = served_.find(name);
  return it == served_.end() ? 0 : it->second;
}

int HttpServer::Requests(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(name);
  return it == requests_.end() ? 0 : it->second;
}

std::string HttpServer::LastRange(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ranges_.find(name);
  return it == ranges_.end() ? "" : it->second;
}

void HttpServer::Serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // Checked before accept, so a waiting connection does not delay the shutdown.
    if (p[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    close(fd);
  }
}

void HttpServer::Answer(int fd) {
  const std::string head = ReadHead(fd);
  // "GET /name HTTP/1.1"
  const size_t space = head.find(' ');
  const size_t end = head.find(' ', space + 1);
  // An empty head from ReadHead ends here too: the connection closes without a reply.
  if (space == std::string::npos || end == std::string::npos) return;
  const std::string method = head.substr(0, space);
  std::string name = head.substr(space + 1, end - space - 1);
  name = name.substr(name[0] == '/' ? 1 : 0);
  // "/a/b?x=1" has become "a/b", the form of key that Put takes.
  name = name.substr(0, name.find('?'));
  const std::string range = Header(head, "Range");

  std::string body;
  bool found = false;
  size_t cut = std::string::npos;
  bool ignoreRanges = false;
  std::string redirect;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_[name]++;
    ranges_[name] = range;
    auto file = files_.find(name);
    if ((found = file != files_.end())) body = file->second;
    auto c = cuts_.find(name);
    if (c != cuts_.end()) {
      cut = c->second;
      cuts_.erase(c);
    }
    ignoreRanges = ignoreRanges_;
    auto r = redirects_.find(name);
    if (r != redirects_.end()) {
      // A redirect wins over a file of the same name, and clearing found keeps the reply out of
      // served_.
      found = false;
      redirect = r->second;
    }
  }

  std::string status = "200 OK";
  std::string extra;
  size_t from = 0;
  if (method != "GET") {
    status = "405 Method Not Allowed";
    body.clear();
  } else if (!redirect.empty()) {
    status = "302 Found";
    extra = "Location: " + redirect + "\r\n";
    body.clear();
  } else if (!found) {
    status = "404 Not Found";
    body = "not found\n";
  } else if (!range.empty() && !ignoreRanges) {
    unsigned long long first = 0;
    char dash = 0;
    // "bytes=4-" on a 10-byte file gives "bytes 4-9/10" and a length of 6. "bytes=-5" leaves
    // nothing for %c to read, so the whole file goes out with 200.
    if (sscanf(range.c_str(), "bytes=%llu%c", &first, &dash) == 2 && dash == '-') {
      // Catches an empty file as well, so size() - 1 below cannot wrap.
      if (first >= body.size()) {
        status = "416 Range Not Satisfiable";
        extra = "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
        body.clear();
      } else {
        status = "206 Partial Content";
        extra = "Content-Range: bytes " + std::to_string(first) + "-" +
                std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
        from = static_cast<size_t>(first);
      }
    }
  }
  const size_t length = body.size() - from;
  // Announces the full length even when a cut follows, which is how the client can tell that the
  // body is incomplete.
  const std::string response = "HTTP/1.1 " + status + "\r\nContent-Length: " +
                               std::to_string(length) + "\r\n" + extra +
                               "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  if (!SendAll(fd, response.data(), response.size())) return;
  const size_t send = cut == std::string::npos ? length : std::min(cut, length);
  size_t sent = 0;
  while (sent < send) {
    const size_t chunk = std::min<size_t>(send - sent, 16384);
    if (!SendAll(fd, body.data() + from + sent, chunk)) break;
    sent += chunk;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Added once, after sending, so a reply still under way is not in the count. Error texts are
  // left out.
  if (found && method == "GET") served_[name] += sent;
}

}  // namespace testing_support
