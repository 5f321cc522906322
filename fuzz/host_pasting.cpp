// Addresses pasted into a server field: a password never lands in the user or host field, and
// a port taken off is always one of the 65535.
//
// First byte 0: the rest is pasted as it is. Otherwise the rest builds an address from its
// parts, separated by NUL bytes: user, password, host, port, path; the first byte's low bit
// puts a scheme in front.
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "App/Setup/HostEntry.h"
#include "FuzzSupport.h"

namespace {

using Values = std::map<std::string, std::string>;

void checkPort(const Values& values) {
  auto port = values.find("port");
  if (port == values.end()) return;
  FUZZ_CHECK(!port->second.empty() && port->second.size() <= 5);
  FUZZ_CHECK(port->second.find_first_not_of("0123456789") == std::string::npos);
  auto number = std::stoul(port->second);
  FUZZ_CHECK(number >= 1 && number <= 65535);
}

Values clean(const std::string& host, const tarnwick::HostEntryRules& rules) {
  Values values{{"host", host}};
  tarnwick::normaliseHost(values, rules);
  checkPort(values);
  if (auto pasted = tarnwick::normaliseHostPaste({{"host", host}}, "", rules)) checkPort(*pasted);
  return values;
}

bool isHostCharacter(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '%' || c >= 0x80;
}

bool isSchemeName(std::string name) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known : {"sftp", "ssh", "scp", "ftp", "ftps", "ftpes", "http", "https", "dav",
                            "davs", "webdav", "webdavs", "smb", "cifs", "s3"})
    if (name == known) return true;
  return false;
}

// Only these characters, none of them a separator.
std::string keptOnly(std::string_view text, std::string_view allowed) {
  std::string kept;
  for (char c : text)
    if (allowed.find(c) != std::string_view::npos) kept.push_back(c);
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const tarnwick::HostEntryRules rules{.passwordOption = "pass"};
  auto text = textOf(data + 1, size - 1);
  if (data[0] == 0) {
    clean(std::string(text), rules);
    return 0;
  }

  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    auto zero = text.find('\0', start);
    if (zero == std::string_view::npos) break;
    parts.push_back(text.substr(start, zero - start));
    start = zero + 1;
  }
  if (parts.size() < 4) return 0;
  constexpr std::string_view nameCharacters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  auto user = keptOnly(parts[0], nameCharacters);
  std::string password(parts[1]);
  auto host = keptOnly(parts[2], "abcdefghijklmnopqrstuvwxyz0123456789.-");
  auto port = keptOnly(parts[3], "0123456789");
  std::string path(text.substr(start));
  bool scheme = data[0] & 1;
  if (user.empty() || password.empty() || host.empty()) return 0;
  // Where the text itself can't tell a password from the rest: an "@" in the password that a
  // server and a path follow ("alice:x@ab/c@host" is also the server "ab"), a user with a dot
  // and a password that begins like a port before a "/" ("a.b:21/x@host" is also the server
  // "a.b" with a path), and a user named like a scheme before a password beginning with "//".
  for (auto at = password.find('@'); at != std::string::npos; at = password.find('@', at + 1)) {
    auto rest = std::string_view(password).substr(at + 1);
    size_t end = 0;
    if (rest.starts_with('[')) {
      end = rest.find(']');
      end = end == std::string_view::npos ? 0 : end + 1;
    } else {
      while (end < rest.size() && isHostCharacter(static_cast<unsigned char>(rest[end]))) ++end;
    }
    if (end == 0) continue;
    rest.remove_prefix(end);
    if (rest.starts_with(':')) {
      auto digits = rest.find_first_not_of("0123456789", 1);
      if (digits == 1) continue;
      rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
    }
    if (rest.starts_with('/')) return 0;
  }
  auto afterDigits = password.find_first_not_of("0123456789");
  if (user.find('.') != std::string::npos && afterDigits != std::string::npos && afterDigits > 0 &&
      password[afterDigits] == '/')
    return 0;
  if (!scheme && password.rfind("//", 0) == 0 && isSchemeName(user)) return 0;

  std::string address = (scheme ? "sftp://" : "") + user + ":" + password + "@" + host +
                        (port.empty() ? "" : ":" + port) + (path.empty() ? "" : "/" + path);
  auto values = clean(address, rules);
  FUZZ_CHECK(values["user"] == user);
  FUZZ_CHECK(values["pass"] == password);
  FUZZ_CHECK(values["host"] == host || values["host"] == host + ":" + port);
  return 0;
}
