// Setup flows that reach the application model through its setup adapter.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "App/Model/AppModelSetup.h"
#include "App/Model/ModelTestSupport.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

// Drives sign-in flows against a scripted engine and checks what they leave in the model:
// connections, expired sign-in marks, the sign-in link and drive states. The captured catalogue is
// turned into backends and then a preset, and a flow is built from both plus an adapter around the
// model. Flows made directly are started inside a main queue block; others start through
// signInAgain. A worker then waits for the steps to end, and only after that are phase and model
// compared.
std::map<std::string, BackendInfo> backendsOf(const JSON& catalogue) {
  std::map<std::string, BackendInfo> backends;
  for (const auto& json : catalogue["providers"]) {
    BackendInfo backend(json);
    // emplace leaves an existing entry alone, so of two providers with the same name the first one
    // stays.
    backends.emplace(backend.name, backend);
  }
  return backends;
}

// Returns a copy, since the list from Preset::all ends with the loop. An unknown id throws, so the
// test stops with that id in the message instead of running on a default preset.
Preset presetNamed(const std::map<std::string, BackendInfo>& backends, const std::string& id) {
  for (auto& preset : Preset::all(backends))
    if (preset.id == id) return preset;
  throw std::runtime_error("no preset " + id);
}

TEST_F(ModelTest, FinishedSetupAddsTheConnectionToTheModel) {
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  // Takes the name the new setup would use, so the flow has to number its own: "WebDAV (HTTPS)"
  // becomes "WebDAV (HTTPS) 2".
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
    // The wait stays outside the sync block. Inside it, the main queue would be held for as long
    // as the steps run.
    setup->waitForSteps();
  });

  EXPECT_EQ(setup->name(), "WebDAV (HTTPS) 2");
  // These two are ASSERTs because the lines below dereference the finished connection and read
  // index 1.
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
  // The mark is set by hand, as if the sign-in had run out, so that its removal below can only
  // come from the flow.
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
  // An edit finishes with the connection it was given, so the whole value is compared, not just
  // the id.
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::finished(existing));
  EXPECT_TRUE(model->signInExpired().empty());
  EXPECT_EQ(model->states().at(existing.id), DriveState::ready());

  // The link is put in by hand after the flow has finished. Cancel has to clear it even in that
  // phase.
  model->setSignInURL(platform::URL::parse("http://127.0.0.1:53682/auth?state=x"));
  onWorker([&] {
    platform::MainQueue::shared().sync([&] { setup->cancel(); });
    setup->waitForSteps();
  });
  EXPECT_FALSE(model->signInURL());
}

TEST_F(ModelTest, SignInAgainNeedsThePresetAndTheBackend) {
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  auto known = makeConnection("tk0000000001", "Files", true, 1'700'000'000, "webdav-https",
                              "webdav");
  // Each copy breaks one half of the match: this one keeps the backend "webdav" with an unknown
  // preset, the other keeps the preset "webdav-https" with an unknown backend.
  auto noPreset = known;
  noPreset.presetID = "no-such-preset";
  auto noBackend = known;
  noBackend.backend = "nosuchbackend";

  // Before the catalogue is loaded nothing is known; afterwards only a full match starts.
  for (bool loaded : {false, true}) {
    // The unloaded round has to come first, because the catalogue stays in the model once it is
    // loaded.
    if (loaded) onWorker([&] { model->loadCatalog(); });
    for (const auto& connection : {noPreset, noBackend}) {
      model->signInAgain(connection);
      EXPECT_FALSE(model->signInSetup()) << connection.presetID << " " << connection.backend;
    }
  }
  model->signInAgain(known);
  ASSERT_TRUE(model->signInSetup());
  EXPECT_TRUE(model->signInSetup()->isEditing());
  // Lets the started flow end while the local engine and model still exist.
  onWorker([&] { model->signInSetup()->waitForSteps(); });
}

