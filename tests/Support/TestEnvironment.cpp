#include "Support/TestEnvironment.h"

#include <stdlib.h>
#include <unicode/locid.h>

#include <clocale>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {

std::chrono::milliseconds patience() {
  constexpr std::chrono::minutes usual(10);
  const char* factor = getenv(patienceVariable);
  if (!factor || !*factor) return usual;
  char* end = nullptr;
  double value = std::strtod(factor, &end);
  if (*end || !std::isfinite(value) || value <= 0 || value > 1000)
    throw std::invalid_argument(std::string(patienceVariable) +
                                " must be a factor above 0 and up to 1000 (such as 2 or 0.5), not \"" +
                                factor + "\"");
  return std::chrono::duration_cast<std::chrono::milliseconds>(usual * value);
}

bool waitUntil(const std::function<bool()>& done, const std::function<void()>& meanwhile) {
  auto end = std::chrono::steady_clock::now() + patience();
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (meanwhile)
      meanwhile();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TemporaryDirectory::TemporaryDirectory() {
  auto pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value)
    : name_(std::move(name)) {
  if (const char* old = getenv(name_.c_str())) previous_ = old;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_)
    setenv(name_.c_str(), previous_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

IsolatedHome::IsolatedHome()
    : container_("TARNWICK_CONTAINER", (root_.path() / "container").string()),
      config_("XDG_CONFIG_HOME", (root_.path() / "config").string()),
      data_("XDG_DATA_HOME", (root_.path() / "data").string()) {}

ScopedTurkishLocale::ScopedTurkishLocale() : previousICU_(icu::Locale::getDefault().getName()) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr_TR"), status);
  if (const char* current = std::setlocale(LC_ALL, nullptr)) previousC_ = current;
  if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) previousC_.reset();
}

ScopedTurkishLocale::~ScopedTurkishLocale() {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale(previousICU_.c_str()), status);
  if (previousC_) std::setlocale(LC_ALL, previousC_->c_str());
}

void writeTextFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarnwick::testing
