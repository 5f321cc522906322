#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Connection.h"

namespace tarnwick {

// The application's windows, as the rest of the program names them when it opens one.
namespace scene {
inline constexpr const char* main = "main";
inline constexpr const char* browser = "browser";  // one window per connection id
inline constexpr const char* transfers = "transfers";
}  // namespace scene

struct SceneSize {
  int width = 0;
  int height = 0;
  bool operator==(const SceneSize&) const = default;
};

inline constexpr SceneSize mainWindowSize{880, 580};
inline constexpr SceneSize browserWindowSize{720, 480};
inline constexpr SceneSize transfersWindowSize{520, 360};

// Decided afresh at each launch: once onboarding is done the application starts with only its
// tray icon, and the main window opens when asked for.
bool presentsMainWindowAtLaunch(const platform::UserDefaults& standardDefaults);

// The connection a browser window shows: the first in list order with that id; nothing without
// an id or when no connection has it (the window then stays empty).
std::optional<Connection> browserConnection(const std::vector<Connection>& connections,
                                            const std::optional<std::string>& id);

// The settings tab to open on: "settingsTab", "general" the first time.
std::string selectedSettingsTab(const platform::UserDefaults& standardDefaults);

}  // namespace tarnwick
