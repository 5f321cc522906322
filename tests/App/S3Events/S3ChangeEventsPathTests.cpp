// The pure rules of the change listener: which folders an event touches, which buckets and
// keys a connection watches, the event pattern, the keys a remote must hold, and the names of
// the resources.
#include <gtest/gtest.h>

#include "App/S3Events/S3ChangeEvents.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

// Builds the body of one bucket event as JSON text. The key goes in exactly as given, with no URL
// encoding, so a test decides for itself whether a key holds "%20" or a plus sign.
std::string event(const std::string& type, const std::string& bucket, const std::string& key) {
  return JSON{{"version", "0"},
              {"detail-type", type},
              {"source", "aws.s3"},
              {"detail", {{"bucket", {{"name", bucket}}}, {"object", {{"key", key}, {"size", 5}}}}}}
      .dump();
}

// Every connection made here has the same id, and the resource name and the stored regions' key
// checked further down are both spelled out with it. Changing the id breaks those expectations.
Connection withRoot(const std::string& root) {
  Connection connection;
  connection.id = "tk0a1b2c3d4e";
  connection.backend = "s3";
  connection.rootPath = root;
  return connection;
}

}  // namespace

// The root and the bucket with its key are compared piece by piece, not as text. Root
// "photos/2024" with key "2024/trips/a.jpg" in "photos" leaves "trips/a.jpg", while "20245/x"
// shares only leading characters with "2024" and gives no path.
TEST(S3ChangePaths, DrivePaths) {
  struct Case {
    std::string root;
    std::string bucket;
    std::string key;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"photos/2024", "photos", "2024/trips/a.jpg", "trips/a.jpg"},
      {"/photos/2024/", "photos", "2024/trips/a.jpg", "trips/a.jpg"},
      {"", "photos", "2024/trips/a.jpg", "photos/2024/trips/a.jpg"},
      {"photos/2024", "photos", "2023/b.jpg", std::nullopt},  // outside the root
      {"photos/2024", "scans", "2024/b.jpg", std::nullopt},   // another bucket
      {"photos/2024", "photos", "2024", std::nullopt},        // the root itself
      {"photos/2024", "photos", "2024/", std::nullopt},       // the root's folder marker
      {"photos/2024", "photos", "20245/x", std::nullopt},     // a name that only starts alike
      {"photos", "photos", "a//b/", "a/b"},                   // empty pieces dropped
      {"", "photos", "", "photos"},  // a whole-account drive shows the bucket
      // "." and ".." are no names a drive can show: such keys never leave the root.
      {"photos/2024", "photos", "2024/../../etc/x.jpg", std::nullopt},
      {"photos/2024", "photos", "2024/trips/../a.jpg", std::nullopt},
      {"photos/2024", "photos", "2024/./a.jpg", std::nullopt},
      {"", "photos", "..", std::nullopt},
      {"photos/2024", "photos", "2024/..a/b.../.c", "..a/b.../.c"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(
        S3ChangeEvents::drivePath(test.key, test.bucket, S3ChangeEvents::rootComponents(test.root)),
        test.path)
        << test.root << " | " << test.key;
}

TEST(S3ChangePaths, ChangedPathsOfABody) {
  // With an empty root nothing is cut off, so every expected path starts with the bucket's name.
  auto root = S3ChangeEvents::rootComponents("");
  struct Case {
    std::string body;
    std::vector<std::string> paths;
  };
  // Order counts, because whole vectors are compared. In "a+b%20c.txt" both the plus and "%20"
  // decode to a space, which gives "a b c.txt" as the second path. "%C3%A9" is the two-byte UTF-8
  // form of "é", whereas the byte FF can't occur in UTF-8. Bodies that are not JSON, or whose
  // fields are missing or of the wrong type, must give an empty list and not throw.
  const Case cases[] = {
      {event("Object Created", "b", "docs/a.txt"), {"b/docs/a.txt"}},
      // The key as received first, then its form-decoded text when that differs.
      {event("Object Created", "b", "a+b%20c.txt"), {"b/a+b%20c.txt", "b/a b c.txt"}},
      {event("Object Created", "b", "plain.txt"), {"b/plain.txt"}},
      // A malformed escape or bytes that are no UTF-8 give no second candidate.
      {event("Object Created", "b", "100%.txt"), {"b/100%.txt"}},
      {event("Object Created", "b", "x%2"), {"b/x%2"}},
      {event("Object Created", "b", "x%ff"), {"b/x%ff"}},
      {event("Object Created", "b", "caf%C3%A9"), {"b/caf%C3%A9", "b/café"}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"detail":"x"})", {}},
      {R"({"detail":{"bucket":{"name":"b"}}})", {}},
      {R"({"detail":{"bucket":{"name":"b"},"object":{"key":7}}})", {}},
      {R"({"detail":{"bucket":{"name":1},"object":{"key":"k"}}})", {}},
  };
  for (const auto& test : cases)
    EXPECT_EQ(S3ChangeEvents::changedPaths(test.body, root), test.paths) << test.body;
}

TEST(S3ChangePaths, BucketsWithoutAListing) {
  AWSClient unused;  // a root with a bucket needs no request
  struct Case {
    std::string root;
    S3ChangeEvents::Buckets buckets;
  };
  // The key prefix comes back without slashes at either end and with doubled ones merged. It is
  // empty when the root names only a bucket.
  const Case cases[] = {
      {"/photos/2024/trips/", {{"photos"}, "2024/trips"}},
      {"photos", {{"photos"}, ""}},
      {"photos//2024", {{"photos"}, "2024"}},
  };
  for (const auto& test : cases)
    EXPECT_EQ(S3ChangeEvents::bucketsToWatch(withRoot(test.root), unused), test.buckets)
        << test.root;
}

