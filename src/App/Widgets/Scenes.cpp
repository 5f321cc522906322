/*
 * Answers what the windows need to know when they open, from the stored defaults and the list of
 * connections, without changing either.
 */
#include "App/Widgets/Scenes.h"

#include <algorithm>

namespace tarnwick {

bool presentsMainWindowAtLaunch(const platform::UserDefaults& standardDefaults) {
  return !standardDefaults.boolean("onboardingComplete");
}

std::optional<Connection> browserConnection(const std::vector<Connection>& connections,
                                            const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto found = std::find_if(connections.begin(), connections.end(),
                            [&](const Connection& connection) { return connection.id == *id; });
  if (found == connections.end()) return std::nullopt;
  // Hands out a copy, so it stays valid when the list changes afterwards.
  return *found;
}

std::string selectedSettingsTab(const platform::UserDefaults& standardDefaults) {
  auto tab = standardDefaults.object("settingsTab");
  // A stored value that is not a string counts as unset.
  if (tab && tab->is_string()) return tab->get<std::string>();
  return "general";
}

}  // namespace tarnwick
