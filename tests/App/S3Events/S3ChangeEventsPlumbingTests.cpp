// Set-up, clean-up and the receive loop against the fake AWS account, with the keys read
// from a real engine's S3 remote.
#include "S3ChangeEventsTestSupport.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Response = FakeAWSServer::Response;
using Request = FakeAWSServer::Request;
using CleanUpResult = S3ChangeEvents::CleanUpResult;

namespace {

const std::string eventBridgeOn =
    "<NotificationConfiguration><EventBridgeConfiguration/></NotificationConfiguration>";

Response internalFailure() {
  return {500,
          {{"Content-Type", "application/x-amz-json-1.0"}},
          R"({"__type":"com.amazon.coral.service#InternalFailure","message":"try later"})"};
}

bool isIn(const Request& request, const std::string& action, const std::string& region) {
  return request.action() == action && request.host.find("." + region + ".") != std::string::npos;
}

}  // namespace

using S3ChangeEventsPlumbing = S3ChangeEventsTest;

TEST_F(S3ChangeEventsPlumbing, SetUpBuildsEveryRegionAndConverges) {
  server.addBucket("photos", "eu-west-1");  // EventBridge off
  server.addBucket("scans", "us-east-1", eventBridgeOn);
  server.addBucket("docs", "eu-west-1", eventBridgeOn);
  makeRemote();
  auto connection = s3Connection("");
  S3ChangeEvents::saveRegions({"ap-southeast-2"}, connection, *appDefaults);

  auto awsClient = S3ChangeEvents::awsClient(connection, *engine, services());
  ASSERT_TRUE(awsClient);
  EXPECT_EQ(awsClient->sessionToken, std::optional<std::string>(token));
  auto queues = S3ChangeEvents::setUp(connection, *awsClient, services());

  std::string name = resourceName();
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0], (S3ChangeEvents::Queue{
                           "eu-west-1", "https://sqs.eu-west-1.amazonaws.com/" +
                                            std::string(FakeAWSServer::accountID) + "/" + name}));
  EXPECT_EQ(queues[1].region, "us-east-1");
  EXPECT_EQ(count("PUT /photos?notification="), 1u);
  EXPECT_EQ(count("PUT /scans?notification=") + count("PUT /docs?notification="), 0u);

  const std::string kinds =
      R"("detail-type":["Object Created","Object Deleted"],"source":["aws.s3"]})";
  EXPECT_EQ(server.rule(name, "eu-west-1")["EventPattern"],
            R"({"detail":{"bucket":{"name":["photos","docs"]}},)" + kinds);
  EXPECT_EQ(server.rule(name, "us-east-1")["EventPattern"],
            R"({"detail":{"bucket":{"name":["scans"]}},)" + kinds);
  std::string queueARN = "arn:aws:sqs:eu-west-1:123456789012:" + name;
  std::string ruleARN = "arn:aws:events:eu-west-1:123456789012:rule/" + name;
  EXPECT_EQ(server.rule(name, "eu-west-1")["Targets"], (JSON{{"tarnwick", queueARN}}));
  EXPECT_EQ(
      server.queueAttributes(name, "eu-west-1").at("Policy"),
      R"({"Statement":[{"Action":"sqs:SendMessage","Condition":{"ArnEquals":{"aws:SourceArn":")" +
          ruleARN +
          R"("}},"Effect":"Allow","Principal":{"Service":"events.amazonaws.com"},"Resource":")" +
          queueARN + R"("}],"Version":"2012-10-17"})");
  // The list is extended, never replaced: a region used before is still cleaned up later.
  EXPECT_EQ(S3ChangeEvents::storedRegions(connection, *appDefaults),
            (std::vector<std::string>{"ap-southeast-2", "eu-west-1", "us-east-1"}));
  EXPECT_TRUE(logged("tk0a1b2c3d4e: changes from AWS on for 3 buckets"));

  // Again: the same queues, nothing written to the buckets, no queue made.
  auto before = server.requests().size();
  EXPECT_EQ(S3ChangeEvents::setUp(connection, *awsClient, services()), queues);
  auto requests = server.requests();
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].method, "PUT") << requests[i].target;
    EXPECT_NE(requests[i].action(), "AmazonSQS.CreateQueue");
  }
  EXPECT_EQ(S3ChangeEvents::storedRegions(connection, *appDefaults).size(), 3u);
}

