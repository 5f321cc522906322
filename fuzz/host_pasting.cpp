// Addresses pasted into a server field: a password never lands in the user or host field, and
// a port taken off is always one of the 65535.
//
// First byte 0: the rest is pasted as it is. Otherwise the rest builds an address from its
// parts, separated by NUL bytes: user, password, host, port, path; the first byte's low bit
// puts a scheme in front.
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
  // Where the text itself can't tell a password from the rest: a password that starts like a
  // port before a "/" ("alice:2222/x@host" is a host "alice" with a path), "//" after a user
  // that reads as a scheme, and an "@" in the path.
  auto afterDigits = password.find_first_not_of("0123456789");
  if (afterDigits != std::string::npos && afterDigits > 0 && password[afterDigits] == '/') return 0;
  if (!scheme && password.rfind("//", 0) == 0) return 0;
  if (path.find('@') != std::string::npos) return 0;

  std::string address = (scheme ? "sftp://" : "") + user + ":" + password + "@" + host +
                        (port.empty() ? "" : ":" + port) + (path.empty() ? "" : "/" + path);
  auto values = clean(address, rules);
  FUZZ_CHECK(values["user"] == user);
  FUZZ_CHECK(values["pass"] == password);
  FUZZ_CHECK(values["host"] == host || values["host"] == host + ":" + port);
  return 0;
}
