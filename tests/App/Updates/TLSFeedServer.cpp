#include "TLSFeedServer.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "Support/StubHTTPServer.h"
#include "Support/TestTLS.h"

namespace tarnwick::testing {

TLSFeedServer::TLSFeedServer(std::string hostName) : hostName_(std::move(hostName)) {
  authorityFile_ = folder_.path() / "authority.pem";
  context_ = makeTestTLSContext(hostName_, "DNS:" + hostName_, authorityFile_);
  listenFd_ = listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLSFeedServer::~TLSFeedServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TLSFeedServer::reply(Reply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::shared_ptr<platform::URLSession> TLSFeedServer::session() const {
  platform::URLSessionConfiguration configuration;
  configuration.connectTo = {hostName_ + ":443:127.0.0.1:" + std::to_string(port_)};
  configuration.certificateAuthorityFile = authorityFile_.string();
  return std::make_shared<platform::URLSession>(configuration);
}

std::shared_ptr<platform::URLSession> TLSFeedServer::sessionWithoutItsAuthority() const {
  platform::URLSessionConfiguration configuration;
  configuration.connectTo = {hostName_ + ":443:127.0.0.1:" + std::to_string(port_)};
  return std::make_shared<platform::URLSession>(configuration);
}

std::vector<std::string> TLSFeedServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void TLSFeedServer::acceptLoop() {
  while (!stopping_) {
    pollfd watch{listenFd_, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);  // one client at a time is all the tests need
  }
}

void TLSFeedServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int got = SSL_read(ssl, chunk, sizeof chunk);
      if (got <= 0) break;
      request.append(chunk, static_cast<size_t>(got));
    }
    auto lineEnd = request.find("\r\n");
    auto firstSpace = request.find(' ');
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      if (firstSpace != std::string::npos && lineEnd != std::string::npos) {
        auto secondSpace = request.find(' ', firstSpace + 1);
        targets_.push_back(request.substr(firstSpace + 1, secondSpace - firstSpace - 1));
      }
      reply = reply_;
    }
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n" +
                       "Content-Type: application/rss+xml\r\nConnection: close\r\n" +
                       "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" +
                       reply.body;
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace tarnwick::testing
