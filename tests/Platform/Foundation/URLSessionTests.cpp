#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URLSession.h"
#include "Support/StubHTTPServer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick::platform;
using tarnwick::testing::StubHTTPServer;
using namespace std::chrono_literals;

TEST(URLSession, SendsExactlyTheCallersHeadersAndBody) {
  StubHTTPServer server([](const StubHTTPServer::Request&) {
    return StubHTTPServer::Response{
        200, {{"X-Amz-Bucket-Region", " eu-west-1 "}}, R"({"ok":true})"};
  });
  URLSession session;
  URLRequest request;
  request.url = server.url("/rc/noop");
  request.method = "POST";
  request.headers = {{"Authorization", "Basic dGFybndpY2s6cHc="}};
  request.body = std::string(2 * 1024 * 1024, 'x');  // large enough for libcurl to want "Expect"
  auto response = session.send(request);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_EQ(response.header("x-amz-bucket-region"), "eu-west-1");
  auto received = server.requests().at(0);
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/rc/noop");
  EXPECT_EQ(received.header("Authorization"), "Basic dGFybndpY2s6cHc=");
  EXPECT_EQ(received.header("Content-Type"), "");
  EXPECT_EQ(received.header("Expect"), "");
  EXPECT_EQ(received.header("Accept"), "");
  EXPECT_EQ(received.body.size(), request.body.size());
}

TEST(URLSession, MethodsWithAndWithoutBodies) {
  StubHTTPServer server([](const StubHTTPServer::Request& r) {
    return StubHTTPServer::Response{
        r.method == "HEAD" ? 301 : 204, {{"Location", "/elsewhere"}}, ""};
  });
  URLSession session;
  auto head = session.send({server.url("/bucket"), "HEAD", {}, "", 5});
  EXPECT_EQ(head.statusCode, 301);  // redirects are not followed
  auto put = session.send({server.url("/p"), "PUT", {{"Content-Type", "text/xml"}}, "<a/>", 5});
  EXPECT_EQ(put.statusCode, 204);
  auto del = session.send({server.url("/d"), "DELETE", {}, "", 5});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, "<a/>");
  EXPECT_EQ(requests[1].header("Content-Type"), "text/xml");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(server.connectionsAccepted(), 1);  // one kept-alive connection for all three
}

TEST(URLSession, RepliesBeyondTheLimitFail) {
  StubHTTPServer server([](const StubHTTPServer::Request& r) {
    return StubHTTPServer::Response{
        200, {}, std::string(r.target == "/big" ? 100001 : 100000, 'x')};
  });
  URLSession session;
  URLRequest request{server.url("/fits"), "GET", {}, "", 5};
  request.maximumBodySize = 100000;
  EXPECT_EQ(session.send(request).body.size(), 100000u);
  request.url = server.url("/big");
  try {
    session.send(request);
    ADD_FAILURE() << "a reply beyond the limit was read";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLError::badServerResponse);
  }
  request.maximumBodySize = 0;
  EXPECT_EQ(session.send(request).body.size(), 100001u);
}

TEST(URLSession, BodyReceiverGetsSuccessfulBodiesAndCanStopThem) {
  StubHTTPServer server([](const StubHTTPServer::Request& r) {
    if (r.target == "/missing") return StubHTTPServer::Response{404, {}, "{\"error\":\"gone\"}"};
    return StubHTTPServer::Response{200, {}, std::string(300000, 'y')};
  });
  URLSession session;
  URLRequest request{server.url("/file"), "GET", {}, "", 5};
  request.maximumBodySize = 1000;  // bounds only replies kept in memory
  size_t received = 0;
  request.onBody = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  EXPECT_TRUE(session.send(request).body.empty());
  EXPECT_EQ(received, 300000u);

  // Other replies' bodies are read as usual, for their error text.
  request.url = server.url("/missing");
  auto missing = session.send(request);
  EXPECT_EQ(missing.statusCode, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"gone\"}");

  // A receiver that stops or throws ends the exchange; its error reaches the caller.
  request.url = server.url("/file");
  request.onBody = [](std::string_view) { return false; };
  EXPECT_THROW(session.send(request), CancellationError);
  request.onBody = [](std::string_view) -> bool {
    throw std::system_error(ENOSPC, std::system_category(), "full");
  };
  try {
    session.send(request);
    ADD_FAILURE() << "the receiver's error was lost";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOSPC);
  }
}

