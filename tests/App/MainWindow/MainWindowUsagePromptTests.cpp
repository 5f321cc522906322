#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/MainWindow/MainWindow.h"
#include "App/MainWindow/MainWindowTestSupport.h"
#include "App/Settings/UsageService.h"
#include "Platform/Foundation/Bundle.h"
#include "Support/QtTestSupport.h"

namespace tarnwick {
namespace {

class RecordingUsageClient : public UsageStatisticsClient {
 public:
  void setUsageStatisticsEnabled(bool on) override {
    calls.push_back(on ? "usage on" : "usage off");
  }
  std::vector<std::string> calls;
};

class MainWindowUsagePromptTest : public testing::ScreenTest {
 protected:
  // In a child process of its own (whether the service is configured is decided once): shows
  // the main window twice, answering "Allow" the first time; exits 0 when the question came
  // up exactly when it should.
  void run(bool configured) {
    platform::MainQueue::shared().drain();
    testing::TemporaryDirectory resources;
    if (configured) testing::writeTextFile(resources.path() / "UsageService.plist", "<plist/>");
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(
        platform::Bundle::applicationIdentifier, resources.path(), JSON::object()));
    auto client = std::make_shared<RecordingUsageClient>();
    UsageStatisticsClient::setShared(client);
    auto defaults = platform::UserDefaults::standard();
    defaults->remove("shareUsage");
    defaults->remove("askedToShareUsage");
    testing::qtApplication();
    auto engine = scriptedEngine();
    auto model = modelWith(*engine, {});
    model->setOnboardingComplete(true);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new MainWindow(*model, recorded.actions(), {}));
    auto question = [&]() -> QMessageBox* {
      for (auto* alert : window.findChildren<QMessageBox*>())
        if (alert->isVisible()) return alert;
      return nullptr;
    };
    window.show();
    testing::settle();
    auto* alert = question();
    bool ok = (alert != nullptr) == configured;
    if (alert) {
      ok &= alert->text() == "Share usage statistics?";
      for (auto* button : alert->buttons())
        if (button->text() == "Allow") button->click();
      testing::settle();
      ok &= defaults->object("shareUsage") == JSON(true);
      ok &= defaults->object("askedToShareUsage") == JSON(true);
      ok &= client->calls == std::vector<std::string>{"usage on"};
    }
    window.hide();
    testing::settle();
    window.show();
    testing::settle();
    ok &= question() == nullptr;  // answered, or never to be asked
    std::_Exit(ok ? 0 : 1);
  }
};

// The main window puts the usage question over whatever it shows, at each showing until it is
// answered, and only with a usage service configured.
TEST_F(MainWindowUsagePromptTest, AskedWhenShownUntilAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick
