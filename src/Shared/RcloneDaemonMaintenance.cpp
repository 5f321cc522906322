// Housekeeping of the engine's remotes, run by the application: remotes no connection owns
// any more, and S3 remotes that lack their location constraint. Every failure is swallowed.
#include <unordered_set>

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Regex.h"
#include "Shared/Connection.h"
#include "Shared/RcloneDaemon.h"

namespace tarnwick {

namespace {

constexpr double requestTimeout = 60;

bool isNonEmptyString(const JSON* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

}  // namespace

void RcloneDaemon::pruneOrphanRemotes(const StoredConnections& stored) {
  // Only a list that really came from the store may decide what goes: an empty list read
  // from a damaged file would otherwise delete every remote.
  if (stored.outcome != StoredConnections::Outcome::loaded) return;
  if (stored.connections.empty()) return;
  auto bytes = platform::readFile(Connection::storePath());
  if (!bytes || bytes->empty()) return;
  try {
    auto reply = call("config/listremotes", JSON::object(), requestTimeout);
    const JSON* remotes = platform::member(reply, "remotes");
    if (!remotes || !remotes->is_array()) return;
    for (const auto& name : *remotes)
      if (!name.is_string()) return;

    std::unordered_set<std::string> owned;
    for (const auto& connection : stored.connections) owned.insert(connection.id);
    static const platform::Regex ours(R"(^tk[0-9a-f]{10}\z)");
    for (const auto& value : *remotes) {
      const auto& name = value.get_ref<const std::string&>();
      if (owned.contains(name) || !ours.matches(name)) continue;
      try {
        call("config/delete", JSON{{"name", name}}, requestTimeout);
      } catch (...) {
        // Left for the next start.
      }
    }
  } catch (...) {
    // No engine, no pruning.
  }
}

void RcloneDaemon::fixAWSLocationConstraint() {
  JSON dump;
  try {
    dump = call("config/dump", JSON::object(), requestTimeout);
  } catch (...) {
    return;
  }
  if (!dump.is_object()) return;
  for (const auto& [name, settings] : dump.items()) {
    if (!settings.is_object()) continue;
    if (platform::stringMember(settings, "type") != "s3") continue;
    const JSON* provider = platform::member(settings, "provider");
    if (provider && provider->is_string() && provider->get_ref<const std::string&>() != "AWS")
      continue;
    if (isNonEmptyString(platform::member(settings, "endpoint"))) continue;
    auto region = platform::stringMember(settings, "region");
    if (!region || region->empty() || *region == "us-east-1") continue;
    if (isNonEmptyString(platform::member(settings, "location_constraint"))) continue;
    try {
      call("config/update",
           JSON{{"name", name},
                {"parameters", {{"location_constraint", *region}}},
                {"opt", {{"nonInteractive", true}}}},
           requestTimeout);
    } catch (...) {
      // This remote stays as it was; the next one is still tried.
    }
  }
}

}  // namespace tarnwick
