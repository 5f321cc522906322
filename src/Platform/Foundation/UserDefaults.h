#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/JSON.h"

namespace tarnwick::platform {

// A defaults domain kept as one JSON object in a file, so stored values keep their types.
// Writes take an exclusive lock on "<file>.lock", merge into what is on disk and replace
// the file atomically; reads notice when another process replaced the file and re-read it.
// Safe for concurrent use.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file);

  // The running program's own defaults ("<bundle identifier>.json").
  static std::shared_ptr<UserDefaults> standard();
  // The defaults of a named suite; nothing for a name that cannot be a suite (empty, holding
  // "/", the program's own identifier or the global domain).
  static std::shared_ptr<UserDefaults> suite(const std::string& name);
  // $XDG_CONFIG_HOME/Tarnwick (default ~/.config/Tarnwick), created 0700.
  static std::filesystem::path configDirectory();

  const std::filesystem::path& file() const { return file_; }

  std::optional<JSON> object(const std::string& key) const;
  // A string value, or a number in its decimal form; nothing otherwise.
  std::optional<std::string> string(const std::string& key) const;
  // Numbers (truncated), Booleans (0/1) and strings that begin with a number; 0 otherwise.
  long long integer(const std::string& key) const;
  double doubleValue(const std::string& key) const;
  // Booleans, non-zero numbers, and the strings "YES"/"true" (any case) or a non-zero
  // number; false otherwise.
  bool boolean(const std::string& key) const;
  // An array holding only strings; nothing otherwise.
  std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
  // Every key and value of the domain.
  JSON dictionary() const;

  void set(const std::string& key, JSON value);
  void remove(const std::string& key);
  // Removes the key only while it holds `expected`, in one step under the write lock, so of
  // two readers that saw the same value exactly one takes it. True when it was removed.
  bool removeIfEqual(const std::string& key, const JSON& expected);

  // A stored value as string() reads it.
  static std::optional<std::string> stringValue(const JSON& value);

 private:
  struct Stamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNanos = 0;
    long long changedNanos = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp currentStamp() const;
  void refreshLocked() const;
  void reloadLocked() const;
  // Writes the value (nothing removes the key) unless `expected` is given and the key holds
  // something else now; false then.
  bool write(const std::string& key, std::optional<JSON> value,
             const std::optional<JSON>& expected = std::nullopt);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable JSON values_ = JSON::object();
  mutable Stamp stamp_;
  mutable bool loaded_ = false;
};

}  // namespace tarnwick::platform
