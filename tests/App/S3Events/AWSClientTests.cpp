/*
 * Drives the AWS client against a fake server and checks both directions: the host, headers and
 * body that go out, and the error or JSON value made from what comes back. A test either lets the
 * fake answer from its own buckets or installs a script that dictates the reply, then reads the
 * recorded requests in the order they were sent. A script stays in force until the next one
 * replaces it. Errors are caught with errorOf and compared by code, message and description.
 */
#include <gtest/gtest.h>

#include "AWSTestSupport.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Response = FakeAWSServer::Response;
using Request = FakeAWSServer::Request;

using AWSClientRequests = FakeAWSTest;

TEST_F(AWSClientRequests, S3EndpointsFollowTheRegionAsSpelled) {
  server.addBucket("alpha", "eu-west-1");
  client.s3Request("GET", "us-east-1", "/", {}, {}, "");
  client.s3Request("GET", "eu-west-1", "/alpha", {{"notification", ""}}, {}, "");
  auto error = errorOf([&] { client.s3Request("GET", "EU-WEST-1", "/alpha", {}, {}, ""); });
  EXPECT_EQ(error.code(), "PermanentRedirect");  // the bucket lives in "eu-west-1"
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // us-east-1 gets the global host without a region; other regions are put into the name exactly
  // as given, capitals included.
  EXPECT_EQ(requests[0].host, "s3.amazonaws.com");
  EXPECT_EQ(requests[1].host, "s3.eu-west-1.amazonaws.com");
  // A query item with an empty value keeps its equals sign.
  EXPECT_EQ(requests[1].target, "/alpha?notification=");
  EXPECT_EQ(requests[2].host, "s3.EU-WEST-1.amazonaws.com");
  EXPECT_EQ(AWSClient::serviceHost("events", "ap-southeast-2"),
            "events.ap-southeast-2.amazonaws.com");
}

TEST_F(AWSClientRequests, BodiesByMethodAndHeadersAsGiven) {
  // Answers 200 to whatever arrives, so the path /b needs no bucket behind it.
  server.script([](const Request&) { return Response{200, {}, "done"}; });
  const std::string host = AWSClient::s3Host("eu-west-1");
  for (const char* method : {"GET", "HEAD", "PUT", "POST"})
    client.signedRequest("s3", "eu-west-1", method, host, "/b", {}, {}, "", 30);
  client.signedRequest("s3", "eu-west-1", "GET", host, "/b", {}, {{"X-Padded", "  two  spaces "}},
                       "payload", 30);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].header("Content-Length"), "");   // GET: no body
  EXPECT_EQ(requests[1].header("Content-Length"), "");   // HEAD: no body
  EXPECT_EQ(requests[2].header("Content-Length"), "0");  // PUT: an empty one
  EXPECT_EQ(requests[3].header("Content-Length"), "0");  // POST: an empty one
  EXPECT_EQ(requests[4].body, "payload");
  bool found = false;
  // Looks for the padded text inside the raw value instead of comparing the whole, so a separator
  // space kept by the server doesn't matter.
  for (const auto& [name, value] : requests[4].headers)
    if (name == "X-Padded") found = value.find("  two  spaces ") != std::string::npos;
  EXPECT_TRUE(found) << "the header goes out with the caller's spaces";
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("X-Amz-Security-Token"), token);
    // A fixed time, so the client's date has to come from the fixture's clock and not from the
    // system's.
    EXPECT_EQ(request.header("X-Amz-Date"), "20231114T221320Z");
    EXPECT_EQ(request.header("Content-Type"), "");
  }
}

