/*
 * Checks how setup presets are derived from an rclone backend catalogue: which ones appear, in
 * what order, and with which titles, icons and fixed form values. Small JSON catalogues, or the
 * engine's saved provider listing, are parsed into a map keyed by backend name and passed to
 * Preset::all. The tests then compare the complete id list first and look up single presets by id
 * for their details. The built-in table, the category strings, equality and hashing, and the title
 * and icon tables are also checked directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "App/Setup/FormSpec.h"
#include "App/Setup/Preset.h"
#include "Platform/Foundation/Files.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

using Catalogue = std::map<std::string, BackendInfo>;
using Names = std::vector<std::string>;

// Takes a JSON array of backend descriptions. Bad JSON records a failure but does not stop the
// test, which goes on with an empty catalogue, so later failures in the same test may only be a
// consequence of this one.
Catalogue catalogue(const std::string& providersJSON) {
  auto json = platform::parseJSON(providersJSON);
  EXPECT_TRUE(json) << providersJSON;
  Catalogue backends;
  for (const auto& item : json.value_or(JSON::array())) {
    BackendInfo backend(item);
    // emplace keeps the first entry when two items share a name.
    backends.emplace(backend.name, backend);
  }
  return backends;
}

// Takes the "providers" array out of the saved reply and turns it back into text, so real data
// passes through the same parsing as the inline catalogues. An unreadable file fails the
// expectation and then yields an empty catalogue.
Catalogue engineCatalogue() {
  auto text =
      platform::readFile(std::string(TARNWICK_TEST_DATA) + "/config-providers-rclone-1.60.1.json");
  EXPECT_TRUE(text);
  auto json = platform::parseJSON(text.value_or("{}")).value_or(JSON::object());
  return catalogue(json.value("providers", JSON::array()).dump());
}

// Keeps the list order, so comparing the result with a Names value checks order, missing entries
// and extra ones at once.
Names ids(const std::vector<Preset>& presets) {
  Names result;
  for (const auto& preset : presets) result.push_back(preset.id);
  return result;
}

// The pointer refers into the vector passed in, so that vector must be a named variable that
// outlives it; the result of Preset::all passed directly would be gone after the statement. An
// unknown id gives nullptr, and tests that dereference at once rely on the id being in the list.
const Preset* find(const std::vector<Preset>& presets, const std::string& id) {
  auto found = std::find_if(presets.begin(), presets.end(),
                            [&](const Preset& preset) { return preset.id == id; });
  return found == presets.end() ? nullptr : &*found;
}

TEST(PresetTests, CategoriesByRawValue) {
  const std::pair<Preset::Category, const char*> cases[] = {
      {Preset::Category::servers, "Servers"},
      {Preset::Category::objectStorage, "Object Storage"},
      {Preset::Category::cloudDrives, "Cloud Drives"},
      {Preset::Category::compatible, "S3-Compatible Storage"},
      {Preset::Category::more, "More Services"},
  };
  // Checks both directions, so a category whose string is changed must still be found by the new
  // string.
  for (const auto& [category, raw] : cases) {
    EXPECT_EQ(Preset::rawValue(category), raw);
    EXPECT_EQ(Preset::makeCategory(raw), category);
  }
  // Near misses give no category: the match is exact in case, in length and in trailing blanks,
  // and there is no default for an empty string.
  for (const char* raw : {"servers", "cloud drives", "", "More Services "})
    EXPECT_EQ(Preset::makeCategory(raw), std::nullopt) << raw;
}

TEST(PresetTests, EqualityAndHashingIgnoreDictionaryOrderButNotListOrder) {
  Preset a{.id = "x", .title = "X", .backend = "s3", .category = Preset::Category::compatible};
  auto b = a;
  // The two presets receive the same pairs in opposite order, which must affect neither equality
  // nor the hash.
  a.fixed["provider"] = "Wasabi";
  a.fixed["directory_markers"] = "true";
  b.fixed["directory_markers"] = "true";
  b.fixed["provider"] = "Wasabi";
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Preset>{}(a), std::hash<Preset>{}(b));
  // The set shrinks to one element only if the hash and equality agree, as unordered containers
  // require.
  EXPECT_EQ((std::unordered_set<Preset>{a, b}).size(), 1u);

  // Unlike the fixed values, the hidden fields form a list, so the same names in another order
  // make a different preset.
  a.hidden = {"env_auth", "region"};
  b.hidden = {"region", "env_auth"};
  EXPECT_NE(a, b);
  // Makes the lists equal again, so that the category is the only difference left for the next
  // check.
  b.hidden = a.hidden;
  b.category = Preset::Category::more;
  EXPECT_NE(a, b);
}

TEST(PresetTests, BuiltInTableRows) {
  const auto& presets = Preset::builtIn();
  // The order of this list matters too: Preset::all keeps it for the presets it takes from the
  // table, as the catalogue tests below show.
  EXPECT_EQ(
      ids(presets),
      (Names{"ftp",   "ftps",     "sftp",       "webdav-http", "webdav-https", "smb", "s3",
             "gcs",   "swift2",   "swift3",     "rackspace",   "azureblob",    "b2",  "dropbox",
             "drive", "onedrive", "sharepoint", "nextcloud",   "owncloud",     "box"}));
  // Both presets use the "ftp" backend. This one fixes explicit_tls and hides only tls, while
  // plain FTP hides both options and so offers neither in its form.
  const auto& ftps = *find(presets, "ftps");
  EXPECT_EQ(ftps.backend, "ftp");
  EXPECT_EQ(ftps.fixed, (Preset::Values{{"explicit_tls", "true"}}));
  EXPECT_EQ(ftps.hidden, Names{"tls"});
  EXPECT_EQ(find(presets, "ftp")->hidden, (Names{"tls", "explicit_tls"}));
  const auto& rackspace = *find(presets, "rackspace");
  // Only the scheme and the version suffix are checked here, so the host between them can change
  // without touching the test.
  EXPECT_TRUE(rackspace.fixed.at("auth").starts_with("https://"));
  EXPECT_TRUE(rackspace.fixed.at("auth").ends_with("/v1.0"));
  EXPECT_TRUE(find(presets, "webdav-http")->placeholders.at("url").starts_with("http://"));
  EXPECT_TRUE(find(presets, "nextcloud")
                  ->placeholders.at("url")
                  .ends_with("/remote.php/dav/files/USERNAME"));
  EXPECT_TRUE(find(presets, "owncloud")->placeholders.at("url").ends_with("/remote.php/webdav"));
  EXPECT_EQ(find(presets, "gcs")->backend, "google cloud storage");
  // The preset id is printed on failure, since the loop would otherwise not tell which row broke
  // the rule.
  for (const auto& preset : presets) EXPECT_TRUE(preset.promoted.empty()) << preset.id;
}

TEST(PresetTests, ListForTheEnginesOwnCatalogue) {
  // rclone 1.60.1: every built-in backend is there; its S3 providers sort by title with
  // "Other" last; the remaining backends follow by name.
  auto presets = Preset::all(engineCatalogue());
  // Three runs in sequence: 20 built-in presets, 23 S3 providers and, appended by the loop below,
  // 20 generic ones, 63 in all. "s3-LyveCloud" stands between Scaleway and SeaweedFS because the
  // sort key is the title and not the id.
  Names expected{"ftp",
                 "ftps",
                 "sftp",
                 "webdav-http",
                 "webdav-https",
                 "smb",
                 "s3",
                 "gcs",
                 "swift2",
                 "swift3",
                 "rackspace",
                 "azureblob",
                 "b2",
                 "dropbox",
                 "drive",
                 "onedrive",
                 "sharepoint",
                 "nextcloud",
                 "owncloud",
                 "box",
                 "s3-Alibaba",
                 "s3-ArvanCloud",
                 "s3-Ceph",
                 "s3-ChinaMobile",
                 "s3-Cloudflare",
                 "s3-DigitalOcean",
                 "s3-Dreamhost",
                 "s3-HuaweiOBS",
                 "s3-IBMCOS",
                 "s3-IDrive",
                 "s3-IONOS",
                 "s3-Minio",
                 "s3-Netease",
                 "s3-Qiniu",
                 "s3-RackCorp",
                 "s3-Scaleway",
                 "s3-LyveCloud",
                 "s3-SeaweedFS",
                 "s3-StackPath",
                 "s3-Storj",
                 "s3-TencentCOS",
                 "s3-Wasabi",
                 "s3-Other"};
  for (const char* backend :
       {"amazon cloud drive", "fichier",    "filefabric",   "hidrive", "http",
        "internetarchive",    "jottacloud", "koofr",        "mailru",  "netstorage",
        "opendrive",          "pcloud",     "premiumizeme", "putio",   "seafile",
        "sharefile",          "sugarsync",  "uptobox",      "yandex",  "zoho"})
    expected.push_back(std::string("rclone-") + backend);
  // Backend names go into the id unchanged, blanks included, as in "rclone-amazon cloud drive".
  EXPECT_EQ(ids(presets), expected);

  const auto& wasabi = *find(presets, "s3-Wasabi");
  EXPECT_EQ(wasabi.title, "Wasabi");
  EXPECT_EQ(wasabi.subtitle, "Wasabi Object Storage");
  EXPECT_EQ(wasabi.category, Preset::Category::compatible);
  EXPECT_EQ(wasabi.symbol, "shippingbox.circle");
  // The provider value comes from the catalogue entry, while directory_markers is added by the
  // preset code.
  EXPECT_EQ(wasabi.fixed, (Preset::Values{{"provider", "Wasabi"}, {"directory_markers", "true"}}));
  EXPECT_EQ(wasabi.hidden, Names{"env_auth"});
  EXPECT_EQ(find(presets, "s3-Ceph")->title, "Ceph");
  EXPECT_EQ(find(presets, "s3-Other")->title, "Other S3-Compatible Storage");

  const auto& koofr = *find(presets, "rclone-koofr");
  EXPECT_EQ(koofr.title, "Koofr");
  EXPECT_EQ(koofr.category, Preset::Category::more);
  EXPECT_EQ(koofr.subtitle, "Koofr, Digi Storage and other Koofr-compatible storage providers");
  EXPECT_EQ(koofr.fixed, (Preset::Values{{"provider", "koofr"}}));
  EXPECT_EQ(koofr.symbol, "externaldrive.badge.icloud");
  EXPECT_EQ(find(presets, "rclone-pcloud")->symbol, "person.crop.circle.badge.checkmark");
  // Here only the first letter is raised; the other words of the backend name stay in lower case.
  EXPECT_EQ(find(presets, "rclone-amazon cloud drive")->title, "Amazon cloud drive");
  // Form values join a preset's own.
  EXPECT_EQ(find(presets, "webdav-http")->fixed, (Preset::Values{{"vendor", "other"}}));
  EXPECT_EQ(find(presets, "nextcloud")->fixed, (Preset::Values{{"vendor", "nextcloud"}}));
}

TEST(PresetTests, ProviderOrderDoesNotDependOnTheUsersLanguage) {
  // Must be computed before the Turkish locale is set, because it is the reference the second list
  // is compared with.
  auto plain = ids(Preset::all(engineCatalogue()));
  testing::ScopedTurkishLocale turkish;  // "IDrive" would sort as "ıdrive", after "Wasabi"
  EXPECT_EQ(ids(Preset::all(engineCatalogue())), plain);
}

TEST(PresetTests, ListFollowsTheCatalogueGiven) {
  // Built-in presets are filtered by the catalogue as well, so an empty one gives an empty list
  // and not the built-in table.
  EXPECT_TRUE(Preset::all({}).empty());

  // Mixes backends that get a generic preset with ones that get none: crypt, local, doi, hdfs and
  // google photos are left out although they are not marked as hidden. The input is unsorted, so
  // the expected order must come from the code.
  auto presets = Preset::all(catalogue(R"([
    {"Name": "webdav"}, {"Name": "drive"}, {"Name": "crypt"}, {"Name": "local"}, {"Name": "doi"},
    {"Name": "hdfs"}, {"Name": "google photos"}, {"Name": "storj"}, {"Name": "iclouddrive"},
    {"Name": "filefabric"}, {"Name": "fichier"}, {"Name": "drime"}, {"Name": "my_backend"},
    {"Name": "secret", "Hide": true},
    {"Name": "signin", "Options": [{"Name": "token"}, {"Name": "client_id"}]},
    {"Name": "ftp", "Hide": true}
  ])"));
  // No "s3": neither the Amazon preset nor providers; no "onedrive": no OneDrive or SharePoint.
  // A hidden backend keeps its built-in presets but gets no generic one.
  EXPECT_EQ(ids(presets),
            (Names{"ftp", "ftps", "webdav-http", "webdav-https", "drive", "nextcloud", "owncloud",
                   "rclone-drime", "rclone-fichier", "rclone-filefabric", "rclone-iclouddrive",
                   "rclone-my_backend", "rclone-signin", "rclone-storj"}));
  EXPECT_EQ(find(presets, "rclone-my_backend")->title, "My_backend");
  EXPECT_EQ(find(presets, "rclone-fichier")->title, "1Fichier");
  // This backend is made up, so its symbol can only follow from its token and client_id options.
  // The two are tested together, not one by one.
  EXPECT_EQ(find(presets, "rclone-signin")->symbol, "person.crop.circle.badge.checkmark");
  // Some generic presets fix a form value of their own; here the catalogue entry has no options at
  // all, so the value cannot come from it.
  EXPECT_EQ(find(presets, "rclone-storj")->fixed, (Preset::Values{{"provider", "existing"}}));
  EXPECT_EQ(find(presets, "rclone-iclouddrive")->fixed, (Preset::Values{{"service", "drive"}}));
}

TEST(PresetTests, ProviderPresetsFromTheS3ProviderExamples) {
  // The examples are out of order on purpose, and the second "provider" option shows that only the
  // first one is read.
  auto presets = Preset::all(catalogue(R"([{"Name": "s3", "Options": [
    {"Name": "region"},
    {"Name": "provider", "Examples": [
      {"Value": "Other", "Help": "Any other"},
      {"Value": "Zeta", "Help": "Zeta storage\nSecond line"},
      {"Value": "AWS"}, {"Value": "Rclone"},
      {"Value": "Wasabi", "Help": ""},
      {"Value": "alpha"},
      {"Value": "Cloudflare"}, {"Value": "IDrive"}
    ]},
    {"Name": "provider", "Examples": [{"Value": "Ignored"}]}
  ]}])"));
  // AWS and Rclone get no provider preset. The sort ignores case, since "alpha" comes before
  // "Cloudflare" although lower-case letters follow capitals in ASCII, and "Other" goes last even
  // after "Zeta".
  EXPECT_EQ(ids(presets), (Names{"s3", "s3-alpha", "s3-Cloudflare", "s3-IDrive", "s3-Wasabi",
                                 "s3-Zeta", "s3-Other"}));
  // Only the first line of the help text becomes the subtitle.
  EXPECT_EQ(find(presets, "s3-Zeta")->subtitle, "Zeta storage");
  EXPECT_EQ(find(presets, "s3-Zeta")->title, "Zeta");
  EXPECT_EQ(find(presets, "s3-Wasabi")->subtitle, "");
  // A preset keeps what it fixes itself: the S3 form fixes nothing, the Amazon preset AWS.
  EXPECT_EQ(find(presets, "s3")->fixed.at("provider"), "AWS");

  // An "s3" without a provider option adds only the Amazon preset.
  EXPECT_EQ(ids(Preset::all(catalogue(R"([{"Name": "s3"}])"))), Names{"s3"});
}

TEST(PresetTests, BrandIconAndGenericTitle) {
  auto presets = Preset::all(catalogue(R"([
    {"Name": "s3", "Options": [{"Name": "provider", "Examples": [
      {"Value": "Wasabi"}, {"Value": "Other"}, {"Value": "IDrive"}, {"Value": "Ceph"}]}]},
    {"Name": "onedrive"}, {"Name": "google cloud storage"}, {"Name": "azurefiles"},
    {"Name": "koofr"}, {"Name": "google photos"}, {"Name": "mega"}
  ])"));
  struct Case {
    const char* id;
    const char* brand;
    std::optional<std::string> icon;
  };
  // An icon can belong to a preset id, as with the two Microsoft presets that share a backend
  // brand but not an icon. No icon is a valid result, and a brand is still expected then.
  const Case cases[] = {
      {"sharepoint", "Microsoft", "sharepoint"},
      {"onedrive", "Microsoft", "onedrive"},
      {"gcs", "Google Cloud Storage", "googlecloud"},
      {"s3", "Amazon S3", "amazons3"},
      {"s3-Wasabi", "Wasabi", "wasabi"},
      {"s3-Ceph", "Ceph", "ceph"},
      {"s3-Other", "Other S3-Compatible Storage", std::nullopt},
      {"s3-IDrive", "IDrive e2", std::nullopt},
      {"rclone-azurefiles", "Azure Files", "azure"},
      {"rclone-koofr", "Koofr", std::nullopt},
      {"rclone-mega", "MEGA", "mega"},
  };
  for (const auto& test : cases) {
    const auto* preset = find(presets, test.id);
    // Stops the test on a missing preset, because the next lines dereference the pointer.
    ASSERT_TRUE(preset) << test.id;
    EXPECT_EQ(preset->brand(), test.brand) << test.id;
    EXPECT_EQ(preset->iconAsset(), test.icon) << test.id;
  }
  // These presets have no id and a dummy title, so the brand must be found from the backend alone;
  // falling back to the title would give "T".
  for (const auto& [backend, brand] : {std::pair{"drive", "Google"},
                                       {"google photos", "Google"},
                                       {"dropbox", "Dropbox"},
                                       {"box", "Box"}})
    EXPECT_EQ((Preset{.title = "T", .backend = backend}).brand(), brand);
  // The backend is in the catalogue above but is skipped, even though a title for it exists, as
  // the checks below show.
  EXPECT_EQ(find(presets, "rclone-google photos"), nullptr);

  EXPECT_EQ(Preset::genericTitle("mailru"), "Mail.ru Cloud");
  EXPECT_EQ(Preset::genericTitle("google photos"), "Google Photos");
  // A name without a title of its own gets a capital first letter and keeps its underscore; an
  // empty name must come back empty.
  EXPECT_EQ(Preset::genericTitle("some_thing"), "Some_thing");
  EXPECT_EQ(Preset::genericTitle(""), "");
  // The sizes pin the tables: adding or removing an entry means updating the number here.
  EXPECT_EQ(Preset::genericTitles().size(), 43u);
  EXPECT_EQ(Preset::s3ProviderTitles().size(), 22u);
  EXPECT_EQ(Preset::skippedBackends().size(), 26u);
  EXPECT_EQ(Preset::iconAssetsByID().size(), 25u);
  EXPECT_EQ(Preset::iconAssetsByProvider().size(), 15u);
}

}  // namespace
}  // namespace tarnwick
