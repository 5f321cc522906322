#pragma once

#include <map>
#include <optional>
#include <string>

namespace tarnwick {

// One importable connection read from another file-transfer program's files.
struct ImportCandidate {
  std::string id;  // the candidate's key in the import sheet
  std::string name;
  std::string summary;
  // The preset the candidate maps to; none when no preset fits (then it isn't imported).
  std::optional<std::string> presetID;
  std::string backend;  // the engine's backend type
  std::string rootPath;
  std::map<std::string, std::string> parameters;  // engine options
  // The engine option that takes the password or secret key, when there is one.
  std::optional<std::string> secretName;
  std::string secretLabel;
  std::string secret;
  // The values are already in the engine's obscured form and must be stored unchanged.
  bool alreadyObscured = false;

  bool operator==(const ImportCandidate&) const = default;
};

}  // namespace tarnwick
