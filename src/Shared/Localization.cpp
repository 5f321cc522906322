#include "Shared/Localization.h"

#include <cmath>
#include <mutex>
#include <optional>

#include "Platform/UserDefaults.h"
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

std::shared_ptr<const platform::Bundle> languageBundle() {
  std::string code;
  auto stored = sharedDefaults().object("language");
  if (stored && stored->is_string() && !stored->get<std::string>().empty())
    code = stored->get<std::string>();
  else
    code = cachedSystemLanguage().value_or("");
  if (code == "en") return nullptr;
  auto main = platform::Bundle::main();
  if (!code.empty()) {
    if (auto folder = main->pathForResource(code, "lproj")) {
      if (auto bundle = platform::Bundle::open(*folder)) return bundle;
    }
  }
  return main;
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
  for (size_t index = 0; index < arguments.size(); ++index) {
    const auto& argument = arguments[index];
    std::string placeholder = "%" + std::to_string(index + 1) + "$@";
    if (text.find(placeholder) != std::string::npos) {
      std::string filled;
      size_t from = 0;
      for (size_t at; (at = text.find(placeholder, from)) != std::string::npos;) {
        filled.append(text, from, at - from);
        filled += argument;
        from = at + placeholder.size();
      }
      filled.append(text, from);
      text = std::move(filled);
    } else if (auto at = text.find("%@"); at != std::string::npos) {
      text.replace(at, 2, argument);
    }
  }
  return text;
}

void syncLanguageAtLaunch() {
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
  sharedDefaults().set("language", code);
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
