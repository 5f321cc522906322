/*
 * Checks how a file provider item turns a remote entry into what the system asks for: name,
 * parent, type, size, dates, capabilities and version strings. A small helper builds the entries,
 * and table-driven tests compare the item's answers with literal expected values. The version
 * tests call the static builder directly, then confirm that an item made from the same entry and
 * link kind reports the same version.
 */
#include <gtest/gtest.h>

#include "FileProvider/FileProviderItem.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"

using namespace tarnwick;
using platform::Date;
using platform::UniformType;

namespace {

const std::string root(platform::rootContainerItemIdentifier);

// The name is whatever follows the last slash, so "docs/archive.tar.gz" gives "archive.tar.gz",
// while a path without a slash, including the empty root path, is its own name. Empty seconds
// leave the entry without a time, which differs from passing 0.
RemoteEntry entry(std::string path, std::int64_t size, std::optional<double> seconds, bool isDir) {
  auto slash = path.rfind('/');
  auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::optional<Date> time;
  if (seconds) time = Date{*seconds};
  return RemoteEntry{path, name, size, time, isDir};
}

}  // namespace

TEST(FileProviderItem, AnswersForRootFolderAndFile) {
  struct Case {
    const char* label;
    FileProviderItem item;
    std::string filename;
    std::string parent;
    uint64_t capabilities;
    uint64_t flags;
    std::optional<int64_t> size;
    std::string type;
    JSON userInfo;
  };
  // The root has an empty entry name, so its filename comes from the drive name, and it is its own
  // parent. The folder is called "photos.jpg" and given 4096 bytes to prove that the directory
  // flag overrides both the extension and the size.
  Case cases[] = {
      {"root",
       FileProviderItem(entry("", 0, std::nullopt, true), root, root, "Work Drive",
                        Links::Kind::share, true),
       "Work Drive", root, 3, 7, std::nullopt, "public.folder",
       JSON{{"links", "share"}, {"web", 1}}},
      {"folder",
       FileProviderItem(entry("photos.jpg", 4096, 2.5, true), "F1", root, "Work Drive",
                        Links::Kind::signed_, false),
       "photos.jpg", root, 47, 7, std::nullopt, "public.folder",
       JSON{{"links", "signed"}, {"web", 0}}},
      {"file",
       FileProviderItem(entry("docs/archive.tar.gz", 1024, 2.5, false), "F2", "F1", "Work Drive",
                        Links::Kind::s3, false),
       "archive.tar.gz", "F1", 47, 6, 1024, "org.gnu.gnu-zip-archive",
       JSON{{"links", "s3"}, {"web", 0}}},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the label is what tells which row failed.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.item.filename(), c.filename);
    EXPECT_EQ(c.item.parentItemIdentifier(), c.parent);
    EXPECT_EQ(c.item.capabilities().rawValue, c.capabilities);
    EXPECT_EQ(c.item.fileSystemFlags().rawValue, c.flags);
    EXPECT_EQ(c.item.documentSize(), c.size);
    EXPECT_EQ(c.item.contentType()->identifier(), c.type);
    EXPECT_EQ(c.item.userInfo(), c.userInfo);
    // Both dates come from the one modification time; the root row covers the case where it is
    // absent.
    EXPECT_EQ(c.item.contentModificationDate(), c.item.entry.modTime);
    EXPECT_EQ(c.item.creationDate(), c.item.entry.modTime);
  }
  EXPECT_FALSE(
      std::is_default_constructible_v<FileProviderItem>);  // only the full constructor exists
}

TEST(FileProviderItem, ContentTypeFallsBackToData) {
  // In order: no dot, an unregistered extension, only a leading dot, and an empty extension after
  // a trailing dot.
  for (const char* name : {"README", "notes.unknownextension", ".hidden", "name."})
    EXPECT_EQ(FileProviderItem::contentType(entry(name, 1, 0, false)), UniformType::data()) << name;
  // Extension lookup must ignore case.
  EXPECT_EQ(FileProviderItem::contentType(entry("a.TXT", 1, 0, false)), UniformType::plainText());
}

TEST(FileProviderItem, Versions) {
  struct Case {
    RemoteEntry entry;
    Links::Kind links;
    const char* content;
    const char* metadata;
  };
  // A file's content version is size:time, with a missing time written as 0.0 and whole seconds
  // keeping ".0". A directory's is the constant "dir", so its time appears only in the metadata
  // version.
  const Case cases[] = {
      {entry("a.txt", 1024, 2.5, false), Links::Kind::s3, "1024:2.5",
       "1024:2.5|a.txt|flags|links:s3"},
      {entry("docs", 0, 2.5, true), Links::Kind::none, "dir", "dir|docs|2.5|flags|links:none"},
      {entry("a.txt", 1024, std::nullopt, false), Links::Kind::r2, "1024:0.0",
       "1024:0.0|a.txt|flags|links:r2"},
      {entry("docs", 0, std::nullopt, true), Links::Kind::share, "dir",
       "dir|docs|0.0|flags|links:share"},
      {entry("b", 7, 2, false), Links::Kind::none, "7:2.0", "7:2.0|b|flags|links:none"},
      {entry("b", 7, 2.125, false), Links::Kind::none, "7:2.125", "7:2.125|b|flags|links:none"},
      // Shortest text that reads back, never the exponent form for a date of today.
      {entry("b", 7, 0.1, false), Links::Kind::none, "7:0.1", "7:0.1|b|flags|links:none"},
      {entry("b", 7, 1700000000, false), Links::Kind::none, "7:1700000000.0",
       "7:1700000000.0|b|flags|links:none"},
      {entry("b", 7, 1700000000.123, false), Links::Kind::none, "7:1700000000.123",
       "7:1700000000.123|b|flags|links:none"},
  };
  for (const auto& c : cases) {
    auto version = FileProviderItem::makeVersion(c.entry, c.links);
    EXPECT_EQ(version.contentVersion, c.content);
    EXPECT_EQ(version.metadataVersion, c.metadata);
    FileProviderItem item(c.entry, "X", root, "Drive", c.links, false);
    EXPECT_EQ(item.itemVersion(), version);
  }
}

TEST(FileProviderItem, RenameChangesOnlyTheMetadataVersion) {
  auto before = FileProviderItem::makeVersion(entry("a.txt", 1024, 2.5, false), Links::Kind::s3);
  auto renamed = FileProviderItem::makeVersion(entry("b.txt", 1024, 2.5, false), Links::Kind::s3);
  EXPECT_EQ(renamed.contentVersion, before.contentVersion);
  EXPECT_NE(renamed.metadataVersion, before.metadataVersion);
  // The metadata version begins with the content version, so going from "1024:2.5" to "1025:2.5"
  // or "1024:3.5" must change both.
  for (const auto& changed : {entry("a.txt", 1025, 2.5, false), entry("a.txt", 1024, 3.5, false)}) {
    auto after = FileProviderItem::makeVersion(changed, Links::Kind::s3);
    EXPECT_NE(after.contentVersion, before.contentVersion);
    EXPECT_NE(after.metadataVersion, before.metadataVersion);
  }
}
