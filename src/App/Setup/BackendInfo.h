#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/JSON.h"

namespace tarnwick {

// The engine's help texts name the engine and point at its web site; the user knows neither.
// Drops remarks and bare addresses on the engine's documentation site and puts the product's
// name where the engine's stands as a word. Blanks around a removed remark stay.
std::string cleanedHelp(const std::string& text);

// One configuration option of an engine backend, as "config/providers" lists it, or the option
// the engine asks about during an interactive configuration.
struct OptionInfo {
  struct Example {
    std::string value;
    std::string help;
    std::string provider;  // provider list, like OptionInfo::provider

    Example() = default;
    // Never fails: missing or mistyped keys take their defaults.
    explicit Example(const JSON& json);

    bool operator==(const Example&) const = default;
  };

  std::string name;
  std::string help;
  std::string defaultString;
  bool required = false;
  bool isPassword = false;
  bool advanced = false;
  bool exclusive = false;
  // The engine's visibility flags; anything but 0 keeps the option off the form.
  std::int64_t hide = 0;
  std::string type = "string";
  // S3 providers the option applies to, comma-separated; a leading "!" lists those it does
  // not apply to; empty applies to all.
  std::string provider;
  std::vector<Example> examples;

  // Set by the form layout, never by the engine.
  std::optional<std::string> customLabel;
  std::optional<std::string> customHint;
  std::optional<std::string> customPlaceholder;

  OptionInfo() = default;
  // Never fails: missing or mistyped keys take their defaults.
  explicit OptionInfo(const JSON& json);

  const std::string& id() const { return name; }
};

// One engine backend of the "providers" array of "config/providers".
struct BackendInfo {
  std::string name;
  std::string description;  // as the engine gives it, not cleaned
  bool hidden = false;
  std::vector<OptionInfo> options;

  BackendInfo() = default;
  // Never fails: missing or mistyped keys take their defaults.
  explicit BackendInfo(const JSON& json);

  const std::string& id() const { return name; }

  // Backends that sign in through the browser carry both an OAuth token and a client id.
  bool usesSignIn() const;
};

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::OptionInfo::Example> {
  std::size_t operator()(const tarnwick::OptionInfo::Example& example) const noexcept;
};
