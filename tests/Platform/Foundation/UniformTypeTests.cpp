#include <gtest/gtest.h>

#include "Platform/Foundation/UniformType.h"

using tarnwick::platform::deletingPathExtension;
using tarnwick::platform::pathExtension;
using tarnwick::platform::UniformType;

TEST(UniformType, ExtensionsConformToTheirFamilies) {
  struct Case {
    const char* extension;
    const UniformType& conformsTo;
  };
  const Case cases[] = {
      {"png", UniformType::png()},           {"PNG", UniformType::image()},
      {"jpeg", UniformType::image()},        {"heic", UniformType::image()},
      {"pdf", UniformType::pdf()},           {"pdf", UniformType::data()},
      {"txt", UniformType::plainText()},     {"md", UniformType::text()},
      {"docx", UniformType::content()},      {"xlsx", UniformType::spreadsheet()},
      {"pptx", UniformType::presentation()}, {"mp3", UniformType::audio()},
      {"mp4", UniformType::movie()},         {"mkv", UniformType::audiovisualContent()},
      {"zip", UniformType::archive()},       {"gz", UniformType::archive()},
  };
  for (const auto& c : cases) {
    auto type = UniformType::fromFilenameExtension(c.extension);
    ASSERT_TRUE(type) << c.extension;
    EXPECT_TRUE(type->conforms(c.conformsTo)) << c.extension << " " << c.conformsTo.identifier();
    EXPECT_TRUE(type->conforms(UniformType::item())) << c.extension;
  }
}

TEST(UniformType, ConformanceIsNotSymmetricAndSeparatesFamilies) {
  EXPECT_TRUE(UniformType::folder().conforms(UniformType::directory()));
  EXPECT_FALSE(UniformType::directory().conforms(UniformType::folder()));
  EXPECT_FALSE(UniformType::folder().conforms(UniformType::data()));
  EXPECT_FALSE(UniformType::symbolicLink().conforms(UniformType::data()));
  EXPECT_FALSE(UniformType::pdf().conforms(UniformType::image()));
  EXPECT_FALSE(UniformType::png().conforms(UniformType::pdf()));
  EXPECT_FALSE(UniformType::fromFilenameExtension("zip")->conforms(UniformType::image()));
}

TEST(UniformType, UnknownOrNonConformingExtensionsGiveNothing) {
  EXPECT_FALSE(UniformType::fromFilenameExtension("qqq"));
  EXPECT_FALSE(UniformType::fromFilenameExtension(""));
  EXPECT_FALSE(UniformType::fromFilenameExtension("png", UniformType::audio()));
  EXPECT_EQ(UniformType::png().preferredFilenameExtension(), "png");
}

TEST(PathExtension, RulesForDotsInNames) {
  struct Case {
    const char* path;
    const char* extension;
    const char* withoutExtension;
  };
  const Case cases[] = {
      {"archive.tar.gz", "gz", "archive.tar"},
      {"Backup.old", "old", "Backup"},
      {"report.pdf", "pdf", "report"},
      {"Makefile", "", "Makefile"},
      // A leading dot marks a hidden name, not an extension.
      {".hidden", "", ".hidden"},
      {".config.json", "json", ".config"},
      // A trailing dot introduces nothing.
      {"name.", "", "name."},
      {"a..b", "b", "a."},
      {"folder.d/file", "", "folder.d/file"},
      {"docs/photo.JPG", "JPG", "docs/photo"},
      {"docs/bundle.app/", "app", "docs/bundle"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(deletingPathExtension(c.path), c.withoutExtension) << c.path;
  }
}
