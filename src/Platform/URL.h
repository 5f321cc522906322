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

}  // namespace tarnwick::platform
