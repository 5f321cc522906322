#include "Shared/Localization.h"

#include <cmath>
#include <mutex>
#include <optional>

#include "Platform/Foundation/LocalizedText.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

std::mutex systemLanguageMutex;
std::optional<std::string> systemLanguageCache;

std::optional<std::string> cachedSystemLanguage() {
  std::lock_guard lock(systemLanguageMutex);
  return systemLanguageCache;
}

}  // namespace

const std::vector<AppLanguage>& appLanguages() {
  static const std::vector<AppLanguage> languages = {
      {"zh-Hans", "简体中文 — Chinese, Simplified"},
      {"nl", "Nederlands — Dutch"},
      {"en", "English"},
      {"fr", "Français — French"},
      {"de", "Deutsch — German"},
      {"it", "Italiano — Italian"},
      {"ja", "日本語 — Japanese"},
      {"ko", "한국어 — Korean"},
      {"pl", "Polski — Polish"},
      {"pt-BR", "Português (Brasil) — Portuguese (Brazil)"},
      {"es", "Español — Spanish"},
  };
  return languages;
}

std::string chosenLanguage() {
  auto stored = sharedDefaults().object("language");
  if (stored && stored->is_string() && !stored->get<std::string>().empty())
    return stored->get<std::string>();
  return cachedSystemLanguage().value_or("");
}

std::shared_ptr<const platform::Bundle> languageBundle() {
  std::string code = chosenLanguage();
  if (code == "en") return nullptr;
  auto main = platform::Bundle::main();
  if (!code.empty()) {
    if (auto folder = main->pathForResource(code, "lproj")) {
      if (auto bundle = platform::Bundle::open(*folder)) return bundle;
    }
  }
  return main;
}

std::string textLanguage() {
  auto bundle = languageBundle();
  if (!bundle) return "en";
  auto folder = bundle->resourceDirectory();
  if (folder.extension() == ".lproj") return folder.stem().string();
  auto chosen = platform::Bundle::preferredLocalizations(bundle->localizations(),
                                                         platform::Bundle::preferredLanguages());
  return chosen.empty() ? "en" : chosen.front();
}

std::string describe(double number) {
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string localizedText(std::string_view key, const std::vector<std::string>& arguments) {
  std::string text(key);
  if (auto bundle = languageBundle()) text = bundle->localizedString(text, text);
  // One pass over the translated text: what an argument brings in is never filled again, so a
  // name such as "a%@b" stays as it is.
  return platform::filledText(text, arguments);
}

namespace {

// The platform's own messages (network, clipboard, the list of drives) follow the language
// chosen here, as the desktop's own services follow the user's.
[[maybe_unused]] const bool platformTextsFollow = (platform::setTextLookup(&localizedText), true);

}  // namespace

std::string launchLanguage() {
  std::string first;
  if (auto defaults = platform::UserDefaults::standard()) {
    if (auto list = defaults->stringArray("AppleLanguages"); list && !list->empty())
      first = list->front();
  }
  std::string code;
  if (!first.empty()) {
    for (const auto& language : appLanguages()) {
      if (first == language.code || first.starts_with(language.code + "-")) {
        code = language.code;
        break;
      }
    }
  }
  return code;
}

void syncLanguageAtLaunch() {
  sharedDefaults().set("language", launchLanguage());
}

void setLanguage(const std::string& code) {
  sharedDefaults().set("language", code);
  auto defaults = platform::UserDefaults::standard();
  if (!code.empty()) {
    defaults->set("AppleLanguages", JSON::array({code}));
    return;
  }
  defaults->remove("AppleLanguages");
  auto chosen = platform::Bundle::preferredLocalizations(platform::Bundle::main()->localizations(),
                                                         platform::Bundle::preferredLanguages());
  std::lock_guard lock(systemLanguageMutex);
  if (chosen.empty())
    systemLanguageCache.reset();
  else
    systemLanguageCache = chosen.front();
}

}  // namespace tarnwick
