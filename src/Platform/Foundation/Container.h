#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::platform {

// The folder the system keeps for an application group, shared by the programs of that
// group. Linux has no such thing: always nothing, and callers take their fallback folder.
std::optional<std::filesystem::path> securityApplicationGroupContainer(const std::string& group);

// The user's folder for application data: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path applicationSupportDirectory();

// The user's home folder: $HOME, else the password database's entry; empty when neither
// names one.
std::filesystem::path homeDirectory();

}  // namespace tarnwick::platform
