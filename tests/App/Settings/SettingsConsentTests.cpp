/*
 * Checks how consent for crash reports and usage statistics reaches the statistics client, both
 * from the settings switches and from the question put to the user. Cases that depend on whether
 * the service is configured run in a death-test child, where a recording client takes the shared
 * client's place and the exit code carries the verdict back. The window and text cases run in the
 * test process and give the prompt its flags directly. They all go through the standard user
 * defaults, so stored consent is removed before a case relies on it.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include "App/Model/Workspace.h"
#include "App/Settings/SettingsModel.h"
#include "App/Settings/UsagePrompt.h"
#include "App/Settings/UsageService.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Support/QtTestSupport.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

using platform::UserDefaults;

// Keeps the calls in order, with the on/off argument folded into the word, so one comparison
// covers which calls came, their values and their sequence.
class RecordingUsageClient : public UsageStatisticsClient {
 public:
  void start() override { calls.push_back("start"); }
  void setCrashReportsEnabled(bool on) override { calls.push_back(on ? "crash on" : "crash off"); }
  void setUsageStatisticsEnabled(bool on) override {
    calls.push_back(on ? "usage on" : "usage off");
  }
  void discardUnsentCrashReports() override { calls.push_back("discard"); }
  void clearUsageData() override { calls.push_back("clear"); }
  std::vector<std::string> calls;
};

class NoDesktop : public Workspace {
 public:
  bool openURL(const platform::URL&) override { return true; }
  void openFolder(const std::filesystem::path&) override {}
};

// Removes the keys instead of storing false, because a missing key differs from a stored "no":
// with nothing stored, crash reports count as on and the question is still open.
void clearConsent() {
  for (const char* key : {"sendCrashReports", "shareUsage", "askedToShareUsage"})
    UserDefaults::standard()->remove(key);
}

// Whether the service is configured is decided once per process, so each run is a child of
// its own: `body` gets the recording client and exits with 0 when its expectations hold.
void inProcessWithService(bool configured, const std::function<bool(RecordingUsageClient&)>& body) {
  platform::MainQueue::shared().drain();
  testing::TemporaryDirectory resources;
  // The presence of this file is the only difference between the two kinds of run.
  if (configured) testing::writeTextFile(resources.path() / "UsageService.plist", "<plist/>");
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(
      platform::Bundle::applicationIdentifier, resources.path(), JSON::object()));
  auto client = std::make_shared<RecordingUsageClient>();
  UsageStatisticsClient::setShared(client);
  clearConsent();
  // The death test needs the child to exit; returning from here would fail it. _Exit also skips
  // static destructors and exit handlers, so nothing after the body can change the code.
  std::_Exit(body(*client) ? 0 : 1);
}

// Clears the record even on a mismatch, so the next check sees only its own calls. The real calls
// go to stderr because the parent otherwise learns nothing but the exit code.
bool expectCalls(RecordingUsageClient& client, std::vector<std::string> expected) {
  bool same = client.calls == expected;
  if (!same) {
    for (const auto& call : client.calls) fprintf(stderr, "call: %s\n", call.c_str());
  }
  client.calls.clear();
  return same;
}

// The settings switches apply the consent with a reset: whatever changed, unsent crash
// reports go while crash reports are off and collected usage goes while usage is off.
TEST(SettingsConsent, SwitchesResetWhatIsOff) {
  // This style starts the test binary afresh for the child instead of only forking, so a decision
  // already taken in the parent process is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(inProcessWithService(
                  true,
                  [](RecordingUsageClient& client) {
                    AdvancedSettingsModel advanced(std::make_shared<NoDesktop>());
                    advanced.setCrashReports(false);
                    bool ok = expectCalls(client, {"crash off", "usage off", "discard", "clear"});
                    advanced.setCrashReports(true);
                    // Usage was not touched, yet it is still off, so "clear" comes again;
                    // "discard" is gone because crash reports are now on.
                    ok &= expectCalls(client, {"crash on", "usage off", "clear"});
                    advanced.setUsage(true);
                    ok &= expectCalls(client, {"crash on", "usage on"});
                    advanced.setCrashReports(false);
                    ok &= expectCalls(client, {"crash off", "usage on", "discard"});
                    return ok;
                  }),
              ::testing::ExitedWithCode(0), "");
  // Without a service the switches only store.
  EXPECT_EXIT(
      inProcessWithService(false,
                           [](RecordingUsageClient& client) {
                             AdvancedSettingsModel advanced(std::make_shared<NoDesktop>());
                             advanced.setCrashReports(false);
                             advanced.setUsage(true);
                             return client.calls.empty() &&
                                    !UserDefaults::standard()->boolean("sendCrashReports") &&
                                    UserDefaults::standard()->boolean("shareUsage");
                           }),
      ::testing::ExitedWithCode(0), "");
}

// The question comes up only with a service and until it is answered; turning usage on in
// the settings is no answer. "Allow" switches usage on; "Don't Allow" clears nothing.
TEST(SettingsConsent, QuestionUntilAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool allow : {true, false}) {
    EXPECT_EXIT(inProcessWithService(
                    true,
                    [allow](RecordingUsageClient& client) {
                      auto defaults = UserDefaults::standard();
                      UsagePrompt prompt(true, defaults);
                      bool ok = prompt.presented() && !UsagePrompt(false, defaults).presented();
                      AdvancedSettingsModel(std::make_shared<NoDesktop>()).setUsage(true);
                      ok &= prompt.presented();
                      // The switch above stored true. Put back to false, the value checked after
                      // "Allow" must come from the answer itself.
                      defaults->set("shareUsage", false);
                      client.calls.clear();
                      prompt.answer(allow);
                      ok &= defaults->object("shareUsage") == JSON(allow);
                      ok &= defaults->object("askedToShareUsage") == JSON(true);
                      // Nothing stored a crash report choice in this run, hence "crash on".
                      ok &= expectCalls(client, {"crash on", allow ? "usage on" : "usage off"});
                      ok &= !prompt.presented();
                      return ok;
                    }),
                ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(inProcessWithService(
                  false, [](RecordingUsageClient&) { return !UsagePrompt(true).presented(); }),
              ::testing::ExitedWithCode(0), "");
}

// Over a window that shows again while its question is up, the question stays one; once
// answered it never comes back.
TEST(SettingsConsent, OneQuestionOverAWindow) {
  testing::qtApplication();
  clearConsent();
  QWidget window;
  window.show();
  UsagePrompt prompt(true, true, UserDefaults::standard());
  auto open = [&] {
    int count = 0;
    // Counts visible boxes only, since a closed one can remain a child of the window until it is
    // deleted.
    for (auto* alert : window.findChildren<QMessageBox*>()) count += alert->isVisible();
    return count;
  };
  EXPECT_TRUE(prompt.presentOver(&window));
  EXPECT_FALSE(prompt.presentOver(&window));
  EXPECT_EQ(open(), 1);
  for (auto* alert : window.findChildren<QMessageBox*>())
    for (auto* button : alert->buttons())
      if (button->text() == "Don't Allow") button->click();
  QApplication::processEvents();
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(UserDefaults::standard()->object("askedToShareUsage"), JSON(true));
  // Refused now because of the stored answer, whereas the earlier refusal came while the box was
  // still open.
  EXPECT_FALSE(prompt.presentOver(&window));
  clearConsent();
}

TEST(SettingsConsent, QuestionTexts) {
  UsagePrompt prompt(true, false, UserDefaults::standard());
  EXPECT_EQ(prompt.title(), "Share usage statistics?");
  EXPECT_TRUE(prompt.message().ends_with(" You can change this in Settings."));
  EXPECT_EQ(prompt.allowTitle(), "Allow");
  EXPECT_EQ(prompt.denyTitle(), "Don't Allow");
}

}  // namespace
}  // namespace tarnwick
