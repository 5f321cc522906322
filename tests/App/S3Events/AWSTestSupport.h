#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "App/S3Events/AWSClient.h"
#include "FakeAWSServer.h"

namespace tarnwick::testing {

// A fake AWS account over TLS and a client holding its credentials (with a session token),
// reaching it under the real host names.
class FakeAWSTest : public ::testing::Test {
 protected:
  static constexpr const char* accessKey = "AKIDTARNWICKTEST";
  static constexpr const char* secretKey = "k3y/with+odd=chars";
  static constexpr const char* token = "FQoGZXIvYXdzEXAMPLE//token+with/slashes==";

  FakeAWSServer server{accessKey, secretKey, token};
  AWSClient client{accessKey, secretKey, token, server.session(),
                   std::make_shared<platform::TestClock>()};

  // Set by a test whose requests are meant to fail the signature check.
  bool expectSignatureFailures = false;

  void TearDown() override {
    if (expectSignatureFailures) return;
    EXPECT_TRUE(server.signatureFailures().empty())
        << "first failed signature: " << server.signatureFailures().front();
  }

  // The actions the server saw, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> list;
    for (const auto& request : server.requests()) list.push_back(request.action());
    return list;
  }

  // Runs `call` and returns the AWSError it throws (failing the test when it throws none).
  static AWSError errorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const AWSError& error) {
      return error;
    }
    ADD_FAILURE() << "no AWSError";
    return AWSError("none", "");
  }

  static FakeAWSServer::Response json(int status, const std::string& body) {
    return {status, {{"Content-Type", "application/x-amz-json-1.0"}}, body};
  }
};

}  // namespace tarnwick::testing
