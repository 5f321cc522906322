#pragma once

#include <map>
#include <string>
#include <string_view>

#include "Platform/Foundation/Error.h"

namespace tarnwick::platform {

// An error as the system receives it from a drive's provider: an error domain, a code and
// user information, whose localised description (when present) is the error's description.
// It carries the File Provider codes as well as the general ("Cocoa") ones the provider
// hands back.
class FileProviderError : public Error {
 public:
  static constexpr std::string_view fileProviderDomain = "NSFileProviderErrorDomain";
  static constexpr std::string_view cocoaDomain = "NSCocoaErrorDomain";
  // The user-information key of the description.
  static constexpr std::string_view localizedDescriptionKey = "NSLocalizedDescription";

  enum Code : int {
    notAuthenticated = -1000,
    filenameCollision = -1001,
    syncAnchorExpired = -1002,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    directoryNotEmpty = -1007,
    providerNotFound = -2001,
    excludedFromSync = -2010,
  };

  using UserInfo = std::map<std::string, std::string>;

  // A File Provider error with empty user information.
  explicit FileProviderError(Code code);
  FileProviderError(std::string domain, int code, UserInfo userInfo = {});

  // A Cocoa-domain error; with a description, it is kept in the user information.
  static FileProviderError cocoa(int code);
  static FileProviderError cocoa(int code, std::string description);

  const std::string& domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  const UserInfo& userInfo() const noexcept { return userInfo_; }

  bool is(std::string_view domain, int code) const { return domain_ == domain && code_ == code; }
  bool operator==(const FileProviderError& other) const {
    return domain_ == other.domain_ && code_ == other.code_ && userInfo_ == other.userInfo_;
  }

 private:
  std::string domain_;
  int code_;
  UserInfo userInfo_;
};

}  // namespace tarnwick::platform
