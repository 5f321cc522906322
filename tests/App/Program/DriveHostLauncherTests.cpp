// Starting the drive host: for which data folder, and that one runs whenever enabled drives
// are registered, from the end of the model's start-up on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <csignal>
#include <fstream>

#include "App/Program/DriveHostLauncher.h"
#include "App/Program/TarnwickApp.h"
#include "DriveHost/DriveHost.h"
#include "FileProvider/FileManagerMenus.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/SharedContainer.h"
#include "Support/QtTestSupport.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

using testing::TemporaryDirectory;
using testing::pumpUntil;

int lineCount(const std::filesystem::path& file) {
  std::ifstream in(file);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

class DriveHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::qtApplication();
    platform::MainQueue::shared().drain();
    registry = std::make_shared<platform::FileProviderContainerService>(container, nullptr);
    platform::FileProviderService::setShared(registry);
    // Stands in for the drive host: holds the data folder's lock while a drive is registered
    // and ends with the last one, as the host does; notes each start, and the one holding the
    // lock.
    testing::writeTextFile(host, "#!/bin/sh\necho $$ >> '" + starts.string() + "'\nexec 9> '" +
                                     (container / "Run/drive-host.lock").string() +
                                     "'\n/usr/bin/flock -n 9 || exit 1\necho $$ > '" +
                                     holder.string() + "'\nwhile grep -q identifier '" +
                                     (container / "FileProvider/domains.json").string() +
                                     "' 9>&-; do sleep 0.05 9>&-; done\n");
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    // The stand-in ends with the last drive.
    for (const auto& domain : registry->domains()) registry->removeDomain(domain);
    pumpUntil([&] { return !DriveHost::isRunning(container); });
    platform::FileProviderService::setShared(nullptr);
  }

  DriveHostLauncher::Place place() const { return {host, container}; }

  TemporaryDirectory folder;
  std::filesystem::path container = folder.path() / "container";
  std::filesystem::path host = folder.path() / "bin" / "tarnwick-fileprovider";
  std::filesystem::path starts = folder.path() / "starts";
  std::filesystem::path holder = folder.path() / "holder";
  std::shared_ptr<platform::FileProviderContainerService> registry;
};

TEST_F(DriveHostTest, DecidesByThisDataFoldersLock) {
  EXPECT_EQ(DriveHostLauncher::ensureRunning(place()), DriveHostLauncher::Outcome::noDrives);
  registry->addDomain(platform::FileProviderDomain{"tk0123456789", "Work files"});
  EXPECT_EQ(DriveHostLauncher::ensureRunning({std::nullopt, container}),
            DriveHostLauncher::Outcome::missingProgram);

  // A process of the same program that serves another data folder: these drives still need
  // a host of their own.
  auto other = folder.path() / "other" / DriveHostLauncher::programName;
  std::filesystem::create_directories(other.parent_path());
  std::filesystem::copy_file("/bin/sleep", other);
  auto otherHost = platform::Process::run({other, {"600"}, {}, {}, {}});
  EXPECT_EQ(DriveHostLauncher::startHost({other, container}), DriveHostLauncher::Outcome::started);
  otherHost->terminate();

  // This data folder's host holds its lock: none other is started.
  std::filesystem::create_directories(container / "Run");
  int lock =
      ::open((container / "Run/drive-host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(DriveHostLauncher::ensureRunning(place()), DriveHostLauncher::Outcome::alreadyRunning);
  ::close(lock);
  EXPECT_EQ(lineCount(starts), 0);
}

TEST_F(DriveHostTest, AHostRunsWheneverEnabledDrivesAreRegistered) {
  int reported = 0;  // hosts the keeper said it started (the model looks at the drives again)
  DriveHostKeeper keeper({place(), std::chrono::milliseconds(100), [&] { ++reported; }});
  keeper.start();
  EXPECT_EQ(lineCount(starts), 0);

  // A drive registered by anyone: a host starts. (Probing the lock, as this test does, may
  // make a starting stand-in give up; the keeper then starts another.)
  registry->addDomain(platform::FileProviderDomain{"tk0123456789", "Work files"});
  ASSERT_TRUE(pumpUntil([&] { return DriveHost::isRunning(container); }));
  EXPECT_GE(lineCount(starts), 1);
  EXPECT_EQ(reported, lineCount(starts));

  // The file managers' drive actions are there while drives are.
  auto serviceMenu = FileManagerMenus::serviceMenuFile(FileManagerMenus::defaultDataHome());
  EXPECT_TRUE(std::filesystem::exists(serviceMenu));

  // A language chosen in the settings reaches them while they are there.
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(
      platform::Bundle::applicationIdentifier,
      std::filesystem::path(TARNWICK_SOURCE_DIR) / "resources", JSON::object()));
  sharedDefaults().set("language", "de");
  EXPECT_TRUE(pumpUntil([&] {
    return testing::readText(serviceMenu).find("\nName=Öffentlichen Link kopieren\n") !=
           std::string::npos;
  }));
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);

  // The last drive goes and the host and the actions with it; one registered again gets a
  // host again.
  registry->removeDomain(platform::FileProviderDomain{"tk0123456789", "Work files"});
  ASSERT_TRUE(pumpUntil([&] { return !DriveHost::isRunning(container); }));
  ASSERT_TRUE(pumpUntil([&] { return !std::filesystem::exists(serviceMenu); }));
  registry->addDomain(platform::FileProviderDomain{"tkabcdefabcd", "Photos"});
  ASSERT_TRUE(
      pumpUntil([&] { return lineCount(starts) >= 2 && DriveHost::isRunning(container); }));

  // A host that ended while drives stay registered (it failed, or it was leaving as they came)
  // is started again.
  int before = lineCount(starts);
  // The stand-in that holds the lock now, once it has noted itself.
  std::string pid;
  ASSERT_TRUE(pumpUntil([&] {
    pid = testing::readText(holder);
    if (!pid.empty()) pid.pop_back();
    std::ifstream commandLine("/proc/" + pid + "/cmdline");
    std::string arguments((std::istreambuf_iterator<char>(commandLine)), {});
    return !pid.empty() && arguments.find(host.string()) != std::string::npos;
  }));
  ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(
      pumpUntil([&] { return lineCount(starts) > before && DriveHost::isRunning(container); }));
}

