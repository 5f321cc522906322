#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/URLSession.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// A stand-in for S3, SQS and EventBridge on 127.0.0.1 over TLS. Its certificate authority and
// server certificate (for the real AWS host names of a few regions) are made when it starts;
// a URLSession from `session()` reaches it under those names and verifies it like the real
// thing. Every request's Signature Version 4 is checked independently of the client's signer;
// a request that fails the check is refused as AWS refuses it.
class FakeAWSServer {
 public:
  struct Request {
    std::string method;
    std::string target;                                        // path and query as sent
    std::string host;                                          // from the Host line
    std::vector<std::pair<std::string, std::string>> headers;  // values as sent after the colon
    std::string body;
    std::string header(const std::string& name) const;  // trimmed; "" when absent
    std::string action() const;  // "X-Amz-Target", or the S3 method and target
  };
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Answers a request before the emulation does; nothing lets the emulation answer.
  using Script = std::function<std::optional<Response>(const Request&)>;

  static constexpr const char* accountID = "123456789012";
  static const std::vector<std::string>& regions();

  FakeAWSServer(std::string accessKey, std::string secretKey,
                std::optional<std::string> sessionToken = std::nullopt);
  ~FakeAWSServer();
  FakeAWSServer(const FakeAWSServer&) = delete;
  FakeAWSServer& operator=(const FakeAWSServer&) = delete;

  // A URL session that sends every AWS host name here and trusts only the test authority.
  std::shared_ptr<platform::URLSession> session() const;
  const std::filesystem::path& certificateAuthorityFile() const { return caFile_; }
  // libcurl's connect-to entry that sends every host here.
  std::string connectTo() const { return "::127.0.0.1:" + std::to_string(port_); }

  void script(Script script);
  std::vector<Request> requests() const;
  // Requests whose signature did not verify, with the reason.
  std::vector<std::string> signatureFailures() const;

  // State of the emulated account.
  void addBucket(const std::string& name, const std::string& region,
                 const std::string& notificationConfiguration = "");
  std::string notificationConfiguration(const std::string& bucket) const;
  // Queues and rules are named per region, as in AWS; an empty region means the first of
  // that name in any region.
  void sendMessage(const std::string& queueName, const std::string& body,
                   const std::string& region = "");
  bool hasQueue(const std::string& name, const std::string& region = "") const;
  std::map<std::string, std::string> queueAttributes(const std::string& name,
                                                     const std::string& region = "") const;
  size_t messagesInFlight(const std::string& queueName, const std::string& region = "") const;
  bool hasRule(const std::string& name, const std::string& region = "") const;
  // {"EventPattern", "State", "Description", "Targets"}
  JSON rule(const std::string& name, const std::string& region = "") const;

 private:
  struct Bucket {
    std::string region;
    std::string notification;
  };
  struct Queue {
    std::string name;
    std::string region;
    std::map<std::string, std::string> attributes;
    std::vector<std::pair<std::string, std::string>> waiting;  // receipt, body
    std::vector<std::pair<std::string, std::string>> inFlight;
  };
  struct Rule {
    std::string region;
    JSON definition;
    std::map<std::string, std::string> targets;
  };

  void acceptLoop();
  void serve(int fd);
  Response answer(const Request& request);
  std::optional<std::string> verifySignature(const Request& request) const;
  Response answerS3(const Request& request, const std::string& region);
  Response answerJSON(const Request& request, const std::string& service,
                      const std::string& region);
  Queue* queueByURL(const std::string& url);

  std::string accessKey_;
  std::string secretKey_;
  std::optional<std::string> sessionToken_;
  TemporaryDirectory folder_;
  std::filesystem::path caFile_;
  void* context_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  Script script_;
  std::vector<Request> requests_;
  std::vector<std::string> signatureFailures_;
  std::vector<std::pair<std::string, Bucket>> buckets_;
  // By name and region.
  std::map<std::pair<std::string, std::string>, Queue> queues_;
  std::map<std::pair<std::string, std::string>, Rule> rules_;
  int nextReceipt_ = 0;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
};

}  // namespace tarnwick::testing
