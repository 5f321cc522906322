// The listener as the application drives it: updates with the connection list, watch tasks
// with their back-off, clean-ups of connections that left, and stop for a deleted one.
#include "S3ChangeEventsTestSupport.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Response = FakeAWSServer::Response;
using Request = FakeAWSServer::Request;

namespace {

Response internalFailure() {
  return {500,
          {{"Content-Type", "application/x-amz-json-1.0"}},
          R"({"__type":"com.amazon.coral.service#InternalFailure","message":"try later"})"};
}

}  // namespace

using S3ChangeListener = S3ChangeEventsTest;

TEST_F(S3ChangeListener, WatchesReceivesRecoversAndCleansUp) {
  server.addBucket("photos", "eu-west-1");
  server.addBucket("scans", "us-east-1");
  makeRemote();
  drives->addDomain({connectionID, "Work"});
  sharedDefaults->set("s3.events", true);
  auto connection = s3Connection("");
  const std::string on = "tk0a1b2c3d4e: changes from AWS on for 2 buckets";
  auto setUps = [&] {
    auto lines = logLines();
    return std::count(lines.begin(), lines.end(), on);
  };

  S3ChangeEvents listener(services());
  listener.update({connection}, *engine);
  EXPECT_EQ(listener.watchedIDs(), std::vector<std::string>{connectionID});
  ASSERT_TRUE(eventually([&] { return setUps() == 1; }));
  EXPECT_EQ(count("PUT /photos?notification="), 1u);
  EXPECT_EQ(count("PUT /scans?notification="), 1u);

  // A second update changes nothing.
  listener.update({connection}, *engine);
  EXPECT_EQ(listener.watchedIDs(), std::vector<std::string>{connectionID});

  sendEvent("Object Created", "photos", "2024/trips/a.jpg", "eu-west-1");
  ASSERT_TRUE(eventually([&] { return count("AmazonSQS.DeleteMessageBatch") == 1; }));
  EXPECT_EQ(changedFolders(), std::vector<std::string>{"photos/2024/trips"});
  EXPECT_EQ(drives->calls("signalEnumerator").size(), 1u);
  EXPECT_GT(alive(), 0);

  // The queue of one region is deleted from outside: that loop fails, the other is stopped
  // with it, and after the pause the whole set-up is made again.
  std::string name = resourceName();
  client.deleteQueue("https://sqs.eu-west-1.amazonaws.com/123456789012/" + name, "eu-west-1");
  ASSERT_TRUE(clock->waitForSleeps(1));
  EXPECT_EQ(alive(), 0);
  EXPECT_TRUE(
      logged("tk0a1b2c3d4e: no changes from AWS (QueueDoesNotExist: The specified queue does not "
             "exist.); trying again later"))
      << ::testing::PrintToString(logLines());
  EXPECT_EQ(clock->sleeps(), std::vector<double>{30});
  clock->allow();
  ASSERT_TRUE(eventually([&] { return setUps() == 2; }));
  EXPECT_TRUE(server.hasQueue(name, "eu-west-1"));
  sendEvent("Object Deleted", "scans", "old/b.pdf", "us-east-1");
  ASSERT_TRUE(eventually([&] { return count("AmazonSQS.DeleteMessageBatch") == 2; }));
  EXPECT_EQ(changedFolders(),
            (std::vector<std::string>{"photos/2024/trips", "scans", "scans/old"}));

  // Switched off: the watch ends at once, the alive stamp is 0, and everything goes.
  sharedDefaults->set("s3.events", false);
  listener.update({connection}, *engine);
  EXPECT_TRUE(listener.watchedIDs().empty());
  EXPECT_EQ(alive(), 0);
  ASSERT_TRUE(eventually([&] { return !appDefaults->object("s3.events.regions.tk0a1b2c3d4e"); }));
  EXPECT_FALSE(server.hasRule(name));
  EXPECT_FALSE(server.hasQueue(name));
  EXPECT_EQ(count("AWSEvents.RemoveTargets"), 2u);
  EXPECT_EQ(count("AmazonSQS.DeleteQueue"), 3u);  // one from outside
}

TEST_F(S3ChangeListener, BackOffGrowsToItsLimitAndResets) {
  makeRemote();
  sharedDefaults->set("s3.events", true);
  S3ChangeEvents listener(services());
  // The bucket does not exist yet, so every set-up fails.
  listener.update({s3Connection("photos")}, *engine);
  for (size_t pause = 1; pause <= 8; ++pause) {
    ASSERT_TRUE(clock->waitForSleeps(pause));
    if (pause < 8) clock->allow();
  }
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{30, 60, 120, 240, 480, 960, 1800, 1800}));
  EXPECT_TRUE(logged(
      "tk0a1b2c3d4e: no changes from AWS (NoBucket: No bucket could send changes); trying again "
      "later"));
  EXPECT_EQ(alive(), 0);

  // Once a set-up succeeds the next failure pauses 30 s again.
  server.addBucket("photos", "eu-west-1");
  clock->allow();
  ASSERT_TRUE(eventually([&] { return server.hasQueue(resourceName(), "eu-west-1"); }));
  injectFault([](const Request& request) -> std::optional<Response> {
    if (request.action() == "AmazonSQS.ReceiveMessage") return internalFailure();
    return std::nullopt;
  });
  ASSERT_TRUE(clock->waitForSleeps(9));
  EXPECT_EQ(clock->sleeps().back(), 30);
}

