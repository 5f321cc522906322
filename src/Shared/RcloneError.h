#pragma once

#include <string>
#include <string_view>

#include "Platform/Foundation/Error.h"

namespace tarnwick {

// The error of an engine request. `message` is what the user may read: an engine text that
// names the engine is replaced by one of two fixed texts. The engine's own text stays beside
// it in `rawMessage`, because the tests below must still recognise what the engine said
// (an expired token reads "... rclone config reconnect ...", which the cleaning replaces).
class RcloneError : public Error {
 public:
  // Where the error arose: in the command that was asked for, or in the machinery that follows
  // a job (a status poll that finds no such job after an engine restart, say). Only the
  // command's own errors can say anything about the item it worked on.
  enum class Origin { command, jobMachinery };

  // `status`: the HTTP status of the engine's reply, 0 when there was none.
  RcloneError(int status, std::string message, Origin origin = Origin::command);

  int status() const noexcept { return status_; }
  const std::string& message() const noexcept { return description(); }
  const std::string& rawMessage() const noexcept { return rawMessage_; }
  Origin origin() const noexcept { return origin_; }

  // The sign-in of the remote has expired or was revoked.
  bool isAuthExpired() const;
  // An S3 account that may not list its buckets.
  bool isListBucketsDenied() const;
  // The item the command worked on is not there. Never true for a failure of the job
  // machinery: "job not found" says nothing about the item, and counting it would report a
  // deletion as done when nothing was deleted.
  bool isNotFound() const;
  // The service refused the request: the sign-in or the access rights are not accepted.
  bool isAccessDenied() const;

  // True when `test` holds for the engine's text or for the cleaned message: classifiers
  // look at both, so that cleaning never hides what the engine reported.
  template <class Test>
  bool anyMessage(Test&& test) const {
    return test(std::string_view(rawMessage_)) || test(std::string_view(message()));
  }

  // Removes a leading "error in <word>: " that the engine puts before its messages.
  static std::string withoutErrorPrefix(const std::string& text);

  // An error the engine client words itself, kept as written: it may name the engine's own
  // files (its "rclone.conf"), which the cleaning of engine texts would replace.
  static RcloneError asWritten(int status, std::string message);

 private:
  struct AsWritten {};
  RcloneError(AsWritten, int status, std::string message);

  int status_;
  std::string rawMessage_;
  Origin origin_;
};

}  // namespace tarnwick