TEST_F(S3ChangeEventsPlumbing, BucketsThatCannotSendChanges) {
  server.addBucket("a", "eu-west-1");
  server.addBucket("ghost", "eu-west-1");
  server.addBucket("c", "eu-west-1");
  injectFault([](const Request& request) -> std::optional<Response> {
    if (request.action() == "HEAD /ghost") return Response{403, {}, ""};  // no region said
    return std::nullopt;
  });
  auto connection = s3Connection("");
  S3ChangeEvents::setUp(connection, client, services());
  EXPECT_EQ(server.rule(resourceName(), "eu-west-1")["EventPattern"],
            jsonText(S3ChangeEvents::eventPattern({"a", "c"}, "")));
  // The bucket's name stays out of the log.
  EXPECT_TRUE(logged(
      "tk0a1b2c3d4e: bucket <private> left out: NoRegion: S3 didn't say where the bucket is (403)"))
      << ::testing::PrintToString(logLines());
  EXPECT_TRUE(logged("tk0a1b2c3d4e: changes from AWS on for 2 buckets"));

  // No usable bucket at all, and an account without buckets: nothing is made anywhere.
  for (const auto& root : {std::string("ghost"), std::string("/ghost/sub/")}) {
    auto before = server.requests().size();
    auto error =
        errorOf([&] { S3ChangeEvents::setUp(s3Connection(root, "tk999"), client, services()); });
    EXPECT_EQ(error.code(), "NoBucket");
    EXPECT_EQ(error.message(), "No bucket could send changes");
    EXPECT_EQ(server.requests().size(), before + 1) << root;  // the region look-up only
  }
  FakeAWSServer empty(accessKey, secretKey, token);
  auto services = this->services();
  services.session = empty.session();
  AWSClient emptyClient{accessKey, secretKey, token, empty.session(), client.clock};
  auto error =
      errorOf([&] { S3ChangeEvents::setUp(s3Connection("", "tk999"), emptyClient, services); });
  EXPECT_EQ(error.code(), "NoBucket");
  EXPECT_EQ(empty.requests().size(), 1u);  // the listing only
  EXPECT_TRUE(S3ChangeEvents::storedRegions(s3Connection("", "tk999"), *appDefaults).empty());
}

// A set-up that fails half way has recorded every region it reached, so a clean-up removes
// what it made; a clean-up keeps a region whenever AWS did not say its queue is gone.
TEST_F(S3ChangeEventsPlumbing, HalfFinishedSetUpAndCleanUpOutcomes) {
  server.addBucket("a", "eu-west-1");
  server.addBucket("b", "us-east-1");
  makeRemote();
  auto connection = s3Connection("");
  injectFault([](const Request& request) -> std::optional<Response> {
    if (isIn(request, "AWSEvents.PutRule", "us-east-1")) return internalFailure();
    return std::nullopt;
  });
  auto error = errorOf([&] { S3ChangeEvents::setUp(connection, client, services()); });
  EXPECT_EQ(error.code(), "InternalFailure");
  std::string name = resourceName();
  EXPECT_TRUE(server.hasRule(name, "eu-west-1"));
  EXPECT_TRUE(server.hasQueue(name, "eu-west-1"));
  EXPECT_TRUE(server.hasQueue(name, "us-east-1"));
  EXPECT_EQ(S3ChangeEvents::storedRegions(connection, *appDefaults),
            (std::vector<std::string>{"eu-west-1", "us-east-1"}));

  // Deleting the queue fails in one region, looking it up fails in the other: both stay.
  S3ChangeEvents::saveRegions({"eu-west-1", "us-east-1", "ap-southeast-2"}, connection,
                              *appDefaults);
  injectFault([](const Request& request) -> std::optional<Response> {
    if (isIn(request, "AmazonSQS.DeleteQueue", "eu-west-1") ||
        isIn(request, "AmazonSQS.GetQueueUrl", "us-east-1"))
      return internalFailure();
    return std::nullopt;
  });
  EXPECT_EQ(S3ChangeEvents::cleanUp(connection, *engine, services()), CleanUpResult::incomplete);
  EXPECT_EQ(S3ChangeEvents::storedRegions(connection, *appDefaults),
            (std::vector<std::string>{"eu-west-1", "us-east-1"}));
  EXPECT_FALSE(server.hasRule(name, "eu-west-1"));
  EXPECT_TRUE(
      logged("tk0a1b2c3d4e: couldn't remove the rule in eu-west-1: InternalFailure: try later"));
  EXPECT_TRUE(
      logged("tk0a1b2c3d4e: couldn't remove the rule in us-east-1: InternalFailure: try later"));

  // The rule is gone already and a queue is missing: both count as removed.
  injectFault(nullptr);
  EXPECT_EQ(S3ChangeEvents::cleanUp(connection, *engine, services()), CleanUpResult::finished);
  EXPECT_FALSE(server.hasQueue(name));
  EXPECT_FALSE(server.hasRule(name));
  EXPECT_FALSE(appDefaults->object("s3.events.regions.tk0a1b2c3d4e"));
}