// A remote without usable keys gets no events and no log line; keys added later count.
TEST_F(S3ChangeListener, KeysAddedLaterAreUsed) {
  server.addBucket("photos", "eu-west-1");
  makeRemote(connectionID, JSON{{"provider", "AWS"}, {"env_auth", true}});
  sharedDefaults->set("s3.events", true);
  S3ChangeEvents listener(services());
  listener.update({s3Connection("photos")}, *engine);
  ASSERT_TRUE(clock->waitForSleeps(1));
  EXPECT_EQ(clock->sleeps(), std::vector<double>{30});
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(server.requests().empty());
  listener.update({s3Connection("photos")}, *engine);
  EXPECT_EQ(listener.watchedIDs(), std::vector<std::string>{connectionID});

  makeRemote();
  clock->allow();
  ASSERT_TRUE(eventually([&] { return server.hasQueue(resourceName(), "eu-west-1"); }));
}

TEST_F(S3ChangeListener, LeftOversAreCleanedUpAtMostEvery600Seconds) {
  makeRemote();
  auto unmounted = s3Connection("photos");
  unmounted.mounted = false;
  S3ChangeEvents::saveRegions({"eu-west-1"}, unmounted, *appDefaults);
  injectFault([](const Request& request) -> std::optional<Response> {
    if (request.action() == "AWSEvents.RemoveTargets") return internalFailure();
    return std::nullopt;
  });
  {
    S3ChangeEvents listener(services());
    sharedDefaults->set("s3.events", true);  // switched on, but the drive is not mounted
    listener.update({unmounted}, *engine);
    EXPECT_TRUE(listener.watchedIDs().empty());
    ASSERT_TRUE(eventually([&] { return count("AWSEvents.RemoveTargets") == 1; }));
    listener.update({unmounted}, *engine);
    clock->advance(600);
    listener.update({unmounted}, *engine);  // exactly 600 s later: not yet
    clock->advance(0.5);
    listener.update({unmounted}, *engine);
    ASSERT_TRUE(eventually([&] {
      auto lines = logLines();
      return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
               return line.starts_with("tk0a1b2c3d4e: couldn't remove the rule in eu-west-1");
             }) == 2;
    }));

    injectFault(nullptr);
    clock->advance(601);
    listener.update({unmounted}, *engine);
    ASSERT_TRUE(eventually([&] { return !appDefaults->object("s3.events.regions.tk0a1b2c3d4e"); }));
    clock->advance(601);
    listener.update({unmounted}, *engine);  // nothing stored: nothing to do
    listener.update({}, *engine);
  }  // joins every task it started
  EXPECT_EQ(count("AWSEvents.RemoveTargets"), 3u);
}

TEST_F(S3ChangeListener, StopCleansUpAndRetriesWhatItCouldNotRemove) {
  server.addBucket("photos", "eu-west-1");
  makeRemote();
  sharedDefaults->set("s3.events", true);
  auto connection = s3Connection("photos");
  S3ChangeEvents listener(services());

  // Never set up: returns at once without asking anyone.
  RcloneDaemon::Options broken;
  broken.executable = folder.path() / "no-engine";
  auto noEngine = RcloneDaemon::create(broken);
  EXPECT_TRUE(listener.stop(s3Connection("", "tk5555555555"), *noEngine));
  EXPECT_TRUE(server.requests().empty());

  listener.update({connection}, *engine);
  ASSERT_TRUE(eventually([&] { return count("AmazonSQS.ReceiveMessage") > 0; }));
  injectFault([](const Request& request) -> std::optional<Response> {
    if (request.action() == "AmazonSQS.DeleteQueue") return internalFailure();
    return std::nullopt;
  });
  EXPECT_FALSE(listener.stop(connection, *engine));
  EXPECT_TRUE(listener.watchedIDs().empty());
  // Until the connection has left the list, an update must not set it up again.
  listener.update({connection}, *engine);
  EXPECT_TRUE(listener.watchedIDs().empty());
  EXPECT_FALSE(server.hasRule(resourceName()));
  EXPECT_TRUE(server.hasQueue(resourceName()));

  // The connection leaves the list and its remote goes; the clean-up is tried again 600 s
  // later with the keys read before.
  engine->call("config/delete", JSON{{"name", connectionID}}, 60);
  injectFault(nullptr);
  listener.update({}, *engine);
  clock->advance(601);
  listener.update({}, *engine);
  ASSERT_TRUE(eventually([&] { return !appDefaults->object("s3.events.regions.tk0a1b2c3d4e"); }));
  EXPECT_FALSE(server.hasQueue(resourceName()));
  clock->advance(601);
  listener.update({}, *engine);  // nothing left: no further attempt
  EXPECT_EQ(count("AmazonSQS.DeleteQueue"), 2u);
}
