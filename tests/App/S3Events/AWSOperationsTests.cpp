/*
 * Follows the client's S3, SQS and EventBridge operations against the fake account: finding a
 * bucket's region, turning on its notifications, making a queue and a rule that feeds it,
 * receiving messages and removing it all again. The first test walks the whole chain, where each
 * step hands its URL or ARN to the next, and ends by comparing the full list of requests. The
 * others take single operations and give them awkward input through prepared buckets or scripted
 * replies. Many checks count requests, because what is not sent matters as much as what is.
 */
#include <gtest/gtest.h>

#include "AWSTestSupport.h"
#include "Platform/CloudSync/Crypto.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Response = FakeAWSServer::Response;
using Request = FakeAWSServer::Request;

using AWSOperations = FakeAWSTest;

namespace {

// These pieces are joined into exact expected documents. The client edits the configuration as
// text, so declaration, namespace and spacing have to survive byte for byte.
const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string ns = "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
const std::string eventBridge = "<EventBridgeConfiguration></EventBridgeConfiguration>";

}  // namespace

// The whole life of the change-event plumbing against the fake account, every request's
// signature checked by the server.
TEST_F(AWSOperations, SetUpReceiveAndCleanUp) {
  server.addBucket("alpha", "us-east-1");
  server.addBucket("beta", "eu-west-1");
  EXPECT_EQ(client.listBuckets(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(client.bucketRegion("alpha"), "us-east-1");
  EXPECT_EQ(client.bucketRegion("beta"), "eu-west-1");  // from a redirect's header

  client.enableEventBridge("beta", "eu-west-1");
  EXPECT_EQ(server.notificationConfiguration("beta"), xmlHead + "<NotificationConfiguration " + ns +
                                                          ">" + eventBridge +
                                                          "</NotificationConfiguration>");
  client.enableEventBridge("beta", "eu-west-1");  // already on: read, not written

  const std::string region = "eu-west-1";
  // Asks for the queue's URL first and creates the queue when there is none. The action list below
  // shows GetQueueUrl and CreateQueue for this call, but GetQueueUrl alone for the repeat.
  auto url = client.ensureQueue("tarnwick-q", region);
  EXPECT_EQ(url, "https://sqs.eu-west-1.amazonaws.com/123456789012/tarnwick-q");
  // In seconds: 24 × 3600, one day.
  EXPECT_EQ(server.queueAttributes("tarnwick-q").at("MessageRetentionPeriod"), "86400");
  EXPECT_EQ(client.ensureQueue("tarnwick-q", region), url);  // found, not made again
  auto queueARN = client.queueARN(url, region);
  EXPECT_EQ(queueARN, "arn:aws:sqs:eu-west-1:123456789012:tarnwick-q");

  // The inner braces with a single string become arrays and the key-value pairs become objects.
  // The pattern is sent as text with its keys sorted, so "detail" comes before "source" below
  // although it is given second.
  JSON pattern{{"source", {"aws.s3"}}, {"detail", {{"bucket", {{"name", {"beta"}}}}}}};
  auto ruleARN = client.putRule("tarnwick-r", pattern, region);
  EXPECT_EQ(ruleARN, "arn:aws:events:eu-west-1:123456789012:rule/tarnwick-r");
  auto rule = server.rule("tarnwick-r");
  EXPECT_EQ(rule["EventPattern"], R"({"detail":{"bucket":{"name":["beta"]}},"source":["aws.s3"]})");
  EXPECT_EQ(rule["State"], "ENABLED");
  EXPECT_EQ(rule["Description"],
            "Tarnwick: tells this Mac about changes so its Finder drive updates straight away");

  // Needs the ARNs of both rule and queue, so it can't come before putRule and queueARN. The
  // policy lets EventBridge send to this queue, and the condition narrows that to this one rule.
  client.setQueuePolicy(ruleARN, url, queueARN, region);
  EXPECT_EQ(
      server.queueAttributes("tarnwick-q").at("Policy"),
      R"({"Statement":[{"Action":"sqs:SendMessage","Condition":{"ArnEquals":{"aws:SourceArn":)"
      R"("arn:aws:events:eu-west-1:123456789012:rule/tarnwick-r"}},"Effect":"Allow",)"
      R"("Principal":{"Service":"events.amazonaws.com"},)"
      R"("Resource":"arn:aws:sqs:eu-west-1:123456789012:tarnwick-q"}],"Version":"2012-10-17"})");
  client.putTarget("tarnwick-r", queueARN, region);
  // The target's ID is "tarnwick", the same one removeRule names later; if the two differed, the
  // target would stay on the rule.
  EXPECT_EQ(server.rule("tarnwick-r")["Targets"], (JSON{{"tarnwick", queueARN}}));

  EXPECT_TRUE(client.receiveMessages(url, region).empty());
  for (const char* body : {"one", "two", "three"}) server.sendMessage("tarnwick-q", body);
  auto messages = client.receiveMessages(url, region);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].body, "one");
  EXPECT_EQ(messages[2].body, "three");
  // Goes out as one batch request. Each entry's Id is its position in the list, written as a
  // string, and the receipt handle identifies the message to delete.
  client.deleteMessages({messages[0].receipt, messages[1].receipt, messages[2].receipt}, url,
                        region);
  EXPECT_EQ(server.messagesInFlight("tarnwick-q"), 0u);
  auto deleteBody = platform::parseJSON(server.requests().back().body).value();
  EXPECT_EQ(deleteBody["Entries"][0]["Id"], "0");
  EXPECT_EQ(deleteBody["Entries"][1]["Id"], "1");
  EXPECT_EQ(deleteBody["Entries"][2]["Id"], "2");
  EXPECT_EQ(deleteBody["Entries"][2]["ReceiptHandle"], messages[2].receipt);

  auto before = server.requests().size();
  client.deleteMessages({}, url, region);
  EXPECT_EQ(server.requests().size(), before);  // nothing to delete, nothing sent

  // Targets are removed before the rule, because EventBridge doesn't delete a rule that still has
  // some. The repeat stops after RemoveTargets reports the rule missing, which is why the list
  // below has no second DeleteRule.
  client.removeRule("tarnwick-r", region);
  EXPECT_FALSE(server.hasRule("tarnwick-r"));
  client.removeRule("tarnwick-r", region);  // gone already: still fine
  client.deleteQueue(url, region);
  EXPECT_FALSE(server.hasQueue("tarnwick-q"));

  // One entry per request, in order. The second enableEventBridge shows as a GET without a PUT,
  // and the empty deleteMessages leaves no trace. An extra or missing round trip in one of the
  // calls above fails here.
  EXPECT_EQ(actions(), (std::vector<std::string>{"GET /",
                                                 "HEAD /alpha",
                                                 "HEAD /beta",
                                                 "GET /beta?notification=",
                                                 "PUT /beta?notification=",
                                                 "GET /beta?notification=",
                                                 "AmazonSQS.GetQueueUrl",
                                                 "AmazonSQS.CreateQueue",
                                                 "AmazonSQS.GetQueueUrl",
                                                 "AmazonSQS.GetQueueAttributes",
                                                 "AWSEvents.PutRule",
                                                 "AmazonSQS.SetQueueAttributes",
                                                 "AWSEvents.PutTargets",
                                                 "AmazonSQS.ReceiveMessage",
                                                 "AmazonSQS.ReceiveMessage",
                                                 "AmazonSQS.DeleteMessageBatch",
                                                 "AWSEvents.RemoveTargets",
                                                 "AWSEvents.DeleteRule",
                                                 "AWSEvents.RemoveTargets",
                                                 "AmazonSQS.DeleteQueue"}));
  // Index 13 is the first ReceiveMessage in the list above. It asks for up to ten messages and
  // lets SQS hold the request for up to 20 seconds while the queue is empty.
  auto receive = platform::parseJSON(server.requests()[13].body).value();
  EXPECT_EQ(receive,
            (JSON{{"QueueUrl", url}, {"MaxNumberOfMessages", 10}, {"WaitTimeSeconds", 20}}));
}

