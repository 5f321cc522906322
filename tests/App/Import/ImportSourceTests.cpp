// The programs connections can be imported from: where they keep them and which are offered.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "App/Import/ImportLedger.h"
#include "App/Import/ImportSource.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

std::vector<std::string> titles(const std::vector<ImportSource>& sources) {
  std::vector<std::string> result;
  for (const auto& source : sources) result.push_back(source.title());
  return result;
}

class ImportPlacesTest : public ::testing::Test {
 protected:
  ImportPlacesTest() {
    places.home = folder.path() / "home";
    places.config = folder.path() / "home/.config";
    places.applications = {folder.path() / "local/applications",
                           folder.path() / "usr/applications"};
  }
  void desktopEntry(int folderIndex, const std::string& name) {
    writeTextFile(places.applications[folderIndex] / name, "[Desktop Entry]\nType=Application\n");
  }

  TemporaryDirectory folder;
  ImportSource::Places places;
};

}  // namespace

TEST(ImportSources, TitlesAreTheirIdentity) {
  EXPECT_EQ(titles(ImportSource::allCases()),
            (std::vector<std::string>{"Mountain Duck", "Cyberduck", "FileZilla", "rclone"}));
  for (const auto& source : ImportSource::allCases()) {
    EXPECT_EQ(ImportSource::make(source.title()), source);
    EXPECT_EQ(source.id(), source.title());
  }
  for (const char* other : {"filezilla", "RCLONE", "Mountain duck", "", "rclone "})
    EXPECT_FALSE(ImportSource::make(other)) << other;
}

TEST(ImportSources, BackendForProtocol) {
  using Pair = std::pair<std::string, std::string>;
  std::vector<std::pair<std::string, std::optional<Pair>>> cases{
      {"ftp", Pair{"ftp", "ftp"}},
      {"ftps", Pair{"ftps", "ftp"}},
      {"sftp", Pair{"sftp", "sftp"}},
      {"s3", Pair{"s3", "s3"}},
      {"dav", Pair{"webdav-http", "webdav"}},
      {"davs", Pair{"webdav-https", "webdav"}},
      {"smb", Pair{"smb", "smb"}},
      {"SFTP", std::nullopt},
      {"webdav", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [protocol, expected] : cases)
    EXPECT_EQ(ImportSource::backendForProtocol(protocol), expected) << protocol;
}

TEST_F(ImportPlacesTest, Locations) {
  ImportSource::Location bookmarks{
      places.home /
          "Library/Group Containers/G69SCX94XU.duck/Library/Application Support/duck/Bookmarks/",
      true};
  EXPECT_EQ(ImportSource(ImportSource::Kind::mountainDuck).location(places), bookmarks);
  EXPECT_EQ(ImportSource(ImportSource::Kind::cyberduck).location(places), bookmarks);
  EXPECT_FALSE(bookmarks.path.has_filename());
  EXPECT_EQ(ImportSource(ImportSource::Kind::fileZilla).location(places),
            (ImportSource::Location{places.config / "filezilla/sitemanager.xml", false}));
  EXPECT_EQ(ImportSource(ImportSource::Kind::rclone).location(places),
            (ImportSource::Location{places.config / "rclone/rclone.conf", false}));
}

TEST_F(ImportPlacesTest, AvailableSources) {
  EXPECT_TRUE(ImportSource::available(places).empty());

  // rclone is offered only for its readable file, whatever programs are installed.
  desktopEntry(0, "rclone.desktop");
  EXPECT_TRUE(ImportSource::available(places).empty());
  writeTextFile(places.config / "rclone/rclone.conf", "");
  EXPECT_EQ(titles(ImportSource::available(places)), std::vector<std::string>{"rclone"});
  std::filesystem::permissions(places.config / "rclone/rclone.conf", std::filesystem::perms::none);
  if (::geteuid() != 0) EXPECT_TRUE(ImportSource::available(places).empty());
  std::filesystem::remove(places.config / "rclone/rclone.conf");

  // FileZilla: its desktop entry, or failing that its readable file.
  writeTextFile(places.config / "filezilla/sitemanager.xml", "<FileZilla3/>");
  EXPECT_EQ(titles(ImportSource::available(places)), std::vector<std::string>{"FileZilla"});
  std::filesystem::remove(places.config / "filezilla/sitemanager.xml");
  desktopEntry(1, "filezilla.desktop");
  EXPECT_EQ(titles(ImportSource::available(places)), std::vector<std::string>{"FileZilla"});

  // Only Cyberduck; then Mountain Duck too, which reads the same folder and takes its place.
  desktopEntry(0, "ch.sudo.cyberduck.desktop");
  EXPECT_EQ(titles(ImportSource::available(places)),
            (std::vector<std::string>{"Cyberduck", "FileZilla"}));
  desktopEntry(1, "io.mountainduck.desktop");
  EXPECT_EQ(titles(ImportSource::available(places)),
            (std::vector<std::string>{"Mountain Duck", "FileZilla"}));
}

TEST_F(ImportPlacesTest, TheBookmarkFolderCountsAsInstalled) {
  std::filesystem::create_directories(
      ImportSource(ImportSource::Kind::cyberduck).location(places).path);
  EXPECT_EQ(titles(ImportSource::available(places)), std::vector<std::string>{"Mountain Duck"});
  // With only Cyberduck installed, the folder is Cyberduck's.
  desktopEntry(0, "cyberduck.desktop");
  EXPECT_EQ(titles(ImportSource::available(places)), std::vector<std::string>{"Cyberduck"});
  desktopEntry(1, "mountainduck.desktop");
  EXPECT_EQ(titles(ImportSource::available(places)), std::vector<std::string>{"Mountain Duck"});
}

TEST(ImportSources, UserPlacesFollowTheBaseDirectories) {
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", "/somewhere/config");
    ScopedEnvironment data("XDG_DATA_HOME", "/somewhere/data");
    ScopedEnvironment dirs("XDG_DATA_DIRS", "/opt/share:relative/share:/usr/share");
    auto places = ImportSource::userPlaces();
    EXPECT_EQ(places.config, "/somewhere/config");
    EXPECT_EQ(places.applications, (std::vector<std::filesystem::path>{
                                       "/somewhere/data/applications", "/opt/share/applications",
                                       "/usr/share/applications"}));
    EXPECT_FALSE(places.home.empty());
  }
  // A relative value is no base directory.
  ScopedEnvironment config("XDG_CONFIG_HOME", "relative/config");
  auto places = ImportSource::userPlaces();
  EXPECT_EQ(places.config, places.home / ".config");
}

