#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/URLSession.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// An HTTPS server on 127.0.0.1 for one host name, with a certificate authority made when it
// starts; `session()` reaches it under that name and verifies it like any server. Each
// request gets the scripted status and body, and the connection is closed.
class TLSFeedServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit TLSFeedServer(std::string hostName = "updates.tarnwick.test");
  ~TLSFeedServer();
  TLSFeedServer(const TLSFeedServer&) = delete;
  TLSFeedServer& operator=(const TLSFeedServer&) = delete;

  void reply(Reply reply);
  // "https://<host name>".
  std::string baseURL() const { return "https://" + hostName_; }
  // A session that connects the host name to this server and trusts only its authority.
  std::shared_ptr<platform::URLSession> session() const;
  // The same, trusting only the system's authorities, which never signed this server.
  std::shared_ptr<platform::URLSession> sessionWithoutItsAuthority() const;
  // Request targets received so far.
  std::vector<std::string> targets() const;

 private:
  void acceptLoop();
  void serve(int fd);

  std::string hostName_;
  TemporaryDirectory folder_;
  std::filesystem::path authorityFile_;
  void* context_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  Reply reply_;
  std::vector<std::string> targets_;
};

}  // namespace tarnwick::testing
