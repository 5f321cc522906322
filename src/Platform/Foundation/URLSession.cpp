#include "Platform/Foundation/URLSession.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "Platform/Foundation/CryptoLibrary.h"
#include "Platform/Foundation/LocalizedText.h"
#include "Platform/Foundation/Log.h"

namespace tarnwick::platform {

namespace {

struct CurlGlobal {
  CurlGlobal() {
    // libcurl starts OpenSSL here.
    startCryptoLibrary();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};

const Logger& urlLog() {
  static const Logger logger("app.tarnwick", "network");
  return logger;
}

void ensureGlobalInit() {
  static CurlGlobal global;
}

struct Exchange {
  HTTPResponse response;
  std::stop_token stop;
  size_t maximumBodySize = 0;
  bool tooLarge = false;
  CURL* curl = nullptr;
  const std::function<bool(std::string_view)>* onBody = nullptr;
  // What the body's receiver threw; carried past libcurl, which can't unwind.
  std::exception_ptr bodyError;
};

size_t collectBody(char* data, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  if (exchange->onBody && *exchange->onBody) {
    long status = 0;
    curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      try {
        return (*exchange->onBody)(std::string_view(data, size * count)) ? size * count : 0;
      } catch (...) {
        exchange->bodyError = std::current_exception();
        return 0;
      }
    }
  }
  auto& body = exchange->response.body;
  if (exchange->maximumBodySize > 0 && size * count > exchange->maximumBodySize - body.size()) {
    exchange->tooLarge = true;
    return 0;  // libcurl ends the transfer
  }
  body.append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): keep only its headers.
    exchange->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    exchange->response.headers.emplace_back(std::string(name), std::string(value));
  }
  return size * count;
}

int checkStop(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(context)->stop.stop_requested() ? 1 : 0;
}

// The desktop's own network errors read as the user's language has them, as its services
// show them; libcurl's own account of the failure (English, and technical) goes to the log.
URLError errorFor(CURLcode code, const char* detail) {
  if (detail && *detail)
    urlLog().debug("Request failed (curl " + std::to_string(code) + "): " + std::string(detail));
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return URLError(URLError::cannotConnectToHost, tableText("Could not connect to the server."));
    case CURLE_OPERATION_TIMEDOUT:
      return URLError(URLError::timedOut, tableText("The request timed out."));
    case CURLE_COULDNT_RESOLVE_HOST:
      return URLError(URLError::cannotFindHost,
                      tableText("A server with the specified hostname could not be found."));
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return URLError(URLError::networkConnectionLost,
                      tableText("The network connection was lost."));
    case CURLE_URL_MALFORMAT: return URLError(URLError::badURL, tableText("unsupported URL"));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError(URLError::unsupportedURL, tableText("unsupported URL"));
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLError(URLError::serverCertificateUntrusted,
                      tableText("The certificate for this server is invalid."));
    case CURLE_SSL_CONNECT_ERROR:
      return URLError(URLError::secureConnectionFailed,
                      tableText("An SSL error has occurred and a secure connection to the "
                                "server cannot be made."));
    default:
      return URLError(URLError::unknown,
                      tableText("The operation couldn’t be completed. (%@ error %@.)", "curl",
                                std::to_string(code)));
  }
}

}  // namespace

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  return std::nullopt;
}

struct URLSession::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

URLSession::URLSession(URLSessionConfiguration configuration)
    : configuration_(std::move(configuration)) {
  ensureGlobalInit();
  for (int i = 0; i < CURL_LOCK_DATA_LAST; ++i)
    shareLocks_.push_back(std::make_unique<std::mutex>());
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<URLSession*>(self)->shareLocks_[data]->lock();
      });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
        static_cast<URLSession*>(self)->shareLocks_[data]->unlock();
      });
  // Not the connections: libcurl does not support sharing them between threads, and eight
  // senders at once corrupted its memory within minutes. Each pooled handle keeps its own.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
}

URLSession::~URLSession() {
  idle_.clear();
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

URLSession& URLSession::shared() {
  static URLSession session;
  return session;
}

std::unique_ptr<URLSession::Handle> URLSession::takeHandle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  return handle;
}

void URLSession::returnHandle(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(handle));
}

HTTPResponse URLSession::send(const URLRequest& request, std::stop_token stop) {
  if (stop.stop_requested()) throw CancellationError();
  auto handle = takeHandle();
  if (!handle->curl)
    throw URLError(URLError::unknown, tableText("The request couldn’t be started."));
  CURL* curl = handle->curl;
  // A reset keeps the handle's open connections; only the options go.
  curl_easy_reset(curl);

  Exchange exchange;
  exchange.stop = stop;
  exchange.maximumBodySize = request.maximumBodySize;
  exchange.curl = curl;
  exchange.onBody = &request.onBody;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!configuration_.certificateAuthorityFile.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, configuration_.certificateAuthorityFile.c_str());
  curl_slist* connectTo = nullptr;
  for (const auto& entry : configuration_.connectTo)
    connectTo = curl_slist_append(connectTo, entry.c_str());
  if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);

  long timeoutMillis = static_cast<long>(std::max(1.0, std::ceil(request.timeout * 1000)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMillis);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkStop);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);

  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  // Only the caller's headers: suppress the ones libcurl would add by itself.
  curl_slist* headers = nullptr;
  bool hasContentType = false, hasAccept = false;
  for (const auto& [name, value] : request.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
    if (strcasecmp(name.c_str(), "Accept") == 0) hasAccept = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  if (!hasAccept) headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  if (code == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.response.statusCode);
  // Options point at this call's buffers; clear them before the handle is pooled.
  curl_easy_reset(curl);
  returnHandle(std::move(handle));

  if (code == CURLE_ABORTED_BY_CALLBACK) throw CancellationError();
  if (exchange.bodyError) std::rethrow_exception(exchange.bodyError);
  // The body's receiver asked to stop.
  if (code == CURLE_WRITE_ERROR && request.onBody && !exchange.tooLarge) throw CancellationError();
  if (exchange.tooLarge)
    throw URLError(URLError::badServerResponse,
                   tableText("The server’s reply is larger than %@ bytes.",
                             std::to_string(request.maximumBodySize)));
  if (code != CURLE_OK) throw errorFor(code, errorText);
  return std::move(exchange.response);
}

}  // namespace tarnwick::platform