TEST_F(AWSOperations, NotificationConfigurationEdits) {
  const std::string queue =
      "<QueueConfiguration><Id>keep</Id><Queue>arn:aws:sqs:eu-west-1:1:q</Queue>"
      "<Event>s3:ObjectCreated:*</Event></QueueConfiguration>";
  struct Case {
    std::string given;
    std::string written;  // empty: no PUT
  };
  // A self-closed root is opened up to hold the new element. Where other settings exist, the
  // element goes in after them, just before the closing tag, and the queue entry stays untouched.
  // No XML declaration is added where none was given. The last two cases already have the element,
  // self-closed or with content, so nothing is written.
  const Case cases[] = {
      {xmlHead + "<NotificationConfiguration " + ns + "/>",
       xmlHead + "<NotificationConfiguration " + ns + ">" + eventBridge +
           "</NotificationConfiguration>"},
      {"<NotificationConfiguration>" + queue + "</NotificationConfiguration>",
       "<NotificationConfiguration>" + queue + eventBridge + "</NotificationConfiguration>"},
      {"<NotificationConfiguration><EventBridgeConfiguration/></NotificationConfiguration>", ""},
      {"<NotificationConfiguration>" + queue +
           "<EventBridgeConfiguration><x/></EventBridgeConfiguration></NotificationConfiguration>",
       ""},
  };
  int bucket = 0;
  for (const auto& test : cases) {
    // A new name for each case, so no bucket starts with the configuration an earlier case left
    // behind.
    std::string name = "bucket" + std::to_string(++bucket);
    server.addBucket(name, "eu-central-1", test.given);
    auto before = server.requests().size();
    client.enableEventBridge(name, "eu-central-1");
    auto requests = server.requests();
    if (test.written.empty()) {
      // One more request: the GET. Where something is written, the PUT makes it two.
      EXPECT_EQ(requests.size(), before + 1) << test.given;
      EXPECT_EQ(server.notificationConfiguration(name), test.given);
    } else {
      ASSERT_EQ(requests.size(), before + 2) << test.given;
      // The server has checked the digest against the bytes it got; check its form too.
      EXPECT_EQ(requests.back().header("Content-MD5"),
                platform::base64Encoded(platform::md5(test.written)));
      EXPECT_EQ(server.notificationConfiguration(name), test.written);
    }
  }

  // A PUT replaces the bucket's whole notification configuration. A document the client can't make
  // sense of must therefore end in an error, or settings it failed to read would be lost.
  for (const char* unexpected : {" ", "<Other/>"}) {
    server.addBucket("odd", "eu-central-1", unexpected);
    auto before = server.requests().size();
    auto error = errorOf([&] { client.enableEventBridge("odd", "eu-central-1"); });
    EXPECT_EQ(error.code(), "UnexpectedNotifications");
    EXPECT_EQ(error.message(), "Couldn't read the bucket's notifications");
    EXPECT_EQ(server.requests().size(), before + 1);  // no PUT
  }
}

