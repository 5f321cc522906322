/*
 * Opens the real update windows and checks what their buttons answer and whether they fit a small
 * screen. UpdateWindows holds one current window, so each show call is followed by a fresh look at
 * currentWindow. The first test answers a found release by its button and then by closing the
 * window, and collects the replies in one list. The second shows the found, up-to-date and error
 * windows in turn for each language, measuring each one and saving pictures of it.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include "App/Updates/UpdateWindows.h"
#include "App/Widgets/Symbols.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"
#include "Support/WindowSnapshot.h"

namespace tarnwick {
namespace {

// The update layer's window for a found release, and what its buttons answer.
TEST(Gallery, UpdateWindow) {
  testing::qtApplication();
  UpdateWindows windows;
  std::vector<UpdateChoice> answers;
  windows.showUpdateFound(UpdateItem{"2.0", "2.0", "", "https://tarnwick.example/download"},
                          [&](UpdateChoice choice) { answers.push_back(choice); });
  auto* window = windows.currentWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->text(), "Tarnwick 2.0 is available");
  testing::saveSnapshot(*window, "update-window");
  ASSERT_EQ(window->buttons().size(), 2);
  // The button is found by its text, so the test does not depend on the order in which the buttons
  // are laid out.
  window->buttons()[window->buttons()[0]->text() == "Open Download Page" ? 0 : 1]->click();
  QApplication::processEvents();
  // Events are processed first, so a second answer sent while the window closes would show up as
  // an extra entry.
  EXPECT_EQ(answers, std::vector<UpdateChoice>{UpdateChoice::openPage});  // answered once

  // No page is given this time. The list is not emptied, so the later check expects the old answer
  // followed by the new one.
  windows.showUpdateFound(UpdateItem{"2.0", "2.0", "", std::nullopt},
                          [&](UpdateChoice choice) { answers.push_back(choice); });
  windows.currentWindow()->close();  // closed any other way: later
  QApplication::processEvents();
  EXPECT_EQ(answers, (std::vector<UpdateChoice>{UpdateChoice::openPage, UpdateChoice::later}));

  QLabel icon;
  icon.setPixmap(applicationIcon().pixmap(128, 128));
  testing::saveSnapshot(icon, "application-icon");
}

// On a screen of 1280 by 800 at scale 2, in English and German: each of the three windows
// within the screen, its texts and buttons whole, and readable in both palettes.
TEST(UpdateWindowsSmallScreen, EveryWindowFits) {
  if (!testing::onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  testing::useSourceTables();
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    // Set before the windows are made, so that their texts are built in this language.
    sharedDefaults().set("language", language);
    UpdateWindows windows;
    // A failed ASSERT in here leaves only the lambda, so the remaining windows are still checked.
    auto check = [&](const std::string& name) {
      auto* window = windows.currentWindow();
      ASSERT_NE(window, nullptr);
      // Sizes and positions are settled only once the window is on screen, so the measuring waits
      // for that.
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window, tarnwick::testing::qtPatience()));
      SCOPED_TRACE(name);
      // Each helper returns the offenders it found. Comparing with an empty list makes a failure
      // print their names.
      EXPECT_EQ(testing::unfitOnScreen(*window), std::vector<std::string>{});
      EXPECT_EQ(testing::poorlyReadableTexts(*window), std::vector<std::string>{});
      EXPECT_EQ(testing::unnamedControls(*window), std::vector<std::string>{});
      EXPECT_EQ(testing::controlsOutOfTabOrder(*window), std::vector<std::string>{});
      testing::saveSnapshots(*window, "small-screen-" + language + "-update-" + name);
    };
    windows.showUpdateFound(UpdateItem{"2.0.1", "2.0.1", "", "https://tarnwick.example/download"},
                            [](UpdateChoice) {});
    check("found");
    windows.showUpToDate("1.4.2");
    check("up-to-date");
    // A long message, because the error window has to wrap it and still stay within the screen.
    windows.showError(
        "The update server answered with an error (HTTP 503): the service is unavailable for "
        "the moment, try again later.");
    check("error");
    windows.currentWindow()->close();
    QApplication::processEvents();
  }
  // The language is a shared setting and must not carry over into other tests.
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
}

}  // namespace
}  // namespace tarnwick
