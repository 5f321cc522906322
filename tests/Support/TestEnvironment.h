#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick::testing {

// The setting that stretches every test's patience, a factor (2 doubles it).
constexpr const char* patienceVariable = "TARNWICK_TEST_PATIENCE";

// How long a test waits for an event it expects before taking it for a hang: minutes, which a
// sanitizer build on a machine whose every core is busy with other work still never reaches.
// Slower builds (valgrind, a debugger) stretch it with TARNWICK_TEST_PATIENCE.
std::chrono::milliseconds patience();

// Looks at `done` until it holds, calling `meanwhile` between two looks (by default a pause of
// a few milliseconds); false only once patience() has passed.
bool waitUntil(const std::function<bool()>& done, const std::function<void()>& meanwhile = {});

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for its lifetime and restores the old value afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value);
  ~ScopedEnvironment();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Points the shared container and the defaults at private temporary folders, so a test
// never touches the user's files: TARNWICK_CONTAINER, XDG_CONFIG_HOME and XDG_DATA_HOME.
// Defaults objects created once per process keep the folders of the first test that made
// them; tests run one per process under CTest.
class IsolatedHome {
 public:
  IsolatedHome();
  std::filesystem::path container() const { return root_.path() / "container"; }
  std::filesystem::path config() const { return root_.path() / "config"; }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  TemporaryDirectory root_;
  ScopedEnvironment container_;
  ScopedEnvironment config_;
  ScopedEnvironment data_;
};

// Runs its lifetime under a Turkish locale, whose "I" lower-cases to a dotless "ı": ICU's
// default locale is set directly, and the C library's too where tr_TR.UTF-8 is installed.
class ScopedTurkishLocale {
 public:
  ScopedTurkishLocale();
  ~ScopedTurkishLocale();
  ScopedTurkishLocale(const ScopedTurkishLocale&) = delete;
  ScopedTurkishLocale& operator=(const ScopedTurkishLocale&) = delete;

 private:
  std::string previousICU_;
  std::optional<std::string> previousC_;
};

// Writes a file, creating its folders.
void writeTextFile(const std::filesystem::path& path, const std::string& contents);
// The whole file, or nothing when it can't be read.
std::string readText(const std::filesystem::path& path);

}  // namespace tarnwick::testing
