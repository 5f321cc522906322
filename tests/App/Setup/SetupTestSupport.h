/*
 * Lets a test drive a ConnectionSetup without the app, against a model that records calls and a
 * catalogue captured from the engine. The usual path is to pass a RecordingSetupModel to
 * makeSetup, subscribe with recordPhases and then call runToEnd. runToEnd starts the flow on the
 * main queue, which the calling thread serves until the steps have ended. Subscribing comes first,
 * because phases shown earlier are not recorded.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "App/Setup/ConnectionSetup.h"
#include "App/Setup/SetupGuide.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Shared/RcloneDaemon.h"

namespace tarnwick {
// GoogleTest finds this through the namespace of Phase, so it can't move into the testing
// namespace below.
inline void PrintTo(const ConnectionSetup::Phase& phase, std::ostream* out) {
  // Indexed by the value of the kind, so the names must stay in the order of the enum.
  static const char* kinds[] = {"working", "question", "failed", "finished", "form", "signingIn"};
  *out << kinds[static_cast<int>(phase.kind)] << "(" << phase.text;
  if (phase.question) *out << phase.question->option.name << " @" << phase.question->state;
  if (phase.connection) *out << phase.connection->id;
  *out << ")";
}
}  // namespace tarnwick

namespace tarnwick::testing {

// The model as a setup flow uses it, recording what the flow asks of it.
class RecordingSetupModel : public SetupModel {
 public:
  explicit RecordingSetupModel(std::shared_ptr<RcloneDaemon> engine) : engine(std::move(engine)) {}

  std::shared_ptr<RcloneDaemon> daemon() override { return engine; }
  std::vector<Connection> connections() const override { return list; }
  std::optional<platform::URL> signInURL() const override { return link; }
  void clearSignInURL() override {
    link.reset();
    record("clearSignInURL");
  }
  void clearSignInExpired(const std::string& id) override {
    expired.erase(id);
    record("clearSignInExpired " + id);
  }
  void activateApplication() override { record("activate"); }
  void addConnection(const Connection& connection) override {
    // Recorded before the failure is thrown: a refused connection appears in recorded() but not in
    // addedConnections().
    record("addConnection " + connection.id);
    if (addFails) throw Error("The drive could not be registered.");
    // Locked only after record() has returned, because record() takes the same mutex and a
    // std::mutex can't be locked twice by one thread.
    std::lock_guard lock(mutex);
    added.push_back(connection);
  }
  void refreshStates() override { record("refreshStates"); }
  void refreshDrive(const Connection& connection) override {
    record("refreshDrive " + connection.id);
  }

  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<Connection> addedConnections() {
    std::lock_guard lock(mutex);
    return added;
  }

  // A test sets these to choose the model's answers. The mutex guards only the events and the
  // added connections, so set these while no step is running.
  std::shared_ptr<RcloneDaemon> engine;
  std::vector<Connection> list;
  std::optional<platform::URL> link;
  std::set<std::string> expired;
  bool addFails = false;

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Connection> added;
};

inline JSON capturedCatalogue() {
  static const JSON catalogue =
      platform::parseJSON(*platform::readFile(std::filesystem::path(TARNWICK_TEST_DATA) /
                                              "config-providers-rclone-1.60.1.json"))
          .value();
  return catalogue;
}

inline const std::map<std::string, BackendInfo>& capturedBackends() {
  static const auto backends = [] {
    std::map<std::string, BackendInfo> map;
    // Kept in a local because before C++23 a loop over a member of the returned temporary would
    // outlive that temporary.
    const auto catalogue = capturedCatalogue();
    for (const auto& json : catalogue["providers"]) {
      BackendInfo backend(json);
      map.emplace(backend.name, backend);
    }
    return map;
  }();
  return backends;
}

// Throws for an unknown id, so a mistyped name fails the test at once.
inline Preset presetNamed(const std::string& id) {
  for (auto& preset : Preset::all(capturedBackends()))
    if (preset.id == id) return preset;
  throw std::runtime_error("no preset " + id);
}

inline std::shared_ptr<ConnectionSetup> makeSetup(const std::string& presetID,
                                                  std::shared_ptr<SetupModel> model,
                                                  ConnectionSetup::Options options = {}) {
  auto preset = presetNamed(presetID);
  return ConnectionSetup::create(preset, capturedBackends().at(preset.backend), std::move(model),
                                 std::move(options));
}

// Runs `work` on a worker while this thread serves the main queue, until `work` returns.
inline void serveMainQueueWhile(const std::function<void()>& work) {
  platform::Task<void> task([&](std::stop_token) {
    // The stop is posted by a destructor, so it also happens when the work throws; without it
    // run() below would not return.
    struct Stop {
      ~Stop() {
        platform::MainQueue::shared().post([] { platform::MainQueue::shared().stop(); });
      }
    } stop;
    work();
  });
  // The queue is served before the task is waited for: work that calls sync() needs this thread
  // and would otherwise hang.
  platform::MainQueue::shared().run();
  task.value();
}

// Starts something on the main queue and waits until every step of the flow has ended.
inline void runToEnd(const std::shared_ptr<ConnectionSetup>& setup,
                     const std::function<void()>& start) {
  serveMainQueueWhile([&] {
    // sync() returns only once the start has run, so the wait below can't begin before the flow
    // does.
    platform::MainQueue::shared().sync(start);
    setup->waitForSteps();
  });
}

// Every phase the flow shows from now on, in order.
inline std::shared_ptr<std::vector<ConnectionSetup::Phase>> recordPhases(
    const std::shared_ptr<ConnectionSetup>& setup) {
  auto into = std::make_shared<std::vector<ConnectionSetup::Phase>>();
  // The callback holds a plain pointer, because a shared one kept by the setup's own subscription
  // would keep the setup alive for good. The list is shared, so either side may go first.
  setup->subscribe([setup = setup.get(), into](ConnectionSetup::Property property) {
    if (property == ConnectionSetup::Property::phase) into->push_back(setup->phase());
  });
  return into;
}

}  // namespace tarnwick::testing
