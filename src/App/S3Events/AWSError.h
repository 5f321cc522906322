#pragma once

#include <string>

#include "Platform/Foundation/Error.h"

namespace tarnwick {

// The failure of an AWS call: the code AWS reported (or one of ours) and its message. The
// text form is "code: message", also when the message is empty.
//
// Signature errors of some services quote the canonical request, which carries the session
// token; such values are masked when the error is made, so no log line or alert can show them.
class AWSError : public Error {
 public:
  AWSError(std::string code, std::string message);

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

  // `text` with the values of security tokens and signatures replaced by "<private>".
  static std::string masked(std::string_view text);

 private:
  std::string code_;
  std::string message_;
};

}  // namespace tarnwick
