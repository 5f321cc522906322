// The browser's modified times come in the language chosen in the settings, not the desktop's.

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>
#include <string>

#include "App/FileBrowser/FileBrowserFormat.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"

namespace tarnwick {
namespace {

TEST(FileBrowserDates, ModifiedTimesFollowTheChosenLanguage) {
  std::string desktop = icu::Locale::getDefault().getName();
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  icu::TimeZone::setDefault(*icu::TimeZone::getGMT());
  testing::useSourceTables();
  platform::Date march18{1773835200};  // 18 March 2026, 12:00 UTC

  sharedDefaults().set("language", "de");
  auto german = modifiedText(march18);
  sharedDefaults().set("language", "ja");
  auto japanese = modifiedText(march18);
  sharedDefaults().set("language", "en");
  auto english = modifiedText(march18);

  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
  icu::Locale::setDefault(icu::Locale(desktop.c_str()), status);
  icu::TimeZone::setDefault(*zone);
  EXPECT_NE(german.find("18.03.2026"), std::string::npos) << german;
  EXPECT_NE(japanese.find("2026/03/18"), std::string::npos) << japanese;
  EXPECT_NE(english.find("Mar 18, 2026"), std::string::npos) << english;
}

}  // namespace
}  // namespace tarnwick
