// The setup controller against a real engine and servers started on loopback.

#include <gtest/gtest.h>

#include <condition_variable>

#include "App/Setup/SetupTestSupport.h"
#include "Support/ServedFolder.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Kind = ConnectionSetup::Phase::Kind;

namespace {

class EngineSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RcloneDaemon::Options options;
    options.container = folder.path() / "container";
    daemon = RcloneDaemon::create(options);
    model = std::make_shared<RecordingSetupModel>(daemon);
  }
  void TearDown() override {
    platform::MainQueue::shared().drain();
    daemon.reset();
  }

  JSON remoteConfig(const std::string& name) {
    return daemon->call("config/get", JSON{{"name", name}}, 60);
  }
  bool remoteExists(const std::string& name) {
    auto reply = daemon->call("config/listremotes", JSON::object(), 60);
    for (const auto& remote : reply.value("remotes", JSON::array()))
      if (remote == name) return true;
    return false;
  }

  TemporaryDirectory folder;
  std::shared_ptr<RcloneDaemon> daemon;
  std::shared_ptr<RecordingSetupModel> model;
};

TEST_F(EngineSetupTest, WebDAVServerIsCreatedCheckedAndAdded) {
  ServedFolder server("webdav", {});
  auto setup = makeSetup("webdav-http", model);
  setup->setValue("url", "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  runToEnd(setup, [&] { setup->connect(); });

  ASSERT_EQ(setup->phase().kind, Kind::finished) << setup->phase().text;
  ASSERT_EQ(model->addedConnections().size(), 1u);
  EXPECT_EQ(model->addedConnections()[0].presetID, "webdav-http");
  auto config = remoteConfig(setup->remoteID());
  EXPECT_EQ(config.value("type", ""), "webdav");
  EXPECT_EQ(config.value("url", ""), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
}

TEST_F(EngineSetupTest, SFTPPasswordIsSentAsTypedAndStoredObscured) {
  const std::string password = " two words ";
  ServedFolder server("sftp",
                      {"--user", "tester", "--pass", password, "--authorized-keys", "/dev/null"});
  struct Case {
    std::string password;
    bool opens;
  };
  for (const auto& c : std::vector<Case>{{password, true}, {"wrong", false}}) {
    SCOPED_TRACE(c.password);
    auto setup = makeSetup("sftp", model);
    setup->setValues({{"host", "127.0.0.1"},
                      {"port", std::to_string(server.port())},
                      {"user", "tester"},
                      {"pass", c.password}});
    runToEnd(setup, [&] { setup->connect(); });
    auto config = remoteConfig(setup->remoteID());
    EXPECT_FALSE(config.value("pass", "").empty());
    EXPECT_EQ(config.value("pass", "").find("words"), std::string::npos);
    if (c.opens) {
      EXPECT_EQ(setup->phase().kind, Kind::finished) << setup->phase().text;
    } else {
      ASSERT_EQ(setup->phase().kind, Kind::failed);
      EXPECT_EQ(setup->phase().text.rfind("Tarnwick couldn't open this connection:\n", 0), 0u)
          << setup->phase().text;
      // Cancelling the failed flow removes the remote it made.
      runToEnd(setup, [&] { setup->cancel(); });
      EXPECT_FALSE(remoteExists(setup->remoteID()));
    }
  }
}

TEST_F(EngineSetupTest, CancelledBrowserSignInEndsWithoutStoppingTheEngine) {
  std::mutex mutex;
  std::condition_variable linked;
  daemon->setOnAuthURL([&](const platform::URL& url) {
    std::lock_guard lock(mutex);
    model->link = url;
    linked.notify_all();
  });
  auto pid = daemon->call("core/pid", JSON::object(), 60).value("pid", 0);
  auto setup = makeSetup("drive", model);
  serveMainQueueWhile([&] {
    platform::MainQueue::shared().sync([&] { setup->connect(); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(
          linked.wait_for(lock, std::chrono::seconds(60), [&] { return model->link.has_value(); }));
    }
    platform::MainQueue::shared().sync([&] {
      EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::signingIn());
      setup->cancel();
    });
    setup->waitForSteps();
  });
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::signingIn());
  EXPECT_FALSE(model->link);
  EXPECT_EQ(daemon->call("core/pid", JSON::object(), 60).value("pid", 0), pid);
  EXPECT_FALSE(remoteExists(setup->remoteID()));
}

}  // namespace
