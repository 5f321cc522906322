#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace tarnwick::platform {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct URLRequest {
  std::string url;
  std::string method = "GET";
  // Sent exactly as given: no "Content-Type", "Expect" or "Accept" is added.
  HTTPHeaders headers;
  std::string body;
  // Seconds for the whole exchange.
  double timeout = 60;
  // The largest reply body read into memory, in bytes; 0 is no limit. A longer reply fails
  // with URLError badServerResponse.
  std::size_t maximumBodySize = 0;
  // When set, the body of a successful (2xx) reply goes here piece by piece as it arrives,
  // not into the response; returning false ends the exchange with CancellationError. Other
  // replies' bodies are read into the response as usual.
  std::function<bool(std::string_view)> onBody = nullptr;
};

struct HTTPResponse {
  long statusCode = 0;
  HTTPHeaders headers;
  std::string body;
  // The first header of that name, ignoring letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// Settings for tests only: where to connect instead of the named host ("HOST:PORT:ADDR:PORT",
// as libcurl's connect-to) and the certificate authority to trust in place of the system's.
// Certificates are always verified.
struct URLSessionConfiguration {
  std::vector<std::string> connectTo;
  std::string certificateAuthorityFile;
};

// HTTP(S) over libcurl. Never uses a proxy and never follows redirects; keeps connections
// open between requests. Transport failures throw URLError; a stop request throws
// CancellationError. Safe for concurrent use.
class URLSession {
 public:
  explicit URLSession(URLSessionConfiguration configuration = {});
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  static URLSession& shared();

  HTTPResponse send(const URLRequest& request, std::stop_token stop = {});

 private:
  struct Handle;
  std::unique_ptr<Handle> takeHandle();
  void returnHandle(std::unique_ptr<Handle> handle);

  URLSessionConfiguration configuration_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
  void* share_ = nullptr;  // CURLSH*: connections, DNS and TLS sessions shared by all handles
  std::vector<std::unique_ptr<std::mutex>> shareLocks_;
};

}  // namespace tarnwick::platform
