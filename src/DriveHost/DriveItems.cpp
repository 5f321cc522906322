/*
 * Turns item identifiers into stable inode numbers, and holds the small rules for names, versions,
 * types and conflict copies. InodeNumbers keeps two views: numbers_ maps an identifier to its
 * current number, while taken_ remembers each number given in this run, so that none is given
 * twice even after its item is gone. restore() has to run before of() hands out anything, or a
 * saved number may already be taken. saved() writes out just the numbers that numberFor() can't
 * reproduce.
 */
#include "DriveHost/DriveItems.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "Platform/CloudSync/Crypto.h"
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

namespace {

constexpr uint64_t firstNumber = 2, lastNumber = 0xfffffffeULL;

// FNV-1a: the same identifier gives the same number in every run of every build.
uint64_t numberFor(const std::string& identifier) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : identifier) hash = (hash ^ c) * 1099511628211ULL;
  // The upper half is folded in before the remainder by 0xfffffffd, so a result runs from 2 to
  // 0xfffffffe. Changing this step changes the numbers across runs, and with them what saved()
  // leaves out.
  return firstNumber + (hash ^ (hash >> 32)) % (lastNumber - firstNumber + 1);
}

}  // namespace

uint64_t InodeNumbers::of(const std::string& identifier) {
  // 1 is the root's, as the kernel knows it.
  if (identifier == rootIdentifier()) return 1;
  if (auto found = numbers_.find(identifier); found != numbers_.end()) return found->second.value;
  // Clashes move up to the next free number, and past the last one back to 2: if two identifiers
  // both hash to 50, the first asked for gets 50 and the second 51. The 51 depends on that order,
  // which is why saved() keeps it.
  uint64_t number = numberFor(identifier);
  while (taken_.count(number)) number = number == lastNumber ? firstNumber : number + 1;
  taken_.insert(number);
  numbers_.emplace(identifier, Number{number, ++given_});
  return number;
}

// An unknown `from` changes nothing. The number moves without touching taken_, where it already
// is, and takes a fresh order, so saved() ranks it among the latest.
void InodeNumbers::rekey(const std::string& from, const std::string& to) {
  auto found = numbers_.find(from);
  if (found == numbers_.end() || from == to) return;
  auto number = found->second.value;
  numbers_.erase(found);
  numbers_[to] = Number{number, ++given_};
}

void InodeNumbers::forget(const std::string& identifier) {
  // Still taken in this run: an open file may show it.
  numbers_.erase(identifier);
}

std::string InodeNumbers::saved(size_t limit) const {
  std::vector<std::pair<uint64_t, const std::string*>> kept;
  for (const auto& [identifier, number] : numbers_)
    if (number.value != numberFor(identifier)) kept.emplace_back(number.order, &identifier);
  // Oldest first, so that restore(), which gives orders line by line, keeps the ranking. With a
  // limit of 2 and orders 3, 5 and 9, skip is 1 and the lines for 5 and 9 are written.
  std::sort(kept.begin(), kept.end());
  size_t skip = kept.size() > limit ? kept.size() - limit : 0;
  // Identifiers in hexadecimal, so that any bytes fit on a line.
  std::string text;
  for (size_t i = skip; i < kept.size(); ++i)
    text += hexEncoded(*kept[i].second) + ' ' + std::to_string(numbers_.at(*kept[i].second).value) +
            '\n';
  return text;
}

void InodeNumbers::restore(std::string_view text, size_t limit) {
  size_t taken = 0;
  for (size_t at = 0; at < text.size() && taken < limit;) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // a line cut short
    auto line = text.substr(at, end - at);
    at = end + 1;
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto identifier = hexDecoded(line.substr(0, space));
    auto digits = line.substr(space + 1);
    uint64_t number = 0;
    auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The digits must be used up to their end, so "12x" is refused although 12 was read. A refused
    // line doesn't count towards the limit.
    if (error != std::errc() || stop != digits.data() + digits.size() || number < firstNumber ||
        number > lastNumber || !identifier || identifier->empty() ||
        *identifier == rootIdentifier() || numbers_.count(*identifier) || taken_.count(number))
      continue;
    taken_.insert(number);
    numbers_.emplace(std::move(*identifier), Number{number, ++given_});
    ++taken;
  }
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
  // An unknown size reads as -1. A change that keeps both size and date goes unseen here.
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

// The stamp is local time in whole seconds, without colons: at 14:05:09, "report.txt" becomes
// "report (Conflict <date> 140509).txt".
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
  // "/a//b/" gives "a" and "b": a part is kept only when it has at least one character.
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace tarnwick::drive
