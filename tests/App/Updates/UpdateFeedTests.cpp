/*
 * Checks the steps between a downloaded feed and the decision to offer an update, without a server
 * or a window. Feed text goes through parseUpdateFeed, which yields items in feed order, and
 * newestUpdate then picks one by comparing versions with the installed one. Version ordering is
 * tested first and by itself, because that choice rests on it. The remaining tests cover which
 * texts are refused, which page addresses survive parsing, and how the feed's own address is
 * formed from a base.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "App/Updates/UpdateFeed.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

// Reads a whole test data file. A file that cannot be opened gives an empty string, which the
// parser refuses with an exception, so a missing fixture still fails its test.
std::string fixture(const std::string& name) {
  std::ifstream file(std::string(TARNWICK_TEST_DATA) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(VersionComparison, OrdersReleasesAsPeopleNumberThem) {
  struct Case {
    const char* older;
    const char* newer;
  };
  for (auto [older, newer] : std::vector<Case>{
           {"1.9", "1.10"},       // numbers, not text
           {"1.0", "1.0.1"},      // a further part
           {"1.0b1", "1.0"},      // a pre-release comes before its release
           {"1.0b1", "1.0b2"},    //
           {"1.0b2", "1.0rc1"},   // marks in alphabetical order
           {"1.0beta", "1.0.1"},  // a number outranks a mark in the same place
           {"0.1.0", "2"},        //
           {"1.2.0b1", "1.2"},    // zeros before a mark do not make it a release
           {"99999999999999999999", "100000000000000000000"},  // beyond 64 bits
       }) {
    // Both directions are compared, because a function that answers less than zero for everything
    // would pass the first check alone.
    EXPECT_LT(compareVersions(older, newer), 0) << older << " < " << newer;
    EXPECT_GT(compareVersions(newer, older), 0) << newer << " > " << older;
  }
  // Absent parts count as zero, so 1.2 equals 1.2.0.0. Leading zeros and the case of a mark make
  // no difference, and two empty versions are equal.
  for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{
           {"1.2", "1.2.0"}, {"1.2", "1.2.0.0"}, {"01.2", "1.2"}, {"1.0B1", "1.0b1"}, {"", ""}}) {
    EXPECT_EQ(compareVersions(a, b), 0) << a << " == " << b;
  }
  // Marks compare alike in every language the user may run in.
  tarnwick::testing::ScopedTurkishLocale turkish;
  EXPECT_EQ(compareVersions("2.0FINAL", "2.0final"), 0);
}

TEST(UpdateFeed, ReadsReleasesFromElementsAndEnclosures) {
  auto items = parseUpdateFeed(fixture("appcast.xml"));
  ASSERT_EQ(items.size(), 3u);  // the item without a version is skipped
  EXPECT_EQ(items[0],
            (UpdateItem{"1.9", "1.9", "Version 1.9", "https://tarnwick.example/releases/1.9"}));
  EXPECT_EQ(items[1], (UpdateItem{"1.10b1", "1.10 (beta 1)", "Version 1.10 beta",
                                  "https://tarnwick.example/releases/1.10b1"}));
  // The version is trimmed; a page that is not a web address is not kept.
  EXPECT_EQ(items[2].version, "1.10");
  EXPECT_EQ(items[2].displayVersion, "1.10");
  EXPECT_EQ(items[2].infoURL, std::nullopt);

  // Both 1.10b1 and 1.10 are newer than 1.9, and the higher of the two is chosen. From 1.10 on
  // nothing is offered, because an equal version is not an update.
  EXPECT_EQ(newestUpdate(items, "1.9")->version, "1.10");
  EXPECT_EQ(newestUpdate(items, "1.10b1")->version, "1.10");
  EXPECT_EQ(newestUpdate(items, "1.10"), std::nullopt);
  EXPECT_EQ(newestUpdate(items, "2.0"), std::nullopt);
}

TEST(UpdateFeed, RefusesWhatIsNotAReleaseFeed) {
  for (const char* text : {"", "not xml", "<html><body>Sign in</body></html>",
                           "<rss><channel><item><sparkle:version>1"}) {
    EXPECT_THROW(parseUpdateFeed(text), UpdateFeedError) << text;
  }
  // A well-formed feed without releases is an empty result and not an error, unlike the texts
  // above.
  EXPECT_TRUE(parseUpdateFeed("<rss><channel/></rss>").empty());
}

TEST(UpdateFeed, OnlyHTTPSPagesWithAHostAreKept) {
  struct Case {
    const char* link;
    std::optional<std::string> kept;
  };
  for (const auto& [link, kept] : std::vector<Case>{
           {"https://tarnwick.example/releases/2.0", "https://tarnwick.example/releases/2.0"},
           {"HTTPS://tarnwick.example/r", "HTTPS://tarnwick.example/r"},
           {"http://tarnwick.example/releases/2.0", std::nullopt},  // no verified connection
           {"https:release", std::nullopt},                         // no host
           {"https:///releases", std::nullopt},
           {"ftp://tarnwick.example/r", std::nullopt},
           {"/releases/2.0", std::nullopt},
       }) {
    auto items = parseUpdateFeed(std::string("<rss><channel><item><link>") + link +
                                 "</link><sparkle:version>2.0</sparkle:version></item></channel>"
                                 "</rss>");
    // A refused link costs the item only its page: the release itself is still listed.
    ASSERT_EQ(items.size(), 1u);
    // A kept address stays exactly as written, so HTTPS in capitals is accepted and not rewritten.
    EXPECT_EQ(items[0].infoURL, kept) << link;
  }
}

TEST(UpdateFeed, AddressHasExactlyOneSlashBeforeTheFileName) {
  for (auto [base, address] : std::vector<std::pair<const char*, const char*>>{
           {"https://tarnwick.app", "https://tarnwick.app/appcast.xml"},
           {"https://tarnwick.app/", "https://tarnwick.app/appcast.xml"},
           {"https://example.com/api/v2", "https://example.com/api/v2/appcast.xml"},
           {"https://example.com/api/v2/", "https://example.com/api/v2/appcast.xml"},
           {"https://example.com/api//", "https://example.com/api/appcast.xml"},
       }) {
    // All slashes at the end of the base are dropped before one is added: api// becomes
    // api/appcast.xml.
    EXPECT_EQ(updateFeedAddress(base), address) << base;
  }
}

}  // namespace
}  // namespace tarnwick
