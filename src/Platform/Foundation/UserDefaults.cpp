/*
 * Keeps a defaults domain as a JSON object in memory, backed by a file that several processes may
 * change. Each read takes the mutex, compares the file's stamp with the one remembered at the last
 * load, and parses the file again if they differ. The typed getters all go through object() and
 * convert the copy it returns. Every change goes through write(), which reloads under the file
 * lock before it edits and replaces the file.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <strings.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Container.h"
#include "Platform/Foundation/Files.h"

namespace tarnwick::platform {

// Does not touch the file; the first read or write loads it.
UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path UserDefaults::configDirectory() {
  std::filesystem::path base;
  // A relative or empty XDG_CONFIG_HOME is ignored, as if it were not set.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    base = config;
  } else if (auto home = homeDirectory(); !home.empty()) {
    base = home / ".config";
  } else {
    base = "/tmp";
  }
  auto directory = base / "Tarnwick";
  createDirectories(directory);
  return directory;
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  static std::mutex mutex;
  static std::shared_ptr<UserDefaults> defaults;
  // Held during creation as well, so concurrent first callers get the same object and share its
  // cached values.
  std::lock_guard lock(mutex);
  if (!defaults)
    defaults = std::make_shared<UserDefaults>(configDirectory() /
                                              (Bundle::main()->identifier() + ".json"));
  return defaults;
}

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
  // The program's own identifier is refused because standard() already uses that file.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
      name == "NSGlobalDomain" || name == Bundle::main()->identifier())
    return nullptr;
  // Each call makes a separate object with its own cache; two objects for one suite see each
  // other's changes through the file.
  return std::make_shared<UserDefaults>(configDirectory() / (name + ".json"));
}

UserDefaults::Stamp UserDefaults::currentStamp() const {
  struct stat info {};
  // Any failure of stat counts as a missing file, which equals a default Stamp.
  if (::stat(file_.c_str(), &info) != 0) return Stamp{};
  return Stamp{true, info.st_ino, info.st_size,
               static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
               static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// The caller holds mutex_. Const because reads call it too; the members it changes are mutable.
void UserDefaults::reloadLocked() const {
  // Take the stamp first: a replacement that lands after it is seen at the next read.
  stamp_ = currentStamp();
  // Cleared first, so a file that is missing, malformed or not a JSON object leaves an empty
  // domain, not the previous values.
  values_ = JSON::object();
  if (auto text = readFile(file_)) {
    if (auto parsed = parseJSON(*text); parsed && parsed->is_object()) values_ = std::move(*parsed);
  }
  loaded_ = true;
}

void UserDefaults::refreshLocked() const {
  if (!loaded_ || currentStamp() != stamp_) reloadLocked();
}

std::optional<JSON> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  // Hands out a copy, since a reference into values_ could dangle once the lock is released and
  // another thread reloads.
  return *found;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto value = object(key);
  if (!value) return std::nullopt;
  return stringValue(*value);
}

std::optional<std::string> UserDefaults::stringValue(const JSON& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) {
    double number = value.get<double>();
    // Whole numbers lose their fraction: 3.0 gives "3", where dump() would give "3.0". Below 1e15
    // the cast to an integer is exact.
    if (number == std::trunc(number) && std::fabs(number) < 1e15)
      return std::to_string(static_cast<long long>(number));
    return value.dump();
  }
  return std::nullopt;
}

long long UserDefaults::integer(const std::string& key) const {
  auto value = object(key);
  if (!value) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_unsigned()) return static_cast<long long>(value->get<unsigned long long>());
  if (value->is_number_float()) {
    double number = value->get<double>();
    // Converting a double outside the range of long long is undefined, so the limit sits just
    // below 2^63, about 9.22e18. Within it the cast drops the fraction: -2.7 gives -2.
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return 0;
    return static_cast<long long>(number);
  }
  // Reads as far as the digits go: "12abc" gives 12, "abc" gives 0.
  if (value->is_string()) return std::strtoll(value->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

double UserDefaults::doubleValue(const std::string& key) const {
  auto value = object(key);
  if (!value) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return std::strtod(value->get<std::string>().c_str(), nullptr);
  return 0;
}

bool UserDefaults::boolean(const std::string& key) const {
  auto value = object(key);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  // Compared as a double, so 0.5 is true although integer() reads it as 0.
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) {
    auto text = value->get<std::string>();
    if (strcasecmp(text.c_str(), "yes") == 0 || strcasecmp(text.c_str(), "true") == 0) return true;
    return std::strtoll(text.c_str(), nullptr, 10) != 0;
  }
  return false;
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const auto& element : *value) {
    // One element of another type rejects the whole array, while an empty array gives an empty
    // vector.
    if (!element.is_string()) return std::nullopt;
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

JSON UserDefaults::dictionary() const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return values_;
}

void UserDefaults::set(const std::string& key, JSON value) {
  write(key, std::move(value));
}

void UserDefaults::remove(const std::string& key) {
  write(key, std::nullopt);
}

bool UserDefaults::removeIfEqual(const std::string& key, const JSON& expected) {
  return write(key, std::nullopt, expected);
}

bool UserDefaults::write(const std::string& key, std::optional<JSON> value,
                         const std::optional<JSON>& expected) {
  std::lock_guard lock(mutex_);
  createDirectories(file_.parent_path());
  auto lockFile = file_;
  lockFile += ".lock";
  // Locks a file beside the data file, because the data file is replaced on each write and a lock
  // on it would stay with the old one. Held until return, so reload, comparison and replacement
  // form one step among processes that take this lock.
  FileLock fileLock(lockFile);
  // Merge into what is on disk now, so another process's keys are never lost.
  reloadLocked();
  if (expected) {
    auto found = values_.find(key);
    if (found == values_.end() || *found != *expected) return false;
  }
  if (value)
    values_[key] = std::move(*value);
  else
    values_.erase(key);
  try {
    writeFileAtomically(file_, values_.dump(2) + "\n");
  } catch (const std::exception&) {
    // Defaults writes cannot fail for the caller; the value stays in memory until the next
    // successful write or reload.
    return true;
  }
  // Remembers the file just written, so the next read does not parse it again. Done while the file
  // lock is held, before another writer that takes it can replace the file.
  stamp_ = currentStamp();
  return true;
}

}  // namespace tarnwick::platform
