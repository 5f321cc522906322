#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// A compiled PCRE2 pattern over UTF-8 text.
class Regex {
 public:
  enum Options : unsigned {
    none = 0,
    caseInsensitive = 1u << 0,
    dotMatchesNewlines = 1u << 1,
    multiline = 1u << 2,
  };

  // One match: group 0 is the whole match; a group that did not take part is nothing.
  struct Match {
    std::vector<std::optional<std::string>> groups;
    size_t start = 0;  // byte offset of the whole match
    size_t end = 0;
  };

  // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned options = none);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  bool matches(std::string_view text) const;
  std::optional<Match> firstMatch(std::string_view text, size_t from = 0) const;
  std::vector<Match> allMatches(std::string_view text) const;
  // Replaces every match with `replacement`, in which $1 … name groups.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  std::optional<Match> matchFrom(std::string_view text, size_t from, bool checked) const;

  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace tarnwick::platform
