#include "FakeAWSServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <pugixml.hpp>
#include <stdexcept>

#include "Platform/CloudSync/Crypto.h"
#include "Support/StubHTTPServer.h"
#include "Support/TestTLS.h"

namespace tarnwick::testing {

using platform::base64Encoded;
using platform::hexEncoded;
using platform::hmacSHA256;
using platform::md5;
using platform::sha256;

namespace {

// ---- Signature Version 4, written apart from the client's signer --------------------------

std::string uriDecoded(std::string_view text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      result.push_back(
          static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      result.push_back(text[i]);
    }
  }
  return result;
}

std::string uriEncoded(std::string_view text) {
  std::string result;
  char escape[4];
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      result.push_back(static_cast<char>(c));
    } else {
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      result += escape;
    }
  }
  return result;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.emplace_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string trim(std::string_view value) {
  size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  size_t last = value.find_last_not_of(" \t");
  return std::string(value.substr(first, last - first + 1));
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Host → (service, region) as AWS's front ends see it.
std::optional<std::pair<std::string, std::string>> endpoint(const std::string& host) {
  if (host == "s3.amazonaws.com") return std::pair<std::string, std::string>{"s3", "us-east-1"};
  auto parts = split(host, '.');
  if (parts.size() != 4 || parts[2] != "amazonaws" || parts[3] != "com") return std::nullopt;
  return std::pair<std::string, std::string>{parts[0], parts[1]};
}

std::string xmlError(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
         message + "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

FakeAWSServer::Response jsonError(int status, const std::string& type, const std::string& message) {
  JSON body{{"__type", type}, {"message", message}};
  return {status, {{"Content-Type", "application/x-amz-json-1.0"}}, body.dump()};
}

FakeAWSServer::Response jsonReply(const JSON& body) {
  return {200, {{"Content-Type", "application/x-amz-json-1.0"}}, body.dump()};
}

// The entry of that name in that region, or in any region when none is given.
template <class Map>
auto findNamed(Map& map, const std::string& name, const std::string& region) {
  for (auto it = map.begin(); it != map.end(); ++it)
    if (it->first.first == name && (region.empty() || it->first.second == region)) return it;
  return map.end();
}

template <class Map>
auto& named(Map& map, const std::string& name, const std::string& region) {
  auto found = findNamed(map, name, region);
  if (found == map.end()) throw std::out_of_range("nothing named " + name);
  return found->second;
}

}  // namespace

// ---- Requests ----------------------------------------------------------------------------

std::string FakeAWSServer::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return trim(value);
  return "";
}

std::string FakeAWSServer::Request::action() const {
  if (auto target = header("X-Amz-Target"); !target.empty()) return target;
  return method + " " + this->target;
}

const std::vector<std::string>& FakeAWSServer::regions() {
  static const std::vector<std::string> names{"us-east-1", "eu-west-1", "eu-central-1",
                                              "ap-southeast-2"};
  return names;
}

// ---- Life ---------------------------------------------------------------------------------