TEST_F(AWSClientRequests, RequestsWithoutSessionToken) {
  // Neither side has a session token here: the fake is built without one and the client gets
  // nullopt, yet the signatures must still match.
  FakeAWSServer plain(accessKey, secretKey);
  AWSClient noToken{accessKey, secretKey, std::nullopt, plain.session(), nullptr};
  plain.addBucket("alpha", "us-east-1");
  EXPECT_EQ(noToken.listBuckets(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(plain.requests().at(0).header("X-Amz-Security-Token"), "");
  EXPECT_TRUE(plain.signatureFailures().empty());
}

TEST_F(AWSClientRequests, S3ErrorReplies) {
  struct Case {
    int status;
    std::string body, code, message;
  };
  // The code falls back to "HTTP " and the status when the body has no Code element, as with the
  // empty 403. Of two Code elements the first wins. Message text is taken as it stands: the line
  // break stays, &amp; is not decoded, and the invalid byte FF turns into the replacement
  // character, EF BF BD in UTF-8.
  const Case cases[] = {
      {403, "", "HTTP 403", ""},
      {404,
       "<?xml version=\"1.0\"?>\n<Error>\n<Code>NoSuchBucket</Code>\n<Message>The specified\n"
       "bucket does not exist</Message></Error>",
       "NoSuchBucket", "The specified\nbucket does not exist"},
      {400, "<Error><Code>First</Code><Code>Second</Code></Error>", "First", ""},
      {500, "<Error><Message>a &amp; \xFF b</Message></Error>", "HTTP 500",
       "a &amp; \xEF\xBF\xBD b"},
  };
  for (const auto& test : cases) {
    server.script([&](const Request&) { return Response{test.status, {}, test.body}; });
    auto error = errorOf([&] { client.s3Request("GET", "us-east-1", "/", {}, {}, ""); });
    EXPECT_EQ(error.code(), test.code) << test.body;
    EXPECT_EQ(error.message(), test.message) << test.body;
    // The colon and space stay even when the message is empty, so the first case reads "HTTP 403:
    // ".
    EXPECT_EQ(error.description(), test.code + ": " + test.message);
  }
}

TEST_F(AWSClientRequests, JSONRepliesAndErrors) {
  struct Case {
    int status;
    std::string body, code, message;
  };
  // The code is what follows the last # in __type, so "a#b#ResourceNotFoundException" loses both
  // prefixes. The message is found under "message" or "Message", and without a __type the status
  // becomes the code.
  const Case cases[] = {
      {400, R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"gone"})",
       "QueueDoesNotExist", "gone"},
      {400, R"({"__type":"a#b#ResourceNotFoundException","Message":"upper"})",
       "ResourceNotFoundException", "upper"},
      {400, R"({"__type":"ThrottlingException"})", "ThrottlingException", ""},
      {503, R"({"Message":"busy"})", "HTTP 503", "busy"},
      {500, "", "HTTP 500", ""},
  };
  for (const auto& test : cases) {
    server.script([&](const Request&) { return json(test.status, test.body); });
    auto error = errorOf([&] {
      client.jsonRequest("sqs", "AmazonSQS.GetQueueUrl", "application/x-amz-json-1.0",
                         {{"QueueName", "q"}}, "eu-west-1", 30);
    });
    EXPECT_EQ(error.code(), test.code) << test.body;
    EXPECT_EQ(error.message(), test.message) << test.body;
  }
  // The script of the last case, a 500 with an empty body, still answers here.
  EXPECT_EQ(errorOf([&] {
              client.jsonRequest("sqs", "AmazonSQS.GetQueueUrl", "application/x-amz-json-1.0", {},
                                 "eu-west-1", 30);
            }).description(),
            "HTTP 500: ");

  // A 200 whose body is empty, an array or no JSON at all gives an empty object, so the caller
  // meets missing keys instead of a parse error.
  for (const char* body : {"", "[1,2]", "not json"}) {
    server.script([&](const Request&) { return json(200, body); });
    EXPECT_EQ(client.jsonRequest("events", "AWSEvents.PutRule", "application/x-amz-json-1.1", {},
                                 "eu-west-1", 30),
              JSON::object())
        << body;
  }
  auto last = server.requests().back();
  EXPECT_EQ(last.host, "events.eu-west-1.amazonaws.com");
  EXPECT_EQ(last.header("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(last.header("X-Amz-Target"), "AWSEvents.PutRule");
  EXPECT_EQ(last.body, "{}");
}

TEST_F(AWSClientRequests, SignatureErrorsNeverCarryTheToken) {
  // The copy differs from the fixture's client in its secret alone, so the server gets well-formed
  // requests whose signatures don't match.
  AWSClient wrongSecret = client;
  wrongSecret.secretKey = "not the secret";
  auto jsonError = errorOf([&] { wrongSecret.queueURL("q", "eu-west-1"); });
  EXPECT_EQ(jsonError.code(), "InvalidSignatureException");
  // The server quoted its canonical request, token line included.
  EXPECT_NE(jsonError.description().find("x-amz-security-token:<private>"), std::string::npos);
  EXPECT_EQ(jsonError.description().find(token), std::string::npos);
  auto s3Error = errorOf([&] { wrongSecret.listBuckets(); });
  EXPECT_EQ(s3Error.code(), "SignatureDoesNotMatch");
  EXPECT_EQ(s3Error.description().find(token), std::string::npos);
  // An unquoted value is masked up to its delimiter: "abc%2F" ends at the &, and what follows
  // stays readable.
  EXPECT_EQ(AWSError::masked("X-Amz-Security-Token=abc%2F&x=1, Signature=00ff"),
            "X-Amz-Security-Token=<private>&x=1, Signature=<private>");
  // A quoted value is replaced between its quotes, so +, / and = inside it don't end the masking
  // early.
  EXPECT_EQ(AWSError::masked(R"(x-amz-security-token: "FwoGZXIvYXdz+/=" next)"),
            R"(x-amz-security-token: "<private>" next)");
  // A key right after a key without a value (found by fuzzing).
  EXPECT_EQ(AWSError::masked(R"(x-amz-security-token: x-amz-security-token: "Fwo+/=")"),
            R"(x-amz-security-token: x-amz-security-token: "<private>")");
  // Both calls above fail the server's signature check on purpose.
  expectSignatureFailures = true;
}

TEST_F(AWSClientRequests, BadURLSendsNothing) {
  // The space in the host makes the URL invalid. The error is raised before a request goes out,
  // and its message is host and path joined.
  auto error = errorOf(
      [&] { client.signedRequest("s3", "us-east-1", "GET", "bad host", "/a b", {}, {}, "", 30); });
  EXPECT_EQ(error.code(), "BadURL");
  EXPECT_EQ(error.message(), "bad host/a b");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AWSClientRequests, TLSIsVerifiedAndCancellationEndsTheCall) {
  // The same redirection to the fake, trusting only the system's authorities: refused.
  platform::URLSessionConfiguration untrusting;
  untrusting.connectTo = {server.connectTo()};
  AWSClient stranger = client;
  stranger.session = std::make_shared<platform::URLSession>(untrusting);
  try {
    stranger.listBuckets();
    // Without this line a call that simply returned would let the test pass.
    ADD_FAILURE() << "an unknown authority was accepted";
  } catch (const platform::URLError& error) {
    // Either code may report the refused certificate.
    EXPECT_TRUE(error.code() == platform::URLError::serverCertificateUntrusted ||
                error.code() == platform::URLError::secureConnectionFailed)
        << error.code();
  }
  // The handshake failed, so no HTTP request reached the server.
  EXPECT_TRUE(server.requests().empty());

  std::stop_source stop;
  // Stopped before the call begins, so the outcome doesn't depend on timing. The cancellation has
  // its own exception type, not URLError.
  stop.request_stop();
  EXPECT_THROW(client.listBuckets(stop.get_token()), platform::CancellationError);
}
