/*
 * Checks the tables that describe connection forms: which row a preset and backend pair resolves
 * to, what fields, labels, hints and fixed values the rows hold, and that threads asking at the
 * same time get the same row. Rows are compared by address where the question is which one was
 * chosen, and by value where it is what they contain. Table sizes are asserted exactly, so adding
 * or removing a row means changing the counts here too.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "App/Setup/FormSpec.h"

namespace tarnwick {
namespace {

using Names = std::vector<std::string>;

TEST(FormSpecTests, FindsByPresetThenByBackend) {
  struct Case {
    const char* preset;
    const char* backend;
    const FormSpec* expected;
  };
  const auto& presets = FormSpec::byPreset();
  const auto& backends = FormSpec::byBackend();
  // "s3" is a key in both tables, so only the address shows that the preset row wins. "s3-Wasabi"
  // falls through to the backend row, and a pair with no row in either table gives null.
  const Case cases[] = {
      {"s3", "s3", &presets.at("s3")},
      {"s3-Wasabi", "s3", &backends.at("s3")},
      {"ftps", "ftp", &presets.at("ftps")},
      {"rclone-koofr", "koofr", &backends.at("koofr")},
      {"FTP", "ftp", nullptr},  // keys are case-sensitive; no backend row for "ftp"
      {"rclone-pcloud", "pcloud", nullptr},
      {"dropbox", "dropbox", nullptr},
      {"drive", "drive", nullptr},
      {"onedrive", "onedrive", nullptr},
      {"sharepoint", "onedrive", nullptr},
      {"box", "box", nullptr},
  };
  for (const auto& test : cases)
    EXPECT_EQ(FormSpec::find(test.preset, test.backend), test.expected)
        << test.preset << " " << test.backend;

  EXPECT_EQ(presets.size(), 15u);
  EXPECT_EQ(backends.size(), 31u);
}

TEST(FormSpecTests, AmazonS3PresetAndCompatibleProvidersGetDifferentForms) {
  const auto* amazon = FormSpec::find("s3", "s3");
  ASSERT_TRUE(amazon);
  EXPECT_EQ(amazon->basic, (Names{"access_key_id", "secret_access_key", "region"}));
  // A label may belong to an option outside basic: endpoint is not on Amazon's first page, yet it
  // has a label.
  EXPECT_EQ(amazon->labels.at("endpoint"), "Endpoint");
  EXPECT_EQ(amazon->hints.at("region"),
            "The region your buckets are in, for example eu-west-2 (London).");

  const auto* compatible = FormSpec::find("s3-Other", "s3");
  ASSERT_TRUE(compatible);
  EXPECT_EQ(compatible->basic, (Names{"access_key_id", "secret_access_key", "region", "endpoint"}));
  EXPECT_EQ(compatible->hints.at("access_key_id"),
            "Created in your storage provider's dashboard, usually under Access keys or API keys.");
  EXPECT_EQ(*compatible, FormSpec::s3Keys());
}

TEST(FormSpecTests, RowsCarryTheirLabelsAndFixedValues) {
  const auto& presets = FormSpec::byPreset();
  const auto& backends = FormSpec::byBackend();

  // Common labels merged, the row's own label winning.
  EXPECT_EQ(presets.at("nextcloud").labels, (FormSpec::Texts{{"user", "Username"},
                                                             {"username", "Username"},
                                                             {"pass", "App password"},
                                                             {"password", "Password"},
                                                             {"url", "WebDAV address"}}));
  EXPECT_EQ(presets.at("sftp").labels.at("key_pem"), "Private key (optional)");
  EXPECT_EQ(presets.at("sftp").labels.at("user"), "Username");
  // Only the listed rows merge them.
  EXPECT_FALSE(presets.at("swift2").labels.contains("pass"));
  EXPECT_FALSE(backends.at("koofr").labels.contains("pass"));
  // This row adds no label of its own, so the merge leaves exactly the common set.
  EXPECT_EQ(backends.at("opendrive").labels, FormSpec::commonLabels());

  EXPECT_EQ(presets.at("webdav-https").fixed, (FormSpec::Texts{{"vendor", "other"}}));
  EXPECT_EQ(backends.at("koofr").fixed, (FormSpec::Texts{{"provider", "koofr"}}));
  EXPECT_EQ(backends.at("storj").fixed, (FormSpec::Texts{{"provider", "existing"}}));
  EXPECT_EQ(backends.at("iclouddrive").fixed, (FormSpec::Texts{{"service", "drive"}}));

  // An empty row differs from a missing one: the key exists, so a lookup by this backend gives a
  // form without fields instead of null.
  EXPECT_EQ(backends.at("sugarsync"), FormSpec{});
  EXPECT_EQ(presets.at("swift3").basic,
            (Names{"user", "key", "auth", "domain", "tenant", "tenant_domain", "region"}));
  EXPECT_EQ(presets.at("b2").hints.at("account"),
            "Backblaze › Application Keys › Add a New Application Key.");

  for (const auto* table : {&presets, &backends}) {
    for (const auto& [key, form] : *table) {
      EXPECT_TRUE(form.placeholders.empty()) << key;
      // A hint is only ever shown beside a first-page field.
      for (const auto& [option, hint] : form.hints)
        EXPECT_NE(std::find(form.basic.begin(), form.basic.end(), option), form.basic.end())
            << key << " " << option;
    }
  }
}

TEST(FormSpecTests, FixedSetsHoldTheirNames) {
  EXPECT_EQ(FormSpec::hiddenOptions().size(), 19u);
  EXPECT_TRUE(FormSpec::hiddenOptions().contains("env_auth"));
  EXPECT_TRUE(FormSpec::hiddenOptions().contains("description"));
  EXPECT_EQ(FormSpec::excludedBackends(),
            (std::set<std::string>{"hdfs", "sia", "oracleobjectstorage", "google photos",
                                   "huaweidrive"}));
}

TEST(FormSpecTests, ConcurrentFirstUseBuildsOneTable) {
  // Sized before the threads start, so the vector never reallocates and each thread writes to its
  // own element without a lock.
  std::vector<const FormSpec*> found(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing its variable while earlier
  // threads run.
  for (size_t index = 0; index < found.size(); ++index)
    threads.emplace_back([&, index] { found[index] = FormSpec::find("none", "koofr"); });
  // Joining first makes the threads' writes visible to the comparisons below.
  for (auto& thread : threads) thread.join();
  for (const auto* form : found) EXPECT_EQ(form, found.front());
  // Equal pointers are not enough, since eight nulls would be equal as well.
  EXPECT_NE(found.front(), nullptr);
}

}  // namespace
}  // namespace tarnwick
