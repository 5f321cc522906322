// Which of the program's own localisations the desktop's language settings choose.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::platform {
namespace {

using tarnwick::testing::ScopedEnvironment;

// The localisations the programs ship.
std::vector<std::string> shippedLocalizations() {
  Bundle bundle(Bundle::applicationIdentifier,
                std::filesystem::path(TARNWICK_SOURCE_DIR) / "resources", JSON::object());
  return bundle.localizations();
}

TEST(BundleLanguage, TheDesktopsLanguageVariablesChooseTheLocalization) {
  auto available = shippedLocalizations();
  ASSERT_NE(std::find(available.begin(), available.end(), "zh-Hans"), available.end());
  ASSERT_EQ(std::find(available.begin(), available.end(), "zh-Hant"), available.end())
      << "Traditional Chinese is shipped now: these expectations change";
  // Nothing set for the application itself, so the desktop's variables decide.
  ASSERT_FALSE(UserDefaults::standard()->stringArray("AppleLanguages").has_value());
  struct Case {
    const char* language;  // LANGUAGE
    const char* lang;      // LANG
    const char* chosen;
  } cases[] = {
      // What the desktop sets for Traditional Chinese readers: the bare "zh" after a
      // Traditional entry is their fallback, not Simplified Chinese.
      {"zh_TW:zh", "zh_TW.UTF-8", "en"},
      {"zh_HK:zh_TW:zh", "zh_HK.UTF-8", "en"},
      {"zh_TW:zh:de", "zh_TW.UTF-8", "de"},
      {"zh_Hant_TW:zh", "zh_TW.UTF-8", "en"},
      {"", "zh_TW.UTF-8", "en"},
      {"zh", "zh_HK.UTF-8", "en"},
      {"zh_MO:zh", "zh_MO.UTF-8", "en"},
      // Simplified readers keep their own.
      {"zh_CN:zh", "zh_CN.UTF-8", "zh-Hans"},
      {"zh_SG:zh", "zh_SG.UTF-8", "zh-Hans"},
      {"zh", "zh_CN.UTF-8", "zh-Hans"},
      {"", "zh_CN.UTF-8", "zh-Hans"},
      // A bare "zh" with nothing else Chinese stays Simplified; the first Chinese entry that
      // names a script decides.
      {"zh", "C.UTF-8", "zh-Hans"},
      {"zh_CN:zh_TW:zh", "zh_TW.UTF-8", "zh-Hans"},
      {"zh:en", "zh_TW.UTF-8", "en"},
      // Other languages as before.
      {"de_AT:de", "de_AT.UTF-8", "de"},
      {"", "pt_PT.UTF-8", "pt-BR"},
      {"", "fr_CA.UTF-8@euro", "fr"},
      {"ru:ja", "ru_RU.UTF-8", "ja"},
      {"", "C", "en"},
      {"", "", "en"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment language("LANGUAGE", c.language);
    ScopedEnvironment all("LC_ALL", "");
    ScopedEnvironment messages("LC_MESSAGES", "");
    ScopedEnvironment lang("LANG", c.lang);
    EXPECT_EQ(Bundle::preferredLocalizations(available, Bundle::preferredLanguages()),
              std::vector<std::string>{c.chosen})
        << "LANGUAGE=" << c.language << " LANG=" << c.lang;
  }
}

TEST(BundleLanguage, ALocalizationFolderNamedZhAloneIsSimplified) {
  struct Case {
    std::vector<std::string> available;
    std::vector<std::string> preferences;
    std::vector<std::string> chosen;
  } cases[] = {
      {{"en", "zh"}, {"zh-Hant-TW", "zh"}, {"en"}},
      {{"en", "zh"}, {"zh-Hans-CN"}, {"zh"}},
      {{"en", "zh"}, {"zh"}, {"zh"}},
      {{"en", "zh-Hans", "zh-Hant"}, {"zh-Hant-HK", "zh"}, {"zh-Hant"}},
      {{"en", "zh-Hans", "zh-Hant"}, {"zh-TW"}, {"zh-Hant"}},
      {{"en", "zh-Hans", "zh-Hant"}, {"zh"}, {"zh-Hans"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Bundle::preferredLocalizations(c.available, c.preferences), c.chosen)
        << ::testing::PrintToString(c.preferences) << " among "
        << ::testing::PrintToString(c.available);
}

}  // namespace
}  // namespace tarnwick::platform
