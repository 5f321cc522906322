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

// Presses a key on the focused widget and lets an animated click finish.
void press(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  widget->setFocus(Qt::TabFocusReason);
  QTest::keyClick(widget, key, modifiers);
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
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  press(push, Qt::Key_Return);
  press(push, Qt::Key_Enter, Qt::KeypadModifier);
  press(tool, Qt::Key_Return);
  EXPECT_EQ(pushes, 2);
  EXPECT_EQ(tools, 1);

  // Other chords and check boxes are left alone.
  press(push, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(pushes, 2);
  press(check, Qt::Key_Return);
  EXPECT_FALSE(check->isChecked());

  push->setEnabled(false);
  QTest::keyClick(push, Qt::Key_Return);
  QTest::qWait(250);
  EXPECT_EQ(pushes, 2);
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
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  press(button, Qt::Key_Return);
  EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace tarnwick
