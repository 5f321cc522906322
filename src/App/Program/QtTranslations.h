#pragma once

#include <string>

class QCoreApplication;
class QTranslator;

namespace tarnwick {

// Qt's own texts (a field's context menu, the standard dialog buttons, the file dialog) in the
// language set for the application: Qt's translation of that language, installed into the
// application. Nothing for English or when Qt has no translation of the language. The
// translator belongs to the application; the result is it, or null.
QTranslator* installQtTranslations(QCoreApplication& application);

// The language whose Qt translation the application takes: the language set for the
// application, else the one the tables follow for the system's languages; empty for none.
std::string qtTranslationLanguage();

}  // namespace tarnwick
