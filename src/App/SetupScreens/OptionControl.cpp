#include "App/SetupScreens/OptionControl.h"

#include <algorithm>

#include "App/Setup/RegionLabels.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

const std::set<std::string>& locationOptionNames() {
  static const std::set<std::string> names{"region", "endpoint", "location_constraint", "zone"};
  return names;
}

std::string exampleLabel(const std::string& value, const std::string& help) {
  auto line = firstLine(help);
  if (value.empty()) return line.empty() ? localized("Default") : line;
  if (line.empty() || line == value) return value;
  return line + " — " + value;
}

std::string OptionControl::helpText(const OptionInfo& option) {
  if (option.customHint) return localized(*option.customHint);
  auto paragraph = option.help.substr(0, option.help.find("\n\n"));
  std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
  return localized(platform::trimmed(paragraph, platform::TrimmedCharacters::spacesAndTabs));
}

bool OptionControl::isOn(const OptionInfo& option, const std::string& value) {
  return (value.empty() ? option.defaultString : value) == "true";
}

OptionControl OptionControl::make(const OptionInfo& option,
                                  const std::optional<std::string>& provider,
                                  const std::optional<std::string>& placeholder, bool showsHelp) {
  OptionControl control;
  control.label = localized(option.label());
  if (showsHelp) control.help = helpText(option);
  if (option.type == "bool") {
    control.kind = Kind::toggle;
    return control;
  }
  control.required = option.required && option.defaultString.empty();

  auto examples = option.examplesFor(provider);
  if (option.isSecret()) {
    control.kind = Kind::secureField;
    control.prompt = placeholder.value_or("");
    return control;
  }
  std::vector<OptionInfo::Example> located;
  std::copy_if(examples.begin(), examples.end(), std::back_inserter(located),
               [](const OptionInfo::Example& example) { return !example.value.empty(); });
  if (locationOptionNames().contains(option.name) && located.size() > 1) {
    control.kind = Kind::locationPicker;
    control.locationExamples = std::move(located);
    control.emptyTitle = provider == std::optional<std::string>("AWS") && option.name == "region"
                             ? localized("Automatic")
                             : localized("Choose…");
    return control;
  }
  if (!examples.empty() && option.exclusive) {
    control.kind = Kind::picker;
    bool hasEmpty =
        std::any_of(examples.begin(), examples.end(),
                    [](const OptionInfo::Example& example) { return example.value.empty(); });
    if (!hasEmpty)
      control.entries.push_back({"", option.defaultString.empty()
                                         ? localized("Choose…")
                                         : localized("Default (%@)", option.defaultString)});
    for (const auto& example : examples)
      control.entries.push_back({example.value, exampleLabel(example.value, example.help)});
    return control;
  }
  control.kind = Kind::textField;
  control.prompt = placeholder ? *placeholder : option.defaultString;
  for (const auto& example : examples)
    control.entries.push_back({example.value, exampleLabel(example.value, example.help)});
  return control;
}

// --- Location menu

std::string flagText(const std::string& flag, bool colourEmoji) {
  if (colourEmoji) return flag;
  // A flag is two regional indicator symbols (U+1F1E6 to U+1F1FF, four bytes each in UTF-8:
  // F0 9F 87 A6 to F0 9F 87 BF); they spell the country's code.
  std::string letters;
  for (std::size_t at = 0; at + 4 <= flag.size(); at += 4) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(flag[at + i]); };
    if (byte(0) != 0xF0 || byte(1) != 0x9F || byte(2) != 0x87 || byte(3) < 0xA6 || byte(3) > 0xBF)
      return "";
    letters.push_back(static_cast<char>('A' + (byte(3) - 0xA6)));
  }
  return letters.size() == 2 && letters.size() * 4 == flag.size() ? letters : "";
}

bool LocationChoice::isKnown(const std::string& value) const {
  return std::any_of(examples->begin(), examples->end(),
                     [&](const OptionInfo::Example& example) { return example.value == value; });
}

bool LocationChoice::isFreeEntry(bool custom, const std::string& value) const {
  return custom || (!value.empty() && !isKnown(value));
}

std::vector<LocationChoice::Entry> LocationChoice::entries(bool colourEmoji) const {
  std::vector<Entry> result;
  for (const auto& example : *examples) {
    auto region = regionLabel(example.value, example.help);
    auto flag = flagText(region.flag, colourEmoji);
    result.push_back({flag.empty() ? region.label : flag + "  " + region.label, example.value});
  }
  return result;
}

std::string LocationChoice::title(bool custom, const std::string& value, bool colourEmoji) const {
  if (isFreeEntry(custom, value)) return localized("Other…");
  for (const auto& entry : entries(colourEmoji))
    if (entry.value == value) return entry.text;
  return emptyTitle;
}

std::optional<std::string> LocationChoice::caption(bool custom, const std::string& value) const {
  if (isFreeEntry(custom, value) || value.empty()) return std::nullopt;
  return localized("%@: %@",
                   option->name == "endpoint" ? localized("Endpoint") : localized("Region"), value);
}

std::string LocationChoice::freeEntryPrompt() const {
  return option->name == "endpoint" ? "e.g. s3.eu-central-1.example.com"
                                    : localized("Enter it as your provider shows it");
}

void LocationChoice::chooseOther(bool& custom, std::string& value) const {
  if (isKnown(value)) value.clear();
  custom = true;
}

}  // namespace tarnwick
