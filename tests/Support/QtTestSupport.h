#pragma once

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <unistd.h>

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
// that windows have 640 by 400 of Qt's pixels. CTest runs every screen program's small-screen
// tests a second time with it.
constexpr const char* smallScreenVariable = "TARNWICK_SMALL_SCREEN";

// The one QApplication of a test program, on the offscreen platform, made on first use and
// kept to the end of the process.
inline QApplication& qtApplication() {
  static QApplication* application = [] {
    std::string platform = "offscreen";
    if (const char* small = std::getenv(smallScreenVariable); small && *small) {
      // The offscreen platform's screen as the desktop's at that size, scaled as the user
      // scales it.
      auto file = std::filesystem::temp_directory_path() /
                  ("tarnwick-small-screen-" + std::to_string(::getpid()) + ".json");
      std::ofstream(file) << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280,)"
                          << R"( "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96}]})";
      platform += ":configfile=" + file.string();
      ::setenv("QT_SCALE_FACTOR", "2", 1);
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
  return screen && screen->availableGeometry().width() <= 640 &&
         screen->availableGeometry().height() <= 400;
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
  return waitUntil([&] { return static_cast<bool>(done()); }, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    serve();
  });
}

}  // namespace tarnwick::testing
