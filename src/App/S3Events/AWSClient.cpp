/*
 * Sends signed requests to AWS and turns the replies into values or an AWSError. s3Request and
 * jsonRequest each work out a host name, pass through signedRequest to be signed and sent, then
 * read the reply in their own format: XML by pattern, or a JSON object. signedRequest itself does
 * not judge error statuses, so an operation that needs something from a refused request calls it
 * directly. Nothing is kept between calls: each request is signed afresh with the current time.
 */
#include "App/S3Events/AWSClient.h"

#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/URL.h"

namespace tarnwick {

using namespace platform;

namespace {

constexpr double s3Timeout = 30;

// Stands in as the error code when a reply names none, for instance "HTTP 503" for a 503 with an
// empty body.
std::string statusCode(const HTTPResponse& response) {
  return "HTTP " + std::to_string(response.statusCode);
}

bool isSuccess(const HTTPResponse& response) {
  return response.statusCode >= 200 && response.statusCode <= 299;
}

}  // namespace

// us-east-1 gets the host without a region, "s3.amazonaws.com"; eu-west-1 gives
// "s3.eu-west-1.amazonaws.com".
std::string AWSClient::s3Host(std::string_view region) {
  if (region == "us-east-1") return "s3." + std::string(domain);
  return "s3." + std::string(region) + "." + std::string(domain);
}

std::string AWSClient::serviceHost(std::string_view service, std::string_view region) {
  return std::string(service) + "." + std::string(region) + "." + std::string(domain);
}

// Tests the form only, not whether the region exists: "eu-west-1" passes, "EU-west-1" does not.
// The dot is refused too, so a region can never add a further label to the host name.
bool AWSClient::isPlausibleRegion(std::string_view region) {
  if (region.empty() || region.size() > 32) return false;
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

namespace {

// Room for the largest reply each service sends us: S3's bucket list of 10,000 buckets and its
// error pages, ten SQS messages of up to 1 MiB each, EventBridge's short answers.
std::size_t maximumReplySize(std::string_view service) {
  constexpr std::size_t mebibyte = 1 << 20;
  if (service == "s3") return 16 * mebibyte;
  if (service == "sqs") return 16 * mebibyte;
  // A service not named above falls under this smallest limit, so a new one with larger replies
  // needs its own line.
  return mebibyte;
}

}  // namespace

HTTPResponse AWSClient::signedRequest(std::string_view service, std::string_view region,
                                      std::string_view method, std::string_view host,
                                      std::string_view path, const AWSQuery& query,
                                      const AWSHeaders& headers, std::string_view body,
                                      double timeout, std::stop_token stop) const {
  // The time becomes part of the signature, so a supplied clock makes the signed request
  // reproducible.
  Date now = clock ? clock->now() : Date::now();
  AWSSigner::Input input{std::string(service),
                         std::string(region),
                         std::string(method),
                         std::string(host),
                         std::string(path),
                         query,
                         headers,
                         std::string(body)};
  std::optional<std::string_view> token;
  if (sessionToken) token = *sessionToken;
  auto signedRequest = AWSSigner::sign(input, {accessKey, secretKey, token}, now);

  // The host must stay a host: anything that would turn it into a path, a port or user
  // information makes the address malformed for our purpose.
  bool plainHost = !host.empty() && host.find_first_of("/?#@:[] \t\r\n") == std::string_view::npos;
  // Signing comes before this check because the signer assembles the URL; nothing has been sent
  // yet when the check throws.
  auto url = URL::parse(signedRequest.url);
  if (!plainHost || !url) throw AWSError("BadURL", std::string(host) + std::string(path));

  URLRequest request;
  request.url = signedRequest.url;
  request.method = std::string(method);
  // Host takes part in the signature but is not passed on as a header; the URL names the same
  // host.
  for (const auto& [name, value] : signedRequest.headers)
    if (name != "Host") request.headers.emplace_back(name, value);
  request.headers.emplace_back("Authorization", signedRequest.authorization);
  // These must be the very bytes the signer hashed. Changing the body after signing would make the
  // signature invalid.
  request.body = std::string(body);
  request.timeout = timeout;
  request.maximumBodySize = maximumReplySize(service);

  URLSession& loader = session ? *session : URLSession::shared();
  auto response = loader.send(request, stop);
  if (response.statusCode == 0) throw AWSError("NoResponse", std::string(host));
  return response;
}

HTTPResponse AWSClient::s3Request(std::string_view method, std::string_view region,
                                  std::string_view path, const AWSQuery& query,
                                  const AWSHeaders& headers, std::string_view body,
                                  std::stop_token stop) const {
  auto response = signedRequest("s3", region, method, s3Host(region), path, query, headers, body,
                                s3Timeout, stop);
  if (isSuccess(response)) return response;
  // A 403 whose body holds "<Code>AccessDenied</Code>" throws with the code AccessDenied; without
  // such an element the code is "HTTP 403" and the message is empty.
  std::string text = decodedUTF8(response.body);
  auto codes = regexCaptures("<Code>(.*?)</Code>", text);
  auto messages = regexCaptures("<Message>(.*?)</Message>", text);
  throw AWSError(codes.empty() ? statusCode(response) : codes.front(),
                 messages.empty() ? "" : messages.front());
}

JSON AWSClient::jsonRequest(std::string_view service, std::string_view target,
                            std::string_view contentType, const JSON& params,
                            std::string_view region, double timeout, std::stop_token stop) const {
  // A caller without parameters sends the empty object.
  std::string body = params.is_null() ? "{}" : params.dump();
  AWSHeaders headers{{"Content-Type", std::string(contentType)},
                     {"X-Amz-Target", std::string(target)}};
  auto response = signedRequest(service, region, "POST", serviceHost(service, region), "/", {},
                                headers, body, timeout, stop);
  auto parsed = parseJSON(response.body);
  // An empty or unreadable body becomes an empty object, so member look-ups find nothing and the
  // calling operation decides whether that is a failure.
  JSON reply = parsed && parsed->is_object() ? std::move(*parsed) : JSON::object();
  if (isSuccess(response)) return reply;

  std::string code = stringMember(reply, "__type").value_or(statusCode(response));
  // Drops a namespace before the name: "com.example#NotFound" becomes "NotFound", while a code
  // without "#" stays whole.
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  std::string message =
      stringMember(reply, "message").value_or(stringMember(reply, "Message").value_or(""));
  throw AWSError(code, message);
}

std::string jsonText(const JSON& value) {
  // -1 asks for no line breaks or indentation, and false leaves non-ASCII characters unescaped.
  // The replace handler matters because the default one throws on invalid UTF-8.
  return value.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

std::vector<std::string> regexCaptures(std::string_view pattern, std::string_view text) {
  std::optional<Regex> regex;
  try {
    regex.emplace(pattern, Regex::dotMatchesNewlines);
  } catch (const std::invalid_argument&) {
    return {};
  }
  std::vector<std::string> captures;
  // A group that took no part in its match is skipped, so there can be fewer captures than
  // matches; a group that matched empty text still counts.
  for (const auto& match : regex->allMatches(text))
    if (match.groups.size() > 1 && match.groups[1]) captures.push_back(*match.groups[1]);
  return captures;
}

std::string decodedUTF8(std::string_view bytes) {
  return platform::validUTF8(bytes);
}

}  // namespace tarnwick