// The model's start-up may remove every drive and register them again (a repair); a host
// started before it would see them go and end. The application starts one only after it.
TEST_F(DriveHostTest, TheApplicationStartsAHostOnlyAfterTheModelsStartUp) {
  Connection work;
  work.id = "tk0123456789";
  work.displayName = "Work files";
  work.presetID = "sftp";
  work.backend = "sftp";
  work.createdAt = platform::Date{1'700'000'000};
  Connection::saveAll({work});
  registry->addDomain(platform::FileProviderDomain{"tk0123456789", "Work files"});
  testing::ScriptedEngine engine([](const std::string&, const JSON&) {
    return testing::ScriptedEngine::reply(JSON::object());
  });

  std::shared_ptr<AppModel> model;
  TarnwickApp::Options options;
  options.trayIcon = false;
  options.driveHost = {place(), std::chrono::milliseconds(100)};
  options.updaterConfiguration.currentVersion = "1.0";
  options.updaterConfiguration.firstCheckDelay = 3600;
  options.makeModel = [&] {
    AppModel::Options made;
    made.daemon = engine.daemon;
    made.fileProvider = registry;
    made.arguments = {"--repair-finder"};
    made.runStartUp = false;
    made.defaults = std::make_shared<platform::UserDefaults>(folder.path() / "defaults.json");
    model = AppModel::create(std::move(made));
    return model;
  };
  platform::UserDefaults::standard()->set("onboardingComplete", true);
  TarnwickApp app(std::move(options));
  app.launch();
  pumpUntil([&] { return true; });
  EXPECT_EQ(app.driveHostKeeper(), nullptr);
  EXPECT_EQ(lineCount(starts), 0);

  EXPECT_FALSE(DriveHost::isRunning(container));

  platform::Task<void> startUp([&](std::stop_token) { model->start(); });
  EXPECT_TRUE(pumpUntil([&] { return startUp.isFinished() && DriveHost::isRunning(container); }));
  pumpUntil([&] { return startUp.isFinished(); });
  EXPECT_GE(lineCount(starts), 1);
  EXPECT_TRUE(app.driveHostKeeper()->isFollowing());
  platform::UserDefaults::standard()->remove("onboardingComplete");
}

}  // namespace
}  // namespace tarnwick
