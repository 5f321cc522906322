// The add-connection sheet in languages whose texts run long or use other scripts: pictures of
// the picker and of the forms with their guides, and no text shown in English where the
// chosen language's table has a translation.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>
#include <set>

#include "App/MenuBar/Sheet.h"
#include "App/Model/AppModelSetup.h"
#include "App/SetupScreens/AddConnectionView.h"
#include "App/SetupScreens/ProviderPickerView.h"
#include "App/SetupScreens/ScreenStyle.h"
#include "App/SetupScreens/ScreenTestSupport.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {
namespace {

using namespace testing;

JSON table(const std::string& language) {
  auto file = std::string(TARNWICK_SOURCE_DIR) + "/resources/" + language +
              ".lproj/Localizable.json";
  return platform::parseJSON(platform::readFile(file).value_or("")).value_or(JSON::object());
}

// The texts a person sees under `root`: labels (as plain text), button titles, field prompts
// and tooltips.
QStringList shownTexts(QWidget& root) {
  QStringList texts;
  for (auto* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&root)) continue;
    if (auto* label = dynamic_cast<QLabel*>(widget)) {
      QTextDocument document;
      document.setHtml(label->text());
      texts << (Qt::mightBeRichText(label->text()) ? document.toPlainText() : label->text());
    }
    if (auto* button = dynamic_cast<QAbstractButton*>(widget)) texts << button->text();
    if (auto* field = dynamic_cast<QLineEdit*>(widget)) texts << field->placeholderText();
    texts << widget->toolTip();
  }
  texts.removeAll(QString());
  return texts;
}

// Shown texts that are English keys the table translates otherwise. A service's own title is
// shown as stored, in every language.
std::vector<std::string> untranslated(QWidget& root, const JSON& table) {
  std::set<std::string> titles;
  for (const auto& preset : capturedPresets()) titles.insert(preset.title);
  std::vector<std::string> found;
  for (const auto& text : shownTexts(root)) {
    auto key = text.toStdString();
    auto entry = table.find(key);
    if (entry != table.end() && entry->is_string() && entry->get<std::string>() != key &&
        !titles.count(key))
      found.push_back(key);
  }
  return found;
}

// One-line labels, push buttons and field prompts cut short: narrower than their text needs.
std::vector<std::string> clipped(QWidget& root) {
  std::vector<std::string> found;
  auto add = [&](const QString& text, int needed, int width) {
    found.push_back(text.toStdString() + " (" + std::to_string(needed) + " > " +
                    std::to_string(width) + ")");
  };
  // Anything pushed out past the window's right edge.
  for (auto* widget : root.findChildren<QWidget*>()) {
    auto* label = dynamic_cast<QLabel*>(widget);
    auto* button = dynamic_cast<QAbstractButton*>(widget);
    if (!widget->isVisibleTo(&root) || !(label || button)) continue;
    int right = widget->mapTo(&root, QPoint(widget->width(), 0)).x();
    if (right > root.width()) add(label ? label->text() : button->text(), right, root.width());
  }
  for (auto* button : root.findChildren<QPushButton*>()) {
    if (!button->isVisibleTo(&root) || button->text().isEmpty()) continue;
    if (button->sizeHint().width() > button->width())
      add(button->text(), button->sizeHint().width(), button->width());
  }
  for (auto* field : root.findChildren<QLineEdit*>()) {
    if (!field->isVisibleTo(&root) || field->placeholderText().isEmpty()) continue;
    // The text area: the field less its frame and the margins Qt keeps inside it.
    int room = field->contentsRect().width() - field->textMargins().left() -
               field->textMargins().right() - 4;
    int needed = field->fontMetrics().horizontalAdvance(field->placeholderText());
    if (needed > room) add(field->placeholderText(), needed, room);
  }
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root) || label->wordWrap() || label->text().isEmpty() ||
        Qt::mightBeRichText(label->text()) || dynamic_cast<ElidedLabel*>(label))
      continue;
    int needed = label->fontMetrics().horizontalAdvance(label->text());
    if (needed > label->contentsRect().width())
      add(label->text(), needed, label->contentsRect().width());
  }
  return found;
}

class SetupScreensLanguages : public ScreenTest,
                              public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(
        platform::Bundle::applicationIdentifier,
        std::filesystem::path(TARNWICK_SOURCE_DIR) / "resources", JSON::object()));
  }
  void TearDown() override {
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
    ScreenTest::TearDown();
  }
};

TEST_P(SetupScreensLanguages, PickerAndFormsShowTheLanguage) {
  const std::string language = GetParam();
  auto texts = table(language);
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
    EXPECT_EQ(untranslated(*sheet, texts), std::vector<std::string>{}) << "picker";
    saveSnapshot(*sheet, "language-" + language + "-picker");
    EXPECT_EQ(clipped(*sheet), std::vector<std::string>{}) << "picker";
    for (size_t row = 1; row < picker->sectionRows().size(); ++row) {
      picker->sectionRows()[row]->click();
      QApplication::processEvents();
      EXPECT_EQ(untranslated(*sheet, texts), std::vector<std::string>{}) << "section " << row;
      saveSnapshot(*sheet, "language-" + language + "-section-" + std::to_string(row));
      EXPECT_EQ(clipped(*sheet), std::vector<std::string>{}) << "section " << row;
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
    auto* flow = new SetupFlowView(*model, setup, [] {}, [] {});
    layout->addWidget(flow);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(untranslated(window, texts), std::vector<std::string>{}) << id;
    saveSnapshot(window, "language-" + language + "-" + id);
    EXPECT_EQ(clipped(window), std::vector<std::string>{}) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, SetupScreensLanguages,
                         ::testing::Values("de", "fr", "nl", "ja", "es", "it", "pt-BR", "pl",
                                           "ko", "zh-Hans"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace tarnwick
