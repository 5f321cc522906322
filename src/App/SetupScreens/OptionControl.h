#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "App/Setup/BackendInfo.h"

namespace tarnwick {

// Option names that may be shown as a location menu.
const std::set<std::string>& locationOptionNames();

// The text of one example in a picker or in the menu of common values.
std::string exampleLabel(const std::string& value, const std::string& help);

// How the setup forms show one engine option, worked out without a toolkit. Option values are
// the engine's strings: a switch stores "true" or "false", and the empty string leaves the
// engine's default in place.
struct OptionControl {
  enum class Kind {
    toggle,          // a switch
    secureField,     // a field that never echoes
    locationPicker,  // regions and endpoints, with flags
    picker,          // only the listed values are allowed
    textField,       // free text, with a menu of common values when there are examples
  };
  // One entry of a picker or of the common-values menu.
  struct Entry {
    std::string value;
    std::string title;
    bool operator==(const Entry&) const = default;
  };

  Kind kind = Kind::textField;
  std::string label;                                  // localised
  bool required = false;                              // never for a switch
  std::optional<std::string> help;                    // localised; none unless asked to show help
  std::string prompt;                                 // fields: the placeholder
  std::vector<Entry> entries;                         // picker, or common values of a text field
  std::vector<OptionInfo::Example> locationExamples;  // with a value, in order
  std::string emptyTitle;  // location menu: the entry that clears the value

  static OptionControl make(const OptionInfo& option, const std::optional<std::string>& provider,
                            const std::optional<std::string>& placeholder, bool showsHelp);

  // A switch reads the value, or the engine's default while the value is empty.
  static bool isOn(const OptionInfo& option, const std::string& value);
  // The help shown under a field: the form's own hint, else the engine's first paragraph on
  // one line.
  static std::string helpText(const OptionInfo& option);
};

// The location menu of a region or endpoint option. `custom` is the user's choice of free
// entry, which lives as long as the menu is shown.
struct LocationChoice {
  // One entry between the dividers: the flag (or its stand-in) and the short label.
  struct Entry {
    std::string text;
    std::string value;
  };

  const OptionInfo* option;
  const std::vector<OptionInfo::Example>* examples;
  std::string emptyTitle;

  bool isKnown(const std::string& value) const;
  bool isFreeEntry(bool custom, const std::string& value) const;
  // The menu button's title.
  std::string title(bool custom, const std::string& value, bool colourEmoji) const;
  std::vector<Entry> entries(bool colourEmoji) const;
  // Under the menu, while a listed or empty value is chosen: "Region: eu-west-1".
  std::optional<std::string> caption(bool custom, const std::string& value) const;
  std::string freeEntryPrompt() const;

  // "Other…": free entry; a listed value is cleared, a typed one stays to be edited.
  void chooseOther(bool& custom, std::string& value) const;
};

// What stands in front of a region's label: its flag where the desktop draws colour emoji, else
// the country's two letters (nothing for a globe).
std::string flagText(const std::string& flag, bool colourEmoji);

}  // namespace tarnwick
