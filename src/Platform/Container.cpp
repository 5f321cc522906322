#include "Platform/Container.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::platform {

std::optional<std::filesystem::path> securityApplicationGroupContainer(const std::string&) {
  return std::nullopt;
}

std::filesystem::path applicationSupportDirectory() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return data;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* entry = getpwuid(getuid())) home = entry->pw_dir;
  }
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
}

}  // namespace tarnwick::platform
