// The first-run onboarding: its steps and flags, and its screen.

#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QTest>

#include "App/Model/ModelTestSupport.h"
#include "App/Onboarding/OnboardingView.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

using namespace testing;
using Step = OnboardingModel::Step;

class OnboardingTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    model = makeModel(RcloneDaemon::create());
  }
  std::shared_ptr<AppModel> model;
};

TEST(OnboardingSteps, RawValuesInPageOrder) {
  EXPECT_EQ(OnboardingModel::makeStep(0), Step::welcome);
  EXPECT_EQ(OnboardingModel::makeStep(1), Step::connect);
  for (int other : {-1, 2, 100}) EXPECT_FALSE(OnboardingModel::makeStep(other)) << other;
}

TEST_F(OnboardingTest, EndingItStoresTheFlagAndOnlyAddConnectionOpensTheSheet) {
  struct Case {
    bool add;
    bool sheet;
  };
  for (auto [add, sheet] : {Case{true, true}, Case{false, false}}) {
    auto fresh = makeModel(model->daemonPointer());
    fresh->setOnboardingComplete(false);
    OnboardingModel onboarding(*fresh);
    EXPECT_EQ(onboarding.step(), Step::welcome);
    onboarding.getStarted();
    EXPECT_EQ(onboarding.step(), Step::connect);
    onboarding.getStarted();  // no page after the last
    EXPECT_EQ(onboarding.step(), Step::connect);
    if (add)
      onboarding.addConnection();
    else
      onboarding.skip();
    EXPECT_TRUE(fresh->onboardingComplete());
    EXPECT_TRUE(defaults->boolean("onboardingComplete"));
    EXPECT_EQ(fresh->showingAddSheet(), sheet);
  }
}

TEST_F(OnboardingTest, ReturnPressesEachPagesAccentButton) {
  qtApplication();
  OnboardingView view(*model);
  view.resize(880, 580);  // the main window's size
  view.show();
  QApplication::processEvents();
  ASSERT_NE(view.defaultButton(), nullptr);
  EXPECT_EQ(view.defaultButton()->text(), "Get Started");
  auto labels = [&] {
    QStringList texts;
    for (auto* label : view.findChildren<QLabel*>())
      if (label->isVisibleTo(&view)) texts << label->text();
    return texts;
  };
  EXPECT_TRUE(labels().contains("Welcome to Tarnwick"));
  EXPECT_TRUE(labels().contains("Right in the file manager"));
  // The dots say which page is shown.
  auto dotsSay = [&](const QString& name) {
    for (auto* widget : view.findChildren<QWidget*>())
      if (widget->isVisibleTo(&view) && accessibleNameOf(*widget) == name) return true;
    return false;
  };
  EXPECT_TRUE(dotsSay("Step 1 of 2"));
  EXPECT_TRUE(unnamedControls(view).empty());
  EXPECT_TRUE(controlsOutOfTabOrder(view).empty());
  saveSnapshots(view, "onboarding-welcome");

  QTest::keyClick(&view, Qt::Key_Return);
  // The page moves in as it fades in: looked at once it is at rest.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return view.findChildren<QGraphicsOpacityEffect*>().isEmpty(); }, qtPatience()));
  EXPECT_EQ(view.viewModel().step(), Step::connect);
  EXPECT_EQ(view.defaultButton()->text(), "Add Connection");
  EXPECT_TRUE(labels().contains("Add your first connection"));
  EXPECT_FALSE(labels().contains("Welcome to Tarnwick"));
  EXPECT_TRUE(dotsSay("Step 2 of 2"));
  EXPECT_TRUE(unnamedControls(view).empty());
  EXPECT_TRUE(controlsOutOfTabOrder(view).empty());
  saveSnapshots(view, "onboarding-connect");

  QTest::keyClick(&view, Qt::Key_Return);
  EXPECT_TRUE(model->onboardingComplete());
  EXPECT_TRUE(model->showingAddSheet());
}

TEST_F(OnboardingTest, SkipForNowEndsItWithoutASheet) {
  qtApplication();
  OnboardingView view(*model);
  view.show();
  view.viewModel().getStarted();
  QApplication::processEvents();
  auto* skip = view.findChild<QAbstractButton*>("SkipForNow");
  ASSERT_NE(skip, nullptr);
  QTest::mouseClick(skip, Qt::LeftButton);
  EXPECT_TRUE(model->onboardingComplete());
  EXPECT_FALSE(model->showingAddSheet());
}

}  // namespace
}  // namespace tarnwick
