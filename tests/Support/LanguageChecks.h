#pragma once

// Checks for a screen shown in another language: no text left in English where the language's
// table has a translation, nothing cut short, nothing pushed past the window's edge. Header
// only, for the test programs of the screen folders (they link Qt Widgets).

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QWidget>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

namespace tarnwick::testing {

// The languages of the tables besides English, in the order the settings list them.
inline std::vector<const char*> translatedLanguages() {
  return {"de", "fr", "nl", "ja", "es", "it", "pt-BR", "pl", "ko", "zh-Hans"};
}

// English and every language of the tables, English first: what a screen's language test
// runs over.
inline std::vector<const char*> everyLanguage() {
  auto languages = translatedLanguages();
  languages.insert(languages.begin(), "en");
  return languages;
}

// A test's name for a language: "pt-BR" is "pt_BR".
inline std::string languageTestName(std::string code) {
  for (auto& c : code) c = c == '-' ? '_' : c;
  return code;
}

// The source tree's table of a language, and the main bundle set to the source tree's
// resources so that the lookup reads the same tables.
inline JSON languageTable(const std::string& language) {
  auto file =
      std::string(TARNWICK_SOURCE_DIR) + "/resources/" + language + ".lproj/Localizable.json";
  return platform::parseJSON(platform::readFile(file).value_or("")).value_or(JSON::object());
}
inline void useSourceTables() {
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(
      platform::Bundle::applicationIdentifier,
      std::filesystem::path(TARNWICK_SOURCE_DIR) / "resources", JSON::object()));
}

inline QString shownText(QWidget& widget) {
  if (auto* label = dynamic_cast<QLabel*>(&widget)) {
    if (!Qt::mightBeRichText(label->text())) return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
  }
  if (auto* button = dynamic_cast<QAbstractButton*>(&widget)) return button->text();
  return {};
}

// Texts shown under `root` (labels, buttons, field prompts, tooltips and accessible names)
// that are English keys the table translates otherwise. Texts in `asStored` (a service's own
// title, say) are shown as they are in every language.
inline std::vector<std::string> untranslatedTexts(QWidget& root, const JSON& table,
                                                  const std::set<std::string>& asStored = {}) {
  QStringList texts;
  for (auto* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&root)) continue;
    texts << shownText(*widget) << widget->toolTip() << widget->accessibleName();
    if (auto* field = dynamic_cast<QLineEdit*>(widget)) texts << field->placeholderText();
  }
  std::vector<std::string> found;
  for (const auto& text : texts) {
    auto key = text.toStdString();
    if (key.empty() || asStored.count(key)) continue;
    auto entry = table.find(key);
    if (entry != table.end() && entry->is_string() && entry->get<std::string>() != key)
      found.push_back(key);
  }
  return found;
}

// Whether `shown` is the English text `key` with its placeholders ("%@", "%n$@") filled in:
// the words between them in order, each placeholder standing for at least one character.
inline bool fillsEnglish(const std::string& key, const std::string& shown) {
  std::vector<std::string> pieces{""};
  for (size_t at = 0; at < key.size();) {
    size_t digits = at + 1;
    while (digits < key.size() && key[digits] >= '0' && key[digits] <= '9') ++digits;
    bool numbered = key[at] == '%' && digits > at + 1 && key.compare(digits, 2, "$@") == 0;
    if (key.compare(at, 2, "%@") == 0 || numbered) {
      pieces.emplace_back();
      at = numbered ? digits + 2 : at + 2;
    } else {
      pieces.back() += key[at++];
    }
  }
  if (pieces.size() == 1) return shown == key;
  if (!shown.starts_with(pieces.front()) || !shown.ends_with(pieces.back())) return false;
  size_t from = pieces.front().size();
  size_t end = shown.size() - pieces.back().size();
  if (end < from) return false;
  for (size_t index = 1; index + 1 < pieces.size(); ++index) {
    auto found = shown.find(pieces[index], from + 1);
    if (found == std::string::npos || found + pieces[index].size() > end) return false;
    from = found + pieces[index].size();
  }
  return end > from;
}

// Texts among `shown` that are an English text of the table, as it stands or filled in, where
// the table translates it. Only English texts with a few letters of their own are matched in
// their filled-in form: "%@ KB" says nothing about the language shown.
inline std::vector<std::string> englishTexts(const std::vector<std::string>& shown,
                                             const JSON& table) {
  std::vector<std::string> found;
  for (const auto& text : shown) {
    for (const auto& [key, value] : table.items()) {
      if (!value.is_string() || value.get<std::string>() == key) continue;
      bool hasPlaceholder = key.find('%') != std::string::npos;
      int letters = 0;
      for (char c : key) letters += std::isalpha(static_cast<unsigned char>(c)) ? 1 : 0;
      if (hasPlaceholder && letters < 4) continue;
      if (hasPlaceholder ? fillsEnglish(key, text) : text == key) {
        found.push_back(text + " (English \"" + key + "\")");
        break;
      }
    }
  }
  return found;
}

// One-line labels, push buttons and field prompts narrower than their text needs, and labels
// and buttons pushed past the right edge of `root`. Labels of class `Elided` shorten their
// text on purpose and are left out.
template <class Elided = void>
std::vector<std::string> cutShortTexts(QWidget& root) {
  std::vector<std::string> found;
  auto add = [&](const QString& text, int needed, int room) {
    found.push_back(text.toStdString() + " (" + std::to_string(needed) + " > " +
                    std::to_string(room) + ")");
  };
  for (auto* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&root)) continue;
    auto* label = dynamic_cast<QLabel*>(widget);
    auto* button = dynamic_cast<QAbstractButton*>(widget);
    if (!label && !button) continue;
    int right = widget->mapTo(&root, QPoint(widget->width(), 0)).x();
    if (right > root.width()) add(shownText(*widget) + " past the edge", right, root.width());
  }
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root) || label->wordWrap() || label->text().isEmpty() ||
        Qt::mightBeRichText(label->text()))
      continue;
    if constexpr (!std::is_void_v<Elided>) {
      if (dynamic_cast<Elided*>(label)) continue;
    }
    int needed = label->fontMetrics().horizontalAdvance(label->text());
    if (needed > label->contentsRect().width())
      add(label->text(), needed, label->contentsRect().width());
    // Accents above capitals ("Ü", "É") need the font's whole height.
    if (label->fontMetrics().height() > label->contentsRect().height())
      add(label->text() + " (height)", label->fontMetrics().height(),
          label->contentsRect().height());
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
  return found;
}

}  // namespace tarnwick::testing
