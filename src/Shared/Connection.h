#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/JSON.h"

namespace tarnwick {

struct StoredConnections;

// One connection the user added. `id` is the engine's remote name and the drive's domain
// identifier; everything else the engine does not keep lives here. Both programs read the
// list in "connections.json"; only the application writes it.
struct Connection {
  std::string id;
  std::string displayName;
  std::string presetID;
  std::string backend;
  std::string rootPath;
  platform::Date createdAt;
  bool mounted = true;
  std::optional<platform::Date> modifiedAt;
  // Bucket name → public base address of that bucket's objects.
  std::map<std::string, std::string> publicURLs;

  bool operator==(const Connection&) const = default;

  // The stored record with exactly this id (first one in file order), read afresh. Any
  // failure to read or decode the file counts as an empty list: the drive host only looks
  // records up and must never act on a damaged file.
  static std::optional<Connection> find(std::string_view id);

  // The whole list, telling a first start (no file) apart from a file that exists but cannot
  // be read or decoded; callers must not delete anything on the strength of the latter.
  static StoredConnections readAll();

  // Replaces the file with `connections` in one step. A file that exists but cannot be read
  // or decoded is first moved aside (see keptCopyPath), so the user's records survive.
  // Throws the encoder's or the file system's error; the previous file then stays as it was.
  static void saveAll(const std::vector<Connection>& connections);

  // "<container>/connections.json".
  static std::filesystem::path storePath();
  // Where saveAll keeps an undecodable file: "connections.json.unreadable", or with "-2",
  // "-3", … appended when earlier copies are there (a kept copy is never overwritten).
  static std::filesystem::path keptCopyPath();

  // The stored forms. decodeList is strict: one bad record, a missing required member or a
  // date that is not whole-second ISO 8601 rejects the whole list.
  JSON toJSON() const;
  static std::optional<Connection> fromJSON(const JSON& object);
  static std::optional<std::vector<Connection>> decodeList(std::string_view bytes);
  // Pretty-printed, members sorted by name at every level. Throws tarnwick::Error when a
  // text cannot be encoded (invalid UTF-8).
  static std::string encodeList(const std::vector<Connection>& connections);
};

// The outcome of reading the whole list.
struct StoredConnections {
  enum class Outcome {
    noFile,      // first start: nothing stored yet
    loaded,      // the file decoded; `connections` is its list
    unreadable,  // the file exists but cannot be read or decoded; `connections` is empty
  };
  Outcome outcome = Outcome::noFile;
  std::vector<Connection> connections;
  // Why the file could not be used, for the log.
  std::string problem;

  bool isUnreadable() const { return outcome == Outcome::unreadable; }
};

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::Connection> {
  std::size_t operator()(const tarnwick::Connection& connection) const noexcept;
};
