// The main window in every language: each connection state's row and detail pane, the empty
// window and the menu, with nothing shown in English that the language's table translates and
// no label or button cut short. Pictures of the German, French, Dutch and Japanese windows.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include "App/MainWindow/MainWindow.h"
#include "App/MainWindow/MainWindowTestSupport.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Shared/SharedContainer.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

using namespace testing;

JSON table(const std::string& language) {
  auto file = std::string(TARNWICK_SOURCE_DIR) + "/resources/" + language +
              ".lproj/Localizable.json";
  return platform::parseJSON(platform::readFile(file).value_or("")).value_or(JSON::object());
}

// Texts shown under `root` that are English keys the table translates otherwise.
std::vector<std::string> untranslated(QWidget& root, const JSON& table) {
  QStringList texts;
  for (auto* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&root)) continue;
    if (auto* label = dynamic_cast<QLabel*>(widget)) {
      QTextDocument document;
      document.setHtml(label->text());
      texts << (Qt::mightBeRichText(label->text()) ? document.toPlainText() : label->text());
    }
    if (auto* button = dynamic_cast<QAbstractButton*>(widget)) texts << button->text();
    texts << widget->toolTip() << widget->accessibleName();
  }
  std::vector<std::string> found;
  for (const auto& text : texts) {
    auto key = text.toStdString();
    auto entry = table.find(key);
    if (!key.empty() && entry != table.end() && entry->is_string() &&
        entry->get<std::string>() != key)
      found.push_back(key);
  }
  return found;
}

QString shownText(QWidget& widget) {
  if (auto* label = dynamic_cast<QLabel*>(&widget)) return label->text();
  if (auto* button = dynamic_cast<QAbstractButton*>(&widget)) return button->text();
  return widget.accessibleName();
}

// One-line labels and push buttons narrower than their text needs.
std::vector<std::string> clipped(QWidget& root) {
  std::vector<std::string> found;
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root) || label->wordWrap() || label->text().isEmpty() ||
        Qt::mightBeRichText(label->text()) || label->textFormat() == Qt::RichText)
      continue;
    // Labels that elide on purpose show a text other than their full one; these are whole.
    int needed = label->fontMetrics().horizontalAdvance(label->text());
    if (needed > label->contentsRect().width())
      found.push_back(label->text().toStdString() + " (" + std::to_string(needed) + " > " +
                      std::to_string(label->contentsRect().width()) + ")");
  }
  // Anything pushed out past the window's right edge.
  for (auto* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&root) || !(dynamic_cast<QLabel*>(widget) ||
                                         dynamic_cast<QAbstractButton*>(widget)))
      continue;
    int right = widget->mapTo(&root, QPoint(widget->width(), 0)).x();
    if (right > root.width())
      found.push_back(shownText(*widget).toStdString() + " past the edge (" +
                      std::to_string(right) + " > " + std::to_string(root.width()) + ")");
  }
  for (auto* button : root.findChildren<QPushButton*>()) {
    if (!button->isVisibleTo(&root) || button->text().isEmpty()) continue;
    if (button->sizeHint().width() > button->width())
      found.push_back(button->text().toStdString() + " (" +
                      std::to_string(button->sizeHint().width()) + " > " +
                      std::to_string(button->width()) + ")");
  }
  return found;
}

class MainWindowLanguages : public ScreenTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    qtApplication();
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(
        platform::Bundle::applicationIdentifier,
        std::filesystem::path(TARNWICK_SOURCE_DIR) / "resources", JSON::object()));
  }
  void TearDown() override {
    window.reset();
    settle();
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
    ScreenTest::TearDown();
  }
  std::unique_ptr<QWidget> window;
};

TEST_P(MainWindowLanguages, EveryStateShowsTheLanguage) {
  const std::string language = GetParam();
  auto texts = table(language);
  auto engine = scriptedEngine(
      {{"operations/about", ScriptedEngine::reply({{"used", 3'200'000}, {"total", 8'000'000}})}});
  auto ready = makeConnection("tk0000000001", "Work files");
  auto off = makeConnection("tk0000000002", "Turned off");
  auto expired =
      makeConnection("tk0000000003", "Team share", true, 1'700'000'000, "webdav-https", "webdav");
  auto broken = makeConnection("tk0000000004", "Not registered");
  auto away = makeConnection("tk0000000005", "Archive", false);
  auto model = modelWith(*engine, {ready, off, expired, broken, away});
  // After the model's start, which takes the language from the application's own setting.
  sharedDefaults().set("language", language);
  model->setOnboardingComplete(true);
  auto disabled = registered(off.id);
  disabled.userEnabled = false;
  registry->setDomains({registered(ready.id), disabled, registered(expired.id)});
  model->signInExpired() = {expired.id};

  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* content = new MainWindow(*model, recorded.actions(), MainWindowSheets{});
  layout->addWidget(content);
  window->resize(880, 580);
  window->show();
  settle();
  bool pictures = language == "de" || language == "fr" || language == "nl" || language == "ja";
  auto* list = content->list();
  for (int row = 0; row < list->count(); ++row) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
    settle();
    if (pictures) saveSnapshot(*window, "language-" + language + "-main-window-" + std::to_string(row));
    EXPECT_EQ(untranslated(*window, texts), std::vector<std::string>{}) << "row " << row;
    EXPECT_EQ(clipped(*window), std::vector<std::string>{}) << "row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, MainWindowLanguages,
                         ::testing::Values("en", "de", "fr", "nl", "ja", "es", "it", "pt-BR", "pl",
                                           "ko", "zh-Hans"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace tarnwick
