#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/FileProvider/FileProviderItemProtocol.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Log.h"

// Small rules about items, and helpers, that the drive host's parts share.
namespace tarnwick::drive {

const std::string& rootIdentifier();

// Identifiers the host makes for items that the remote has not got yet.
std::string newLocalIdentifier();
bool isLocalIdentifier(const std::string& identifier);

// The inode number programs see for each item. It follows from the item's identifier, so an
// item keeps its number when the kernel forgets and finds it again, and mostly across runs
// too; numbers are never shared, and one stays with its item for as long as the host runs.
// Numbers stay below 2^32, which programs built without large-file support can still take.
class InodeNumbers {
 public:
  uint64_t of(const std::string& identifier);
  // `to` now shows the number `from` had: the item goes by another identifier (made here,
  // then given the remote's), or a file was renamed over it. A number `to` had stays taken:
  // the kernel may still hold it for a file someone has open.
  void rekey(const std::string& from, const std::string& to);

 private:
  std::unordered_map<std::string, uint64_t> numbers_;
  std::unordered_set<uint64_t> taken_;
};

// A name from the remote becomes a directory entry only when the kernel can carry it.
bool isLocalName(const std::string& name);

bool isFolderItem(const platform::FileProviderItemProtocol& item);

// The item's content version; without one from the provider, size and date stand in.
std::string versionOf(const platform::FileProviderItemProtocol& item);

platform::UniformType typeForName(const std::string& name);

// An item made of plain values, as the host hands templates and changes to the provider.
platform::FileProviderItemPointer makeItem(
    const std::string& identifier, const std::string& parent, const std::string& name, bool folder,
    std::optional<int64_t> size, std::optional<platform::Date> modified,
    std::optional<platform::FileProviderItemVersion> version = std::nullopt);

// "<name> (Conflict <date>)<extension>": where a save goes when the remote moved on from the
// version it began from.
std::string conflictName(const std::string& name, platform::Date date);

// Seconds on the steady clock.
double steadyNow();

// The drive host's log.
const platform::Logger& hostLog();

// The names along a path in the drive, "/" and empty names left out.
std::vector<std::string> pathComponents(const std::string& path);

}  // namespace tarnwick::drive
