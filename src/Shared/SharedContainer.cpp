#include "Shared/SharedContainer.h"

#include <cstdlib>
#include <mutex>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Container.h"
#include "Platform/Foundation/Files.h"

#ifndef TARNWICK_DEFAULT_WEBSITE
#define TARNWICK_DEFAULT_WEBSITE "https://tarnwick.app"
#endif

namespace tarnwick {

namespace {
constexpr const char* builtInAppGroup = "QK7WT2RZ5M.app.tarnwick";
}

std::filesystem::path containerDirectory() {
  if (auto group = platform::securityApplicationGroupContainer(appGroupIdentifier())) return *group;
  std::filesystem::path folder;
  if (const char* override = std::getenv("TARNWICK_CONTAINER"); override && *override)
    folder = override;
  else
    folder = platform::applicationSupportDirectory() / "Tarnwick";
  platform::createDirectories(folder);
  return folder;
}

std::filesystem::path containerSubdirectory(const std::string& name) {
  auto folder = containerDirectory() / name;
  platform::createDirectories(folder);
  return folder;
}

std::string appGroupIdentifier() {
  return platform::Bundle::main()->infoString("TarnwickAppGroup").value_or(builtInAppGroup);
}

platform::UserDefaults& sharedDefaults() {
  static std::once_flag once;
  static std::shared_ptr<platform::UserDefaults> defaults;
  std::call_once(once, [] {
    defaults = platform::UserDefaults::suite(appGroupIdentifier());
    if (!defaults) defaults = platform::UserDefaults::standard();
  });
  return *defaults;
}

std::string bandwidthLimit() {
  long long up = sharedDefaults().integer("bandwidth.upload");
  long long down = sharedDefaults().integer("bandwidth.download");
  if (up < 1 && down < 1) return "off";
  auto part = [](long long value) { return value >= 1 ? std::to_string(value) + "Ki" : "off"; };
  return part(up) + ":" + part(down);
}

bool s3EventsEnabled() {
  auto value = sharedDefaults().object("s3.events");
  return value && value->is_boolean() ? value->get<bool>() : false;
}

bool searchWholeDrives() {
  auto value = sharedDefaults().object("search.wholeDrives");
  return value && value->is_boolean() ? value->get<bool>() : true;
}

std::string builtInWebsite() {
  auto configured = platform::Bundle::main()->infoString("TarnwickWebsite");
  if (configured && platform::URL::parse(*configured)) return *configured;
  return TARNWICK_DEFAULT_WEBSITE;
}

platform::URL apiBaseURL() {
  if (auto defaults = platform::UserDefaults::standard()) {
    auto value = defaults->object("apiBase");
    if (value && value->is_string()) {
      if (auto url = platform::URL::parse(value->get<std::string>())) return *url;
    }
  }
  auto configured = platform::Bundle::main()->infoString("TarnwickAPIBase");
  if (configured) {
    if (auto url = platform::URL::parse(*configured)) return *url;
  }
  return *platform::URL::parse(builtInWebsite());
}

platform::URL websiteURL(std::string_view path) {
  auto text = builtInWebsite() + std::string(path);
  if (auto url = platform::URL::parse(text)) return *url;
  // Callers pass fixed paths; a path that is not address text still yields the site itself.
  return *platform::URL::parse(builtInWebsite());
}

}  // namespace tarnwick
