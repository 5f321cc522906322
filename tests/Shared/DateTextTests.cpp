// Dates come in the language of the texts around them: the one chosen in the settings, not
// only the desktop's.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>
#include <string>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/DateText.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

using platform::Bundle;

// The source tree's tables, no language chosen, the desktop's ICU locale set by the test and
// UTC; all put back afterwards.
class DateText : public ::testing::Test {
 protected:
  void SetUp() override {
    locale_ = icu::Locale::getDefault().getName();
    zone_.reset(icu::TimeZone::createDefault());
    icu::TimeZone::setDefault(*icu::TimeZone::getGMT());
    Bundle::setMain(std::make_shared<Bundle>(
        Bundle::applicationIdentifier, std::filesystem::path(TARNWICK_SOURCE_DIR) / "resources",
        JSON::object()));
    sharedDefaults().remove("language");
    platform::UserDefaults::standard()->remove("AppleLanguages");
  }
  void TearDown() override {
    sharedDefaults().remove("language");
    Bundle::setMain(nullptr);
    setDesktop(locale_.c_str());
    icu::TimeZone::setDefault(*zone_);
  }
  static void setDesktop(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
  }

 private:
  std::string locale_;
  std::unique_ptr<icu::TimeZone> zone_;
};

// 18 March 2026, 12:00 UTC.
constexpr platform::Date march18{1773835200};

TEST_F(DateText, TheChosenLanguageWritesTheDate) {
  struct Case {
    const char* desktop;  // ICU's default locale, from the desktop's LANG
    const char* chosen;   // the language setting ("" follows the system)
    const char* system;   // LANGUAGE
    const char* contains;
  } cases[] = {
      {"en_US", "de", "", "18.03.2026"},
      {"en_US", "fr", "", "18 mars 2026"},
      {"en_US", "ja", "", "2026/03/18"},
      {"en_US", "zh-Hans", "", "2026年3月18日"},
      {"de_DE", "en", "", "Mar 18, 2026"},
      {"ja_JP", "de", "", "18.03.2026"},
      // The same language as the desktop keeps the desktop's regional ways.
      {"en_GB", "en", "", "18 Mar 2026"},
      // Traditional Chinese desktop, Simplified chosen: Simplified's own forms.
      {"zh_TW", "zh-Hans", "", "2026年3月18日"},
      // No choice: the language the texts follow, even where LANG says otherwise.
      {"en_US", "", "fr", "18 mars 2026"},
      {"en_US", "", "", "Mar 18, 2026"},
  };
  for (const auto& c : cases) {
    setDesktop(c.desktop);
    tarnwick::testing::ScopedEnvironment system("LANGUAGE", c.system);
    tarnwick::testing::ScopedEnvironment lang("LANG", "C.UTF-8");
    tarnwick::testing::ScopedEnvironment all("LC_ALL", "");
    tarnwick::testing::ScopedEnvironment messages("LC_MESSAGES", "");
    sharedDefaults().set("language", c.chosen);
    auto text = dateTimeText(march18);
    EXPECT_NE(text.find(c.contains), std::string::npos)
        << "desktop " << c.desktop << ", chosen \"" << c.chosen << "\", LANGUAGE \"" << c.system
        << "\": " << text;
  }
}

TEST_F(DateText, AChangedChoiceReachesTheNextDate) {
  setDesktop("en_US");
  sharedDefaults().set("language", "de");
  EXPECT_NE(dateTimeText(march18).find("18.03.2026"), std::string::npos);
  sharedDefaults().set("language", "fr");
  EXPECT_NE(dateTimeText(march18).find("mars"), std::string::npos);
  // The time zone counts too: midnight past in Tokyo is the next day there.
  sharedDefaults().set("language", "de");
  std::unique_ptr<icu::TimeZone> tokyo(icu::TimeZone::createTimeZone("Asia/Tokyo"));
  icu::TimeZone::setDefault(*tokyo);
  EXPECT_NE(dateTimeText(march18 + 13 * 3600).find("19.03.2026"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
