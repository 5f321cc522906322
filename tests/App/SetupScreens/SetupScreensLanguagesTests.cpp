// The add-connection sheet in every language: pictures of the picker and of the forms with
// their guides, no text shown in English where the language's table has a translation, and
// nothing cut short or pushed past the sheet's edge.

#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>
#include <set>

#include "App/Model/AppModelSetup.h"
#include "App/SetupScreens/AddConnectionView.h"
#include "App/SetupScreens/GuidePanel.h"
#include "App/SetupScreens/ProviderPickerView.h"
#include "App/SetupScreens/ScreenTestSupport.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/SetupScreens/SignInAgainView.h"
#include "App/Widgets/ScreenStyle.h"
#include "App/Widgets/Sheet.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

using namespace testing;

class SetupScreensLanguages : public ScreenTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    useSourceTables();
  }
  void TearDown() override {
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
    ScreenTest::TearDown();
  }

  // A service's title is shown as stored, in every language.
  static std::set<std::string> titles() {
    std::set<std::string> titles;
    for (const auto& preset : capturedPresets()) titles.insert(preset.title);
    return titles;
  }
  void check(QWidget& shown, const std::string& picture) {
    saveSnapshot(shown, "language-" + language + "-" + picture);
    EXPECT_EQ(untranslatedTexts(shown, texts, titles()), std::vector<std::string>{}) << picture;
    EXPECT_EQ(cutShortTexts<ElidedLabel>(shown), std::vector<std::string>{}) << picture;
  }

  std::string language = GetParam();
  JSON texts = languageTable(GetParam());
};

TEST_P(SetupScreensLanguages, PickerAndFormsShowTheLanguage) {
  ASSERT_GT(texts.size(), 300u);
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  // After the model's start, which takes the language from the application's own setting.
  sharedDefaults().set("language", language);

  {
    QWidget window;
    window.resize(1000, 760);
    window.show();
    auto* view = new AddConnectionView(*model, [] {});
    auto* sheet = new Sheet(&window, view, [] {});
    sheet->show();
    QApplication::processEvents();
    auto* picker = view->picker();
    ASSERT_TRUE(picker);
    check(*sheet, "picker");
    for (size_t row = 1; row < picker->sectionRows().size(); ++row) {
      picker->sectionRows()[row]->click();
      QApplication::processEvents();
      check(*sheet, "section-" + std::to_string(row));
    }
    delete sheet;
  }

  // One form of each kind: servers, a stepped key form, browser sign-in, a generic service.
  for (const char* id : {"webdav-http", "sftp", "smb", "s3", "s3-Cloudflare", "s3-Other", "drive",
                         "onedrive", "rclone-koofr"}) {
    auto preset = presetNamed(id);
    auto setup = ConnectionSetup::create(preset, model->backends().at(preset.backend),
                                         makeSetupModel(model));
    QWidget window;
    window.resize(940, 660);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SetupFlowView(
        *model, setup, [] {}, [] {}));
    window.show();
    QApplication::processEvents();
    check(window, id);
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, SetupScreensLanguages,
                         ::testing::ValuesIn(translatedLanguages()),
                         [](const auto& info) { return languageTestName(info.param); });

// On a screen of 1280 by 800 at scale 2, in English and German: the sheet within the screen,
// the picker's every section and the forms with their guides whole (every entry, button and
// help text reachable and not cut), every text readable in both palettes.
class SetupScreensSmallScreen : public SetupScreensLanguages {};

// The numbers of the guide's steps as painted on their badges, in both palettes.
std::vector<std::string> badgesBelowContrast(QWidget& shown) {
  std::vector<std::string> found;
  const QPalette before = QApplication::palette();
  for (auto [name, palette] : {std::pair{"light", lightPalette()}, {"dark", darkPalette()}}) {
    QApplication::setPalette(palette);
    QApplication::processEvents();
    QImage picture = shown.window()->grab().toImage();
    for (auto* widget : shown.findChildren<QWidget*>()) {
      auto* badge = dynamic_cast<StepBadge*>(widget);
      if (!badge || !badge->isVisibleTo(shown.window()) || badge->state() == StepState::done ||
          shownRect(*badge).size() != badge->size())
        continue;
      // Inside the circle, where the number stands on the badge's fill.
      QRect inner(badge->mapTo(badge->window(), QPoint(6, 6)), badge->size() - QSize(12, 12));
      double ratio = paintedContrast(picture, inner);
      if (ratio < 4.5)
        found.push_back(std::string(name) + ": " + badge->accessibleName().toStdString() + " " +
                        std::to_string(ratio));
    }
  }
  QApplication::setPalette(before);
  QApplication::processEvents();
  return found;
}

