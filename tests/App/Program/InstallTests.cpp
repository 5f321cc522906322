// What `cmake --install` lays out: the programs find each other and their resources in one
// folder, and the desktop finds the command, the entry and the icons.
#include <gtest/gtest.h>

#include "Platform/Foundation/Process.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

TEST(Install, ProgramsLieSideBySideWithTheirResources) {
  testing::TemporaryDirectory prefix;
  std::string output;
  auto install = platform::Process::run(
      {TARNWICK_CMAKE_COMMAND,
       {"--install", TARNWICK_BINARY_DIR, "--prefix", prefix.path().string()},
       {},
       [&](std::string_view chunk) { output += chunk; },
       {}});
  install->waitUntilExit();
  ASSERT_EQ(install->terminationStatus(), 0) << output;

  // The command is a link into the programs' own folder.
  auto command = prefix.path() / "bin" / "tarnwick";
  ASSERT_TRUE(std::filesystem::is_symlink(command));
  auto programs = std::filesystem::canonical(command).parent_path();
  for (const char* name : {"tarnwick", "tarnwick-fileprovider", "tarnwick-thumbnailer"}) {
    auto program = programs / name;
    EXPECT_TRUE(std::filesystem::is_regular_file(program)) << name;
    EXPECT_NE(std::filesystem::status(program).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none)
        << name;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(programs / "Info.json"));
  EXPECT_TRUE(
      std::filesystem::is_regular_file(programs / "Resources" / "en.lproj" / "Localizable.json"));
  auto share = prefix.path() / "share";
  EXPECT_TRUE(std::filesystem::is_regular_file(share / "applications" / "tarnwick.desktop"));
  EXPECT_TRUE(std::filesystem::is_regular_file(share / "icons/hicolor/scalable/apps/tarnwick.svg"));
  // The tray's icon, which panels find by name and draw in their own colours.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      share / "icons/hicolor/symbolic/apps/tarnwick-symbolic.svg"));
}

}  // namespace
}  // namespace tarnwick
