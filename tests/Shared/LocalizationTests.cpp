#include <gtest/gtest.h>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::platform::Bundle;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;

namespace {

// A main bundle with German and French tables; the shared and standard language settings
// start cleared.
class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTextFile(resources_.path() / "en.lproj" / "Localizable.json", "{}");
    writeTextFile(resources_.path() / "de.lproj" / "Localizable.json",
                  R"({"Sign in to %@ again": "Erneut bei %@ anmelden",
                      "%1$@ of %2$@": "%2$@: %1$@"})");
    writeTextFile(resources_.path() / "fr.lproj" / "Localizable.json",
                  R"({"Sign in to %@ again": "Se reconnecter à %@"})");
    Bundle::setMain(
        std::make_shared<Bundle>(Bundle::applicationIdentifier, resources_.path(), JSON::object()));
    sharedDefaults().remove("language");
    platform::UserDefaults::standard()->remove("AppleLanguages");
  }
  void TearDown() override {
    sharedDefaults().remove("language");
    platform::UserDefaults::standard()->remove("AppleLanguages");
    Bundle::setMain(nullptr);
  }
  TemporaryDirectory resources_;
};

}  // namespace

TEST_F(LocalizationTest, TableOfLanguages) {
  ASSERT_EQ(appLanguages().size(), 11u);
  EXPECT_EQ(appLanguages()[0].code, "zh-Hans");
  EXPECT_EQ(appLanguages()[2].displayName, "English");
  EXPECT_EQ(appLanguages()[9].displayName, "Português (Brasil) — Portuguese (Brazil)");
  EXPECT_EQ(appLanguages()[10].code, "es");
}

TEST_F(LocalizationTest, PlaceholderFilling) {
  sharedDefaults().set("language", "en");
  struct Case {
    const char* key;
    std::vector<std::string> arguments;
    const char* expected;
  } cases[] = {
      {"Sign in to %@ again", {"Work"}, "Sign in to Work again"},
      {"%2$@ then %1$@", {"a", "b"}, "b then a"},
      {"%1$@ and %1$@", {"x"}, "x and x"},
      {"%@ / %2$@ / %2$@", {"first", "second"}, "first / second / second"},
      // One pass: what an argument brings in is never filled again.
      {"%@ gets", {"%@", "later"}, "%@ gets"},
      {"Rename %@ to %@", {"a%@b", "c"}, "Rename a%@b to c"},
      {"%1$@ and %2$@", {"%2$@", "x"}, "%2$@ and x"},
      {"%2$@, %@", {"first", "second"}, "second, first"},
      {"no placeholder", {"surplus"}, "no placeholder"},
      {"%@ and %@", {"one"}, "one and %@"},
      {"%3$@ stays", {"a", "b"}, "%3$@ stays"},
      {"100% sure %d %1$d %$@", {"a"}, "100% sure %d %1$d %$@"},
      {"%0$@ and %@", {"a"}, "%0$@ and a"},
  };
  for (const auto& c : cases) EXPECT_EQ(localizedText(c.key, c.arguments), c.expected) << c.key;
  EXPECT_EQ(localized("%@ of %@ files", 3, 10), "3 of 10 files");
  EXPECT_EQ(localized("%@ s", 2.5), "2.5 s");
  EXPECT_EQ(localized("%@ s", 3.0), "3.0 s");
}

TEST_F(LocalizationTest, ChosenLanguageIsLookedUpAtEveryCall) {
  sharedDefaults().set("language", "de");
  EXPECT_EQ(localized("Sign in to %@ again", "Work"), "Erneut bei Work anmelden");
  EXPECT_EQ(localized("%1$@ of %2$@", "a", "b"), "b: a");
  EXPECT_EQ(localized("Untranslated"), "Untranslated");
  // The other process changes the choice; the next text follows it.
  platform::UserDefaults(sharedDefaults().file()).set("language", "fr");
  EXPECT_EQ(localized("Sign in to %@ again", "Work"), "Se reconnecter à Work");
  sharedDefaults().set("language", "en");
  EXPECT_EQ(languageBundle(), nullptr);
  EXPECT_EQ(localized("Sign in to %@ again", "Work"), "Sign in to Work again");
  // A language without its folder falls back to the main bundle.
  sharedDefaults().set("language", "ja");
  EXPECT_EQ(languageBundle(), Bundle::main());
}