FakeAWSServer::FakeAWSServer(std::string accessKey, std::string secretKey,
                             std::optional<std::string> sessionToken)
    : accessKey_(std::move(accessKey)),
      secretKey_(std::move(secretKey)),
      sessionToken_(std::move(sessionToken)) {
  std::string names = "DNS:s3.amazonaws.com";
  for (const auto& region : regions())
    for (const char* service : {"s3", "sqs", "events"})
      names += std::string(",DNS:") + service + "." + region + ".amazonaws.com";
  caFile_ = folder_.path() / "authority.pem";
  context_ = makeTestTLSContext("s3.amazonaws.com", names, caFile_);

  listenFd_ = tarnwick::testing::listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeAWSServer::~FakeAWSServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::shared_ptr<platform::URLSession> FakeAWSServer::session() const {
  platform::URLSessionConfiguration configuration;
  configuration.connectTo = {connectTo()};
  configuration.certificateAuthorityFile = caFile_.string();
  return std::make_shared<platform::URLSession>(configuration);
}

void FakeAWSServer::script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<FakeAWSServer::Request> FakeAWSServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeAWSServer::signatureFailures() const {
  std::lock_guard lock(mutex_);
  return signatureFailures_;
}

void FakeAWSServer::acceptLoop() {
  while (!stopping_) {
    pollfd watch{listenFd_, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeAWSServer::serve(int fd) {
  // A client that gives up on a request (a cancelled long poll) closes the connection before
  // the reply is written; that write must fail, not end the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  std::string buffer;
  char chunk[65536];
  auto readMore = [&]() {
    int got = SSL_read(ssl, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
    return true;
  };
  if (SSL_accept(ssl) == 1) {
    for (;;) {
      size_t headerEnd;
      while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!readMore()) goto done;
      Request request;
      std::string head = buffer.substr(0, headerEnd);
      buffer.erase(0, headerEnd + 4);
      auto lines = split(head, '\n');
      for (auto& line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
      auto first = split(lines[0], ' ');
      if (first.size() < 3) goto done;
      request.method = first[0];
      request.target = first[1];
      size_t length = 0;
      for (size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = lines[i].substr(0, colon);
        std::string value = lines[i].substr(colon + 1);
        if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(trim(value));
        if (strcasecmp(name.c_str(), "Host") == 0) request.host = trim(value);
        request.headers.emplace_back(name, value);
      }
      while (buffer.size() < length)
        if (!readMore()) goto done;
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      Response response = answer(request);
      std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " Fake\r\n";
      for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
      reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
      if (request.method != "HEAD") reply += response.body;
      if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) goto done;
    }
  }
done:
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

// ---- Signature check ----------------------------------------------------------------------

std::optional<std::string> FakeAWSServer::verifySignature(const Request& request) const {
  std::string authorization = request.header("Authorization");
  const std::string scheme = "AWS4-HMAC-SHA256 ";
  if (!authorization.starts_with(scheme)) return "no AWS4-HMAC-SHA256 authorization";
  std::map<std::string, std::string> fields;
  for (const auto& part : split(authorization.substr(scheme.size()), ',')) {
    std::string item = trim(part);
    auto equals = item.find('=');
    if (equals != std::string::npos) fields[item.substr(0, equals)] = item.substr(equals + 1);
  }
  auto credential = split(fields["Credential"], '/');
  if (credential.size() != 5 || credential[4] != "aws4_request") return "bad credential";
  if (credential[0] != accessKey_) return "unknown access key";
  auto where = endpoint(request.host);
  if (!where) return "unknown host " + request.host;
  if (credential[2] != where->second)
    return "scope region " + credential[2] + " at " + request.host;
  if (credential[3] != where->first) return "scope service " + credential[3];
  std::string date = request.header("X-Amz-Date");
  if (date.size() != 16 || date.substr(0, 8) != credential[1]) return "date and scope differ";
  if (request.header("X-Amz-Content-Sha256") != hexEncoded(sha256(request.body)))
    return "payload hash does not match the body";
  if (sessionToken_ && request.header("X-Amz-Security-Token") != *sessionToken_)
    return "security token missing or wrong";

  auto signedNames = split(fields["SignedHeaders"], ';');
  for (const char* needed : {"host", "x-amz-date", "x-amz-content-sha256"})
    if (std::find(signedNames.begin(), signedNames.end(), needed) == signedNames.end())
      return std::string(needed) + " is not signed";
  if (sessionToken_ && std::find(signedNames.begin(), signedNames.end(), "x-amz-security-token") ==
                           signedNames.end())
    return "x-amz-security-token is not signed";

  auto question = request.target.find('?');
  std::string path = request.target.substr(0, question);
  std::string rawQuery = question == std::string::npos ? "" : request.target.substr(question + 1);
  std::string canonicalPath;
  auto pieces = split(path, '/');
  for (size_t i = 0; i < pieces.size(); ++i)
    canonicalPath += (i ? "/" : "") + uriEncoded(uriDecoded(pieces[i]));
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!rawQuery.empty())
    for (const auto& item : split(rawQuery, '&')) {
      auto equals = item.find('=');
      pairs.emplace_back(
          uriEncoded(uriDecoded(item.substr(0, equals))),
          equals == std::string::npos ? "" : uriEncoded(uriDecoded(item.substr(equals + 1))));
    }
  std::sort(pairs.begin(), pairs.end());
  std::string canonicalQuery;
  for (const auto& [name, value] : pairs)
    canonicalQuery += (canonicalQuery.empty() ? "" : "&") + name + "=" + value;
  std::string headerBlock;
  for (const auto& name : signedNames) {
    bool found = false;
    for (const auto& [key, value] : request.headers)
      if (lower(key) == name) {
        headerBlock += name + ":" + trim(value) + "\n";
        found = true;
        break;
      }
    if (!found) return "signed header " + name + " was not sent";
  }
  std::string canonical = request.method + "\n" + canonicalPath + "\n" + canonicalQuery + "\n" +
                          headerBlock + "\n" + fields["SignedHeaders"] + "\n" +
                          request.header("X-Amz-Content-Sha256");
  std::string scope = credential[1] + "/" + credential[2] + "/" + credential[3] + "/aws4_request";
  std::string toSign =
      "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + hexEncoded(sha256(canonical));
  std::string key = hmacSHA256("AWS4" + secretKey_, credential[1]);
  key = hmacSHA256(key, credential[2]);
  key = hmacSHA256(key, credential[3]);
  key = hmacSHA256(key, "aws4_request");
  if (hexEncoded(hmacSHA256(key, toSign)) != fields["Signature"])
    return "The Canonical String for this request should have been\n'" + canonical + "'";
  return std::nullopt;
}

// ---- The emulation ------------------------------------------------------------------------

FakeAWSServer::Response FakeAWSServer::answer(const Request& request) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    script = script_;
  }
  auto where = endpoint(request.host);
  if (auto failure = verifySignature(request)) {
    {
      std::lock_guard lock(mutex_);
      signatureFailures_.push_back(*failure);
    }
    std::string message =
        "The request signature we calculated does not match the signature you provided. " +
        *failure;
    if (!where || where->first == "s3")
      return {
          403, {{"Content-Type", "application/xml"}}, xmlError("SignatureDoesNotMatch", message)};
    return jsonError(403, "com.amazon.coral.service#InvalidSignatureException", message);
  }
  if (script)
    if (auto scripted = script(request)) return *scripted;
  if (where->first == "s3") return answerS3(request, where->second);
  return answerJSON(request, where->first, where->second);
}

FakeAWSServer::Response FakeAWSServer::answerS3(const Request& request, const std::string& region) {
  std::lock_guard lock(mutex_);
  auto question = request.target.find('?');
  std::string path = uriDecoded(request.target.substr(0, question));
  std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
  const Response xml{200, {{"Content-Type", "application/xml"}}, ""};

  if (path == "/" && request.method == "GET") {
    if (region != "us-east-1")
      return {400, {}, xmlError("InvalidRequest", "Use the global endpoint")};
    Response reply = xml;
    reply.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>0f1e</ID></Owner><Buckets>";
    for (const auto& [name, bucket] : buckets_)
      reply.body += "<Bucket><Name>" + name +
                    "</Name><CreationDate>2024-01-02T03:04:05.000Z</CreationDate></Bucket>";
    reply.body += "</Buckets></ListAllMyBucketsResult>";
    return reply;
  }
  std::string name = path.substr(1);
  auto found = std::find_if(buckets_.begin(), buckets_.end(),
                            [&](const auto& entry) { return entry.first == name; });
  if (found == buckets_.end())
    return {404,
            {},
            request.method == "HEAD"
                ? ""
                : xmlError("NoSuchBucket", "The specified bucket does not exist")};
  Bucket& bucket = found->second;
  if (request.method == "HEAD") {
    // The global endpoint sends buckets elsewhere on, telling where they are.
    int status = bucket.region == region ? 200 : 301;
    return {status, {{"x-amz-bucket-region", bucket.region}}, ""};
  }
  if (bucket.region != region)
    return {301,
            {{"x-amz-bucket-region", bucket.region}},
            xmlError("PermanentRedirect",
                     "The bucket you are attempting to access must be addressed using the "
                     "specified endpoint.")};
  if (query != "notification=") return {400, {}, xmlError("InvalidRequest", "unexpected " + query)};
  if (request.method == "GET") {
    Response reply = xml;
    reply.body = bucket.notification;
    return reply;
  }
  if (request.method == "PUT") {
    if (request.header("Content-MD5") != base64Encoded(md5(request.body)))
      return {400, {}, xmlError("BadDigest", "The Content-MD5 you specified did not match")};
    pugi::xml_document document;
    if (!document.load_buffer(request.body.data(), request.body.size()) ||
        std::string(document.document_element().name()) != "NotificationConfiguration")
      return {400, {}, xmlError("MalformedXML", "The XML you provided was not well-formed")};
    bucket.notification = request.body;
    return {200, {}, ""};
  }
  return {405, {}, xmlError("MethodNotAllowed", "not here")};
}

FakeAWSServer::Queue* FakeAWSServer::queueByURL(const std::string& url) {
  for (auto& [key, queue] : queues_)
    if ("https://sqs." + queue.region + ".amazonaws.com/" + accountID + "/" + queue.name == url)
      return &queue;
  return nullptr;
}

FakeAWSServer::Response FakeAWSServer::answerJSON(const Request& request,
                                                  const std::string& service,
                                                  const std::string& region) {
  std::lock_guard lock(mutex_);
  std::string target = request.header("X-Amz-Target");
  std::string wantedType =
      service == "sqs" ? "application/x-amz-json-1.0" : "application/x-amz-json-1.1";
  if (request.method != "POST" || request.target != "/" ||
      request.header("Content-Type") != wantedType)
    return jsonError(400, "com.amazon.coral.service#SerializationException", "bad request shape");
  auto parsed = platform::parseJSON(request.body);
  if (!parsed || !parsed->is_object())
    return jsonError(400, "com.amazon.coral.service#SerializationException", "body is not JSON");
  const JSON& params = *parsed;
  auto text = [&](const char* key) { return platform::stringMember(params, key).value_or(""); };
  const auto noQueue =
      jsonError(400, "com.amazonaws.sqs#QueueDoesNotExist", "The specified queue does not exist.");
  auto queueURLOf = [&](const Queue& queue) {
    return "https://sqs." + queue.region + ".amazonaws.com/" + accountID + "/" + queue.name;
  };

  if (service == "sqs") {
    if (target == "AmazonSQS.GetQueueUrl") {
      auto found = queues_.find({text("QueueName"), region});
      if (found == queues_.end()) return noQueue;
      return jsonReply({{"QueueUrl", queueURLOf(found->second)}});
    }
    if (target == "AmazonSQS.CreateQueue") {
      std::string name = text("QueueName");
      if (name.empty()) return jsonError(400, "com.amazonaws.sqs#MissingParameter", "QueueName");
      auto& queue = queues_[{name, region}];
      if (queue.name.empty()) {
        queue.name = name;
        queue.region = region;
        if (const JSON* attributes = platform::member(params, "Attributes"))
          for (const auto& [key, value] : attributes->items())
            queue.attributes[key] = value.is_string() ? value.get<std::string>() : value.dump();
      }
      return jsonReply({{"QueueUrl", queueURLOf(queue)}});
    }
    Queue* queue = queueByURL(text("QueueUrl"));
    if (!queue || queue->region != region) return noQueue;
    if (target == "AmazonSQS.GetQueueAttributes") {
      return jsonReply(
          {{"Attributes",
            {{"QueueArn", "arn:aws:sqs:" + region + ":" + accountID + ":" + queue->name}}}});
    }
    if (target == "AmazonSQS.SetQueueAttributes") {
      if (const JSON* attributes = platform::member(params, "Attributes"))
        for (const auto& [key, value] : attributes->items())
          queue->attributes[key] = value.is_string() ? value.get<std::string>() : value.dump();
      return jsonReply(JSON::object());
    }
    if (target == "AmazonSQS.ReceiveMessage") {
      auto most = platform::integerMember(params, "MaxNumberOfMessages").value_or(1);
      if (most < 1 || most > 10)
        return jsonError(400, "com.amazonaws.sqs#InvalidParameterValue", "MaxNumberOfMessages");
      JSON messages = JSON::array();
      while (!queue->waiting.empty() && static_cast<long long>(messages.size()) < most) {
        auto [receipt, body] = queue->waiting.front();
        queue->waiting.erase(queue->waiting.begin());
        messages.push_back({{"MessageId", receipt + "-id"},
                            {"ReceiptHandle", receipt},
                            {"MD5OfBody", hexEncoded(md5(body))},
                            {"Body", body}});
        queue->inFlight.emplace_back(receipt, body);
      }
      // An empty long poll answers with an empty object, as SQS does.
      return jsonReply(messages.empty() ? JSON::object() : JSON{{"Messages", messages}});
    }
    if (target == "AmazonSQS.DeleteMessageBatch") {
      JSON successful = JSON::array(), failed = JSON::array();
      const JSON* entries = platform::member(params, "Entries");
      if (!entries || !entries->is_array() || entries->empty())
        return jsonError(400, "com.amazonaws.sqs#EmptyBatchRequest", "no entries");
      for (const auto& entry : *entries) {
        std::string id = platform::stringMember(entry, "Id").value_or("");
        std::string receipt = platform::stringMember(entry, "ReceiptHandle").value_or("");
        auto found = std::find_if(queue->inFlight.begin(), queue->inFlight.end(),
                                  [&](const auto& item) { return item.first == receipt; });
        if (found == queue->inFlight.end()) {
          failed.push_back({{"Id", id}, {"Code", "ReceiptHandleIsInvalid"}, {"SenderFault", true}});
        } else {
          queue->inFlight.erase(found);
          successful.push_back({{"Id", id}});
        }
      }
      return jsonReply({{"Successful", successful}, {"Failed", failed}});
    }
    if (target == "AmazonSQS.DeleteQueue") {
      queues_.erase({queue->name, queue->region});
      return jsonReply(JSON::object());
    }
    return jsonError(400, "com.amazon.coral.service#UnknownOperationException", target);
  }

  if (service == "events") {
    auto notFound = [&](const std::string& name) {
      return jsonError(400, "ResourceNotFoundException", "Rule " + name + " does not exist.");
    };
    if (target == "AWSEvents.PutRule") {
      std::string name = text("Name");
      auto& rule = rules_[{name, region}];
      rule.region = region;
      rule.definition = {{"EventPattern", text("EventPattern")},
                         {"State", text("State")},
                         {"Description", text("Description")}};
      return jsonReply(
          {{"RuleArn", "arn:aws:events:" + region + ":" + accountID + ":rule/" + name}});
    }
    std::string name = target == "AWSEvents.DeleteRule" ? text("Name") : text("Rule");
    auto found = rules_.find({name, region});
    if (found == rules_.end()) return notFound(name);
    Rule& rule = found->second;
    if (target == "AWSEvents.PutTargets") {
      if (const JSON* targets = platform::member(params, "Targets"); targets && targets->is_array())
        for (const auto& item : *targets)
          rule.targets[platform::stringMember(item, "Id").value_or("")] =
              platform::stringMember(item, "Arn").value_or("");
      return jsonReply({{"FailedEntryCount", 0}, {"FailedEntries", JSON::array()}});
    }
    if (target == "AWSEvents.RemoveTargets") {
      if (const JSON* ids = platform::member(params, "Ids"); ids && ids->is_array())
        for (const auto& id : *ids)
          if (id.is_string()) rule.targets.erase(id.get<std::string>());
      return jsonReply({{"FailedEntryCount", 0}, {"FailedEntries", JSON::array()}});
    }
    if (target == "AWSEvents.DeleteRule") {
      if (!rule.targets.empty())
        return jsonError(400, "ValidationException", "Rule can't be deleted since it has targets.");
      rules_.erase(found);
      return jsonReply(JSON::object());
    }
  }
  return jsonError(400, "com.amazon.coral.service#UnknownOperationException", target);
}

// ---- State for tests ----------------------------------------------------------------------

void FakeAWSServer::addBucket(const std::string& name, const std::string& region,
                              const std::string& notificationConfiguration) {
  std::lock_guard lock(mutex_);
  buckets_.emplace_back(name,
                        Bucket{region, notificationConfiguration.empty()
                                           ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                             "<NotificationConfiguration "
                                             "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>"
                                           : notificationConfiguration});
}

std::string FakeAWSServer::notificationConfiguration(const std::string& bucket) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, entry] : buckets_)
    if (name == bucket) return entry.notification;
  return "";
}

