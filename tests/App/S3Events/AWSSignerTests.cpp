#include <gtest/gtest.h>

#include "App/S3Events/AWSSigner.h"
#include "Platform/CloudSync/Crypto.h"

using namespace tarnwick;
using platform::Date;

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SuiteCase {
  const char* name;
  const char* method;
  const char* path;
  AWSQuery query;
  HeaderList headers;
  const char* body;
  const char* signedHeaders;
  const char* signature;
};

const char* const suiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const char* const suiteToken =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSP"
    "fIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT"
    "7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKm"
    "lzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

HeaderList suiteHeaders(HeaderList extra = {}) {
  HeaderList headers{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

// The Signature Version 4 test suite's cases (service "service", us-east-1, AKIDEXAMPLE,
// 20150830T123600Z) that this signer's rules take part in. Left out: path normalisation,
// collapsed inner spaces, folded header lines and a token added after signing.
const std::vector<SuiteCase>& suite() {
  static const std::vector<SuiteCase> cases{
      {"get-vanilla",
       "GET",
       "/",
       {},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-empty-query-key",
       "GET",
       "/",
       {{"Param1", "value1"}},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       "GET",
       "/",
       {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query",
       "GET",
       "/",
       {{"\xE1\x88\xB4", "bar"}},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-unreserved",
       "GET",
       "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       {},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-utf8",
       "GET",
       "/\xE1\x88\xB4",
       {},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-header-key-duplicate",
       "GET",
       "/",
       {},
       suiteHeaders({{"My-Header1", "value2,value2,value1"}}),
       "",
       "host;my-header1;x-amz-date",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-order",
       "GET",
       "/",
       {},
       suiteHeaders({{"My-Header1", "value4,value1,value3,value2"}}),
       "",
       "host;my-header1;x-amz-date",
       "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
      {"post-vanilla",
       "POST",
       "/",
       {},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-vanilla-query",
       "POST",
       "/",
       {{"Param1", "value1"}},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-vanilla-query-nonunreserved",
       "POST",
       "/",
       {{"@#$%^", ""}, {"+", "/,?><`\";:\\|][{}"}},
       suiteHeaders(),
       "",
       "host;x-amz-date",
       "66c82657c86e26fb25238d0e69f011edc4c6df5ae71119d7cb98ed9b87393c1e"},
      {"post-header-key-sort",
       "POST",
       "/",
       {},
       suiteHeaders({{"My-Header1", "value1"}}),
       "",
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case",
       "POST",
       "/",
       {},
       suiteHeaders({{"My-Header1", "VALUE1"}}),
       "",
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-sts-header-before",
       "POST",
       "/",
       {},
       suiteHeaders({{"X-Amz-Security-Token", suiteToken}}),
       "",
       "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
      {"post-x-www-form-urlencoded",
       "POST",
       "/",
       {},
       suiteHeaders({{"Content-Type", "application/x-www-form-urlencoded"}}),
       "Param1=value1",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-x-www-form-urlencoded-parameters",
       "POST",
       "/",
       {},
       suiteHeaders({{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"}}),
       "Param1=value1",
       "content-type;host;x-amz-date",
       "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
  };
  return cases;
}

struct Steps {
  AWSSigner::CanonicalRequest canonical;
  std::string stringToSign;
  std::string signature;
};

Steps runSuiteCase(const SuiteCase& test) {
  Steps steps;
  steps.canonical = AWSSigner::canonicalRequest(test.method, AWSSigner::canonicalPath(test.path),
                                                AWSSigner::canonicalQuery(test.query), test.headers,
                                                platform::hexEncoded(platform::sha256(test.body)));
  steps.stringToSign = AWSSigner::stringToSign(
      "20150830T123600Z", AWSSigner::credentialScope("20150830", "us-east-1", "service"),
      steps.canonical.text);
  steps.signature =
      AWSSigner::signature(suiteSecret, "20150830", "us-east-1", "service", steps.stringToSign);
  return steps;
}

const SuiteCase& suiteCase(std::string_view name) {
  for (const auto& test : suite())
    if (test.name == name) return test;
  throw std::logic_error("no such case");
}

AWSSigner::Input input(std::string method, std::string path, AWSQuery query = {},
                       AWSHeaders headers = {}, std::string body = "") {
  return {"sqs",           "eu-west-1",      std::move(method),  "sqs.eu-west-1.amazonaws.com",
          std::move(path), std::move(query), std::move(headers), std::move(body)};
}

const Date suiteTime{1440938160};  // 2015-08-30T12:36:00Z

}  // namespace

TEST(AWSSigner, PublishedTestSuiteCases) {
  for (const auto& test : suite()) {
    auto steps = runSuiteCase(test);
    EXPECT_EQ(steps.canonical.signedHeaders, test.signedHeaders) << test.name;
    EXPECT_EQ(steps.signature, test.signature) << test.name << "\n" << steps.canonical.text;
  }
  // The intermediate forms, for two cases whose canonical request and string to sign the
  // suite prints.
  EXPECT_EQ(runSuiteCase(suiteCase("get-utf8")).canonical.text,
            "GET\n/%E1%88%B4\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(runSuiteCase(suiteCase("post-header-key-sort")).stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "9368318c2967cf6de74404b30c65a91e8f6253e0a8659d6d5319f1a812f87d65");
  EXPECT_EQ(AWSSigner::timestamp(suiteTime), "20150830T123600Z");
}

TEST(AWSSigner, S3ReferenceExampleGetObjectWithRange) {
  AWSSigner::Input request{"s3",
                           "us-east-1",
                           "GET",
                           "examplebucket.s3.amazonaws.com",
                           "/test.txt",
                           {},
                           {{"Range", "bytes=0-9"}},
                           ""};
  auto result = AWSSigner::sign(
      request, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt},
      Date{1369353600});  // 2013-05-24T00:00:00Z
  EXPECT_EQ(result.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(result.url, "https://examplebucket.s3.amazonaws.com/test.txt");
  EXPECT_EQ(result.headers.at("X-Amz-Content-Sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(result.headers.at("X-Amz-Date"), "20130524T000000Z");
  EXPECT_EQ(result.headers.at("Host"), "examplebucket.s3.amazonaws.com");
}

TEST(AWSSigner, PathEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/my bucket", "/my%20bucket"},
      {"/a+b=c", "/a%2Bb%3Dc"},
      {"/-._~", "/-._~"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/bucket/", "/bucket/"},
      {"//a/./../b", "//a/./../b"},  // never normalised
      {"/100%", "/100%25"},          // encoded once, as given
  };
  for (auto [path, canonical] : cases) EXPECT_EQ(AWSSigner::canonicalPath(path), canonical) << path;
}

TEST(AWSSigner, QueryFormsAndURL) {
  EXPECT_EQ(AWSSigner::canonicalQuery({}), "");
  EXPECT_EQ(AWSSigner::canonicalQuery({{"notification", ""}}), "notification=");
  EXPECT_EQ(AWSSigner::canonicalQuery({{"b", "2"}, {"a", "z"}, {"a", "y y"}, {"a", "Y"}}),
            "a=Y&a=y%20y&a=z&b=2");

  auto bare = AWSSigner::sign(input("GET", "/"), {"AK", "SK", std::nullopt}, suiteTime);
  EXPECT_EQ(bare.url, "https://sqs.eu-west-1.amazonaws.com/");
  EXPECT_NE(bare.canonicalRequest.find("GET\n/\n\nhost:"), std::string::npos);
  auto queried = AWSSigner::sign(input("GET", "/my bucket", {{"notification", ""}}),
                                 {"AK", "SK", std::nullopt}, suiteTime);
  EXPECT_EQ(queried.url, "https://sqs.eu-west-1.amazonaws.com/my%20bucket?notification=");
}

TEST(AWSSigner, HeadersSignedAndSent) {
  AWSHeaders headers{{"Content-Type", "application/x-amz-json-1.0"},
                     {"X-Amz-Target", "AmazonSQS.ReceiveMessage"},
                     {"X-Padded", "  a  b \t"},
                     {"X-Amz-Date", "caller's value is replaced"}};
  auto withToken =
      AWSSigner::sign(input("POST", "/", {}, headers, "{}"), {"AK", "SK", "TOKEN"}, suiteTime);
  EXPECT_EQ(withToken.headers.at("X-Amz-Security-Token"), "TOKEN");
  EXPECT_EQ(withToken.headers.at("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(withToken.headers.at("X-Padded"), "  a  b \t");  // sent as given
  EXPECT_NE(withToken.canonicalRequest.find("\nx-padded:a  b\n"), std::string::npos);
  EXPECT_NE(withToken.authorization.find(
                "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
                "x-amz-security-token;x-amz-target;x-padded,"),
            std::string::npos);
  EXPECT_EQ(withToken.headers.at("X-Amz-Content-Sha256"),
            platform::hexEncoded(platform::sha256("{}")));
  EXPECT_TRUE(
      withToken.canonicalRequest.ends_with("\n" + platform::hexEncoded(platform::sha256("{}"))));

  auto withoutToken =
      AWSSigner::sign(input("POST", "/", {}, headers, "{}"), {"AK", "SK", std::nullopt}, suiteTime);
  EXPECT_EQ(withoutToken.headers.count("X-Amz-Security-Token"), 0u);
  EXPECT_EQ(withoutToken.authorization.find("security-token"), std::string::npos);
  // The token is signed, so it changes the signature.
  EXPECT_NE(withoutToken.authorization, withToken.authorization);
}

TEST(AWSSigner, TimeDecidesStampScopeAndKey) {
  AWSSigner::Credentials credentials{"AK", "SK", std::nullopt};
  auto first = AWSSigner::sign(input("GET", "/"), credentials, Date{1704067199.2});
  auto again = AWSSigner::sign(input("GET", "/"), credentials, Date{1704067199.9});
  EXPECT_EQ(first.authorization, again.authorization);  // same second, same signature

  auto afterMidnight = AWSSigner::sign(input("GET", "/"), credentials, Date{1704067200});
  EXPECT_EQ(first.headers.at("X-Amz-Date"), "20231231T235959Z");
  EXPECT_EQ(afterMidnight.headers.at("X-Amz-Date"), "20240101T000000Z");
  EXPECT_NE(afterMidnight.authorization.find("Credential=AK/20240101/eu-west-1/sqs/aws4_request"),
            std::string::npos);
  // The key is derived from the new date too.
  EXPECT_NE(afterMidnight.authorization.find(
                "Signature=" + AWSSigner::signature("SK", "20240101", "eu-west-1", "sqs",
                                                    afterMidnight.stringToSign)),
            std::string::npos);
}
