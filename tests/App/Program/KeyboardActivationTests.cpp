#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Program/KeyboardActivation.h"
#include "Support/QtTestSupport.h"

namespace tarnwick {
namespace {

// Presses a key on the focused widget.
void press(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  widget->setFocus(Qt::TabFocusReason);
  QTest::keyClick(widget, key, modifiers);
}

// A press clicks a moment later, as its animated click ends: waits until `clicks` reaches
// `count`.
bool clickedUntil(const int& clicks, int count) {
  return QTest::qWaitFor([&] { return clicks >= count; }, tarnwick::testing::qtPatience());
}

// Longer than an animated click takes: a press that should not click has had time to.
void aMomentLater() {
  QTest::qWait(250);
}

TEST(KeyboardActivationTest, ReturnAndEnterPressTheFocusedButtonOnce) {
  testing::qtApplication();
  KeyboardActivation::install();
  KeyboardActivation::install();  // a second install adds no second press

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* push = new QPushButton("Push");
  auto* tool = new QToolButton;
  auto* check = new QCheckBox("Check");
  for (QWidget* widget :
       {static_cast<QWidget*>(push), static_cast<QWidget*>(tool), static_cast<QWidget*>(check)}) {
    widget->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(widget);
  }
  int pushes = 0, tools = 0;
  QObject::connect(push, &QPushButton::clicked, [&] { ++pushes; });
  QObject::connect(tool, &QToolButton::clicked, [&] { ++tools; });
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, tarnwick::testing::qtPatience()));

  press(push, Qt::Key_Return);
  ASSERT_TRUE(clickedUntil(pushes, 1));
  press(push, Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_TRUE(clickedUntil(pushes, 2));
  press(tool, Qt::Key_Return);
  ASSERT_TRUE(clickedUntil(tools, 1));

  // Other chords and check boxes are left alone.
  press(push, Qt::Key_Return, Qt::ControlModifier);
  press(check, Qt::Key_Return);
  push->setEnabled(false);
  QTest::keyClick(push, Qt::Key_Return);
  aMomentLater();
  EXPECT_EQ(pushes, 2);
  EXPECT_EQ(tools, 1);
  EXPECT_FALSE(check->isChecked());
}

TEST(KeyboardActivationTest, ADialogsButtonIsPressedOnlyByItsOwnHandling) {
  testing::qtApplication();
  KeyboardActivation::install();
  QDialog dialog;
  auto* layout = new QVBoxLayout(&dialog);
  auto* button = new QPushButton("OK");
  layout->addWidget(button);
  int presses = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++presses; });
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, tarnwick::testing::qtPatience()));
  press(button, Qt::Key_Return);
  ASSERT_TRUE(clickedUntil(presses, 1));
  aMomentLater();
  EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace tarnwick
