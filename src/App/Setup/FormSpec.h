#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnwick {

// The built-in layout of one service's add-connection form. Services without one get the
// generic form built from the engine's options.
struct FormSpec {
  using Texts = std::map<std::string, std::string>;

  std::vector<std::string> basic{};  // first-page option names, in display order
  Texts labels{};
  Texts hints{};         // shown in place of the engine's help
  Texts placeholders{};  // no row fills it yet; the form reads it all the same
  Texts fixed{};         // values fixed for the service: no field, added to the preset

  bool operator==(const FormSpec&) const = default;

  // The form of a preset: the row of its id, else the row of its backend, else nothing. The
  // result points into a table that lives as long as the program.
  static const FormSpec* find(const std::string& presetID, const std::string& backend);

  // Options no form ever shows, for any service.
  static const std::set<std::string>& hiddenOptions();
  // Backends the picker never offers.
  static const std::set<std::string>& excludedBackends();

  static const Texts& commonLabels();
  // The S3 access-key form: the "s3" backend's row, and the labels of the Amazon S3 preset.
  static const FormSpec& s3Keys();
  static const std::map<std::string, FormSpec>& byPreset();
  static const std::map<std::string, FormSpec>& byBackend();
};

}  // namespace tarnwick
