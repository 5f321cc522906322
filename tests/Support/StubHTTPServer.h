#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testing {

// A listening TCP socket on 127.0.0.1 with a free port chosen by the system; returns the socket
// and stores the port. Throws std::runtime_error when it cannot listen.
int listenOnLoopback(int& port);

// A small HTTP/1.1 server on 127.0.0.1 for tests: each request goes to the handler, which
// the test scripts. Keeps connections alive; bodies by Content-Length only.
class StubHTTPServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // "" when absent; any letter case
  };
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Close the connection without answering (a lost connection, as the client sees it).
    bool dropConnection = false;
  };
  using Handler = std::function<Response(const Request&)>;

  explicit StubHTTPServer(Handler handler);
  ~StubHTTPServer();

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Requests received so far, in order.
  std::vector<Request> requests() const;
  // The number of TCP connections accepted so far.
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
};

}  // namespace tarnwick::testing
