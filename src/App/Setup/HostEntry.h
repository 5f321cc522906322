#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "App/Setup/BackendInfo.h"

namespace tarnwick {

// What the clean-up of a server field needs to know of the backend being configured.
struct HostEntryRules {
  // Where a password pasted together with the user name goes; dropped when there is none.
  std::optional<std::string> passwordOption;
  // The backend's host names folders after the server too, so the path is part of it.
  bool keepsPath = false;

  static HostEntryRules forBackend(const BackendInfo& backend);
};

// Takes a pasted or typed address in the "host" entry apart: a known scheme and the path go,
// a user name before the "@" that the server follows fills an empty "user" (a password after
// its first ":" fills the backend's empty password option), and a port from 1 to 65535 after a
// single ":" goes to "port". A password may hold "/", ":" and "@"; an "@" in the path stays in
// the path. A bracketed IPv6 address keeps its brackets. Changes nothing when "host" is absent
// or blank.
void normaliseHost(std::map<std::string, std::string>& values, const HostEntryRules& rules = {});

// The form's reaction to a change of its values: when the host grew by two characters or more
// at once (a paste, not typing), the values with the host taken apart; nothing when there is
// nothing to change. Characters are counted as the user sees them.
std::optional<std::map<std::string, std::string>> normaliseHostPaste(
    const std::map<std::string, std::string>& values, std::string_view previousHost,
    const HostEntryRules& rules = {});

}  // namespace tarnwick
