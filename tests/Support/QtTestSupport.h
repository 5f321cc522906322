#pragma once

#include <QApplication>
#include <cstdlib>

namespace tarnwick::testing {

// The one QApplication of a test program, on the offscreen platform, made on first use and
// kept to the end of the process.
inline QApplication& qtApplication() {
  static QApplication* application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

}  // namespace tarnwick::testing
