/*
 * Keeps two texts for each engine failure: the base class gets one fit for the user, while
 * rawMessage_ holds the engine's own words. The predicates then sort failures by status code, by
 * phrases in the messages, or both, and they overlap: a 401 counts as access denied and as expired
 * sign-in alike.
 */
#include "Shared/RcloneError.h"

#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

std::string cleaned(const std::string& message) {
  if (!platform::caseInsensitiveContains(message, "rclone")) return message;
  // Reached only when the text mentions rclone; a message with "drive_id" alone is returned
  // unchanged.
  if (message.find("drive_id") != std::string::npos)
    return localized("Tarnwick couldn't find your drive. Remove this connection and add it again.");
  return localized("Something went wrong inside Tarnwick. Please try again.");
}

}  // namespace

// The base class is initialized first, so cleaned() reads the message before it is moved into
// rawMessage_.
RcloneError::RcloneError(int status, std::string message, Origin origin)
    : Error(cleaned(message)), status_(status), rawMessage_(std::move(message)), origin_(origin) {}

RcloneError::RcloneError(AsWritten, int status, std::string message)
    : Error(message), status_(status), rawMessage_(std::move(message)), origin_(Origin::command) {}

RcloneError RcloneError::asWritten(int status, std::string message) {
  return RcloneError(AsWritten{}, status, std::move(message));
}

// The origin is tested before the status, so even a 404 from a status poll gives false.
bool RcloneError::isNotFound() const {
  if (origin_ == Origin::jobMachinery) return false;
  if (status_ == 404) return true;
  return anyMessage([](std::string_view text) {
    return platform::caseInsensitiveContainsAny(text, {"not found", "doesn't exist"});
  });
}

bool RcloneError::isAccessDenied() const {
  if (status_ == 401 || status_ == 403) return true;
  return anyMessage([](std::string_view text) {
    return platform::caseInsensitiveContainsAny(
        text, {"unauthorized", "authentication", "permission denied", "access denied",
               "invalid_grant", "login"});
  });
}

bool RcloneError::isAuthExpired() const {
  if (status_ == 401) return true;
  return anyMessage([](std::string_view text) {
    return platform::caseInsensitiveContainsAny(
        text, {"invalid_grant", "invalid_token", "expired_access_token",
               "invalidauthenticationtoken", "config reconnect", "error 401"});
  });
}

// The status is not consulted: a 403 counts only when the text names ListBuckets, in that exact
// case, along with the denial.
bool RcloneError::isListBucketsDenied() const {
  return anyMessage([](std::string_view text) {
    return text.find("ListBuckets") != std::string_view::npos &&
           (platform::caseInsensitiveContains(text, "AccessDenied") ||
            text.find("403") != std::string_view::npos);
  });
}

// Strips one prefix at most: "error in move: not found" becomes "not found", but "error in
// sync/copy: x" stays whole, since \w+ does not match the slash.
std::string RcloneError::withoutErrorPrefix(const std::string& text) {
  static const platform::Regex prefix(R"(^(error in \w+: ))");
  if (auto match = prefix.firstMatch(text); match && match->start == 0)
    return text.substr(match->end);
  return text;
}

}  // namespace tarnwick
