#include "DriveHost/DriveItems.h"

#include <chrono>
#include <ctime>

#include "Platform/FileProvider/FileProviderBasicItem.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UniformType.h"

namespace tarnwick::drive {

using namespace platform;

namespace {

constexpr std::string_view localPrefix = "tarnwick.local.";

}  // namespace

const std::string& rootIdentifier() {
  static const std::string root(rootContainerItemIdentifier);
  return root;
}

std::string newLocalIdentifier() {
  return std::string(localPrefix) + makeUUID();
}

bool isLocalIdentifier(const std::string& identifier) {
  return identifier.rfind(localPrefix, 0) == 0;
}

uint64_t InodeNumbers::of(const std::string& identifier) {
  // 1 is the root's, as the kernel knows it.
  if (identifier == rootIdentifier()) return 1;
  if (auto found = numbers_.find(identifier); found != numbers_.end()) return found->second;
  // FNV-1a: the same identifier gives the same number in every run of every build.
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : identifier) hash = (hash ^ c) * 1099511628211ULL;
  constexpr uint64_t first = 2, last = 0xfffffffeULL;
  uint64_t number = first + (hash ^ (hash >> 32)) % (last - first + 1);
  while (taken_.count(number)) number = number == last ? first : number + 1;
  taken_.insert(number);
  numbers_.emplace(identifier, number);
  return number;
}

void InodeNumbers::rekey(const std::string& from, const std::string& to) {
  auto found = numbers_.find(from);
  if (found == numbers_.end() || from == to) return;
  auto number = found->second;
  numbers_.erase(found);
  // Should the new identifier have been seen on its own already, that number stays taken:
  // the kernel may still hold it.
  numbers_[to] = number;
}

bool isLocalName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool isFolderItem(const FileProviderItemProtocol& item) {
  auto type = item.contentType();
  return type &&
         (type->conforms(UniformType::folder()) || type->conforms(UniformType::directory()));
}

std::string versionOf(const FileProviderItemProtocol& item) {
  if (auto version = item.itemVersion(); version && !version->contentVersion.empty())
    return version->contentVersion;
  return std::to_string(item.documentSize().value_or(-1)) + ":" +
         std::to_string(item.contentModificationDate().value_or(Date{}).secondsSince1970);
}

UniformType typeForName(const std::string& name) {
  return UniformType::fromFilenameExtension(pathExtension(name)).value_or(UniformType::data());
}

FileProviderItemPointer makeItem(const std::string& identifier, const std::string& parent,
                                 const std::string& name, bool folder, std::optional<int64_t> size,
                                 std::optional<Date> modified,
                                 std::optional<FileProviderItemVersion> version) {
  auto item = std::make_shared<FileProviderBasicItem>();
  item->identifier = identifier;
  item->parent = parent;
  item->name = name;
  item->type = folder ? UniformType::folder() : typeForName(name);
  item->size = folder ? std::nullopt : size;
  item->modified = modified;
  item->version = std::move(version);
  return item;
}

std::string conflictName(const std::string& name, Date date) {
  auto seconds = static_cast<time_t>(date.secondsSince1970);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
  auto extension = pathExtension(name);
  auto base = extension.empty() ? name : deletingPathExtension(name);
  return base + " (Conflict " + stamp + ")" + (extension.empty() ? "" : "." + extension);
}

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const platform::Logger& hostLog() {
  static const platform::Logger log("app.tarnwick", "host");
  return log;
}

std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace tarnwick::drive
