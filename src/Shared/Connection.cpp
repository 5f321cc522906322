#include "Shared/Connection.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

using platform::Date;

const platform::Logger& storeLog() {
  static const platform::Logger logger("app.tarnwick.mac", "connections");
  return logger;
}

// A member that may be absent: absent and null both give nothing, any other value is handed
// back for the caller's type check.
const JSON* optionalMember(const JSON& object, std::string_view key) {
  const JSON* value = platform::member(object, key);
  return value && !value->is_null() ? value : nullptr;
}

std::optional<Date> dateValue(const JSON& value) {
  if (!value.is_string()) return std::nullopt;
  return platform::parseISO8601(value.get_ref<const std::string&>());
}

// The file as the whole-list read sees it.
struct FileRead {
  StoredConnections::Outcome outcome;
  std::string bytes;
  std::string problem;
};

FileRead readStoreFile(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found)
    return {StoredConnections::Outcome::noFile, {}, {}};
  if (error)
    return {StoredConnections::Outcome::unreadable, {}, "cannot be inspected: " + error.message()};
  auto bytes = platform::readFile(path);
  if (!bytes)
    return {StoredConnections::Outcome::unreadable,
            {},
            "cannot be read: " + std::string(std::strerror(errno))};
  return {StoredConnections::Outcome::loaded, std::move(*bytes), {}};
}

StoredConnections readStore(const std::filesystem::path& path) {
  auto file = readStoreFile(path);
  if (file.outcome != StoredConnections::Outcome::loaded) return {file.outcome, {}, file.problem};
  auto list = Connection::decodeList(file.bytes);
  if (!list) return {StoredConnections::Outcome::unreadable, {}, "does not decode"};
  return {StoredConnections::Outcome::loaded, std::move(*list), {}};
}

// Keeps the damaged file under a name of its own before it is replaced. A hard link keeps
// "connections.json" in place until the new list has been written, so a failed save never
// leaves the store missing (which would read as a first start).
void keepDamagedFile(const std::filesystem::path& path, const std::string& problem) {
  auto base = Connection::keptCopyPath();
  for (int number = 1; number <= 1000; ++number) {
    auto candidate = base;
    if (number > 1) candidate += "-" + std::to_string(number);
    std::error_code error;
    if (std::filesystem::symlink_status(candidate, error).type() !=
        std::filesystem::file_type::not_found)
      continue;
    if (::link(path.c_str(), candidate.c_str()) != 0) {
      if (errno == EEXIST) continue;
      // No hard links here (or not for this entry): fall back to a copy of the bytes.
      auto bytes = platform::readFile(path);
      if (!bytes)
        throw platform::CocoaError(platform::CocoaError::fileWriteUnknown,
                                   "The connection list couldn’t be saved because the old list "
                                   "could not be kept (" +
                                       std::string(std::strerror(errno)) + ").");
      platform::writeFileAtomically(candidate, *bytes, 0600);
    }
    storeLog().notice("Kept an unreadable connection list (" + problem + ") as " +
                      candidate.filename().string());
    return;
  }
  throw platform::CocoaError(platform::CocoaError::fileWriteUnknown,
                             "The connection list couldn’t be saved because the old list could "
                             "not be kept.");
}

}  // namespace

std::filesystem::path Connection::storePath() {
  return containerDirectory() / "connections.json";
}

std::filesystem::path Connection::keptCopyPath() {
  return containerDirectory() / "connections.json.unreadable";
}

JSON Connection::toJSON() const {
  JSON object = {
      {"id", id},
      {"displayName", displayName},
      {"presetID", presetID},
      {"backend", backend},
      {"rootPath", rootPath},
      {"createdAt", platform::formatISO8601(createdAt)},
      {"mounted", mounted},
      {"publicURLs", JSON::object()},
  };
  if (modifiedAt) object["modifiedAt"] = platform::formatISO8601(*modifiedAt);
  for (const auto& [bucket, address] : publicURLs) object["publicURLs"][bucket] = address;
  return object;
}

