#pragma once

#include <functional>
#include <optional>
#include <string>

#include "App/Model/DriveState.h"
#include "App/Setup/Preset.h"

namespace tarnwick {

// What the shared building blocks of the popover and the main window draw, worked out without
// a toolkit so the rules can be checked on their own. The widgets in BuildingBlockWidgets.h
// only paint these.

// The desktop's named colours the blocks use.
enum class NamedColor { clear, gray, green, orange, red, accent, primary };

struct Fill {
  NamedColor color = NamedColor::clear;
  double opacity = 1;
  bool operator==(const Fill&) const = default;
};

// An action tile's background: stronger while the pointer is over it.
Fill actionTileFill(bool hovering);

// A menu row's highlight: pressed wins over hovered.
Fill menuRowFill(bool isPressed, bool hovering);

// A drive state's dot: green when ready, orange when the user must act (switched off, sign in
// again), red for a problem, gray while checking or disconnected.
NamedColor statusDotColor(const DriveState& state);

// The square icon of a connection's service.
struct ConnectionIconLayout {
  enum class Form { logo, symbol };
  Form form = Form::symbol;
  double size = 0;
  double cornerRadius = 0;
  // Logo form: the picture's resource name ("Logos/<asset>") and its inset on every side.
  std::string logoResource;
  double logoPadding = 0;
  // Symbol form: the symbol and its point size.
  std::string symbol;
  double symbolSize = 0;
};

// Whether the application holds a picture of its own for a resource name such as
// "Logos/dropbox". No third-party logos ship with the program, so by default none does.
using LogoLookup = std::function<bool(const std::string& resource)>;

// The logo form when the preset names an asset and we hold that picture; the symbol form
// (the preset's symbol, "externaldrive" without a preset) otherwise.
ConnectionIconLayout connectionIconLayout(const std::optional<Preset>& preset, double size,
                                          const LogoLookup& hasLogo);

// The application's own picture for "Logos/<asset>" among its resources, if any.
std::optional<std::string> logoResourcePath(const std::string& resource);

}  // namespace tarnwick