TEST(S3ChangePaths, EventPatternTexts) {
  // The comparison is of exact text, so the order of the members matters as well as their values.
  // An empty prefix leaves out the "object" filter altogether, so keys are not restricted.
  EXPECT_EQ(jsonText(S3ChangeEvents::eventPattern({"photos", "scans"}, "")),
            R"({"detail":{"bucket":{"name":["photos","scans"]}},)"
            R"("detail-type":["Object Created","Object Deleted"],"source":["aws.s3"]})");
  // The slash added after the prefix keeps siblings out: "2024/trips/a.jpg" matches,
  // "2024/trips2/b.jpg" does not.
  EXPECT_EQ(
      jsonText(S3ChangeEvents::eventPattern({"photos"}, "2024/trips")),
      R"({"detail":{"bucket":{"name":["photos"]},"object":{"key":[{"prefix":"2024/trips/"}]}},)"
      R"("detail-type":["Object Created","Object Deleted"],"source":["aws.s3"]})");
}

TEST(S3ChangePaths, CredentialsFromTheRemote) {
  const JSON keys{{"type", "s3"}, {"access_key_id", "AK"}, {"secret_access_key", "SK"}};
  // Works on a copy of the valid keys, so no case affects another. A null value removes the entry;
  // any other value adds or replaces it.
  auto with = [&](const JSON& changes) {
    JSON configuration = keys;
    for (const auto& [name, value] : changes.items()) {
      if (value.is_null())
        configuration.erase(name);
      else
        configuration[name] = value;
    }
    return configuration;
  };
  struct Case {
    JSON configuration;
    bool client;
    std::optional<std::string> token;
  };
  // An empty endpoint or session token counts as absent, but an empty access key rules the remote
  // out. The type is matched with its case, so "S3" is refused.
  const Case cases[] = {
      {keys, true, std::nullopt},
      {with({{"provider", "AWS"}, {"endpoint", ""}}), true, std::nullopt},
      {with({{"session_token", "T"}}), true, "T"},
      {with({{"session_token", ""}}), true, std::nullopt},
      {with({{"provider", 5}}), true, std::nullopt},  // not a text: counts as absent
      {with({{"provider", "Cloudflare"}}), false, std::nullopt},
      {with({{"endpoint", "https://s3.example.net"}}), false, std::nullopt},
      {with({{"type", "S3"}}), false, std::nullopt},
      {with({{"type", nullptr}}), false, std::nullopt},
      {with({{"access_key_id", ""}}), false, std::nullopt},
      {with({{"secret_access_key", nullptr}}), false, std::nullopt},
      {JSON::object(), false, std::nullopt},
  };
  for (const auto& test : cases) {
    auto client = S3ChangeEvents::awsClient(test.configuration);
    // This must be an assertion that ends the test: past it, a missing client can only mean that
    // none was expected, and the next line skips the field checks.
    ASSERT_EQ(client.has_value(), test.client) << test.configuration.dump();
    if (!client) continue;
    EXPECT_EQ(client->accessKey, "AK");
    EXPECT_EQ(client->secretKey, "SK");
    EXPECT_EQ(client->sessionToken, test.token);
  }
}

TEST(S3ChangePaths, DeviceAndResourceNames) {
  TemporaryDirectory folder;
  platform::UserDefaults defaults(folder.path() / "app.json");
  // The first call on an empty store has to make the identifier and save it; the later calls,
  // through this object and a second one on the same file, must return that same value.
  auto device = S3ChangeEvents::deviceID(defaults);
  ASSERT_EQ(device.size(), 8u);
  EXPECT_EQ(device.find_first_not_of("0123456789abcdef"), std::string::npos) << device;
  EXPECT_EQ(S3ChangeEvents::deviceID(defaults), device);
  // Another reader of the same store sees the same identifier.
  platform::UserDefaults again(folder.path() / "app.json");
  EXPECT_EQ(S3ChangeEvents::deviceID(again), device);
  auto name = S3ChangeEvents::resourceName(withRoot(""), defaults);
  EXPECT_EQ(name, "tarnwick-" + device + "-tk0a1b2c3d4e");
  // 9 characters for "tarnwick-", 8 for the device, 1 for the hyphen and 12 for the connection's
  // id.
  EXPECT_EQ(name.size(), 30u);

  auto connection = withRoot("");
  S3ChangeEvents::saveRegions({"eu-west-1", "us-east-1"}, connection, defaults);
  EXPECT_EQ(S3ChangeEvents::storedRegions(connection, defaults),
            (std::vector<std::string>{"eu-west-1", "us-east-1"}));
  // Saving an empty list removes the entry instead of storing an empty array, so the absence of
  // the key means nothing is left to clean up.
  S3ChangeEvents::saveRegions({}, connection, defaults);
  EXPECT_FALSE(defaults.object("s3.events.regions.tk0a1b2c3d4e"));
  // A stored array of numbers instead of texts reads as no regions.
  defaults.set("s3.events.regions.tk0a1b2c3d4e", JSON{1, 2});
  EXPECT_TRUE(S3ChangeEvents::storedRegions(connection, defaults).empty());
}
