#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// item keeps its number when the kernel forgets and finds it again, and across runs too;
// numbers are never shared, and one stays with its item for as long as the host runs.
// Numbers that don't follow from the identifier (kept across a rekey, or moved on from one
// already taken) are saved for the next run. Numbers stay below 2^32, which programs built
// without large-file support can still take.
class InodeNumbers {
 public:
  uint64_t of(const std::string& identifier);
  // `to` now shows the number `from` had: the item goes by another identifier (made here,
  // then given the remote's), or a file was renamed over it. A number `to` had stays taken:
  // the kernel may still hold it for a file someone has open.
  void rekey(const std::string& from, const std::string& to);
  // The item was deleted here: its number is not kept for another run.
  void forget(const std::string& identifier);
  // The numbers another run can't work out from the identifiers, one a line, the latest
  // `limit` of them.
  std::string saved(size_t limit) const;
  // Takes back what saved() gave, before numbers are given out; lines that don't read as
  // one or name a number already taken are passed over.
  void restore(std::string_view text, size_t limit);

 private:
  struct Number {
    uint64_t value = 0;
    uint64_t order = 0;  // when it was given, for saved()
  };
  std::unordered_map<std::string, Number> numbers_;
  std::unordered_set<uint64_t> taken_;
  uint64_t given_ = 0;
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
