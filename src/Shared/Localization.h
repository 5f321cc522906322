#pragma once

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Foundation/Bundle.h"

namespace tarnwick {

struct AppLanguage {
  std::string code;
  std::string displayName;
};

// The languages the application offers, in the order the settings list them.
const std::vector<AppLanguage>& appLanguages();

// The language texts are looked up in: the shared "language" setting, else the system's
// language as last found; empty when neither is known (the main bundle's table applies).
std::string chosenLanguage();

// Where texts are looked up: nothing for English (the keys are the English texts), the
// chosen language's folder when the program has it, else the main bundle.
std::shared_ptr<const platform::Bundle> languageBundle();

// The code of the language texts come in now: the table languageBundle() reads, "en" when
// the texts are the keys. For a document's language tag.
std::string textLanguage();

// The text for `key` in the chosen language, with the arguments filled in: argument n replaces
// every "%n$@" when the text has one, else the next "%@" that no earlier argument took. One
// pass over the text, so what an argument brings in is never filled again.
std::string localizedText(std::string_view key, const std::vector<std::string>& arguments);

// An argument as text: strings unchanged, numbers in decimal.
inline std::string describe(std::string_view text) {
  return std::string(text);
}
inline std::string describe(const std::string& text) {
  return text;
}
inline std::string describe(const char* text) {
  return text;
}
std::string describe(double number);
template <class T>
requires std::is_integral_v<T> std::string describe(T number) {
  if constexpr (std::is_same_v<T, bool>)
    return number ? "true" : "false";
  else
    return std::to_string(number);
}

template <class... Arguments>
std::string localized(std::string_view key, const Arguments&... arguments) {
  return localizedText(key, std::vector<std::string>{describe(arguments)...});
}

// The language set for the application itself: a code of appLanguages(), or empty to follow
// the system's.
std::string launchLanguage();

// At start of the application: copies the language set for the application itself into the
// shared "language" setting, so the drive host follows it.
void syncLanguageAtLaunch();

// The settings window's language choice: a code of appLanguages(), or empty for the system's.
void setLanguage(const std::string& code);

}  // namespace tarnwick