TEST_F(AWSOperations, BucketRegionComesOnlyFromAPlausibleHeader) {
  server.addBucket("elsewhere", "ap-southeast-2");
  EXPECT_EQ(client.bucketRegion("elsewhere"), "ap-southeast-2");
  // An unknown bucket's reply carries no region header, and the status in the message tells this
  // case from the 403 below.
  auto missing = errorOf([&] { client.bucketRegion("missing"); });
  EXPECT_EQ(missing.code(), "NoRegion");
  EXPECT_EQ(missing.message(), "S3 didn't say where the bucket is (404)");

  // A region becomes part of host names: anything but a plain region name counts as none.
  for (const std::string& region : std::vector<std::string>{
           "", "EU-WEST-1", "evil.example.com", "eu-west-1/x", "eu west 1", std::string(33, 'a')}) {
    server.script([&](const Request&) {
      return std::optional<Response>(Response{403, {{"x-amz-bucket-region", region}}, ""});
    });
    auto error = errorOf([&] { client.bucketRegion("b"); });
    EXPECT_EQ(error.code(), "NoRegion") << region;
    EXPECT_EQ(error.message(), "S3 didn't say where the bucket is (403)");
  }
}

TEST_F(AWSOperations, RepliesMissingWhatTheCallNeeds) {
  std::string action;
  JSON reply;
  // Replaces the reply for the one action named in the variable; with nullopt the fake handles the
  // request as usual. Both variables are captured by reference, so assigning to them below changes
  // the next reply without a new script.
  server.script([&](const Request& request) -> std::optional<Response> {
    if (request.action() != action) return std::nullopt;
    return json(200, reply.dump());
  });
  const std::string region = "eu-west-1";

  // A successful reply without a URL counts as no queue: queueURL returns an empty string, and
  // ensureQueue goes on to create it.
  action = "AmazonSQS.GetQueueUrl", reply = JSON::object();
  EXPECT_EQ(client.queueURL("q", region), "");
  EXPECT_EQ(client.ensureQueue("q", region),
            "https://sqs.eu-west-1.amazonaws.com/123456789012/q");  // made after all

  // The lookup now gets the fake's own answer, which knows no "fresh", so the call reaches
  // CreateQueue. A URL that is a number is treated like a missing one.
  action = "AmazonSQS.CreateQueue", reply = {{"QueueUrl", 7}};
  EXPECT_EQ(errorOf([&] { client.ensureQueue("fresh", region); }).code(), "NoQueue");

  action = "AmazonSQS.GetQueueAttributes", reply = {{"Attributes", {{"Other", "x"}}}};
  EXPECT_EQ(errorOf([&] { client.queueARN("u", region); }).code(), "NoQueueArn");
  // Here Attributes is a string and not an object, which must give the same error and not a failed
  // lookup.
  reply = {{"Attributes", "QueueArn"}};
  EXPECT_EQ(errorOf([&] { client.queueARN("u", region); }).message(), "SQS returned no queue ARN");

  action = "AWSEvents.PutRule", reply = JSON::object();
  auto noRule = errorOf([&] { client.putRule("r", {{"source", {"aws.s3"}}}, region); });
  EXPECT_EQ(noRule.description(), "NoRuleArn: EventBridge returned no rule");

  // PutTargets can answer 200 and still have failed, so the client has to look at
  // FailedEntryCount. Zero passes; otherwise the failed entries, as JSON text, become the message,
  // which is empty when the reply lists none.
  action = "AWSEvents.PutTargets";
  reply = {{"FailedEntryCount", 0}};
  client.putTarget("r", "arn", region);
  reply = {{"FailedEntryCount", 1},
           {"FailedEntries", {{{"ErrorCode", "AccessDenied"}, {"TargetId", "tarnwick"}}}}};
  auto failed = errorOf([&] { client.putTarget("r", "arn", region); });
  EXPECT_EQ(failed.code(), "TargetFailed");
  EXPECT_EQ(failed.message(), R"([{"ErrorCode":"AccessDenied","TargetId":"tarnwick"}])");
  reply = {{"FailedEntryCount", 2}};
  EXPECT_EQ(errorOf([&] { client.putTarget("r", "arn", region); }).message(), "");
  // The largest unsigned 64-bit number. Read as a signed one it would be -1, and a test for more
  // than zero would miss the failure.
  reply = JSON::parse(R"({"FailedEntryCount": 18446744073709551615})");
  EXPECT_EQ(errorOf([&] { client.putTarget("r", "arn", region); }).code(), "TargetFailed");

  action = "AmazonSQS.ReceiveMessage";
  // An entry needs both a body and a receipt that are strings. The second lacks its receipt and
  // the third has a number for a body, so two of the four are returned, in their order.
  JSON messages = {{{"Body", "kept"}, {"ReceiptHandle", "r1"}},
                   {{"Body", "no receipt"}},
                   {{"Body", 5}, {"ReceiptHandle", "r3"}},
                   {{"Body", "also kept"}, {"ReceiptHandle", "r5"}}};
  reply = {{"Messages", messages}};
  EXPECT_EQ(client.receiveMessages("u", region),
            (std::vector<AWSClient::Message>{{"kept", "r1"}, {"also kept", "r5"}}));
  // Not an array of objects: nothing is applied, so nothing is deleted.
  messages.push_back("not an object");
  // A string, an array with one stray string at its end, and a bare object. The stray string
  // discards the two good messages as well, unlike a faulty object, which is skipped alone.
  for (const JSON& notMessages : {JSON("none"), messages, JSON{{"Body", "b"}}}) {
    reply = {{"Messages", notMessages}};
    EXPECT_TRUE(client.receiveMessages("u", region).empty()) << notMessages.dump();
  }
}

