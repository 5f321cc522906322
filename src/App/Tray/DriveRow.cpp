#include "App/Tray/DriveRow.h"

#include "Shared/Localization.h"

namespace tarnwick {

DriveRowContent driveRowContent(const Connection& connection,
                                const std::optional<DriveState>& state,
                                const std::vector<std::string>& details,
                                const std::optional<Preset>& preset) {
  DriveRowContent content;
  content.state = state.value_or(DriveState::checking());
  content.name = connection.displayName;
  if (!details.empty())
    content.detail = details.front();
  else if (preset)
    content.detail = preset->title;
  else
    content.detail = connection.backend;
  switch (content.state.kind) {
    case DriveState::Case::problem:
    case DriveState::Case::disabled:
    case DriveState::Case::unmounted:
    case DriveState::Case::signInNeeded: content.thirdLine = content.state.label(); break;
    case DriveState::Case::checking:
    case DriveState::Case::ready:
      if (details.size() >= 2) content.thirdLine = details[1];
      break;
  }
  content.help = connection.mounted ? localized("Open in File Manager") : localized("Browse Files");
  return content;
}

std::vector<DriveTile> driveTiles(bool mounted) {
  std::vector<DriveTile> tiles;
  auto add = [&](const char* symbol, const char* title, const char* help, DriveTileAction action) {
    tiles.push_back({symbol, localized(title), localized(help), action});
  };
  if (mounted) add("folder", "Open", "Open in File Manager", DriveTileAction::open);
  add("macwindow", "Browse", "Browse Files", DriveTileAction::browse);
  if (mounted) {
    add("arrow.clockwise", "Refresh", "Refresh from Server", DriveTileAction::refresh);
    add("eject", "Disconnect",
        "Takes the drive out of the file manager and stops checking the server. The connection "
        "and downloaded files are kept.",
        DriveTileAction::disconnect);
  } else {
    add("externaldrive.badge.checkmark", "Connect", "Puts the drive back in the file manager.",
        DriveTileAction::connect);
  }
  add("gearshape", "Settings", "Settings…", DriveTileAction::settings);
  return tiles;
}

std::string optionsToggleLabel(bool expanded) {
  return expanded ? localized("Hide options") : localized("Show options");
}

}  // namespace tarnwick
