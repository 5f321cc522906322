#include <gtest/gtest.h>

#include "DriveHost/ActionCommand.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Foundation/Error.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::testing::TemporaryDirectory;

TEST(ActionCommand, PathsResolveToTheDriveThatHoldsThem) {
  TemporaryDirectory container;
  TemporaryDirectory drives;
  auto notifications = std::make_shared<platform::DistributedNotificationCenter>(container.path());
  platform::FileProviderContainerService service(container.path(), notifications);
  service.addDomain(platform::FileProviderDomain("one", "Photos"));
  service.addDomain(platform::FileProviderDomain("two", "Photos 2"));
  service.addDomain(platform::FileProviderDomain("three", "Hidden"));
  service.setMountPoint("one", drives.path() / "Photos");
  service.setMountPoint("two", drives.path() / "Photos 2");

  auto selections = ActionCommand::resolve(service, {
                                                        drives.path() / "Photos 2" / "a.jpg",
                                                        drives.path() / "Photos" / "x" / "b.jpg",
                                                        drives.path() / "Photos",
                                                        drives.path() / "Photos 2" / "c" / "..",
                                                    });
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_EQ(selections[0].domain.identifier, "two");
  EXPECT_EQ(selections[0].paths, (std::vector<std::string>{"a.jpg", ""}));
  EXPECT_EQ(selections[1].domain.identifier, "one");
  EXPECT_EQ(selections[1].paths, (std::vector<std::string>{"x/b.jpg", ""}));

  // A sibling whose name begins like a drive's, and anything outside: a clear error.
  for (auto outside : {drives.path() / "Photos 3" / "a.jpg", drives.path(),
                       std::filesystem::path("/etc/passwd")}) {
    try {
      ActionCommand::resolve(service, {drives.path() / "Photos" / "ok.jpg", outside});
      ADD_FAILURE() << outside;
    } catch (const Error& error) {
      EXPECT_EQ(error.description(), "“" + outside.string() + "” is not in a Tarnwick drive.");
    }
  }
}
