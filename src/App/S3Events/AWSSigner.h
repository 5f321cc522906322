#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/Date.h"

namespace tarnwick {

// Query pairs, not yet encoded, in the caller's order.
using AWSQuery = std::vector<std::pair<std::string, std::string>>;
// Header fields by exact name.
using AWSHeaders = std::map<std::string, std::string>;

// AWS Signature Version 4 ("AWS4-HMAC-SHA256" in the Authorization header). The URL that goes
// out is built from the very strings that were signed: the path is encoded once and never
// normalised, every header is signed, and header values are trimmed only at their ends.
struct AWSSigner {
  struct Input {
    std::string service;
    std::string region;
    std::string method;
    std::string host;
    std::string path;  // absolute, not yet encoded
    AWSQuery query;
    AWSHeaders headers;
    std::string body;
  };

  struct Credentials {
    std::string_view accessKey;
    std::string_view secretKey;
    std::optional<std::string_view> sessionToken;
  };

  struct Signed {
    std::string url;
    // What was signed and is sent, "Host" included (the URL loader writes that line itself).
    AWSHeaders headers;
    std::string authorization;
    std::string canonicalRequest;
    std::string stringToSign;
  };

  static Signed sign(const Input& input, const Credentials& credentials, platform::Date now);

  // The steps, each as the published rules describe it.
  static std::string percentEncoded(std::string_view text);
  static std::string canonicalPath(std::string_view path);
  static std::string canonicalQuery(const AWSQuery& query);
  // "yyyyMMddTHHmmssZ" in UTC.
  static std::string timestamp(platform::Date date);
  struct CanonicalRequest {
    std::string text;
    std::string signedHeaders;
  };
  static CanonicalRequest canonicalRequest(
      std::string_view method, std::string_view canonicalPath, std::string_view canonicalQuery,
      const std::vector<std::pair<std::string, std::string>>& headers,
      std::string_view payloadHash);
  static std::string credentialScope(std::string_view dateStamp, std::string_view region,
                                     std::string_view service);
  static std::string stringToSign(std::string_view timestamp, std::string_view scope,
                                  std::string_view canonicalRequest);
  static std::string signature(std::string_view secretKey, std::string_view dateStamp,
                               std::string_view region, std::string_view service,
                               std::string_view stringToSign);
};

}  // namespace tarnwick
