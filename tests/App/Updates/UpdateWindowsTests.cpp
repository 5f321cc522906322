#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include "App/Updates/UpdateWindows.h"
#include "App/Widgets/Symbols.h"
#include "Support/QtTestSupport.h"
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
  window->buttons()[window->buttons()[0]->text() == "Open Download Page" ? 0 : 1]->click();
  QApplication::processEvents();
  EXPECT_EQ(answers, std::vector<UpdateChoice>{UpdateChoice::openPage});  // answered once

  windows.showUpdateFound(UpdateItem{"2.0", "2.0", "", std::nullopt},
                          [&](UpdateChoice choice) { answers.push_back(choice); });
  windows.currentWindow()->close();  // closed any other way: later
  QApplication::processEvents();
  EXPECT_EQ(answers, (std::vector<UpdateChoice>{UpdateChoice::openPage, UpdateChoice::later}));

  QLabel icon;
  icon.setPixmap(applicationIcon().pixmap(128, 128));
  testing::saveSnapshot(icon, "application-icon");
}

}  // namespace
}  // namespace tarnwick
