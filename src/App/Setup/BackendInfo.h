#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/JSON.h"

namespace tarnwick {

struct Preset;

// Whether a provider list (an option's or example's `provider`) applies to an S3 provider.
// Pieces are compared exactly as written, blanks and letter case included; a list or provider
// that is empty or absent applies everywhere.
bool providerListApplies(std::string_view list, const std::optional<std::string>& provider);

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
  // A value to keep out of sight: a password, or one of the keys, secrets and tokens the
  // engine takes as plain text (it marks only passwords). Pasted documents (a PEM key, a
  // credentials file) are not among them: they span lines a one-line secure field can't hold.
  bool isSecret() const;

  // The examples that apply to an S3 provider, in the engine's order; all of them for none.
  std::vector<Example> examplesFor(const std::optional<std::string>& provider) const;
  // The value a preset settles without asking: the only example that applies to its provider,
  // when the option allows nothing but its examples.
  std::optional<std::string> impliedValue(const Preset& preset) const;
  // The field's label: the form's own, a well-known one, or one made from the name.
  std::string label() const;

  static const std::map<std::string, std::string>& knownLabels();
  // Words written in capitals in a label made from an option name.
  static const std::set<std::string>& abbreviations();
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
