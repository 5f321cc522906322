// The AWS calls of the change events: finding buckets and their regions, switching on the
// buckets' EventBridge delivery, and making, reading and removing the queues and rules.
#include <algorithm>

#include "App/S3Events/AWSClient.h"
#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/Regex.h"

namespace tarnwick {

using namespace platform;

namespace {

constexpr double requestTimeout = 30;
// The server holds a receive for up to 20 s; leave room for the reply to arrive.
constexpr double receiveTimeout = 40;
// The two services speak different versions of the JSON protocol, so these content types are not
// interchangeable.
constexpr std::string_view sqsType = "application/x-amz-json-1.0";
constexpr std::string_view eventsType = "application/x-amz-json-1.1";

// Compares the end of the code, so a prefix that jsonRequest did not strip does no harm.
bool isNotFound(const AWSError& error) {
  return error.code().ends_with("ResourceNotFoundException");
}

std::string sqsTarget(std::string_view action) {
  return "AmazonSQS." + std::string(action);
}
std::string eventsTarget(std::string_view action) {
  return "AWSEvents." + std::string(action);
}

}  // namespace

// The listing names no bucket, so it goes to the us-east-1 endpoint whatever regions the buckets
// are in. The pattern takes the first Name after each opening Bucket tag and ignores names
// elsewhere in the reply.
std::vector<std::string> AWSClient::listBuckets(std::stop_token stop) const {
  auto response = s3Request("GET", "us-east-1", "/", {}, {}, "", stop);
  return regexCaptures("<Bucket>.*?<Name>(.*?)</Name>", decodedUTF8(response.body));
}

// Goes through signedRequest rather than s3Request, which would throw on a 301 or 403 and lose the
// header. HEAD is enough, since the body is not used.
std::string AWSClient::bucketRegion(std::string_view bucket, std::stop_token stop) const {
  // Asked of the global endpoint whatever the bucket's region; only the header counts, so a
  // redirect or a refusal tells the region as well as a success does.
  auto response = signedRequest("s3", "us-east-1", "HEAD", s3Host("us-east-1"),
                                "/" + std::string(bucket), {}, {}, "", requestTimeout, stop);
  auto region = response.header("x-amz-bucket-region");
  // The region becomes part of the host names that signed requests go to.
  if (region && isPlausibleRegion(*region)) return *region;
  // Reached when the header is absent or its value could not be part of a host name; the status in
  // the message tells a 404 from a 403.
  throw AWSError("NoRegion",
                 "S3 didn't say where the bucket is (" + std::to_string(response.statusCode) + ")");
}

// S3 replaces the whole notification configuration on a PUT, so the current document is fetched,
// extended by one element and sent back complete.
void AWSClient::enableEventBridge(std::string_view bucket, std::string_view region,
                                  std::stop_token stop) const {
  std::string path = "/" + std::string(bucket);
  // The empty value still produces an equals sign, so the request ends in "?notification=".
  AWSQuery query{{"notification", ""}};
  auto response = s3Request("GET", region, path, query, {}, "", stop);
  // Edited as text, so every other configuration of the bucket goes back as it was.
  std::string text = decodedUTF8(response.body);
  // The tag is searched for without its closing bracket, so a self-closing element counts as well.
  // Delivery that is already on causes no write, which lets this be called repeatedly.
  if (text.find("<EventBridgeConfiguration") != std::string::npos) return;

  static constexpr std::string_view closing = "</NotificationConfiguration>";
  static constexpr std::string_view element =
      "<EventBridgeConfiguration></EventBridgeConfiguration>";
  if (auto at = text.find(closing); at != std::string::npos) {
    // The new element goes in just before the end tag, after all existing configurations.
    text.replace(at, closing.size(), std::string(element) + std::string(closing));
  } else {
    // A bucket without notifications may answer with a self-closing root, which has no end tag to
    // insert before.
    static const Regex selfClosing("<NotificationConfiguration[^>]*/>");
    auto match = selfClosing.firstMatch(text);
    if (!match)
      throw AWSError("UnexpectedNotifications", "Couldn't read the bucket's notifications");
    // Cuts the final "/>" and puts ">" in its place, so the attributes survive:
    // <NotificationConfiguration xmlns="x"/> becomes <NotificationConfiguration xmlns="x">.
    std::string opening = text.substr(match->start, match->end - match->start - 2) + ">";
    text.replace(match->start, match->end - match->start,
                 opening + std::string(element) + std::string(closing));
  }
  // The digest must cover the edited text, so it is taken after the last change. The header
  // carries the digest in base64, not in hexadecimal.
  AWSHeaders headers{{"Content-MD5", base64Encoded(md5(text))}};
  s3Request("PUT", region, path, query, headers, text, stop);
}

// A queue that does not exist surfaces as the AWSError thrown by jsonRequest; the empty string
// means a successful reply that held no URL.
std::string AWSClient::queueURL(std::string_view name, std::string_view region,
                                std::stop_token stop) const {
  auto reply = jsonRequest("sqs", sqsTarget("GetQueueUrl"), sqsType, {{"QueueName", name}}, region,
                           requestTimeout, stop);
  return stringMember(reply, "QueueUrl").value_or("");
}

// An existing queue is returned as it is; the retention period below applies only to a queue
// created here.
std::string AWSClient::ensureQueue(std::string_view name, std::string_view region,
                                   std::stop_token stop) const {
  try {
    if (auto url = queueURL(name, region, stop); !url.empty()) return url;
  } catch (const CancellationError&) {
    // Has to stand before the broader handler, or a requested stop would go on to create a queue.
    throw;
  } catch (const std::exception&) {
    // A missing queue and a failed look-up alike: creating it answers both.
  }
  // SQS takes attribute values as strings, even numbers; the retention of 86400 seconds is one
  // day.
  JSON params{{"QueueName", name}, {"Attributes", {{"MessageRetentionPeriod", messageRetention}}}};
  auto reply =
      jsonRequest("sqs", sqsTarget("CreateQueue"), sqsType, params, region, requestTimeout, stop);
  if (auto url = stringMember(reply, "QueueUrl")) return *url;
  throw AWSError("NoQueue", "SQS returned no queue");
}

// SQS calls address a queue by its URL, but the policy and the rule's target name it by ARN, so
// this turns one into the other.
std::string AWSClient::queueARN(std::string_view queueURL, std::string_view region,
                                std::stop_token stop) const {
  JSON params{{"QueueUrl", queueURL}, {"AttributeNames", JSON::array({"QueueArn"})}};
  auto reply = jsonRequest("sqs", sqsTarget("GetQueueAttributes"), sqsType, params, region,
                           requestTimeout, stop);
  if (const JSON* attributes = member(reply, "Attributes"))
    if (auto arn = stringMember(*attributes, "QueueArn")) return *arn;
  // Throwing keeps an empty ARN from ending up in a policy or a target.
  throw AWSError("NoQueueArn", "SQS returned no queue ARN");
}

// Grants one action on one queue to the EventBridge service, and only for events coming from the
// given rule. Both ARNs go into the text, so the queue and the rule must exist before the policy
// can be built.
JSON AWSClient::queuePolicy(std::string_view queueARN, std::string_view ruleARN) {
  JSON statement{{"Effect", "Allow"},
                 {"Principal", {{"Service", eventBridgePrincipal}}},
                 {"Action", "sqs:SendMessage"},
                 {"Resource", queueARN},
                 {"Condition", {{"ArnEquals", {{"aws:SourceArn", ruleARN}}}}}};
  // Version names the policy language, not a revision of this policy. The explicit array keeps the
  // single statement inside a list.
  return JSON{{"Version", "2012-10-17"}, {"Statement", JSON::array({statement})}};
}

void AWSClient::setQueuePolicy(std::string_view ruleARN, std::string_view queueURL,
                               std::string_view queueARN, std::string_view region,
                               std::stop_token stop) const {
  // The policy travels as a string holding JSON within the JSON request, hence the separate
  // jsonText call. It becomes the queue's entire Policy attribute, so a later call for another
  // rule replaces the earlier permission.
  JSON params{{"QueueUrl", queueURL},
              {"Attributes", {{"Policy", jsonText(queuePolicy(queueARN, ruleARN))}}}};
  jsonRequest("sqs", sqsTarget("SetQueueAttributes"), sqsType, params, region, requestTimeout,
              stop);
}

std::vector<AWSClient::Message> AWSClient::receiveMessages(std::string_view queueURL,
                                                           std::string_view region,
                                                           std::stop_token stop) const {
  // A long poll: SQS answers as soon as messages are there, or with none after 20 seconds.
  // Received messages are only hidden for a while and come back unless deleteMessages is given
  // their receipts.
  JSON params{{"QueueUrl", queueURL}, {"MaxNumberOfMessages", 10}, {"WaitTimeSeconds", 20}};
  auto reply = jsonRequest("sqs", sqsTarget("ReceiveMessage"), sqsType, params, region,
                           receiveTimeout, stop);
  std::vector<Message> messages;
  // Only an array of objects is a list of messages: one stray entry makes the reply not one
  // to act on, and its well-formed messages stay in the queue for another reply.
  const JSON* list = member(reply, "Messages");
  // SQS may leave the list out when the queue is empty, so a missing list is an ordinary empty
  // result.
  if (!list || !list->is_array() ||
      !std::all_of(list->begin(), list->end(), [](const JSON& entry) { return entry.is_object(); }))
    return messages;
  for (const auto& entry : *list) {
    auto body = stringMember(entry, "Body");
    auto receipt = stringMember(entry, "ReceiptHandle");
    // An entry without a receipt could not be deleted later, and one without a body has nothing to
    // read, so both are left out.
    if (body && receipt) messages.push_back({*body, *receipt});
  }
  return messages;
}

void AWSClient::deleteMessages(const std::vector<std::string>& receipts, std::string_view queueURL,
                               std::string_view region, std::stop_token stop) const {
  // SQS rejects a batch without entries.
  if (receipts.empty()) return;
  JSON entries = JSON::array();
  // An Id only has to be unique within its batch, so the index serves: three receipts get "0", "1"
  // and "2". SQS accepts at most ten entries per batch, the same number receiveMessages asks for,
  // so callers must not pass more.
  for (size_t i = 0; i < receipts.size(); ++i)
    entries.push_back({{"Id", std::to_string(i)}, {"ReceiptHandle", receipts[i]}});
  jsonRequest("sqs", sqsTarget("DeleteMessageBatch"), sqsType,
              {{"QueueUrl", queueURL}, {"Entries", entries}}, region, requestTimeout, stop);
}

// No error code is tolerated here, unlike in removeRule; the caller sees each AWSError.
void AWSClient::deleteQueue(std::string_view queueURL, std::string_view region,
                            std::stop_token stop) const {
  jsonRequest("sqs", sqsTarget("DeleteQueue"), sqsType, {{"QueueUrl", queueURL}}, region,
              requestTimeout, stop);
}

// PutRule creates the rule or overwrites the one of the same name, so repeating the call is
// harmless. The returned ARN is what setQueuePolicy needs.
std::string AWSClient::putRule(std::string_view name, const JSON& pattern, std::string_view region,
                               std::stop_token stop) const {
  JSON params{{"Name", name},
              {"EventPattern", jsonText(pattern)},
              {"State", "ENABLED"},
              {"Description", ruleDescription}};
  auto reply = jsonRequest("events", eventsTarget("PutRule"), eventsType, params, region,
                           requestTimeout, stop);
  if (auto arn = stringMember(reply, "RuleArn")) return *arn;
  throw AWSError("NoRuleArn", "EventBridge returned no rule");
}

void AWSClient::putTarget(std::string_view ruleName, std::string_view queueARN,
                          std::string_view region, std::stop_token stop) const {
  // The fixed Id makes a repeated call replace the target instead of adding a second one, and
  // removeRule relies on the same Id to detach it.
  JSON params{{"Rule", ruleName},
              {"Targets", JSON::array({{{"Id", targetID}, {"Arn", queueARN}}})}};
  auto reply = jsonRequest("events", eventsTarget("PutTargets"), eventsType, params, region,
                           requestTimeout, stop);
  // A count beyond the 64-bit range is still a count of failures.
  const JSON* count = member(reply, "FailedEntryCount");
  // PutTargets can answer with a success status and still have refused the target, so the count
  // decides. A reply without a count is taken as success.
  bool failed = count && count->is_number_unsigned()
                    ? count->get<std::uint64_t>() > 0
                    : integerMember(reply, "FailedEntryCount").value_or(0) > 0;
  if (failed) {
    const JSON* failed = member(reply, "FailedEntries");
    throw AWSError("TargetFailed", failed ? jsonText(*failed) : "");
  }
}

// EventBridge will not delete a rule that still has targets, so the target goes first. A rule that
// is already gone counts as removed, so the clean-up can be run again.
void AWSClient::removeRule(std::string_view name, std::string_view region,
                           std::stop_token stop) const {
  try {
    jsonRequest("events", eventsTarget("RemoveTargets"), eventsType,
                {{"Rule", name}, {"Ids", JSON::array({targetID})}}, region, requestTimeout, stop);
  } catch (const AWSError& error) {
    // Without the rule there is nothing left for the second call to delete.
    if (isNotFound(error)) return;
    throw;
  }
  try {
    jsonRequest("events", eventsTarget("DeleteRule"), eventsType, {{"Name", name}}, region,
                requestTimeout, stop);
  } catch (const AWSError& error) {
    // The rule may have disappeared between the two calls, which is the wanted outcome too.
    if (!isNotFound(error)) throw;
  }
}

}  // namespace tarnwick
