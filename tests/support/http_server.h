// A small HTTP/1.1 server on a loopback port, run by a test on a thread of its own, that serves
// files held in memory. It answers GET with 200, "Range: bytes=N-" with 206, can be told to
// ignore ranges or to cut the connection after some bytes of a file, and counts what it sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class HttpServer {
 public:
  // Listens on 127.0.0.1 at a port the kernel picks; aborts the test process when it cannot.
  HttpServer();
  ~HttpServer();  // stops the thread and closes the socket
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const;

  // Serves `content` at "/<name>" (replacing what was there).
  void Put(const std::string& name, const std::string& content);
  void Remove(const std::string& name);

  // Answers requests for `name` with "302 Found" and `location`, until Remove(name).
  void Redirect(const std::string& name, const std::string& location);
  // Answers every request with the whole file and 200, whatever Range asks for.
  void SetIgnoreRanges(bool ignore);
  // The next response for `name` announces its full length but closes the connection after
  // `bytes` bytes of the body. One response only.
  void CutNextAfter(const std::string& name, size_t bytes);

  // Bytes of body sent for `name` so far, and the requests for it.
  size_t BytesServed(const std::string& name) const;
  int Requests(const std::string& name) const;
  // The value of the Range header of the last request for `name` ("" when it had none).
  std::string LastRange(const std::string& name) const;

 private:
  void Serve();
  void Answer(int fd);

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, size_t> served_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::string> ranges_;
  std::map<std::string, size_t> cuts_;
  std::map<std::string, std::string> redirects_;
  bool ignoreRanges_ = false;
};

}  // namespace testing_support
