#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/JSON.h"

namespace tarnwick {

// One file or folder as the engine lists it.
struct RemoteEntry {
  std::string path;       // relative to the connection's root; empty for the root itself
  std::string name;       // the item's own name as the engine reports it
  std::int64_t size = 0;  // bytes, never negative
  std::optional<platform::Date> modTime;
  bool isDir = false;

  bool operator==(const RemoteEntry&) const = default;

  // Reads one item object of an engine listing. With a parent the path is the parent joined
  // with the item's "Name" (the name alone under the root); without one the item's own
  // "Path" is taken. Nothing when "Name" (or, without a parent, "Path") is not text.
  static std::optional<RemoteEntry> make(const JSON& item, std::optional<std::string_view> parent);

  // The engine's time text: fractions longer than milliseconds are cut to milliseconds, then
  // the internet date-time form is read with or without a fraction. Nothing when neither reads.
  static std::optional<platform::Date> parseModTime(std::string_view text);
};

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::RemoteEntry> {
  std::size_t operator()(const tarnwick::RemoteEntry& entry) const noexcept;
};
