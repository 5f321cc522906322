#include <fstream>

#include "DriveHost/ActionCommand.h"
#include "DriveHost/DriveTestSupport.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"
#include "Support/PlatformRecordingDoubles.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// The action command on a drive the host has mounted over the real provider and engine.
class ActionCommandDriveTest : public DriveHostFixture {
 protected:
  void SetUp() override {
    containerPath = containerDirectory();
    DriveHostFixture::SetUp();
    platform::FileProviderService::setShared(service);
    platform::Pasteboard::setGeneral(pasteboard);
    platform::UserNotificationCenter::setCurrent(notices);
    daemon = RcloneDaemon::create();
    id = freshConnectionID();
    fs::create_directories(remote(id));
    std::ofstream(containerDirectory() / "rclone.conf", std::ios::app)
        << "[" << id << "]\ntype = alias\nremote = " << remote(id).string() << "\n";
  }
  void TearDown() override {
    DriveHostFixture::TearDown();
    daemon.reset();
    platform::Pasteboard::setGeneral(nullptr);
    platform::UserNotificationCenter::setCurrent(nullptr);
  }
  platform::FileProviderExtensionFactory factory() {
    return [this](const platform::FileProviderDomain& domain) {
      return std::make_shared<FileProviderExtension>(domain,
                                                     ProviderContext::Options{daemon, nullptr});
    };
  }
  DriveHost::Options hostOptions() override {
    auto options = DriveHostFixture::hostOptions();
    options.factory = factory();
    return options;
  }

  std::string id;
  std::shared_ptr<RcloneDaemon> daemon;
  std::shared_ptr<platform::RecordingPasteboard> pasteboard =
      std::make_shared<platform::RecordingPasteboard>();
  std::shared_ptr<platform::RecordingUserNotificationCenter> notices =
      std::make_shared<platform::RecordingUserNotificationCenter>();
};

TEST_F(ActionCommandDriveTest, CopiesThePathsOfItemsInAMountedDrive) {
  writeTextFile(remote(id) / "Folder" / "a.txt", "a");
  writeTextFile(remote(id) / "b.txt", "b");
  auto drive = mountOne(id, "Action Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::exists(drive / "Folder" / "a.txt"));  // the host has listed them

  EXPECT_EQ(ActionCommand::run("app.tarnwick.link.path",
                               {drive / "Folder" / "a.txt", drive / "b.txt"}, *service, factory()),
            0);
  EXPECT_EQ(pasteboard->text(), "/Folder/a.txt\n/b.txt");
  ASSERT_EQ(notices->notices().size(), 1u);
  EXPECT_EQ(notices->notices()[0].title, "2 links copied to the clipboard");

  // A path outside every drive, or an action that doesn't exist: an error, nothing copied.
  pasteboard->preset("kept");
  EXPECT_EQ(ActionCommand::run("app.tarnwick.link.path", {drive / "b.txt", root.path() / "x"},
                               *service, factory()),
            1);
  EXPECT_EQ(ActionCommand::run("app.tarnwick.nothing", {drive / "b.txt"}, *service, factory()), 1);
  EXPECT_EQ(pasteboard->text(), "kept");
}

}  // namespace
}  // namespace tarnwick::testing