// Candidates are equal only when every field is; the import keeps track of one across
// readings by every field but the id, which a site manager file makes anew each time.
TEST(ImportCandidates, EqualityAndIdentityAcrossReadings) {
  ImportCandidate base;
  base.id = "one";
  base.name = "Files";
  base.summary = "SFTP";
  base.presetID = "sftp";
  base.backend = "sftp";
  base.rootPath = "srv";
  base.parameters = {{"host", "h"}};
  base.secretName = "pass";
  base.secretLabel = "Password";
  base.secret = "s";
  ImportSource source(ImportSource::Kind::fileZilla);
  auto key = ImportLedger::keyOf(source, base);

  auto renumbered = base;
  renumbered.id = "two";
  EXPECT_NE(renumbered, base);
  EXPECT_EQ(ImportLedger::keyOf(source, renumbered), key);
  EXPECT_NE(ImportLedger::keyOf(ImportSource(ImportSource::Kind::rclone), base), key);

  std::vector<std::pair<std::string, std::function<void(ImportCandidate&)>>> changes{
      {"name", [](auto& c) { c.name = "Other"; }},
      {"summary", [](auto& c) { c.summary = "FTP"; }},
      {"presetID", [](auto& c) { c.presetID.reset(); }},
      {"backend", [](auto& c) { c.backend = "ftp"; }},
      {"rootPath", [](auto& c) { c.rootPath = ""; }},
      {"parameters", [](auto& c) { c.parameters["port"] = "22"; }},
      {"secretName", [](auto& c) { c.secretName = "key"; }},
      {"secretLabel", [](auto& c) { c.secretLabel = "Secret access key"; }},
      {"secret", [](auto& c) { c.secret = "t"; }},
      {"alreadyObscured", [](auto& c) { c.alreadyObscured = true; }},
  };
  for (const auto& [field, change] : changes) {
    SCOPED_TRACE(field);
    auto changed = base;
    change(changed);
    EXPECT_NE(changed, base);
    EXPECT_NE(ImportLedger::keyOf(source, changed), key);
  }
  // A digest: the password is not in it.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}
