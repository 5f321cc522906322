#pragma once

#include <QApplication>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "App/MainWindow/MainWindowModel.h"
#include "App/MainWindow/MainWindowTasks.h"
#include "App/Model/ModelTestSupport.h"
#include "Platform/Foundation/MainQueue.h"
#include "Support/QtTestSupport.h"

QT_BEGIN_NAMESPACE
// Qt's texts in test failures as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace tarnwick::testing {

// Until every screen's background work has ended and what it sent the main queue has run.
inline bool settle() {
  bool ended = pumpUntil([] { return ScreenWork::running() == 0; });
  platform::MainQueue::shared().drain();
  if (QCoreApplication::instance()) QApplication::processEvents();
  platform::MainQueue::shared().drain();
  return ended;
}

// The windows the screens asked for, and how often the application was brought forward.
struct RecordedActions {
  std::vector<std::pair<std::string, std::optional<std::string>>> opened;
  int activations = 0;

  WindowActions actions() {
    WindowActions made;
    made.openWindow = [this](const std::string& scene, const std::optional<std::string>& value) {
      opened.emplace_back(scene, value);
    };
    made.activate = [this] { ++activations; };
    return made;
  }
};

// A model over the recording registry, with its screens' work waited for at the end.
class ScreenTest : public ModelTest {
 protected:
  void TearDown() override {
    settle();
    ModelTest::TearDown();
  }

  // A model whose catalogue is loaded from the scripted engine, holding `connections`.
  std::shared_ptr<AppModel> modelWith(ScriptedEngine& engine,
                                      const std::vector<Connection>& connections) {
    Connection::saveAll(connections);
    auto model = makeModel(engine.daemon);
    onWorker([&] { model->loadCatalog(); });
    return model;
  }

  // Sets the drive states as the model would have worked them out.
  void setStates(AppModel& model, std::vector<platform::FileProviderDomain> domains,
                 const std::set<std::string>& expired = {}) {
    registry->setDomains(std::move(domains));
    model.signInExpired() = expired;
    onWorker([&] { model.refreshStates(); });
  }

  RecordedActions recorded;
};

}  // namespace tarnwick::testing
