/*
 * Checks which backend options a preset shows on its first page and its advanced page, and under
 * which labels, hints and examples. Small backends written as JSON isolate one rule at a time,
 * while the engine's real provider list, loaded once and shared by the tests, shows that the rules
 * fit together. The provider filter comes first, since it decides which options and examples
 * apply; implied and fixed values then take options off the first page, and what remains is
 * divided between the two pages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "App/Setup/BackendInfo.h"
#include "App/Setup/Preset.h"
#include "Platform/Foundation/Files.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

using Names = std::vector<std::string>;
using Catalogue = std::map<std::string, BackendInfo>;

// Bad JSON is recorded as a failure but still yields an empty object, so the calling test carries
// on with a backend that has no options.
JSON parse(const std::string& text) {
  auto json = platform::parseJSON(text);
  EXPECT_TRUE(json) << text;
  return json.value_or(JSON::object());
}

BackendInfo backend(const std::string& json) {
  return BackendInfo(parse(json));
}

// Parsed on the first call and then kept for the whole run, so references into it stay valid and
// tests must not depend on changing it.
const Catalogue& engineCatalogue() {
  static const Catalogue backends = [] {
    auto text = platform::readFile(std::string(TARNWICK_TEST_DATA) +
                                   "/config-providers-rclone-1.60.1.json");
    EXPECT_TRUE(text);
    Catalogue result;
    for (const auto& item : parse(text.value_or("{}")).value("providers", JSON::array())) {
      BackendInfo info(item);
      // emplace keeps the first entry if the list names a backend twice.
      result.emplace(info.name, info);
    }
    return result;
  }();
  return backends;
}

// Built once from the shared catalogue, so the references handed out by enginePreset remain valid
// after the call.
const std::vector<Preset>& enginePresets() {
  static const auto presets = Preset::all(engineCatalogue());
  return presets;
}

const Preset& enginePreset(const std::string& id) {
  const auto& presets = enginePresets();
  auto found = std::find_if(presets.begin(), presets.end(),
                            [&](const Preset& preset) { return preset.id == id; });
  EXPECT_NE(found, presets.end()) << id;
  return *found;
}

// Order is kept because the order of fields on the form is part of what the tests compare.
Names names(const std::vector<OptionInfo>& options) {
  Names result;
  for (const auto& option : options) result.push_back(option.name);
  return result;
}

Names exampleValues(const std::vector<OptionInfo::Example>& examples) {
  Names result;
  for (const auto& example : examples) result.push_back(example.value);
  return result;
}

// A list names the providers an option is for, and a leading "!" turns the whole list around:
// "!AWS,Ceph" excludes Ceph as well as AWS. Elsewhere "!" is an ordinary character, as in "Ceph!".
// An empty list, or a "!" with nothing after it, excludes no one.
TEST(OptionPresentationTests, ProviderLists) {
  struct Case {
    const char* list;
    // No provider and an empty provider are different: "Ceph,Minio" applies when there is none,
    // but "Ceph,,Minio," does not apply to "".
    std::optional<std::string> provider;
    bool applies;
  };
  const Case cases[] = {
      {"", "Wasabi", true},
      {"Ceph,Minio", std::nullopt, true},
      {"Ceph,Minio", "Ceph", true},
      {"Ceph,Minio", "Minio", true},
      {"Ceph,Minio", "ceph", false},  // letter case counts
      {"Ceph,Minio", "Wasabi", false},
      {"Ceph, Minio", "Minio", false},  // pieces are not trimmed
      {"Ceph, Minio", " Minio", true},
      {"Ceph,,Minio,", "Minio", true},
      {"Ceph,,Minio,", "", false},  // empty pieces are dropped
      {"!Ceph", "Ceph", false},
      {"!Ceph", "Minio", true},
      {"!AWS,Ceph", "Ceph", false},
      {"!", "Ceph", true},
      {"!", std::nullopt, true},
      {"Ceph!", "Ceph!", true},
  };
  for (const auto& test : cases)
    EXPECT_EQ(providerListApplies(test.list, test.provider), test.applies)
        << "\"" << test.list << "\" for " << test.provider.value_or("(none)");
}

TEST(OptionPresentationTests, ExamplesForAProvider) {
  auto option = backend(R"({"Options": [{"Name": "endpoint", "Examples": [
    {"Value": "all"},
    {"Value": "two", "Provider": "Ceph,Minio"},
    {"Value": "notCeph", "Provider": "!Ceph"},
    {"Value": "spaced", "Provider": "Ceph, Minio"}
  ]}]})")
                    .options.at(0);
  // Without a provider nothing is filtered out, so all four come back in their original order.
  EXPECT_EQ(exampleValues(option.examplesFor(std::nullopt)),
            (Names{"all", "two", "notCeph", "spaced"}));
  EXPECT_EQ(exampleValues(option.examplesFor("Ceph")), (Names{"all", "two", "spaced"}));
  // "spaced" is missing because its second piece is " Minio" with the blank, which does not equal
  // "Minio".
  EXPECT_EQ(exampleValues(option.examplesFor("Minio")), (Names{"all", "two", "notCeph"}));
  EXPECT_EQ(exampleValues(option.examplesFor("Wasabi")), (Names{"all", "notCeph"}));

  // The engine's own lists: Wasabi's endpoints are Wasabi's, AWS has none.
  const auto& s3 = engineCatalogue().at("s3");
  // A backend may list several options under one name for different providers, so the search takes
  // the first endpoint that applies to Wasabi and not simply the first endpoint.
  const OptionInfo* endpoint = nullptr;
  for (const auto& each : s3.options) {
    if (each.name == "endpoint" && providerListApplies(each.provider, "Wasabi")) {
      endpoint = &each;
      break;
    }
  }
  // An assertion, because the pointer is dereferenced next.
  ASSERT_TRUE(endpoint);
  auto wasabi = endpoint->examplesFor("Wasabi");
  ASSERT_FALSE(wasabi.empty());
  for (const auto& example : wasabi)
    EXPECT_NE(example.value.find("wasabisys.com"), std::string::npos);
  // Strictly fewer than all examples, which shows that the option also carries entries for others
  // and that the filter removed them.
  EXPECT_LT(wasabi.size(), endpoint->examples.size());
}

// A label is looked up in three steps: the form's own label, then the table of known labels, then
// one made from the option's name. The last splits at underscores, drops empty pieces, writes
// abbreviations in capitals and capitalises the first word, so "_leading__double_" becomes
// "Leading double".
TEST(OptionPresentationTests, Labels) {
  struct Case {
    const char* name;
    std::optional<std::string> custom;
    const char* label;
  };
  const Case cases[] = {
      {"user", std::nullopt, "Username"},
      {"user", "Email", "Email"},
      {"user", "", ""},  // an empty label of the form is still the form's
      {"env_auth", std::nullopt, "Use AWS credentials from this computer"},
      {"acl", std::nullopt, "Access Control (ACL)"},
      {"chunk_size", std::nullopt, "Chunk size"},
      {"server_side_encryption", std::nullopt, "Server side encryption"},
      {"access_token_url", std::nullopt, "Access token URL"},
      {"sse_kms_key_id", std::nullopt, "SSE KMS key ID"},
      {"use_sha1_hash", std::nullopt, "Use SHA1 hash"},
      {"id", std::nullopt, "ID"},
      {"_leading__double_", std::nullopt, "Leading double"},
      {"2fa", std::nullopt, "2fa"},
      {"Http_proxy", std::nullopt, "Http proxy"},  // abbreviations are matched in lower case
  };
  // The same in every language the user may run in.
  for (bool turkish : {false, true}) {
    // Declared inside the loop, so the locale is in force for one pass only. Turkish is the
    // telling case: its capital of "i" is a dotted letter, so locale-dependent capitals would not
    // give "ID" for "id".
    std::optional<tarnwick::testing::ScopedTurkishLocale> locale;
    if (turkish) locale.emplace();
    for (const auto& test : cases) {
      OptionInfo option;
      option.name = test.name;
      // Assigned as an optional, so that a missing label and an empty one remain different.
      option.customLabel = test.custom;
      EXPECT_EQ(option.label(), test.label) << test.name << (turkish ? " (Turkish)" : "");
    }
  }
  EXPECT_EQ(OptionInfo::knownLabels().size(), 29u);
  EXPECT_EQ(OptionInfo::abbreviations().size(), 19u);
}

TEST(OptionPresentationTests, OnlyTheSingleExampleOfAnExclusiveOptionIsImplied) {
  // Each option fails or passes the rule for its own reason. For Wasabi, "region" has one example
  // left and is implied. "zone" has two, "blank" has an empty value, "url" is not exclusive,
  // "tier" is advanced, "mode" is already fixed by the preset and "notWasabi" does not apply to
  // this provider.
  auto info = backend(R"({"Name": "custom", "Options": [
    {"Name": "provider"},
    {"Name": "region", "Exclusive": true, "Examples": [
      {"Value": "eu-1", "Provider": "Wasabi"}, {"Value": "other-1", "Provider": "Other"}]},
    {"Name": "zone", "Exclusive": true, "Examples": [{"Value": "z1"}, {"Value": "z2"}]},
    {"Name": "blank", "Exclusive": true, "Examples": [{"Value": ""}]},
    {"Name": "url", "Examples": [{"Value": "https://public.example.com/"}]},
    {"Name": "tier", "Advanced": true, "Exclusive": true, "Examples": [{"Value": "cold"}]},
    {"Name": "mode", "Exclusive": true, "Examples": [{"Value": "fast"}]},
    {"Name": "notWasabi", "Provider": "!Wasabi", "Exclusive": true,
     "Examples": [{"Value": "x"}]},
    {"Name": "name"}
  ]})");
  Preset preset{
      .id = "x-custom", .backend = "custom", .fixed = {{"provider", "Wasabi"}, {"mode", "slow"}}};

  Preset::Values implied{{"region", "eu-1"}};
  // "mode" is not repeated here although its value is settled: fixed values and implied ones are
  // kept apart.
  EXPECT_EQ(preset.impliedParameters(info), implied);
  // The first page asks for no settled value; an advanced option is neither settled nor hidden.
  EXPECT_EQ(names(preset.formOptions(info, false)), (Names{"zone", "blank", "url", "name"}));
  // "tier" has a single exclusive example too, but being advanced it is left for the user to set.
  EXPECT_EQ(names(preset.formOptions(info, true)), (Names{"tier"}));

  // Without a provider every example applies: two regions, nothing implied.
  Preset plain{.id = "x-custom", .backend = "custom"};
  // This preset fixes nothing, so "mode" now takes its only example, "fast", and "notWasabi"
  // applies because no provider rules it out.
  EXPECT_EQ(plain.impliedParameters(info), (Preset::Values{{"mode", "fast"}, {"notWasabi", "x"}}));

  // The engine's catalogue: a server address, an endpoint or a region with one suggestion
  // stays on the form, so a self-hosted Seafile, SeaweedFS or Dreamhost endpoint can be entered.
  EXPECT_EQ(
      names(enginePreset("rclone-seafile").formOptions(engineCatalogue().at("seafile"), false)),
      (Names{"url", "user", "pass", "library", "2fa"}));
  for (const char* id : {"s3-SeaweedFS", "s3-Dreamhost", "s3-Cloudflare"}) {
    auto fields = names(enginePreset(id).formOptions(engineCatalogue().at("s3"), false));
    EXPECT_EQ(fields, (Names{"access_key_id", "secret_access_key", "region", "endpoint"})) << id;
  }
  // With the engine's own list no preset implies a value. If a changed list gives an exclusive
  // option a single example, this loop names the preset that would start to settle it silently.
  for (const auto& each : enginePresets()) {
    EXPECT_EQ(each.impliedParameters(engineCatalogue().at(each.backend)), Preset::Values{})
        << each.id;
  }
}

// Each row pins both pages of one preset. The first page and its labels must match completely and
// in order, whereas the advanced page is only sampled: some names must be there and others must
// not.
TEST(OptionPresentationTests, FormsOfTheEnginesBackends) {
  struct Case {
    const char* preset;
    Names firstPage;
    Names labels;
    // These must be missing from both pages, since the first page is compared in full.
    Names notAdvanced;  // besides the first page
    Names advanced;     // some of the advanced list
  };
  // "s3" and "s3-Wasabi" share a backend but not a form: Amazon's endpoint sits on the advanced
  // page, Wasabi's on the first. "ftp" and "ftps" show the same fields, and neither offers the two
  // TLS options, which are what the preset itself stands for.
  const Case cases[] = {
      {"s3",
       {"access_key_id", "secret_access_key", "region"},
       {"Access key ID", "Secret access key", "Region"},
       {"provider", "env_auth"},
       {"endpoint", "location_constraint", "acl"}},
      {"s3-Wasabi",
       {"access_key_id", "secret_access_key", "region", "endpoint"},
       {"Access key ID", "Secret access key", "Region", "Endpoint"},
       {"provider", "env_auth", "profile"},
       {"location_constraint", "acl"}},
      {"ftp",
       {"host", "port", "user", "pass"},
       {"Server", "Port", "Username", "Password"},
       {"tls", "explicit_tls"},
       {"concurrency", "encoding"}},
      {"ftps",
       {"host", "port", "user", "pass"},
       {"Server", "Port", "Username", "Password"},
       {"tls", "explicit_tls"},
       {"concurrency", "encoding"}},
      // The engine's port is not on this form, but can still be changed.
      {"smb",
       {"host", "user", "pass", "domain"},
       {"Server", "Username", "Password", "Workgroup or domain"},
       {},
       {"port", "encoding"}},
      {"sftp",
       {"host", "port", "user", "pass", "key_pem", "key_file_pass"},
       {"Server", "Port", "Username", "Password", "Private key (optional)",
        "Private key passphrase"},
       {"key_file", "pubkey_file", "key_use_agent", "use_insecure_cipher"},
       {"disable_hashcheck"}},
      {"nextcloud",
       {"url", "user", "pass"},
       {"WebDAV address", "Username", "App password"},
       {"vendor"},
       {"encoding"}},
      // Browser sign-in without a form of its own: nothing to ask on the first page.
      {"dropbox", {}, {}, {"token", "auth_url", "token_url"}, {"chunk_size", "encoding"}},
      {"rclone-pcloud", {}, {}, {"token", "auth_url", "token_url"}, {"hostname", "encoding"}},
      {"rclone-sugarsync", {}, {}, {}, {"app_id", "encoding"}},
  };
  for (const auto& test : cases) {
    const auto& preset = enginePreset(test.preset);
    const auto& info = engineCatalogue().at(preset.backend);
    // The flag selects the page: false gives the first, true the advanced one.
    auto first = preset.formOptions(info, false);
    auto advanced = preset.formOptions(info, true);
    EXPECT_EQ(names(first), test.firstPage) << test.preset;
    Names labels;
    for (const auto& option : first) labels.push_back(option.label());
    EXPECT_EQ(labels, test.labels) << test.preset;

    // Collects the advanced names. insert reports false for a name already present, which catches
    // a backend's repeated options, such as one endpoint per provider, reaching the page more than
    // once.
    std::set<std::string> seen;
    for (const auto& option : advanced) {
      EXPECT_TRUE(seen.insert(option.name).second) << test.preset << " twice: " << option.name;
      // Labels from a form are attached on the first page only; advanced options fall back to the
      // known or generated ones.
      EXPECT_FALSE(option.customLabel) << test.preset << " " << option.name;
    }
    // No option may be on both pages, or one value could be edited in two places.
    for (const auto& name : test.firstPage) EXPECT_FALSE(seen.contains(name)) << name;
    for (const auto& name : test.notAdvanced)
      EXPECT_FALSE(seen.contains(name)) << test.preset << " " << name;
    for (const auto& name : test.advanced)
      EXPECT_TRUE(seen.contains(name)) << test.preset << " " << name;
  }

  const auto& s3 = enginePreset("s3");
  // The positions used below follow the order checked in the table above: 0 is access_key_id and 2
  // is region.
  auto first = s3.formOptions(engineCatalogue().at("s3"), false);
  EXPECT_EQ(first[0].customHint,
            "AWS console › IAM › Users › your user › Security credentials › Create access key.");
  // No placeholder is set, in line with the form tables, whose placeholders are all empty.
  EXPECT_EQ(first[0].customPlaceholder, std::nullopt);
  // The Amazon preset's region is Amazon's, with Amazon's regions as examples.
  EXPECT_EQ(first[2].provider, "AWS");
  EXPECT_FALSE(first[2].examplesFor("AWS").empty());
  // Its endpoint is not asked for on the first page but can be set.
  EXPECT_TRUE(
      std::ranges::count(names(s3.formOptions(engineCatalogue().at("s3"), true)), "endpoint"));
}

// Covers presets that have no form of their own, where the pages follow from the options alone,
// and then a form whose fields the backend only partly offers.
TEST(OptionPresentationTests, GenericAndSignInForms) {
  // One option for each way off the first page: the client pair moves to the advanced page,
  // "tuning" and "extra" are advanced already, "secret_flag" is hidden by the engine, and
  // "key_file" and "provider" appear on neither page. The second "server" is a duplicate name and
  // is dropped from both.
  auto plain = backend(R"({"Name": "plain", "Options": [
    {"Name": "server"},
    {"Name": "client_id"}, {"Name": "client_secret"},
    {"Name": "tuning", "Advanced": true},
    {"Name": "secret_flag", "Hide": 1},
    {"Name": "key_file"},
    {"Name": "provider"},
    {"Name": "server", "Advanced": true, "Help": "second"},
    {"Name": "extra", "Advanced": true}
  ]})");
  Preset generic{.id = "rclone-plain", .backend = "plain"};
  auto first = generic.formOptions(plain, false);
  EXPECT_EQ(names(first), Names{"server"});
  EXPECT_EQ(first[0].help, "");  // the first of two options of one name
  EXPECT_EQ(names(generic.formOptions(plain, true)),
            (Names{"client_id", "client_secret", "tuning", "extra"}));

  // Promoted names follow the first page's own and leave the advanced list.
  generic.promoted = {"extra", "missing"};
  // "missing" is not an option of the backend and is skipped without an error.
  EXPECT_EQ(names(generic.formOptions(plain, false)), (Names{"server", "extra"}));
  EXPECT_EQ(names(generic.formOptions(plain, true)),
            (Names{"client_id", "client_secret", "tuning"}));
  // Cleared so that "extra" returns to the advanced page and the next check sees only the effect
  // of hidden and fixed.
  generic.promoted.clear();
  generic.hidden = {"tuning"};
  generic.fixed = {{"client_secret", "s"}};
  // Of the four advanced names, "tuning" goes because the preset hides it and "client_secret"
  // because the preset fixes it.
  EXPECT_EQ(names(generic.formOptions(plain, true)), (Names{"client_id", "extra"}));

  // This backend has the token options of a browser sign-in. Its first page is empty, so
  // "root_folder", though not marked advanced, moves to the advanced page instead of being lost.
  // The token, its two addresses and "client_credentials" are not offered at all.
  auto signIn = backend(R"({"Name": "signin", "Options": [
    {"Name": "client_id"}, {"Name": "client_secret"}, {"Name": "token"},
    {"Name": "auth_url"}, {"Name": "token_url"}, {"Name": "client_credentials"},
    {"Name": "root_folder"}, {"Name": "chunk", "Advanced": true}
  ]})");
  Preset signInPreset{.id = "rclone-signin", .backend = "signin"};
  EXPECT_EQ(names(signInPreset.formOptions(signIn, false)), Names{});
  EXPECT_EQ(names(signInPreset.formOptions(signIn, true)),
            (Names{"client_id", "client_secret", "root_folder", "chunk"}));

  // A form's field that the backend lacks, hides or the preset fixes leaves no gap; a hidden
  // option stays off the form even when the form names it.
  auto ftp = backend(R"({"Name": "ftp", "Options": [
    {"Name": "host"}, {"Name": "port", "Hide": 2}, {"Name": "explicit_tls"}, {"Name": "pass"}
  ]})");
  // The id alone selects the form, which asks for host, port, user and pass. Here the engine hides
  // "port", and "user" is both fixed by the preset and absent from the backend, so two fields are
  // left.
  Preset ftps{.id = "ftps", .backend = "ftp", .fixed = {{"user", "me"}}};
  auto fields = ftps.formOptions(ftp, false);
  EXPECT_EQ(names(fields), (Names{"host", "pass"}));
  EXPECT_EQ(fields[0].customLabel, "Server");
  // The presence check comes first because the hint is an optional and is dereferenced right after
  // it.
  EXPECT_TRUE(fields[0].customHint && fields[0].customHint->starts_with("For example "));
  // The form gives this field no hint, which is reported as no value and not as an empty text.
  EXPECT_EQ(fields[1].customHint, std::nullopt);
  // "explicit_tls" is not a field of the form, and this preset neither fixes nor hides it, so it
  // falls to the advanced page. The hidden "port" does not turn up there either.
  EXPECT_EQ(names(ftps.formOptions(ftp, true)), Names{"explicit_tls"});
}

}  // namespace
}  // namespace tarnwick