TEST_P(SetupScreensSmallScreen, PickerAndFormsFit) {
  if (!onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  sharedDefaults().set("language", language);
  auto fits = [&](QWidget& shown, const std::string& picture) {
    SCOPED_TRACE(picture);
    EXPECT_EQ(poorlyReadableTexts(shown), std::vector<std::string>{});
    EXPECT_EQ(badgesBelowContrast(shown), std::vector<std::string>{});
    EXPECT_EQ(unfitOnScreen(shown), std::vector<std::string>{});
    saveSnapshots(shown, "small-screen-" + language + "-" + picture);
  };

  QWidget window;
  window.resize(fitOnScreen(&window, {880, 580}));
  window.show();
  auto* view = new AddConnectionView(*model, [] {});
  auto* sheet = new Sheet(&window, view, [] {});
  sheet->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet, tarnwick::testing::qtPatience()));
  QApplication::processEvents();
  auto* picker = view->picker();
  ASSERT_TRUE(picker);
  for (size_t row = 0; row < picker->sectionRows().size(); ++row) {
    picker->sectionRows()[row]->click();
    QApplication::processEvents();
    fits(*sheet, "picker-" + std::to_string(row));
  }
  delete sheet;

  for (const char* id : {"s3", "sftp", "drive"}) {
    auto preset = presetNamed(id);
    auto setup = ConnectionSetup::create(preset, model->backends().at(preset.backend),
                                         makeSetupModel(model));
    QWidget flowWindow;
    flowWindow.resize(fitOnScreen(&flowWindow, {940, 660}));
    auto* layout = new QVBoxLayout(&flowWindow);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SetupFlowView(
        *model, setup, [] {}, [] {}));
    flowWindow.show();
    QApplication::processEvents();
    fits(flowWindow, id);
  }
}

// The sign-in-again sheet over a main window sized as the application sizes it: failed with
// the engine's long reason, then back.
TEST_P(SetupScreensSmallScreen, SignInAgainSheetFits) {
  if (!onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  std::atomic<int> updates{0};
  ScriptedEngine engine([&](const std::string& command, const JSON&) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    if (command == "config/update" && ++updates == 1)
      return ScriptedEngine::reply(
          {{"error",
            "couldn't get token: oauth2: cannot fetch token: 400 Bad Request Response: "
            "{\"error\": \"invalid_grant\", \"error_description\": \"Token has been expired "
            "or revoked.\"}"}},
          500);
    return ScriptedEngine::reply(JSON::object());
  });
  auto model = modelWithCatalogue(engine.daemon);
  sharedDefaults().set("language", language);
  auto existing = makeConnection("tk00000000a1", "Team Drive", true, 100, "drive", "drive");
  auto setup = ConnectionSetup::editing(existing, presetNamed("drive"),
                                        model->backends().at("drive"), makeSetupModel(model));
  QWidget window;
  window.resize(fitOnScreen(&window, {880, 580}));
  window.show();
  auto* view = new SignInAgainView(*model, setup, [] {});
  auto* sheet = new Sheet(&window, view, [] {});
  sheet->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, tarnwick::testing::qtPatience()));
  auto fits = [&](const std::string& picture) {
    SCOPED_TRACE(picture);
    QApplication::processEvents();
    EXPECT_EQ(poorlyReadableTexts(*sheet), std::vector<std::string>{});
    EXPECT_EQ(unfitOnScreen(*sheet), std::vector<std::string>{});
    saveSnapshots(*sheet, "small-screen-" + language + "-sign-in-again-" + picture);
  };
  setup->runBegin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return setup->phase().kind == ConnectionSetup::Phase::Kind::failed; }, tarnwick::testing::qtPatience()));
  fits("failed");
  view->flow()->footerButton(qtext(localized("Try Again")))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return setup->phase().kind == ConnectionSetup::Phase::Kind::finished; }, tarnwick::testing::qtPatience()));
  fits("back");
  delete sheet;
  finishSteps(setup);
}

INSTANTIATE_TEST_SUITE_P(Languages, SetupScreensSmallScreen, ::testing::Values("en", "de"),
                         [](const auto& info) { return languageTestName(info.param); });

}  // namespace
}  // namespace tarnwick