// A model with its catalogue and one WebDAV connection whose sign-in expired.
class SignInAgainTest : public ModelTest {
 protected:
  // Loads the catalogue first, because signInAgain starts nothing without a known preset and
  // backend. The engine is taken by reference, so the caller has to keep it for as long as the
  // model is used.
  std::shared_ptr<AppModel> modelWithExpiredSignIn(ScriptedEngine& engine) {
    auto model = makeModel(engine.daemon);
    onWorker([&] {
      model->loadCatalog();
      model->addConnection(existing);
    });
    model->signInExpired().insert(existing.id);
    return model;
  }
  // The preset and backend ids both have to be in the captured catalogue, or signInAgain would
  // leave signInSetup empty.
  Connection existing =
      makeConnection("tk0000000001", "Files", true, 1'700'000'000, "webdav-https", "webdav");
};

TEST_F(SignInAgainTest, StartsTheSignInAndClearsTheMark) {
  auto engine = scriptedEngine();
  auto model = modelWithExpiredSignIn(*engine);

  model->signInAgain(existing);
  auto flow = model->signInSetup();
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->existing(), existing);
  onWorker([&] { flow->waitForSteps(); });

  EXPECT_EQ(flow->phase(), ConnectionSetup::Phase::finished(existing)) << flow->phase().text;
  EXPECT_TRUE(model->signInExpired().empty());
  auto requests = engine->requests();
  auto update = std::find_if(requests.begin(), requests.end(),
                             [](const auto& request) { return request.target == "/config/update"; });
  ASSERT_NE(update, requests.end());
  // The engine knows the remote by the connection's id, "tk0000000001", not by its display name
  // "Files".
  EXPECT_EQ(platform::parseJSON(update->body).value()["name"], existing.id);
}

TEST_F(SignInAgainTest, CancelsAFlowStillUnderWay) {
  std::mutex mutex;
  std::condition_variable changed;
  int updates = 0;
  bool released = false;
  // The handler captures the mutex, the condition and both values by reference. They are declared
  // before the engine, so they outlive it.
  auto engine = std::make_unique<ScriptedEngine>([&](const std::string& command, const JSON&) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    if (command == "config/update") {
      std::unique_lock lock(mutex);
      int call = ++updates;
      // Announced before the wait, so the test can see updates == 1 while this call is still held.
      // The wait gives up the lock, which lets the second update in.
      changed.notify_all();
      // The first sign-in waits for a browser that never answers.
      if (call == 1) changed.wait_for(lock, tarnwick::testing::patience(), [&] { return released; });
    }
    return ScriptedEngine::reply(JSON::object());
  });
  auto model = modelWithExpiredSignIn(*engine);

  model->signInAgain(existing);
  auto first = model->signInSetup();
  {
    std::unique_lock lock(mutex);
    // The second sign-in may start only once the first is held in the engine. Started earlier, it
    // could cancel the first before its update was sent, and the count of two below would fail.
    ASSERT_TRUE(changed.wait_for(lock, tarnwick::testing::patience(), [&] { return updates == 1; }));
  }
  model->signInAgain(existing);
  auto second = model->signInSetup();
  ASSERT_NE(first, second);
  // Both waits come before released is set, so the first flow has to end without the release
  // below.
  onWorker([&] {
    second->waitForSteps();
    first->waitForSteps();
  });
  {
    std::lock_guard lock(mutex);
    // Frees the held handler call before the locals it uses go out of scope.
    released = true;
    changed.notify_all();
  }

  EXPECT_EQ(second->phase(), ConnectionSetup::Phase::finished(existing)) << second->phase().text;
  EXPECT_NE(first->phase().kind, ConnectionSetup::Phase::Kind::finished);
  EXPECT_TRUE(model->signInExpired().empty());
  // Cancelling a sign-in again never removes the connection's engine remote.
  auto commands = engine->commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "config/delete"), 0);
  // One update from each flow: the cancelled one had already sent its own.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "config/update"), 2);
}

}  // namespace
