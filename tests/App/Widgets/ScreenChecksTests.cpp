#include <gtest/gtest.h>

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Sheet.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

// The checks every screen test relies on find what a screen reader would miss: a field
// without a caption and a button with only an icon; a field named by its row's caption and a
// button by its text pass.
TEST(ScreenChecks, FindUnnamedAndUnreachableControls) {
  testing::qtApplication();
  QWidget form;
  auto* layout = new QFormLayout(&form);
  auto* named = new QLineEdit;
  named->setObjectName("named");
  layout->addRow("Host", named);
  auto* bare = new QLineEdit;
  bare->setObjectName("bare");
  layout->addRow(bare);
  auto* iconOnly = new QToolButton;
  iconOnly->setObjectName("icon");
  layout->addRow(iconOnly);
  auto* button = new QPushButton("Connect");
  button->setFocusPolicy(Qt::NoFocus);
  layout->addRow(button);
  form.setAttribute(Qt::WA_DontShowOnScreen);
  form.show();

  auto unnamed = testing::unnamedControls(form);
  ASSERT_EQ(unnamed.size(), 2u);
  EXPECT_NE(unnamed[0].find("'bare'"), std::string::npos);
  EXPECT_NE(unnamed[1].find("'icon'"), std::string::npos);
  EXPECT_EQ(testing::accessibleNameOf(*named), "Host");

  auto missing = testing::controlsOutOfTabOrder(form);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("Connect"), std::string::npos);
  auto order = testing::tabOrder(form);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], named);
  EXPECT_EQ(order[1], bare);
}

// A picker is read by its label, not by the value it happens to show (a plain one is, here).
TEST(ScreenChecks, FindPickersReadByTheirValue) {
  testing::qtApplication();
  QWidget form;
  auto* layout = new QFormLayout(&form);
  auto* bare = new QComboBox;
  bare->setObjectName("bare");
  bare->addItems({"English", "Deutsch"});
  layout->addRow("Language", bare);
  auto* named = new LabelledComboBox;
  named->addItems({"Unlimited"});
  named->setAccessibleName("Upload speed");
  layout->addRow("Upload speed", named);
  form.setAttribute(Qt::WA_DontShowOnScreen);
  form.show();
  auto found = testing::valueNamedCombos(form);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("'bare'"), std::string::npos);
  EXPECT_EQ(testing::accessibleNameOf(*named), "Upload speed");
  EXPECT_EQ(testing::accessibleRoleOf(*named), QAccessible::ComboBox);
  auto* value = QAccessible::queryAccessibleInterface(named);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->text(QAccessible::Value), "Unlimited");
}

// Escape over a sheet does what the screen's Cancel does and leaves closing to the
// presenter; dismiss() closes it without cancelling.
TEST(Sheet, EscapeCancelsThroughTheScreen) {
  testing::qtApplication();
  QWidget window;
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.show();
  int cancels = 0;
  QPointer<Sheet> sheet = new Sheet(&window, new QLabel("Content"), [&] { ++cancels; });
  sheet->setAttribute(Qt::WA_DontShowOnScreen);
  sheet->show();
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(sheet->isVisible());
  sheet->dismiss();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(sheet.isNull());
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace tarnwick
