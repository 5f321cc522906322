// Setup flows that reach the application model through its setup adapter.

#include <gtest/gtest.h>

#include "App/Model/AppModelSetup.h"
#include "App/Model/ModelTestSupport.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

std::map<std::string, BackendInfo> backendsOf(const JSON& catalogue) {
  std::map<std::string, BackendInfo> backends;
  for (const auto& json : catalogue["providers"]) {
    BackendInfo backend(json);
    backends.emplace(backend.name, backend);
  }
  return backends;
}

Preset presetNamed(const std::map<std::string, BackendInfo>& backends, const std::string& id) {
  for (auto& preset : Preset::all(backends))
    if (preset.id == id) return preset;
  throw std::runtime_error("no preset " + id);
}

TEST_F(ModelTest, FinishedSetupAddsTheConnectionToTheModel) {
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  onWorker([&] { model->addConnection(makeConnection("tk0000000001", "WebDAV (HTTPS)")); });
  auto catalogue = capturedCatalogue();
  auto backends = backendsOf(catalogue);
  auto preset = presetNamed(backends, "webdav-https");

  std::shared_ptr<ConnectionSetup> setup;
  onWorker([&] {
    platform::MainQueue::shared().sync([&] {
      setup = ConnectionSetup::create(preset, backends.at("webdav"), makeSetupModel(model));
      setup->setValue("url", "https://dav.example.org/");
      setup->connect();
    });
    setup->waitForSteps();
  });

  EXPECT_EQ(setup->name(), "WebDAV (HTTPS) 2");
  ASSERT_EQ(setup->phase().kind, ConnectionSetup::Phase::Kind::finished) << setup->phase().text;
  ASSERT_EQ(model->connections().size(), 2u);
  EXPECT_EQ(model->connections()[1], *setup->phase().connection);
  EXPECT_EQ(model->selection(), setup->remoteID());
}

TEST_F(ModelTest, SigningInAgainClearsTheMarkAndCancelClearsTheLink) {
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  auto existing =
      makeConnection("tk0000000001", "Files", true, 1'700'000'000, "webdav-https", "webdav");
  onWorker([&] { model->addConnection(existing); });
  model->signInExpired().insert(existing.id);
  auto catalogue = capturedCatalogue();
  auto backends = backendsOf(catalogue);

  std::shared_ptr<ConnectionSetup> setup;
  onWorker([&] {
    platform::MainQueue::shared().sync([&] {
      setup = ConnectionSetup::editing(existing, presetNamed(backends, "webdav-https"),
                                       backends.at("webdav"), makeSetupModel(model));
      setup->runBegin();
    });
    setup->waitForSteps();
  });
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::finished(existing));
  EXPECT_TRUE(model->signInExpired().empty());
  EXPECT_EQ(model->states().at(existing.id), DriveState::ready());

  model->setSignInURL(platform::URL::parse("http://127.0.0.1:53682/auth?state=x"));
  onWorker([&] {
    platform::MainQueue::shared().sync([&] { setup->cancel(); });
    setup->waitForSteps();
  });
  EXPECT_FALSE(model->signInURL());
}

}  // namespace