TEST_F(AWSOperations, RuleRemovalToleratesOnlyNotFound) {
  struct Case {
    std::string removeTargets, deleteRule;  // error types; empty: success
    std::vector<std::string> sent;
    std::string thrown;  // empty: success
  };
  // Not found counts as done at either step. From RemoveTargets it also ends the call, as there is
  // no rule left to delete; the prefix in the second case shows that the shortened error type is
  // compared. Other errors are thrown, and one from RemoveTargets keeps DeleteRule from being
  // sent.
  const std::vector<Case> cases{
      {"ResourceNotFoundException", "", {"AWSEvents.RemoveTargets"}, ""},
      {"",
       "com.amazonaws.events#ResourceNotFoundException",
       {"AWSEvents.RemoveTargets", "AWSEvents.DeleteRule"},
       ""},
      {"AccessDeniedException", "", {"AWSEvents.RemoveTargets"}, "AccessDeniedException"},
      {"",
       "ValidationException",
       {"AWSEvents.RemoveTargets", "AWSEvents.DeleteRule"},
       "ValidationException"},
  };
  for (const auto& test : cases) {
    // A server of its own for each case, so its recorded requests are those of a single
    // removeRule. The client copy keeps the fixture's keys and token, which this server is given
    // too.
    FakeAWSServer fresh(accessKey, secretKey, token);
    AWSClient freshClient = client;
    freshClient.session = fresh.session();
    fresh.script([&](const Request& request) -> std::optional<Response> {
      const std::string& type =
          request.action() == "AWSEvents.RemoveTargets" ? test.removeTargets : test.deleteRule;
      if (type.empty()) return json(200, "{}");
      return json(400, JSON{{"__type", type}, {"message", "no"}}.dump());
    });
    if (test.thrown.empty())
      EXPECT_NO_THROW(freshClient.removeRule("r", "eu-west-1"));
    else
      EXPECT_EQ(errorOf([&] { freshClient.removeRule("r", "eu-west-1"); }).code(), test.thrown);
    std::vector<std::string> sent;
    for (const auto& request : fresh.requests()) sent.push_back(request.action());
    EXPECT_EQ(sent, test.sent) << test.removeTargets << "/" << test.deleteRule;
    // The first request is RemoveTargets in each case, and its Ids must hold the ID that putTarget
    // assigned.
    auto body = platform::parseJSON(fresh.requests().front().body).value();
    EXPECT_EQ(body, (JSON{{"Rule", "r"}, {"Ids", {"tarnwick"}}}));
  }
}