namespace {

// A request's own time limit that only a hang reaches.
double generousTimeout() {
  return std::chrono::duration<double>(tarnwick::testing::patience()).count();
}

}  // namespace

TEST(URLSession, TransportFailuresBecomeURLErrors) {
  URLSession session;
  int refusedPort;
  {
    StubHTTPServer closed(
        [](const StubHTTPServer::Request&) { return StubHTTPServer::Response{}; });
    refusedPort = closed.port();
  }
  try {
    session.send({"http://127.0.0.1:" + std::to_string(refusedPort) + "/", "POST", {}, "{}",
                  generousTimeout()});
    FAIL();
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLError::cannotConnectToHost);
  }

  StubHTTPServer dropping([](const StubHTTPServer::Request&) {
    StubHTTPServer::Response response;
    response.dropConnection = true;
    return response;
  });
  try {
    session.send({dropping.url(), "POST", {}, "{}", generousTimeout()});
    FAIL();
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLError::networkConnectionLost);
  }

  // The server answers only once the request has given up, however slowly this machine runs.
  std::promise<void> letGo;
  StubHTTPServer slow([answer = letGo.get_future().share()](const StubHTTPServer::Request&) {
    answer.wait_for(tarnwick::testing::patience());
    return StubHTTPServer::Response{};
  });
  try {
    session.send({slow.url(), "POST", {}, "{}", 0.2});
    ADD_FAILURE() << "the request outlived its time limit";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLError::timedOut);
  }
  letGo.set_value();
}

TEST(URLSession, StopTokenCancelsAWaitingRequest) {
  // The server holds its answer until the test is done: a request the stop did not end
  // gets its answer and returns.
  std::promise<void> letGo;
  StubHTTPServer slow([answer = letGo.get_future().share()](const StubHTTPServer::Request&) {
    answer.wait_for(tarnwick::testing::patience());
    return StubHTTPServer::Response{};
  });
  URLSession session;
  std::stop_source source;
  std::thread canceller([&] {
    // The stop comes while the request waits for the server.
    tarnwick::testing::waitUntil([&] { return !slow.requests().empty(); });
    source.request_stop();
  });
  EXPECT_THROW(session.send({slow.url(), "POST", {}, "{}", generousTimeout()}, source.get_token()),
               CancellationError);
  letGo.set_value();
  canceller.join();
}

TEST(URLSession, ManyThreadsSendAtOnce) {
  // Each answer names what was asked, so a reply that reached the wrong caller shows. Some
  // exchanges end early (a receiver that stops, a lost connection), so that connections close
  // while others are in use.
  StubHTTPServer server([](const StubHTTPServer::Request& request) {
    StubHTTPServer::Response response{200, {}, request.target};
    if (request.target.ends_with("/drop")) response.dropConnection = true;
    if (request.target.ends_with("/long")) response.body = std::string(200000, 'y');
    return response;
  });
  URLSession session;
  constexpr int threads = 16, rounds = 150;
  std::atomic<int> answered{0}, ended{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        auto target = "/sender-" + std::to_string(t) + "/" + std::to_string(i);
        URLRequest request{server.url(target), "GET", {}, "", 10};
        if (i % 5 == 1) {
          request.url += "/long";
          request.onBody = [](std::string_view) { return false; };
        } else if (i % 5 == 3) {
          request.url += "/drop";
        }
        try {
          if (session.send(request).body == target) ++answered;
        } catch (const std::exception&) {
          ++ended;
        }
      }
    });
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(answered.load(), threads * rounds * 3 / 5);
  EXPECT_EQ(ended.load(), threads * rounds * 2 / 5);
}
