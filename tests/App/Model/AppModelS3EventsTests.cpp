// The model drives the S3 change listener: its 3-second loop hands it the connections, and
// deleting a connection stops the connection's watch first.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "App/Model/ModelTestSupport.h"
#include "App/Model/S3ChangeListener.h"

using namespace tarnwick;
using namespace tarnwick::testing;

TEST_F(ModelTest, TheChangeLoopWatchesS3DrivesAndDeletingStopsTheWatch) {
  auto connection = makeConnection("tk00000000a1", "Bucket", true, 1'700'000'000, "s3", "s3");
  Connection::saveAll({connection, makeConnection("tk00000000a2")});

  S3ChangeEvents::Services services;
  services.defaults = std::make_shared<platform::UserDefaults>(folder.path() / "app.json");
  services.sharedDefaults = std::make_shared<platform::UserDefaults>(folder.path() / "shared.json");
  services.eventsEnabled = [] { return true; };
  services.fileProvider = registry;
  // The engine gives no keys, so the watch pauses; this clock's pauses last until cancelled.
  services.clock = std::make_shared<StalledClock>();
  auto listener = std::make_shared<S3ChangeListener>(services);
  auto engine = scriptedEngine();
  auto o = options(engine->daemon);
  o.s3Events = listener;
  auto model = AppModel::create(std::move(o));

  auto watched = [&] { return listener->events().watchedIDs(); };
  onWorker([&] {
    timerClock->release(3);
    EXPECT_TRUE(waitUntil([&] { return !watched().empty(); }));
    timerClock->release(-1);
    EXPECT_EQ(watched(), std::vector<std::string>{"tk00000000a1"});
    model->deleteConnection(connection);
    EXPECT_TRUE(watched().empty());
  });
}