TEST_F(LocalizationTest, SyncAtLaunchMapsTheApplicationOverride) {
  struct Case {
    std::optional<JSON> appleLanguages;
    const char* expected;
  } cases[] = {
      {JSON::array({"de-AT", "en"}), "de"},
      {JSON::array({"pt-PT"}), ""},
      {JSON::array({"pt-BR"}), "pt-BR"},
      {JSON::array({"zh-Hans-CN"}), "zh-Hans"},
      {JSON::array({"en"}), "en"},
      {JSON::array({"english"}), ""},
      {JSON::array({}), ""},
      {JSON::array({"de", 1}), ""},
      {std::nullopt, ""},
  };
  auto standard = platform::UserDefaults::standard();
  for (const auto& c : cases) {
    sharedDefaults().set("language", "fr");
    if (c.appleLanguages)
      standard->set("AppleLanguages", *c.appleLanguages);
    else
      standard->remove("AppleLanguages");
    syncLanguageAtLaunch();
    EXPECT_EQ(sharedDefaults().string("language"), c.expected)
        << (c.appleLanguages ? c.appleLanguages->dump() : "absent");
  }
}

TEST_F(LocalizationTest, WithoutAChoiceTheMainBundleFollowsTheSystem) {
  // The drive host never fills the system-language cache: with no choice stored it reads the
  // main bundle, whose localisation follows the system's languages.
  tarnwick::testing::ScopedEnvironment system("LANGUAGE", "de_DE");
  EXPECT_EQ(languageBundle(), Bundle::main());
  EXPECT_EQ(localized("Sign in to %@ again", "Work"), "Erneut bei Work anmelden");
}

// Traditional Chinese is not Simplified Chinese to its readers: with no table of its own,
// they read English. The language a text comes in is known, for a page's language tag.
TEST_F(LocalizationTest, TraditionalChineseFallsBackToEnglish) {
  writeTextFile(resources_.path() / "zh-Hans.lproj" / "Localizable.json",
                R"({"Sign in to %@ again": "重新登录 %@"})");
  struct Case {
    const char* system;
    const char* text;
    const char* language;
  } cases[] = {
      {"zh_TW.UTF-8", "Sign in to Work again", "en"},
      {"zh_HK", "Sign in to Work again", "en"},
      {"zh-Hant", "Sign in to Work again", "en"},
      {"zh_CN.UTF-8", "重新登录 Work", "zh-Hans"},
      {"zh", "重新登录 Work", "zh-Hans"},
      {"de_AT", "Erneut bei Work anmelden", "de"},
  };
  for (const auto& c : cases) {
    tarnwick::testing::ScopedEnvironment system("LANGUAGE", c.system);
    EXPECT_EQ(localized("Sign in to %@ again", "Work"), c.text) << c.system;
    EXPECT_EQ(textLanguage(), c.language) << c.system;
  }
  sharedDefaults().set("language", "fr");
  EXPECT_EQ(textLanguage(), "fr");
  sharedDefaults().set("language", "en");
  EXPECT_EQ(textLanguage(), "en");
}

// Last: the system-language cache it fills lasts for the rest of the process.
TEST_F(LocalizationTest, SetLanguageStoresTheChoiceAndCachesTheSystemLanguage) {
  auto standard = platform::UserDefaults::standard();
  setLanguage("de");
  EXPECT_EQ(sharedDefaults().string("language"), "de");
  EXPECT_EQ(standard->stringArray("AppleLanguages"), (std::vector<std::string>{"de"}));

  tarnwick::testing::ScopedEnvironment system("LANGUAGE", "fr_CA");
  setLanguage("");
  EXPECT_EQ(sharedDefaults().string("language"), "");
  EXPECT_FALSE(standard->object("AppleLanguages").has_value());
  // "System Default" in the application: the cached best system language serves.
  EXPECT_EQ(localized("Sign in to %@ again", "Work"), "Se reconnecter à Work");
}
