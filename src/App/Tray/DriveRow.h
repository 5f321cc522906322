#pragma once

#include <optional>
#include <string>
#include <vector>

#include "App/Model/DriveState.h"
#include "App/Setup/Preset.h"
#include "Shared/Connection.h"

namespace tarnwick {

// What one drive's row in the popover shows, worked out without a toolkit.
struct DriveRowContent {
  DriveState state;  // checking when the model has none yet
  std::string name;
  // The server (or, without details, the service's title, else the engine backend).
  std::string detail;
  // The state when it asks for something (or a problem), else the user name when known.
  std::optional<std::string> thirdLine;
  // The main button's tool tip: where a click takes the user.
  std::string help;

  bool operator==(const DriveRowContent&) const = default;
};

// `details` are the model's server details for the connection (address, then user name).
DriveRowContent driveRowContent(const Connection& connection,
                                const std::optional<DriveState>& state,
                                const std::vector<std::string>& details,
                                const std::optional<Preset>& preset);

// The tiles of an expanded row.
enum class DriveTileAction { open, browse, refresh, disconnect, connect, settings };

struct DriveTile {
  std::string symbol;
  std::string title;
  std::string help;  // the tool tip, and the name screen readers give the tile
  DriveTileAction action;

  bool operator==(const DriveTile&) const = default;
};

// A connected drive: Open, Browse, Refresh, Disconnect, Settings; a disconnected one:
// Browse, Connect, Settings.
std::vector<DriveTile> driveTiles(bool mounted);

// The chevron's tool tip and accessible name.
std::string optionsToggleLabel(bool expanded);

}  // namespace tarnwick
