/*
 * Computes an AWS Signature Version 4 for a request and returns the headers, authorization value
 * and URL to send; it sends nothing itself. sign drives the rest: it encodes the path and query,
 * hashes the body, builds the canonical request from these and the headers, and signs a text
 * containing that request's hash. The encoded path and query go into both the signature and the
 * URL, so the two agree. One timestamp feeds the date header, the scope and the key.
 */
#include "App/S3Events/AWSSigner.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/Text.h"

namespace tarnwick {

using namespace platform;

namespace {

// These are the characters the signature rules leave unencoded. Explicit ranges are used because
// isalnum would depend on the locale.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes gives several escapes: "é" becomes
// "%C3%A9". A space becomes "%20", never "+", and a slash becomes "%2F".
std::string AWSSigner::percentEncoded(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  // Unsigned matters: with a signed char, bytes from 0x80 up would give a negative index into the
  // digits.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      result.push_back(static_cast<char>(c));
    } else {
      result.push_back('%');
      result.push_back(digits[c >> 4]);
      result.push_back(digits[c & 0x0f]);
    }
  }
  return result;
}

// Encodes the pieces between slashes and keeps the slashes: "/a b/c" becomes "/a%20b/c". The path
// must arrive unencoded, since "%20" would turn into "%2520". Repeated slashes are kept, not
// merged.
std::string AWSSigner::canonicalPath(std::string_view path) {
  std::string result;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    result += percentEncoded(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    result.push_back('/');
    start = slash + 1;
  }
  return result;
}

// Pairs are encoded first and sorted afterwards, by name and then by value, because the signature
// is defined over the encoded order. An empty value keeps its equals sign: "notification" gives
// "notification=".
std::string AWSSigner::canonicalQuery(const AWSQuery& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(percentEncoded(name), percentEncoded(value));
  // Byte order of the encoded text is code-point order: it is all ASCII.
  std::sort(encoded.begin(), encoded.end());
  std::string result;
  for (const auto& [name, value] : encoded) {
    if (!result.empty()) result.push_back('&');
    result += name + "=" + value;
  }
  return result;
}

// Gives UTC in the basic ISO 8601 form, 16 characters long, whose first eight are the day that
// sign cuts out. gmtime_r fills the local structure, so threads do not share a buffer.
std::string AWSSigner::timestamp(Date date) {
  std::time_t seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

AWSSigner::CanonicalRequest AWSSigner::canonicalRequest(
    std::string_view method, std::string_view canonicalPath, std::string_view canonicalQuery,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view payloadHash) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(headers.size());
  for (const auto& [name, value] : headers)
    entries.emplace_back(asciiLowercased(name), std::string(trimmedOf(value, " \t")));
  // Sorting follows the lower-casing, since upper-case letters would order names differently. Host
  // and X-Amz-Date end up as "host;x-amz-date" in the signed list, in the same order as their
  // lines.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalRequest result;
  std::string block;
  for (const auto& [name, value] : entries) {
    block += name + ":" + value + "\n";
    if (!result.signedHeaders.empty()) result.signedHeaders.push_back(';');
    result.signedHeaders += name;
  }
  result.text.append(method).append("\n");
  result.text.append(canonicalPath).append("\n");
  result.text.append(canonicalQuery).append("\n");
  // Each header line already ends in a line break, so this one adds the blank line that the format
  // requires after the headers.
  result.text.append(block).append("\n");
  result.text.append(result.signedHeaders).append("\n");
  result.text.append(payloadHash);
  return result;
}

// Uses the same day, region and service as the key derivation in signature; a mismatch between the
// two makes AWS refuse the request.
std::string AWSSigner::credentialScope(std::string_view dateStamp, std::string_view region,
                                       std::string_view service) {
  return std::string(dateStamp) + "/" + std::string(region) + "/" + std::string(service) +
         "/aws4_request";
}

std::string AWSSigner::stringToSign(std::string_view timestamp, std::string_view scope,
                                    std::string_view canonicalRequest) {
  return "AWS4-HMAC-SHA256\n" + std::string(timestamp) + "\n" + std::string(scope) + "\n" +
         hexEncoded(sha256(canonicalRequest));
}

std::string AWSSigner::signature(std::string_view secretKey, std::string_view dateStamp,
                                 std::string_view region, std::string_view service,
                                 std::string_view stringToSign) {
  // Derived at every call and dropped with this frame: the key is never kept.
  std::string key = "AWS4" + std::string(secretKey);
  // Each step's raw digest is the key of the next, so neither the order nor the binary form may
  // change; only the final result is written in hexadecimal. The derived key holds for one day,
  // region and service.
  for (std::string_view part : {dateStamp, region, service, std::string_view("aws4_request")})
    key = hmacSHA256(key, part);
  return hexEncoded(hmacSHA256(key, stringToSign));
}

AWSSigner::Signed AWSSigner::sign(const Input& input, const Credentials& credentials, Date now) {
  // The time is formatted once, so the day in the scope cannot differ from the one in X-Amz-Date
  // around midnight.
  std::string stamp = timestamp(now);
  std::string dateStamp = stamp.substr(0, 8);
  std::string path = canonicalPath(input.path);
  std::string query = canonicalQuery(input.query);
  std::string payloadHash = hexEncoded(sha256(input.body));

  Signed result;
  // The caller's headers go in first, so the entries set below win over any of the same name.
  result.headers = input.headers;
  result.headers["Host"] = input.host;
  result.headers["X-Amz-Date"] = stamp;
  result.headers["X-Amz-Content-Sha256"] = payloadHash;
  // An empty token counts as none. The header must be set before the list below is built, because
  // it has to be signed too.
  if (credentials.sessionToken && !credentials.sessionToken->empty())
    result.headers["X-Amz-Security-Token"] = std::string(*credentials.sessionToken);

  std::vector<std::pair<std::string, std::string>> headerList(result.headers.begin(),
                                                              result.headers.end());
  auto canonical = canonicalRequest(input.method, path, query, headerList, payloadHash);
  std::string scope = credentialScope(dateStamp, input.region, input.service);
  result.canonicalRequest = canonical.text;
  result.stringToSign = stringToSign(stamp, scope, canonical.text);
  result.authorization =
      "AWS4-HMAC-SHA256 Credential=" + std::string(credentials.accessKey) + "/" + scope +
      ", SignedHeaders=" + canonical.signedHeaders + ", Signature=" +
      signature(credentials.secretKey, dateStamp, input.region, input.service, result.stringToSign);
  // The path follows the host directly, so it has to begin with a slash.
  result.url = "https://" + input.host + path + (query.empty() ? "" : "?" + query);
  return result;
}

}  // namespace tarnwick
