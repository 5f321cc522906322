#include "DriveHost/DriveErrors.h"

#include <cerrno>
#include <system_error>

#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Text.h"

namespace tarnwick {

using platform::FileProviderError;

int errnoForError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError& e) {
    if (e.domain() == FileProviderError::cocoaDomain)
      return e.code() == platform::CocoaError::userCancelled ? EINTR : EIO;
    if (e.domain() != FileProviderError::fileProviderDomain) return EIO;
    switch (e.code()) {
      case FileProviderError::noSuchItem: return ENOENT;
      case FileProviderError::filenameCollision: return EEXIST;
      case FileProviderError::directoryNotEmpty: return ENOTEMPTY;
      case FileProviderError::notAuthenticated: return EACCES;
      case FileProviderError::serverUnreachable: return EHOSTUNREACH;
      case FileProviderError::excludedFromSync: return EPERM;
      default: return EIO;
    }
  } catch (const platform::CancellationError&) {
    return EINTR;
  } catch (const platform::CocoaError& e) {
    return e.code() == platform::CocoaError::userCancelled ? EINTR : EIO;
  } catch (const std::system_error& e) {
    return e.code().category() == std::system_category() && e.code().value() > 0 ? e.code().value()
                                                                                 : EIO;
  } catch (...) {
    return EIO;
  }
}

bool isOutOfSpace(std::exception_ptr error) {
  int code = errnoForError(error);
  if (code == ENOSPC || code == EDQUOT) return true;
  auto text = errorDescription(error);
  if (platform::caseInsensitiveContainsAny(
          text, {"no space left", "not enough space", "insufficient storage", "disk full",
                 "storage full", "storage is full", "storagequotaexceeded", "storage quota",
                 "insufficient_space", "insufficientstorage", "quotalimitreached"}))
    return true;
  // "quota" alone is the account's room unless the text speaks of how often it is asked.
  return platform::caseInsensitiveContains(text, "quota") &&
         !platform::caseInsensitiveContainsAny(
             text, {"rate limit", "ratelimit", "too many requests", "queries", "requests per",
                    "per second", "per minute", "per day", "per user", "dailylimit", "daily limit",
                    "throttl"});
}

std::string errorDescription(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError& e) {
    return e.domain() + " " + std::to_string(e.code()) +
           (e.description().empty() ? "" : ": " + e.description());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

int failedWith(const platform::Logger& log, const std::string& what, std::exception_ptr error) {
  int code = errnoForError(error);
  log.error(what + ": " + errorDescription(error));
  return -code;
}

}  // namespace tarnwick
