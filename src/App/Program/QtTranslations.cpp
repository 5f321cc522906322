/*
 * Settles on one language code, then loads Qt's own catalogue for it into the application; an
 * empty code means there is nothing to load.
 */
#include "App/Program/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "Platform/Foundation/Bundle.h"
#include "Shared/Localization.h"

namespace tarnwick {

std::string qtTranslationLanguage() {
  auto code = launchLanguage();
  if (code.empty()) {
    auto main = platform::Bundle::main();
    auto chosen = platform::Bundle::preferredLocalizations(main->localizations(),
                                                           platform::Bundle::preferredLanguages());
    if (!chosen.empty()) code = chosen.front();
  }
  // Only the exact code "en" becomes empty; "en-GB" would still go on to the catalogue search.
  return code == "en" ? std::string() : code;
}

QTranslator* installQtTranslations(QCoreApplication& application) {
  auto code = qtTranslationLanguage();
  if (code.empty()) return nullptr;
  // "zh-Hans" and "pt-BR" are Qt's "zh_Hans" and "pt_BR"; Qt finds "qt_zh_CN" for the first.
  QLocale locale(QString::fromStdString(code).replace('-', '_'));
  auto* translator = new QTranslator(&application);
  // For "de_AT" the search tries qt_de_AT before falling back to qt_de.
  if (!translator->load(locale, "qt", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    // The application is already its parent, so a translator left here would linger until exit.
    delete translator;
    return nullptr;
  }
  return translator;
}

}  // namespace tarnwick
