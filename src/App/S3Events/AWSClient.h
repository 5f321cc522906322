#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "App/S3Events/AWSError.h"
#include "App/S3Events/AWSSigner.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/URLSession.h"

namespace tarnwick {

// The credentials of one AWS account and the calls made with them: S3 REST calls with XML
// error replies, JSON-protocol calls of SQS and EventBridge, and the operations of the change
// events built on them. A plain value: it holds no region and no state, so one serves every
// region of a connection and may be copied between threads. Every call blocks its thread and
// ends with CancellationError (or a failed request) when `stop` is requested.
struct AWSClient {
  std::string accessKey;
  std::string secretKey;
  std::optional<std::string> sessionToken;  // none when the account has no temporary token

  // The URL loader and the clock; the shared loader and the system clock when empty.
  std::shared_ptr<platform::URLSession> session;
  std::shared_ptr<platform::Clock> clock;

  // One message taken from a queue.
  struct Message {
    std::string body;
    std::string receipt;
    bool operator==(const Message&) const = default;
  };

  // Host names.
  static constexpr std::string_view domain = "amazonaws.com";
  static std::string s3Host(std::string_view region);
  static std::string serviceHost(std::string_view service, std::string_view region);
  // A region that may become part of a host name: lower-case letters, digits and hyphens,
  // at most 32 characters.
  static bool isPlausibleRegion(std::string_view region);

  // Signs and sends one request and returns the reply whatever its status. Throws AWSError
  // "BadURL" (nothing sent) or "NoResponse", or the URL loader's own error.
  platform::HTTPResponse signedRequest(std::string_view service, std::string_view region,
                                       std::string_view method, std::string_view host,
                                       std::string_view path, const AWSQuery& query,
                                       const AWSHeaders& headers, std::string_view body,
                                       double timeout, std::stop_token stop = {}) const;

  // An S3 REST call (path-style, 30 s); a status outside 200…299 throws the AWSError read
  // from the XML reply.
  platform::HTTPResponse s3Request(std::string_view method, std::string_view region,
                                   std::string_view path, const AWSQuery& query,
                                   const AWSHeaders& headers, std::string_view body,
                                   std::stop_token stop = {}) const;

  // An AWS JSON-protocol call: POST "/" with `params` as compact JSON. Returns the reply
  // object (the empty object when the reply is not one); an error status throws the AWSError
  // read from it.
  JSON jsonRequest(std::string_view service, std::string_view target, std::string_view contentType,
                   const JSON& params, std::string_view region, double timeout,
                   std::stop_token stop = {}) const;

  // S3.
  std::vector<std::string> listBuckets(std::stop_token stop = {}) const;
  std::string bucketRegion(std::string_view bucket, std::stop_token stop = {}) const;
  void enableEventBridge(std::string_view bucket, std::string_view region,
                         std::stop_token stop = {}) const;
  // SQS.
  std::string queueURL(std::string_view name, std::string_view region,
                       std::stop_token stop = {}) const;
  std::string ensureQueue(std::string_view name, std::string_view region,
                          std::stop_token stop = {}) const;
  std::string queueARN(std::string_view queueURL, std::string_view region,
                       std::stop_token stop = {}) const;
  void setQueuePolicy(std::string_view ruleARN, std::string_view queueURL,
                      std::string_view queueARN, std::string_view region,
                      std::stop_token stop = {}) const;
  std::vector<Message> receiveMessages(std::string_view queueURL, std::string_view region,
                                       std::stop_token stop = {}) const;
  void deleteMessages(const std::vector<std::string>& receipts, std::string_view queueURL,
                      std::string_view region, std::stop_token stop = {}) const;
  void deleteQueue(std::string_view queueURL, std::string_view region,
                   std::stop_token stop = {}) const;
  // EventBridge.
  std::string putRule(std::string_view name, const JSON& pattern, std::string_view region,
                      std::stop_token stop = {}) const;
  void putTarget(std::string_view ruleName, std::string_view queueARN, std::string_view region,
                 std::stop_token stop = {}) const;
  void removeRule(std::string_view name, std::string_view region, std::stop_token stop = {}) const;

  // The fixed texts of the rule, its target and the queues.
  static constexpr std::string_view targetID = "tarnwick";
  static constexpr std::string_view messageRetention = "86400";
  static constexpr std::string_view ruleDescription =
      "Tarnwick: tells this Mac about changes so its Finder drive updates straight away";
  static constexpr std::string_view eventBridgePrincipal = "events.amazonaws.com";

  // The queue policy that lets the rule send to the queue.
  static JSON queuePolicy(std::string_view queueARN, std::string_view ruleARN);
};

// Compact JSON with sorted keys and unescaped slashes; invalid UTF-8 in strings is repaired.
std::string jsonText(const JSON& value);

// Group 1 of every match of `pattern` (dot matches line breaks) over `text`, in order; a
// pattern that does not compile gives nothing.
std::vector<std::string> regexCaptures(std::string_view pattern, std::string_view text);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decodedUTF8(std::string_view bytes);

}  // namespace tarnwick
