#include "App/S3Events/AWSError.h"

#include "Platform/Foundation/Regex.h"

namespace tarnwick {

AWSError::AWSError(std::string code, std::string message)
    : Error(masked(code) + ": " + masked(message)),
      code_(std::move(code)),
      message_(masked(message)) {}

std::string AWSError::masked(std::string_view text) {
  // A header line of a quoted canonical request ("x-amz-security-token:…"), the query form
  // ("X-Amz-Security-Token=…") and the signature of an Authorization value. A key is never
  // taken for the value of the key before it, so the secret after it is masked too.
  static const platform::Regex secret(
      R"(((?:x-amz-security-token\s*[:=]|signature\s*=)\s*["']?))"
      R"((?!x-amz-security-token\s*[:=]|signature\s*=)[^\s&'",;<]+)",
      platform::Regex::caseInsensitive);
  return secret.replaceAll(text, "$1<private>");
}

}  // namespace tarnwick
