#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "FileProvider/FileManagerMenus.h"
#include "Platform/Foundation/Bundle.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"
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

namespace {

// The source tree's tables as the main bundle's, and the language setting cleared after.
class MenusInALanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(
        platform::Bundle::applicationIdentifier,
        std::filesystem::path(TARNWICK_SOURCE_DIR) / "resources", JSON::object()));
  }
  void TearDown() override {
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
  }

  static std::set<std::string> scriptNames(const std::filesystem::path& home) {
    std::set<std::string> names;
    for (const auto& item :
         std::filesystem::directory_iterator(FileManagerMenus::scriptsFolder(home)))
      names.insert(item.path().filename().string());
    return names;
  }
  static std::set<std::string> titles() {
    std::set<std::string> names;
    for (const auto& entry : FileManagerMenus::entries())
      names.insert(FileManagerMenus::title(entry));
    return names;
  }
};

}  // namespace

// Guides tell people to choose "Tarnwick › Copy Public Link" in their language: every entry
// has its words in every language's table.
TEST_F(MenusInALanguage, EveryEntryIsTranslated) {
  for (const auto& language : appLanguages()) {
    if (language.code == "en") continue;
    sharedDefaults().set("language", language.code);
    for (const auto& entry : FileManagerMenus::entries())
      EXPECT_NE(FileManagerMenus::title(entry), entry.title) << language.code;
  }
}

TEST_F(MenusInALanguage, EntriesFollowTheChosenLanguage) {
  TemporaryDirectory home;
  std::filesystem::path program = "/usr/bin/tarnwick-fileprovider";
  sharedDefaults().set("language", "de");
  FileManagerMenus::install(program, home.path());
  auto menu = readText(FileManagerMenus::serviceMenuFile(home.path()));
  EXPECT_NE(menu.find("\nName=Öffentlichen Link kopieren\n"), std::string::npos) << menu;
  // Chosen in the application: Dolphin shows it whatever the desktop's language.
  EXPECT_EQ(menu.find("Name["), std::string::npos) << menu;
  EXPECT_TRUE(scriptNames(home.path()).count("Öffentlichen Link kopieren"));
  EXPECT_EQ(scriptNames(home.path()), titles());

  // Another language: the scripts named in the first one go.
  sharedDefaults().set("language", "fr");
  FileManagerMenus::install(program, home.path());
  EXPECT_EQ(scriptNames(home.path()), titles());
  EXPECT_TRUE(scriptNames(home.path()).count("Copier le lien public"));
  EXPECT_FALSE(scriptNames(home.path()).count("Öffentlichen Link kopieren"));

  // The system's language: each desktop shows the entries in its own.
  sharedDefaults().set("language", "");
  FileManagerMenus::install(program, home.path());
  menu = readText(FileManagerMenus::serviceMenuFile(home.path()));
  for (const auto* line :
       {"\nName[de]=Öffentlichen Link kopieren\n", "\nName[pt_BR]=Copiar link público\n",
        "\nName[zh_CN]=复制公开链接\n", "\nName[ja]=公開リンクをコピー\n"})
    EXPECT_NE(menu.find(line), std::string::npos) << line;
  FileManagerMenus::remove(home.path());
}