void FakeAWSServer::sendMessage(const std::string& queueName, const std::string& body,
                                const std::string& region) {
  std::lock_guard lock(mutex_);
  auto& queue = named(queues_, queueName, region);
  queue.waiting.emplace_back("receipt-" + std::to_string(++nextReceipt_), body);
}

bool FakeAWSServer::hasQueue(const std::string& name, const std::string& region) const {
  std::lock_guard lock(mutex_);
  return findNamed(queues_, name, region) != queues_.end();
}

std::map<std::string, std::string> FakeAWSServer::queueAttributes(const std::string& name,
                                                                  const std::string& region) const {
  std::lock_guard lock(mutex_);
  return named(queues_, name, region).attributes;
}

size_t FakeAWSServer::messagesInFlight(const std::string& queueName,
                                       const std::string& region) const {
  std::lock_guard lock(mutex_);
  return named(queues_, queueName, region).inFlight.size();
}

bool FakeAWSServer::hasRule(const std::string& name, const std::string& region) const {
  std::lock_guard lock(mutex_);
  return findNamed(rules_, name, region) != rules_.end();
}

JSON FakeAWSServer::rule(const std::string& name, const std::string& region) const {
  std::lock_guard lock(mutex_);
  const Rule& rule = named(rules_, name, region);
  JSON result = rule.definition;
  result["Targets"] = rule.targets;
  return result;
}

}  // namespace tarnwick::testing
