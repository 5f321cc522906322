/*
 * Checks which guide a preset resolves to, how a guide's steps split into pages, and what the
 * guides in the table hold. The helpers reduce a guide to plain lists of field names or page
 * sizes, so that it compares against one literal. The tests share the table from
 * SetupGuide::byPresetID(), so a guide added there also needs a row in TheGuides and a new count
 * in LookupOrder. Step ids serve as identity throughout: they tell a shared step from one made
 * anew, and show that no step is lost between pages.
 */
#include <gtest/gtest.h>

#include <set>

#include "App/Setup/Preset.h"
#include "App/Setup/SetupGuide.h"
#include "Platform/Foundation/Regex.h"

namespace tarnwick {
namespace {

using Names = std::vector<std::string>;

// Sets only what the lookup tests vary; the other members keep their defaults. The title shows up
// only where a guide works it into a text, as "Koofr" does below.
Preset preset(const std::string& id, const std::string& backend, const std::string& title = "T") {
  return Preset{.id = id, .title = title, .backend = backend};
}

// The field of each step, "-" for a step without one.
Names fields(const std::vector<GuideStep>& steps) {
  // The "-" keeps the positions aligned: entry i belongs to step i, and the list is as long as the
  // guide.
  Names result;
  for (const auto& step : steps) result.push_back(step.field.value_or("-"));
  return result;
}

// Sizes alone don't show which steps a page holds, so the pages test also compares fields and ids.
std::vector<size_t> pageSizes(const SetupGuide& guide) {
  std::vector<size_t> sizes;
  for (const auto& page : guide.pages()) sizes.push_back(page.size());
  return sizes;
}

// Tries the lookup from the most specific answer to the least: an entry under the preset's id,
// then the S3 fallback chosen by backend, then the generic guide.
TEST(SetupGuideTests, LookupOrder) {
  const auto& table = SetupGuide::byPresetID();
  EXPECT_EQ(table.size(), 23u);

  auto s3 = SetupGuide::guide(preset("s3", "s3"));
  EXPECT_EQ(s3.helpSlug, "amazon-s3");
  EXPECT_TRUE(s3.stepped);
  EXPECT_EQ(s3.steps[0].id, table.at("s3").steps[0].id);  // the table's own guide, ids and all

  // An S3-compatible provider without a guide of its own.
  auto other = SetupGuide::guide(preset("s3-Other", "s3"));
  // The table has no "s3-Other", so the backend "s3" decides.
  EXPECT_EQ(other.helpSlug, "other-s3");
  EXPECT_FALSE(other.stepped);
  EXPECT_EQ(fields(other.steps),
            (Names{"-", "access_key_id", "secret_access_key", "endpoint", "rootPath"}));
  // The backend is compared with its case: "S3" is not "s3", so this preset misses the S3 fallback
  // and gets the generic guide.
  EXPECT_EQ(SetupGuide::guide(preset("s3-Minio", "S3")).helpSlug, "getting-started");

  // Anything else: the generic guide, made anew each time.
  auto first = SetupGuide::guide(preset("rclone-koofr", "koofr", "Koofr"));
  auto second = SetupGuide::guide(preset("rclone-koofr", "koofr", "Koofr"));
  EXPECT_EQ(first.intro, std::nullopt);
  EXPECT_EQ(first.helpSlug, "getting-started");
  EXPECT_FALSE(first.stepped);
  EXPECT_TRUE(first.facts.empty());
  ASSERT_EQ(fields(first.steps), (Names{"name", "-", "-"}));
  EXPECT_EQ(first.steps[1].text,
            "Fill in your **Koofr** account details. You'll find them in your account or "
            "developer settings on Koofr's website.");
  EXPECT_EQ(first.steps[1].text, second.steps[1].text);
  // Two generic guides read the same but their steps have different ids, so a step can't be found
  // again by id in a guide fetched a second time.
  EXPECT_NE(first.steps[1].id, second.steps[1].id);
  EXPECT_EQ(first.pages().size(), 2u);
}

// A page is a longest run of neighbouring steps that all have a field or all lack one. In s3,
// three steps without a field come before four with one, giving {3, 4}; gcs changes at each step
// and gives four pages of one; smb has fields throughout and stays a single page.
TEST(SetupGuideTests, PagesFollowTheRunsOfFieldSteps) {
  struct Case {
    const char* id;
    std::vector<size_t> pages;
  };
  const Case cases[] = {
      {"s3", {3, 4}},        {"s3-Cloudflare", {2, 4}}, {"s3-Wasabi", {1, 4}},
      {"b2", {2, 3}},        {"dropbox", {1, 3}},       {"box", {1, 4}},
      {"drive", {1, 4}},     {"onedrive", {1, 4}},      {"sharepoint", {1, 4}},
      {"nextcloud", {1, 3}}, {"gcs", {1, 1, 1, 1}},     {"smb", {5}},
  };
  // at() throws for an id the table lacks, so a renamed guide fails the test instead of being
  // passed over.
  for (const auto& test : cases)
    EXPECT_EQ(pageSizes(SetupGuide::byPresetID().at(test.id)), test.pages) << test.id;

  auto s3Pages = SetupGuide::byPresetID().at("s3").pages();
  // Shows that the break falls exactly before the first step with a field, which the sizes can't
  // tell.
  EXPECT_EQ(fields(s3Pages[1]),
            (Names{"access_key_id", "secret_access_key", "region", "rootPath"}));

  // Steps made by hand keep this case independent of the table. The second argument is the field;
  // leaving it out makes a step without one.
  SetupGuide alternating{
      .steps = {GuideStep("a", "x"), GuideStep("b"), GuideStep("c", "y"), GuideStep("d")}};
  EXPECT_EQ(pageSizes(alternating), (std::vector<size_t>{1, 1, 1, 1}));
  // No steps means no pages at all, not one empty page.
  EXPECT_TRUE(SetupGuide{}.pages().empty());

  // Joined in order, the pages are the steps.
  for (const auto& [id, guide] : SetupGuide::byPresetID()) {
    std::vector<std::string> joined;
    for (const auto& page : guide.pages()) {
      // An empty page would leave no trace in the joined ids, so it is ruled out on its own.
      ASSERT_FALSE(page.empty()) << id;
      for (const auto& step : page) joined.push_back(step.id);
    }
    std::vector<std::string> all;
    for (const auto& step : guide.steps) all.push_back(step.id);
    // Equal id lists mean that no step was dropped, doubled or moved.
    EXPECT_EQ(joined, all) << id;
  }
}

// Holds one row for each guide in the table, with its fields in step order, its help slug, and
// whether it has an intro and is stepped.
TEST(SetupGuideTests, TheGuides) {
  struct Case {
    const char* id;
    Names fields;
    const char* helpSlug;
    bool intro;
    bool stepped;
  };
  const Case cases[] = {
      {"dropbox", {"name", "-", "-", "-"}, "dropbox", true, false},
      {"box", {"name", "-", "-", "-", "-"}, "box", true, false},
      {"drive", {"name", "-", "-", "-", "-"}, "google-drive", true, false},
      {"onedrive", {"name", "-", "-", "-", "-"}, "onedrive-sharepoint", true, false},
      {"sharepoint", {"name", "-", "-", "-", "-"}, "onedrive-sharepoint", true, false},
      {"nextcloud", {"-", "user", "pass", "url"}, "nextcloud", true, false},
      {"owncloud", {"-", "user", "pass", "url"}, "nextcloud", true, false},
      {"s3",
       {"-", "-", "-", "access_key_id", "secret_access_key", "region", "rootPath"},
       "amazon-s3",
       true,
       true},
      {"s3-Cloudflare",
       {"-", "-", "access_key_id", "secret_access_key", "endpoint", "rootPath"},
       "cloudflare-r2",
       true,
       true},
      {"s3-Wasabi",
       {"-", "access_key_id", "secret_access_key", "endpoint", "rootPath"},
       "wasabi",
       true,
       true},
      {"b2", {"-", "-", "account", "key", "rootPath"}, "backblaze-b2", true, true},
      {"s3-Alibaba",
       {"-", "access_key_id", "secret_access_key", "endpoint", "rootPath"},
       "alibaba-oss",
       true,
       false},
      {"s3-Synology",
       {"-", "access_key_id", "secret_access_key", "region", "rootPath"},
       "synology-c2",
       true,
       false},
      {"s3-DigitalOcean",
       {"-", "access_key_id", "secret_access_key", "endpoint", "rootPath"},
       "digitalocean-spaces",
       true,
       false},
      {"gcs", {"-", "project_number", "-", "rootPath"}, "getting-started", true, false},
      {"azureblob", {"-", "account", "key", "rootPath"}, "getting-started", true, false},
      {"sftp", {"host", "user", "pass", "key_pem", "rootPath"}, "sftp", true, false},
      {"ftp", {"host", "user", "pass", "rootPath"}, "ftp", true, false},
      {"ftps", {"host", "user", "pass", "rootPath"}, "ftp", false, false},
      {"webdav-https", {"url", "user", "pass"}, "webdav", false, false},
      {"webdav-http", {"url", "user", "pass"}, "webdav", true, false},
      {"smb", {"host", "user", "pass", "domain", "rootPath"}, "smb", true, false},
      {"rclone-iclouddrive",
       {"-", "-", "apple_id", "password", "-"},
       "getting-started",
       true,
       false},
  };
  const auto& table = SetupGuide::byPresetID();
  // With equal sizes and at() finding each id below, no guide goes unchecked, as long as no id is
  // listed twice.
  ASSERT_EQ(std::size(cases), table.size());
  const auto& folder = GuideStep::folderOrBucket();
  int folderSteps = 0;
  for (const auto& test : cases) {
    const auto& guide = table.at(test.id);
    EXPECT_EQ(fields(guide.steps), test.fields) << test.id;
    EXPECT_EQ(guide.helpSlug, test.helpSlug) << test.id;
    EXPECT_EQ(guide.intro.has_value(), test.intro) << test.id;
    EXPECT_EQ(guide.stepped, test.stepped) << test.id;
    // Only the Cloudflare guide has facts. The std::string makes this a comparison of characters;
    // two char pointers would compare addresses.
    EXPECT_EQ(guide.facts.empty(), std::string(test.id) != "s3-Cloudflare") << test.id;

    std::set<std::string> ids;
    for (const auto& step : guide.steps) {
      // insert() reports false for an id already in the set. The set is made anew for each guide
      // because different guides may contain the same shared step.
      EXPECT_TRUE(ids.insert(step.id).second) << test.id;
      EXPECT_FALSE(step.text.empty()) << test.id;
      // The words of this desktop: the drives are in the file manager.
      EXPECT_EQ(step.text.find("Finder"), std::string::npos) << test.id << ": " << step.text;
      EXPECT_EQ(step.text.find("Mac"), std::string::npos) << test.id << ": " << step.text;
      if (step.link) {
        EXPECT_TRUE(step.link->url.starts_with("https://")) << test.id;
        EXPECT_FALSE(step.link->title.empty()) << test.id;
      }
      // A guide that uses the shared folder step carries its id, so the id finds it and the text
      // must then be the shared one too.
      if (step.id == folder.id) {
        EXPECT_EQ(step.text, folder.text);
        ++folderSteps;
      }
    }
    // Links lead to a provider's console from the first step, except OneDrive's admin page.
    for (size_t at = 0; at < guide.steps.size(); ++at) {
      if (!guide.steps[at].link) continue;
      // Positions count from zero: OneDrive's link belongs to its third step.
      EXPECT_EQ(at, std::string(test.id) == "onedrive" ? 2u : 0u) << test.id;
    }
  }
  // Eleven guides of the table use the shared step and the fallback makes twelve. Thirteen rows
  // above have a "rootPath" step, so two guides word that step themselves.
  EXPECT_EQ(folderSteps + 1, 12);  // and the S3-compatible fallback
  EXPECT_EQ(SetupGuide::otherS3().steps.back().id, folder.id);
  EXPECT_EQ(folder.field, "rootPath");
  EXPECT_EQ(folder.link, std::nullopt);

  const auto& cloudflare = table.at("s3-Cloudflare");
  EXPECT_EQ(cloudflare.facts, (std::vector<SetupGuide::Fact>{{"Token type", "Account API token"},
                                                             {"Permission", "Admin Read & Write"},
                                                             {"Not needed", "Token value"}}));

  const auto& s3 = table.at("s3");
  EXPECT_EQ(s3.intro,
            "Tarnwick connects with an access key belonging to an IAM user. Takes about 3 "
            "minutes.");
  EXPECT_EQ(s3.steps[0].text,
            "Open the **AWS IAM console** and choose **Users › Create user**. Name it "
            "“tarnwick”; it doesn't need console access.");
  EXPECT_EQ(s3.steps[0].link->title, "Open AWS IAM");
  // Index 4 is the "secret_access_key" step, after three steps without a field and the access
  // key's own.
  EXPECT_EQ(s3.steps[4].text, "Copy the **Secret access key**. AWS shows it only once.");

  const auto& onedrive = table.at("onedrive");
  // Stops the test here when there is no link, because the lines below dereference it.
  ASSERT_TRUE(onedrive.steps[2].link);
  EXPECT_EQ(onedrive.steps[2].link->title, "Admin approval page");
  EXPECT_TRUE(onedrive.steps[2].link->url.ends_with("/microsoft-admin"));
  // The text names the same page, without its scheme.
  auto page = onedrive.steps[2].link->url.substr(onedrive.steps[2].link->url.find("://") + 3);
  // The leading space makes the name start a word. With its scheme in front, the page would follow
  // a slash and not match.
  EXPECT_NE(onedrive.steps[2].text.find(" " + page), std::string::npos) << onedrive.steps[2].text;
}

// The name goes into the texts and the second argument becomes the help slug. The extra steps land
// between opening the browser and allowing access, so four fixed steps and two extra ones make
// six, and only the first has a field.
TEST(SetupGuideTests, BrowserSignInGuide) {
  auto guide = SetupGuide::browserSignIn("Example", "example",
                                         {GuideStep("Extra one."), GuideStep("Extra two.")});
  EXPECT_EQ(guide.intro,
            "No keys needed: you sign in on Example's own page, and Tarnwick never sees your "
            "password.");
  Names texts;
  for (const auto& step : guide.steps) texts.push_back(step.text);
  EXPECT_EQ(texts,
            (Names{"Give the connection a name. It's how it appears in the file manager's sidebar.",
                   "Click **Sign in with Example**. Your browser opens Example's sign-in page.",
                   "Extra one.", "Extra two.",
                   "Sign in and click **Allow**. You'll see “You're signed in”, and Tarnwick comes "
                   "back to the front.",
                   "Your drive appears in the file manager's sidebar."}));
  EXPECT_EQ(fields(guide.steps), (Names{"name", "-", "-", "-", "-", "-"}));
  EXPECT_EQ(guide.helpSlug, "example");
  EXPECT_FALSE(guide.stepped);
  EXPECT_TRUE(guide.facts.empty());

  // Guide texts are bold-only Markdown: every ** opens and closes.
  platform::Regex bold(R"(\*\*)");
  // Counts the markers in each step: "**Koofr**" has two, while an odd count means that one was
  // left open. Intros and facts are not part of this check.
  for (const auto& [id, each] : SetupGuide::byPresetID()) {
    for (const auto& step : each.steps)
      EXPECT_EQ(bold.allMatches(step.text).size() % 2, 0u) << id << ": " << step.text;
  }
}

}  // namespace
}  // namespace tarnwick
