#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "FileProvider/FileManagerMenus.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::testing::readText;
using tarnwick::testing::TemporaryDirectory;

TEST(FileManagerMenus, InstallWritesEveryActionAndRemoveTakesThemAway) {
  TemporaryDirectory home;
  // A path with a space, a quote and a dollar stays one argument in both menus.
  std::filesystem::path program = "/opt/my apps/it's $HOME/tarnwick-fileprovider";
  FileManagerMenus::install(program, home.path());

  auto menu = readText(FileManagerMenus::serviceMenuFile(home.path()));
  EXPECT_NE(menu.find("MimeType=all/all;"), std::string::npos);
  EXPECT_NE(menu.find("Exec=\"/opt/my apps/it's \\\\$HOME/tarnwick-fileprovider\" action "
                      "app.tarnwick.link.path %F"),
            std::string::npos)
      << menu;
  for (const auto& entry : FileManagerMenus::entries()) {
    EXPECT_NE(menu.find(" action " + std::string(Links::identifier(entry.action)) + " %F"),
              std::string::npos);
    auto script = FileManagerMenus::scriptsFolder(home.path()) / entry.title;
    EXPECT_EQ(readText(script),
              "#!/bin/sh\nexec '/opt/my apps/it'\\''s $HOME/tarnwick-fileprovider'"
              " action " +
                  std::string(Links::identifier(entry.action)) + " \"$@\"\n");
    EXPECT_EQ(std::filesystem::status(script).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(FileManagerMenus::entries().size(), 11u);

  EXPECT_THROW(FileManagerMenus::install("relative/program", home.path()), Error);
  FileManagerMenus::remove(home.path());
  EXPECT_FALSE(std::filesystem::exists(FileManagerMenus::serviceMenuFile(home.path())));
  EXPECT_FALSE(std::filesystem::exists(FileManagerMenus::scriptsFolder(home.path())));
  FileManagerMenus::remove(home.path());  // nothing there: no error
}
