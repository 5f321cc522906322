// The detail pane's "Added" date comes in the language chosen in the settings, not the
// desktop's.

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>
#include <string>

#include "App/MainWindow/ConnectionDetailModel.h"
#include "App/MainWindow/MainWindowTestSupport.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"

namespace tarnwick {
namespace {

using namespace testing;

// A desktop in American English and UTC, the source tree's tables; all put back afterwards.
class DetailDates : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    desktop_ = icu::Locale::getDefault().getName();
    zone_.reset(icu::TimeZone::createDefault());
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    icu::TimeZone::setDefault(*icu::TimeZone::getGMT());
    useSourceTables();
  }
  void TearDown() override {
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(desktop_.c_str()), status);
    icu::TimeZone::setDefault(*zone_);
    ScreenTest::TearDown();
  }

 private:
  std::string desktop_;
  std::unique_ptr<icu::TimeZone> zone_;
};

TEST_F(DetailDates, TheAddedDateFollowsTheChosenLanguage) {
  auto engine = scriptedEngine();
  // Added 18 March 2026, 12:00 UTC.
  auto work = makeConnection("tk0000000001", "Work", true, 1773835200);
  auto model = modelWith(*engine, {work});
  auto detail = std::make_unique<ConnectionDetailModel>(*model, work, recorded.actions());
  sharedDefaults().set("language", "fr");
  EXPECT_NE(detail->addedText().find("18 mars 2026"), std::string::npos) << detail->addedText();
  sharedDefaults().set("language", "de");
  EXPECT_NE(detail->addedText().find("18.03.2026"), std::string::npos) << detail->addedText();
}

}  // namespace
}  // namespace tarnwick