std::optional<Connection> Connection::fromJSON(const JSON& object) {
  if (!object.is_object()) return std::nullopt;
  Connection connection;
  for (auto [key, field] :
       {std::pair{"id", &connection.id}, std::pair{"displayName", &connection.displayName},
        std::pair{"presetID", &connection.presetID}, std::pair{"backend", &connection.backend},
        std::pair{"rootPath", &connection.rootPath}}) {
    auto text = platform::stringMember(object, key);
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  const JSON* created = platform::member(object, "createdAt");
  auto createdAt = created ? dateValue(*created) : std::nullopt;
  if (!createdAt) return std::nullopt;
  connection.createdAt = *createdAt;

  if (const JSON* mounted = optionalMember(object, "mounted")) {
    if (!mounted->is_boolean()) return std::nullopt;
    connection.mounted = mounted->get<bool>();
  }
  if (const JSON* modified = optionalMember(object, "modifiedAt")) {
    auto modifiedAt = dateValue(*modified);
    if (!modifiedAt) return std::nullopt;
    connection.modifiedAt = *modifiedAt;
  }
  if (const JSON* urls = optionalMember(object, "publicURLs")) {
    if (!urls->is_object()) return std::nullopt;
    for (const auto& [bucket, address] : urls->items()) {
      if (!address.is_string()) return std::nullopt;
      connection.publicURLs.emplace(bucket, address.get<std::string>());
    }
  }
  return connection;
}

std::optional<std::vector<Connection>> Connection::decodeList(std::string_view bytes) {
  auto document = platform::parseJSON(bytes);
  if (!document || !document->is_array()) return std::nullopt;
  std::vector<Connection> connections;
  connections.reserve(document->size());
  for (const auto& element : *document) {
    auto connection = fromJSON(element);
    if (!connection) return std::nullopt;
    connections.push_back(std::move(*connection));
  }
  return connections;
}

std::string Connection::encodeList(const std::vector<Connection>& connections) {
  JSON document = JSON::array();
  for (const auto& connection : connections) document.push_back(connection.toJSON());
  try {
    // nlohmann's objects are ordered by key bytes, which is the order of character codes.
    return document.dump(2);
  } catch (const JSON::exception& error) {
    throw Error(
        "The connection list couldn’t be saved because it contains text that cannot be "
        "stored (" +
        std::string(error.what()) + ").");
  }
}

std::optional<Connection> Connection::find(std::string_view id) {
  auto stored = readStore(storePath());
  for (auto& connection : stored.connections)
    if (connection.id == id) return std::move(connection);
  return std::nullopt;
}

StoredConnections Connection::readAll() {
  return readStore(storePath());
}

void Connection::saveAll(const std::vector<Connection>& connections) {
  auto bytes = encodeList(connections);
  auto path = storePath();
  auto current = readStore(path);
  if (current.isUnreadable()) keepDamagedFile(path, current.problem);
  platform::writeFileAtomically(path, bytes, 0600);
}

}  // namespace tarnwick

std::size_t std::hash<tarnwick::Connection>::operator()(
    const tarnwick::Connection& connection) const noexcept {
  std::size_t seed = 0;
  auto combine = [&seed](std::size_t value) { tarnwick::platform::hashCombine(seed, value); };
  std::hash<std::string> text;
  std::hash<double> number;
  for (const auto* field : {&connection.id, &connection.displayName, &connection.presetID,
                            &connection.backend, &connection.rootPath})
    combine(text(*field));
  combine(number(connection.createdAt.secondsSince1970));
  combine(std::hash<bool>()(connection.mounted));
  combine(std::hash<bool>()(connection.modifiedAt.has_value()));
  if (connection.modifiedAt) combine(number(connection.modifiedAt->secondsSince1970));
  // A sum of entry hashes does not depend on the order of the entries.
  std::size_t urls = 0;
  for (const auto& [bucket, address] : connection.publicURLs)
    urls += text(bucket) * 31 + text(address);
  combine(urls);
  return seed;
}
