// The add-connection sheet in every language: pictures of the picker and of the forms with
// their guides, no text shown in English where the language's table has a translation, and
// nothing cut short or pushed past the sheet's edge.

#include <gtest/gtest.h>

#include <QVBoxLayout>
#include <set>

#include "App/Model/AppModelSetup.h"
#include "App/SetupScreens/AddConnectionView.h"
#include "App/SetupScreens/ProviderPickerView.h"
#include "App/SetupScreens/ScreenTestSupport.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/Widgets/ScreenStyle.h"
#include "App/Widgets/Sheet.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"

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

}  // namespace
}  // namespace tarnwick