TEST_F(S3ChangeEventsPlumbing, CleanUpWithoutRegionsOrKeys) {
  // Nothing stored: no engine and no AWS request (this engine cannot even start).
  RcloneDaemon::Options broken;
  broken.executable = folder.path() / "no-engine";
  auto noEngine = RcloneDaemon::create(broken);
  EXPECT_EQ(S3ChangeEvents::cleanUp(s3Connection(""), *noEngine, services()),
            CleanUpResult::finished);

  auto connection = s3Connection("");
  S3ChangeEvents::saveRegions({"eu-west-1"}, connection, *appDefaults);
  EXPECT_EQ(S3ChangeEvents::cleanUp(connection, *noEngine, services()), CleanUpResult::incomplete);
  // The engine has no such remote: its configuration is empty.
  EXPECT_EQ(S3ChangeEvents::cleanUp(connection, *engine, services()), CleanUpResult::noCredentials);
  makeRemote(connectionID, JSON{{"provider", "Cloudflare"},
                                {"access_key_id", accessKey},
                                {"secret_access_key", secretKey}});
  EXPECT_EQ(S3ChangeEvents::cleanUp(connection, *engine, services()), CleanUpResult::noCredentials);
  EXPECT_EQ(S3ChangeEvents::storedRegions(connection, *appDefaults),
            std::vector<std::string>{"eu-west-1"});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(S3ChangeEventsPlumbing, ReceiveMarksSignalsAndDeletes) {
  server.addBucket("photos", "eu-west-1");
  auto connection = s3Connection("");
  drives->addDomain({connectionID, "Work"});
  auto queue = S3ChangeEvents::setUp(connection, client, services()).at(0);

  // One poll's worth: three objects of one folder (one key with a plus sign, giving two
  // candidates) and a body that is no event.
  sendEvent("Object Created", "photos", "docs/a.txt", "eu-west-1");
  sendEvent("Object Created", "photos", "docs/b.txt", "eu-west-1");
  sendEvent("Object Created", "photos", "docs/c+d.txt", "eu-west-1");
  server.sendMessage(resourceName(), "not an event", "eu-west-1");
  drives->clearCalls();
  platform::Task<void> loop([&](std::stop_token stop) {
    S3ChangeEvents::receive(connection, client, queue, services(), stop);
  });
  ASSERT_TRUE(eventually([&] {
    return count("AmazonSQS.DeleteMessageBatch") == 1 &&
           server.messagesInFlight(resourceName()) == 0;
  }));
  JSON deletion;
  for (const auto& request : server.requests())
    if (request.action() == "AmazonSQS.DeleteMessageBatch")
      deletion = platform::parseJSON(request.body).value();
  EXPECT_EQ(deletion["Entries"].size(), 4u);
  EXPECT_EQ(changedFolders(), std::vector<std::string>{"photos/docs"});
  EXPECT_EQ(
      drives->calls("signalEnumerator"),
      (std::vector<platform::FileProviderServiceCall>{
          {"signalEnumerator", connectionID, "NSFileProviderWorkingSetContainerItemIdentifier"}}));
  EXPECT_EQ(alive(), clock->now().secondsSince1970);

  // A deletion at the top of a bucket marks the bucket and the drive's root.
  sendEvent("Object Deleted", "photos", "top-level-file.txt", "eu-west-1");
  ASSERT_TRUE(eventually([&] { return count("AmazonSQS.DeleteMessageBatch") == 2; }));
  EXPECT_EQ(changedFolders(), (std::vector<std::string>{"", "photos", "photos/docs"}));
  EXPECT_EQ(drives->calls("signalEnumerator").size(), 2u);

  // Empty polls write and signal nothing. Cancelled, the loop ends: quietly between polls,
  // with the poll's cancellation during one.
  auto polls = count("AmazonSQS.ReceiveMessage");
  ASSERT_TRUE(eventually([&] { return count("AmazonSQS.ReceiveMessage") > polls + 1; }));
  loop.cancel();
  try {
    loop.value();
  } catch (const platform::CancellationError&) {
  }
  EXPECT_EQ(count("AmazonSQS.DeleteMessageBatch"), 2u);
  EXPECT_EQ(drives->calls("signalEnumerator").size(), 2u);
}

TEST_F(S3ChangeEventsPlumbing, MarksThatCannotBeWrittenLeaveTheMessages) {
  server.addBucket("photos", "eu-west-1");
  auto queue = S3ChangeEvents::setUp(s3Connection(""), client, services()).at(0);
  sendEvent("Object Created", "photos", "docs/a.txt", "eu-west-1");
  // An id that cannot name a file gives an index in memory, which the drive host never sees.
  auto connection = s3Connection("", "bad/id");
  drives->addDomain({"bad/id", "Work"});
  platform::Task<void> loop([&](std::stop_token stop) {
    S3ChangeEvents::receive(connection, client, queue, services(), stop);
  });
  ASSERT_TRUE(eventually([&] {
    return logged("bad/id: couldn't mark the changed folders in eu-west-1; they come again");
  }));
  loop.cancel();
  try {
    loop.value();
  } catch (const platform::CancellationError&) {
  }
  EXPECT_EQ(count("AmazonSQS.DeleteMessageBatch"), 0u);
  EXPECT_EQ(server.messagesInFlight(resourceName()), 1u);
  EXPECT_TRUE(drives->calls("signalEnumerator").empty());
}

TEST_F(S3ChangeEventsPlumbing, AFailedPollEndsTheLoop) {
  server.addBucket("photos", "eu-west-1");
  auto connection = s3Connection("photos");
  auto queue = S3ChangeEvents::setUp(connection, client, services()).at(0);
  client.deleteQueue(queue.url, queue.region);
  auto error = errorOf([&] { S3ChangeEvents::receive(connection, client, queue, services()); });
  EXPECT_EQ(error.code(), "QueueDoesNotExist");
}
