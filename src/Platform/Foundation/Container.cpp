/*
 * Finds the user's folders from environment variables first: the data folder falls back to the
 * home folder, and that to the password database.
 */
#include "Platform/Foundation/Container.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::platform {

std::optional<std::filesystem::path> securityApplicationGroupContainer(const std::string&) {
  return std::nullopt;
}

std::filesystem::path applicationSupportDirectory() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return data;
  auto home = homeDirectory();
  // With no home folder either, this gives /tmp/.local/share, so the path is never empty.
  return (home.empty() ? std::filesystem::path("/tmp") : home) / ".local" / "share";
}

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
    return entry->pw_dir;
  return {};
}

}  // namespace tarnwick::platform
