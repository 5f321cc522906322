/*
 * Works out fills, dot colours and the connection icon's form as plain values and leaves the
 * painting to its callers. The icon's layout asks the caller's lookup whether a picture exists,
 * while logoResourcePath searches the bundle's files for a name of the same "Logos/" form.
 */
#include "App/Widgets/BuildingBlocks.h"

#include <filesystem>

#include "Platform/Foundation/Bundle.h"

namespace tarnwick {

Fill actionTileFill(bool hovering) {
  return {NamedColor::primary, hovering ? 0.14 : 0.07};
}

Fill menuRowFill(bool isPressed, bool hovering) {
  if (isPressed) return {NamedColor::accent, 0.25};
  if (hovering) return {NamedColor::primary, 0.08};
  // Equal to a default-made Fill, so a row at rest compares equal to Fill{}.
  return {NamedColor::clear, 1};
}

NamedColor statusDotColor(const DriveState& state) {
  switch (state.kind) {
    case DriveState::Case::checking: return NamedColor::gray;
    case DriveState::Case::ready: return NamedColor::green;
    case DriveState::Case::disabled: return NamedColor::orange;
    case DriveState::Case::unmounted: return NamedColor::gray;
    case DriveState::Case::signInNeeded: return NamedColor::orange;
    case DriveState::Case::problem: return NamedColor::red;
  }
  return NamedColor::gray;
}

ConnectionIconLayout connectionIconLayout(const std::optional<Preset>& preset, double size,
                                          const LogoLookup& hasLogo) {
  ConnectionIconLayout layout;
  layout.size = size;
  layout.cornerRadius = size * 0.25;
  if (preset) {
    if (auto asset = preset->iconAsset()) {
      auto resource = "Logos/" + *asset;
      // Calling an empty std::function throws, so a missing lookup is tested first and leads to
      // the symbol form.
      if (hasLogo && hasLogo(resource)) {
        layout.form = ConnectionIconLayout::Form::logo;
        layout.logoResource = resource;
        // At size 40 the inset is 8 on every side, which leaves 24 for the picture.
        layout.logoPadding = size * 0.2;
        return layout;
      }
    }
  }
  layout.form = ConnectionIconLayout::Form::symbol;
  layout.symbol = preset ? preset->symbol : "externaldrive";
  layout.symbolSize = size * 0.48;
  return layout;
}

std::optional<std::string> logoResourcePath(const std::string& resource) {
  // Resource names are ours ("Logos/<asset>" from a fixed table), never the user's.
  auto base = platform::Bundle::main()->resourceDirectory() / resource;
  for (const char* type : {".svg", ".png"}) {
    auto path = base;
    // += appends the ending to the file name, where /= would start a new path component.
    path += type;
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return path.string();
  }
  return std::nullopt;
}

}  // namespace tarnwick
