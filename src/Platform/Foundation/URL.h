#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// A web or file address in its text form, accepted only when it is well formed
// (RFC 3986 characters, valid percent escapes, a valid scheme when one is given).
class URL {
 public:
  static std::optional<URL> parse(std::string_view text);
  // A well-formed absolute address: it has a scheme, and a non-empty host when it names an
  // authority ("scheme://host...").
  static std::optional<URL> parseAbsolute(std::string_view text);

  const std::string& string() const { return text_; }
  // Lower-case scheme, or empty for a relative reference.
  std::string scheme() const;
  // The host of an address with an authority ("//host"), without port or user; else empty.
  std::string host() const;

  bool operator==(const URL&) const = default;

 private:
  explicit URL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The characters a part of an address may hold without escaping, as the platform defines
// them: letters, digits and
//   pathAllowed:  ! $ & ' ( ) * + , - . / : = @ _ ~
//   queryAllowed: ! $ & ' ( ) * + , - . / : ; = ? @ _ ~
// (so a path escapes ";" and "?", and neither set keeps "%", "#" or a space).
enum class URLCharacterSet { pathAllowed, queryAllowed };

// Every byte outside the set becomes "%" and two upper-case hexadecimal digits. Nothing
// when the text is not valid UTF-8.
std::optional<std::string> addingPercentEncoding(std::string_view text, URLCharacterSet allowed);

}  // namespace tarnwick::platform
