#pragma once

#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Foundation/MainQueue.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// Set for a run of a screen program on a small screen: 1280 by 800 pixels at a scale of 2, so
// that windows have 640 by 400 of Qt's pixels; or, set to "1366x768@1.5", a laptop's 1366 by
// 768 at 1.5 (910 by 512), where a scroll area's edge falls through the middle of what it
// shows. CTest runs every screen program's small-screen tests once more on the first; the
// second is for a run by hand (TARNWICK_SMALL_SCREEN=1366x768@1.5 on a test program).
constexpr const char* smallScreenVariable = "TARNWICK_SMALL_SCREEN";

// The one QApplication of a test program, on the offscreen platform, made on first use and
// kept to the end of the process.
inline QApplication& qtApplication() {
  static QApplication* application = [] {
    std::string platform = "offscreen";
    if (const char* small = std::getenv(smallScreenVariable); small && *small) {
      // The offscreen platform's screen as the desktop's at that size, scaled as the user
      // scales it.
      bool laptop = std::string(small) == "1366x768@1.5";
      auto file = std::filesystem::temp_directory_path() /
                  ("tarnwick-small-screen-" + std::to_string(::getpid()) + ".json");
      std::ofstream(file) << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": )"
                          << (laptop ? 1366 : 1280) << R"(, "height": )" << (laptop ? 768 : 800)
                          << R"(, "logicalDpi": 96, "logicalBaseDpi": 96}]})";
      platform += ":configfile=" + file.string();
      ::setenv("QT_SCALE_FACTOR", laptop ? "1.5" : "2", 1);
    }
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

// Whether this run's screen is the small one.
inline bool onSmallScreen() {
  qtApplication();
  auto* screen = QGuiApplication::primaryScreen();
  return screen && screen->availableGeometry().width() <= 911 &&
         screen->availableGeometry().height() <= 512;
}

// The suite's patience as Qt Test's waits take it (QTest::qWaitFor, qWaitForWindowExposed).
inline int qtPatience() {
  return static_cast<int>(patience().count());
}

// Serves the main queue and, when there is an application, Qt's events on this thread until
// `done` holds; false only once patience() has passed. What is already queued is served
// before the first look (a window closed a moment ago is deleted then).
template <class Condition>
bool pumpUntil(Condition done) {
  auto serve = [] {
    platform::MainQueue::shared().drain();
    if (QCoreApplication::instance()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    platform::MainQueue::shared().drain();
  };
  serve();
  return waitUntil([&] { return static_cast<bool>(done()); },
                   [&] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     serve();
                   });
}

}  // namespace tarnwick::testing
