#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "App/Setup/BackendInfo.h"
#include "Platform/Foundation/Files.h"

namespace tarnwick {
namespace {

JSON parse(const std::string& text) {
  auto json = platform::parseJSON(text);
  EXPECT_TRUE(json) << text;
  return json.value_or(JSON::object());
}

std::map<std::string, BackendInfo> engineCatalogue() {
  auto text =
      platform::readFile(std::string(TARNWICK_TEST_DATA) + "/config-providers-rclone-1.60.1.json");
  EXPECT_TRUE(text);
  std::map<std::string, BackendInfo> backends;
  auto reply = parse(text.value_or("{}"));
  for (const auto& item : reply.value("providers", JSON::array())) {
    BackendInfo backend(item);
    backends.emplace(backend.name, backend);
  }
  return backends;
}

const OptionInfo* option(const BackendInfo& backend, const std::string& name) {
  auto found = std::find_if(backend.options.begin(), backend.options.end(),
                            [&](const OptionInfo& option) { return option.name == name; });
  return found == backend.options.end() ? nullptr : &*found;
}

TEST(BackendInfoTests, ReadsEveryFieldOfTheEngineRecords) {
  BackendInfo backend(parse(R"json({
    "Name": "s3", "Description": "Amazon S3 (see https://rclone.org/s3/)", "Hide": true,
    "Prefix": "s3",
    "Options": [{
      "Name": "provider", "Help": "Choose your rclone provider.", "DefaultStr": "AWS",
      "Required": true, "IsPassword": true, "Advanced": true, "Exclusive": true, "Hide": 2,
      "Type": "bool", "Provider": "!AWS,Ceph",
      "Examples": [{"Value": "Ceph", "Help": "Ceph\nObject storage", "Provider": "Ceph"},
                   {"Value": "Other"}]
    }]
  })json"));
  EXPECT_EQ(backend.name, "s3");
  EXPECT_EQ(backend.description, "Amazon S3 (see https://rclone.org/s3/)");
  EXPECT_TRUE(backend.hidden);
  ASSERT_EQ(backend.options.size(), 1u);
  const auto& provider = backend.options[0];
  EXPECT_EQ(provider.name, "provider");
  EXPECT_EQ(provider.help, "Choose your Tarnwick provider.");
  EXPECT_EQ(provider.defaultString, "AWS");
  EXPECT_TRUE(provider.required);
  EXPECT_TRUE(provider.isPassword);
  EXPECT_TRUE(provider.advanced);
  EXPECT_TRUE(provider.exclusive);
  EXPECT_EQ(provider.hide, 2);
  EXPECT_EQ(provider.type, "bool");
  EXPECT_EQ(provider.provider, "!AWS,Ceph");
  EXPECT_FALSE(provider.customLabel || provider.customHint || provider.customPlaceholder);
  ASSERT_EQ(provider.examples.size(), 2u);
  EXPECT_EQ(provider.examples[0], (OptionInfo::Example{parse(
                                      R"({"Value": "Ceph", "Help": "Ceph\nObject storage",
                                          "Provider": "Ceph"})")}));
  EXPECT_EQ(provider.examples[0].help, "Ceph\nObject storage");
  EXPECT_EQ(provider.examples[1].value, "Other");
  EXPECT_EQ(provider.examples[1].provider, "");  // applies to every provider
}

TEST(BackendInfoTests, MissingOrMistypedKeysTakeTheirDefaults) {
  BackendInfo empty(parse("{}"));
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.description, "");
  EXPECT_FALSE(empty.hidden);
  EXPECT_TRUE(empty.options.empty());

  // "Hide" is a flag on a backend and a number on an option; the other kind is ignored.
  BackendInfo mistyped(parse(R"({"Name": 3, "Description": null, "Hide": 1,
                                 "Options": [{"Name": ["x"], "Help": 1, "DefaultStr": 0,
                                              "Required": "true", "IsPassword": 1,
                                              "Hide": true, "Type": 7, "Provider": false}]})"));
  EXPECT_EQ(mistyped.name, "");
  EXPECT_FALSE(mistyped.hidden);
  ASSERT_EQ(mistyped.options.size(), 1u);
  const auto& option = mistyped.options[0];
  EXPECT_EQ(option.name, "");
  EXPECT_EQ(option.help, "");
  EXPECT_EQ(option.defaultString, "");
  EXPECT_FALSE(option.required);
  EXPECT_FALSE(option.isPassword);
  EXPECT_EQ(option.hide, 0);
  EXPECT_EQ(option.type, "string");
  EXPECT_EQ(option.provider, "");

  EXPECT_EQ(OptionInfo(parse(R"({"Hide": "1"})")).hide, 0);
  EXPECT_EQ(OptionInfo(parse(R"({})")).type, "string");
}

TEST(BackendInfoTests, AnArrayWithOneNonObjectIsRejectedWhole) {
  struct Case {
    const char* json;
    size_t options;
    size_t examples;
  };
  const Case cases[] = {
      {R"({"Options": [{"Name": "a", "Examples": [{"Value": "x"}, {"Value": "y"}]}]})", 1, 2},
      {R"({"Options": [{"Name": "a", "Examples": [{"Value": "x"}, "y"]}]})", 1, 0},
      {R"({"Options": [{"Name": "a", "Examples": {"Value": "x"}}]})", 1, 0},
      {R"({"Options": [{"Name": "a", "Examples": null}]})", 1, 0},
      {R"({"Options": [{"Name": "a"}, 5]})", 0, 0},
      {R"({"Options": [{"Name": "a"}, null]})", 0, 0},
      {R"({"Options": {"Name": "a"}})", 0, 0},
  };
  for (const auto& test : cases) {
    BackendInfo backend(parse(test.json));
    EXPECT_EQ(backend.options.size(), test.options) << test.json;
    if (!backend.options.empty()) {
      EXPECT_EQ(backend.options[0].examples.size(), test.examples) << test.json;
    }
  }
}

TEST(BackendInfoTests, CleanedHelpDropsTheEngineSiteAndName) {
  const std::pair<const char*, const char*> cases[] = {
      // Remarks go with their parentheses and full stop; the blank before them stays.
      {"Use the token. (See https://rclone.org/drive/#making-your-own-client-id).",
       "Use the token. "},
      {"Read this (see: https://rclone.org/s3/).", "Read this "},
      {"Setting your own is recommended.\nSee https://rclone.org/drive/#id for how.",
       "Setting your own is recommended.\n for how."},
      {"See:https://rclone.org/x then", " then"},
      {"Docs at http://rclone.org/docs/ and more.", "Docs at  and more."},
      {"Other sites stay: https://example.com/rclone/x",
       "Other sites stay: https://example.com/Tarnwick/x"},
      // Only the whole word, in lower case or capitalised.
      {"rclone and Rclone, rclone's", "Tarnwick and Tarnwick, Tarnwick's"},
      {"rclones, RCLONE, rCLONE, myrclone, rclone_x",
       "rclones, RCLONE, rCLONE, myrclone, rclone_x"},
      {"  untouched  ", "  untouched  "},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cleanedHelp(text), expected) << text;
}

TEST(BackendInfoTests, SignInNeedsBothTokenAndClientID) {
  auto backend = [&](const char* options) {
    return BackendInfo(parse(std::string(R"({"Options": )") + options + "}"));
  };
  EXPECT_TRUE(backend(R"([{"Name": "client_id"}, {"Name": "x"}, {"Name": "token"}])").usesSignIn());
  EXPECT_FALSE(backend(R"([{"Name": "token"}])").usesSignIn());
  EXPECT_FALSE(backend(R"([{"Name": "client_id"}])").usesSignIn());
  EXPECT_FALSE(backend(R"([{"Name": "Token"}, {"Name": "client_id"}])").usesSignIn());
  EXPECT_FALSE(backend("[]").usesSignIn());
}

TEST(BackendInfoTests, ExamplesCompareAndHashByAllThreeFields) {
  OptionInfo::Example a(parse(R"({"Value": "v", "Help": "h", "Provider": "p"})"));
  auto b = a;
  std::unordered_set<OptionInfo::Example> set{a, b};
  EXPECT_EQ(set.size(), 1u);
  for (auto field :
       {&OptionInfo::Example::value, &OptionInfo::Example::help, &OptionInfo::Example::provider}) {
    auto changed = a;
    changed.*field += "x";
    EXPECT_NE(changed, a);
  }
}

TEST(BackendInfoTests, ReadsTheEnginesOwnCatalogue) {
  auto backends = engineCatalogue();
  ASSERT_EQ(backends.size(), 46u);

  const auto& s3 = backends.at("s3");
  const auto* provider = option(s3, "provider");
  ASSERT_TRUE(provider);
  ASSERT_FALSE(provider->examples.empty());
  EXPECT_EQ(provider->examples.front().value, "AWS");
  EXPECT_EQ(provider->examples.back().value, "Other");
  const auto* endpoint = option(s3, "endpoint");
  ASSERT_TRUE(endpoint);
  EXPECT_FALSE(endpoint->provider.empty());

  for (const char* name : {"drive", "dropbox", "onedrive", "box"})
    EXPECT_TRUE(backends.at(name).usesSignIn()) << name;
  for (const char* name : {"s3", "sftp", "webdav", "ftp", "local"})
    EXPECT_FALSE(backends.at(name).usesSignIn()) << name;

  const auto* clientID = option(backends.at("drive"), "client_id");
  ASSERT_TRUE(clientID);
  // The engine's help points at its site and names itself; neither reaches the user.
  for (const auto& [name, backend] : backends) {
    for (const auto& option : backend.options) {
      EXPECT_EQ(option.help.find("rclone.org"), std::string::npos) << name << " " << option.name;
      EXPECT_EQ(cleanedHelp(option.help), option.help) << name << " " << option.name;
    }
  }
  EXPECT_EQ(option(backends.at("sftp"), "port")->type, "int");
  EXPECT_TRUE(option(backends.at("sftp"), "pass")->isPassword);
}

}  // namespace
}  // namespace tarnwick
