#pragma once

#include <exception>
#include <string>

namespace tarnwick {

// Base of every error the system throws: carries the text a user may read.
class Error : public std::exception {
 public:
  explicit Error(std::string description) : description_(std::move(description)) {}
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

// What a caught error says: an exception's text (an Error's description), or `unknown` for
// anything else that was thrown.
inline std::string describeError(std::exception_ptr error,
                                 const std::string& unknown = "Unknown error") {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return unknown;
  }
}

namespace platform {

// A transport failure of URL loading. Codes follow the platform's URL error domain, which
// callers compare against.
class URLError : public Error {
 public:
  enum Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    badServerResponse = -1011,
    notConnectedToInternet = -1009,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
  };
  URLError(int code, std::string description) : Error(std::move(description)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Errors of the platform's general ("Cocoa") domain.
class CocoaError : public Error {
 public:
  enum Code : int {
    fileReadCorruptFile = 259,
    fileWriteUnknown = 512,
    userCancelled = 3072,
    featureUnsupported = 3328,
  };
  CocoaError(int code, std::string description) : Error(std::move(description)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The calling task was cancelled.
class CancellationError : public Error {
 public:
  CancellationError() : Error("The operation was cancelled.") {}
};

}  // namespace platform
}  // namespace tarnwick
