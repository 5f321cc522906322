#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "App/Model/ModelTestSupport.h"
#include "App/Setup/ConnectionSetup.h"
#include "App/Setup/Preset.h"
#include "App/Widgets/QtMainQueue.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick::testing {

inline const std::map<std::string, BackendInfo>& capturedBackends() {
  static const auto backends = [] {
    std::map<std::string, BackendInfo> map;
    const auto catalogue = capturedCatalogue();
    for (const auto& json : catalogue["providers"]) {
      BackendInfo backend(json);
      map.emplace(backend.name, backend);
    }
    return map;
  }();
  return backends;
}

inline const std::vector<Preset>& capturedPresets() {
  static const auto presets = Preset::all(capturedBackends());
  return presets;
}

inline Preset presetNamed(const std::string& id) {
  for (const auto& preset : capturedPresets())
    if (preset.id == id) return preset;
  throw std::runtime_error("no preset " + id);
}

// An option as the engine describes one; the rest keeps its defaults.
inline OptionInfo option(std::string name, std::vector<OptionInfo::Example> examples = {},
                         std::string type = "string") {
  OptionInfo made;
  made.name = std::move(name);
  made.examples = std::move(examples);
  made.type = std::move(type);
  return made;
}

inline OptionInfo::Example example(std::string value, std::string help = "",
                                   std::string provider = "") {
  OptionInfo::Example made;
  made.value = std::move(value);
  made.help = std::move(help);
  made.provider = std::move(provider);
  return made;
}

// The screens' tests: the model over a scripted or real engine and the recording registry,
// with Qt's event loop serving as the main queue.
class ScreenTest : public ModelTest {
 protected:
  void SetUp() override {
    qtApplication();
    ModelTest::SetUp();
    mainQueue = std::make_unique<QtMainQueue>();
  }
  void TearDown() override {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    mainQueue.reset();
    ModelTest::TearDown();
  }

  // Runs a blocking operation on a worker while Qt's loop serves the main queue.
  template <class F>
  auto blocking(F fn) -> decltype(fn()) {
    platform::Task<decltype(fn())> task([&](std::stop_token) { return fn(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return task.isFinished(); }, tarnwick::testing::qtPatience()));
    return task.value();
  }

  // A model over the scripted engine, its catalogue loaded.
  std::shared_ptr<AppModel> modelWithCatalogue(std::shared_ptr<RcloneDaemon> daemon) {
    auto model = makeModel(std::move(daemon));
    blocking([&] { model->loadCatalog(); });
    return model;
  }

  // Lets every step of the flow end while Qt's loop serves the main queue.
  static void finishSteps(const std::shared_ptr<ConnectionSetup>& setup) {
    platform::Task<void> task([&](std::stop_token) { setup->waitForSteps(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return task.isFinished(); }, tarnwick::testing::qtPatience()));
    QApplication::processEvents();
  }

  std::unique_ptr<QtMainQueue> mainQueue;
};

// The first widget of a class under `root` (the screens' classes carry no meta-object of their
// own, so findChild cannot tell them apart).
template <class T>
T* descendant(QWidget& root) {
  for (auto* widget : root.findChildren<QWidget*>())
    if (auto* found = dynamic_cast<T*>(widget)) return found;
  return nullptr;
}

// The control under `root` that screen readers call `name`.
template <class T = QWidget>
T* named(QWidget& root, const QString& name) {
  for (auto* widget : root.findChildren<T*>()) {
    if (!widget->isVisibleTo(&root)) continue;
    if (accessibleNameOf(*widget) == name) return widget;
  }
  return nullptr;
}

// What Tab visits under `root`, by name, in order.
inline QStringList tabNames(QWidget& root) {
  QStringList names;
  for (auto* widget : tabOrder(root)) names << accessibleNameOf(*widget);
  return names;
}

inline void expectAccessible(QWidget& screen, const std::string& state) {
  SCOPED_TRACE(state);
  EXPECT_EQ(unnamedControls(screen), std::vector<std::string>{});
  EXPECT_EQ(controlsOutOfTabOrder(screen), std::vector<std::string>{});
  EXPECT_EQ(valueNamedCombos(screen), std::vector<std::string>{});
  EXPECT_EQ(labelsShowingMarks(screen), std::vector<std::string>{});
}

}  // namespace tarnwick::testing
