#include "App/MainWindow/FileBrowserFormat.h"

#include <unicode/datefmt.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

#include "Platform/Container.h"
#include "Platform/Text.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

// The longest file name the usual Linux file systems take, in bytes.
constexpr std::size_t longestLocalName = 255;

std::string fromUnicode(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::string decimalText(double value, int fractionDigits) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
  if (U_FAILURE(status) || !format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", fractionDigits, value);
    return buffer;
  }
  format->setMinimumFractionDigits(0);
  format->setMaximumFractionDigits(fractionDigits);
  format->setRoundingMode(icu::NumberFormat::kRoundHalfUp);
  icu::UnicodeString text;
  format->format(value, text);
  return fromUnicode(text);
}

}  // namespace

std::string joinRemotePath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

std::string remoteParent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string remoteLastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> localNameProblem(std::string_view name) {
  bool usable = !name.empty() && name != "." && name != ".." &&
                name.find('/') == std::string_view::npos &&
                name.find('\0') == std::string_view::npos && name.size() <= longestLocalName;
  if (usable) return std::nullopt;
  std::string shown = platform::validUTF8(name);
  for (auto& c : shown)
    if (c == '\0') c = '?';
  return localized(
      "The name “%@” can’t be used for a file on this computer, so this item can’t be copied "
      "here. Rename it on the server first.",
      shown);
}

bool isUsableTypedName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
    // The C1 controls, U+0080 to U+009F, in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

bool mayRunPrograms(std::string_view name, std::string_view head) {
  static const std::set<std::string, std::less<>> runnable{
      "appimage", "bash", "bat", "bin", "cmd", "command", "csh", "desktop", "exe",
      "fish",     "jar",  "ksh", "lua", "msi", "php",     "pl",  "ps1",     "py",
      "pyw",      "rb",   "run", "sh",  "tcl", "tcsh",    "vbs", "zsh"};
  if (runnable.contains(platform::asciiLowercased(platform::pathExtension(name)))) return true;
  return head.starts_with("#!") ||
         head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("[Desktop Entry]");
}

platform::UniformType iconType(const RemoteEntry& entry) {
  using platform::UniformType;
  if (entry.isDir) return UniformType::folder();
  auto extension = platform::pathExtension(entry.name);
  if (!extension.empty())
    if (auto type = UniformType::fromFilenameExtension(extension, UniformType::data()))
      return *type;
  return UniformType::data();
}

std::string byteCountText(std::int64_t bytes) {
  if (bytes <= 0) return localized("Zero KB");
  if (bytes == 1) return localized("1 byte");
  if (bytes < 1000) return localized("%@ bytes", decimalText(static_cast<double>(bytes), 0));
  static const std::array<const char*, 7> units{"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  // Whole kilobytes, megabytes to one place, larger units to two.
  auto digits = [](std::size_t unit) { return unit == 1 ? 0 : unit == 2 ? 1 : 2; };
  std::size_t unit = 1;
  while (unit + 1 < units.size() && static_cast<double>(bytes) >= std::pow(1000.0, unit + 1))
    ++unit;
  double value = static_cast<double>(bytes) / std::pow(1000.0, unit);
  double scale = std::pow(10.0, digits(unit));
  // 999,600 bytes round to 1,000 KB, which reads as 1 MB.
  if (std::round(value * scale) / scale >= 1000 && unit + 1 < units.size()) {
    ++unit;
    value = static_cast<double>(bytes) / std::pow(1000.0, unit);
  }
  return decimalText(value, digits(unit)) + " " + units[unit];
}

std::string modifiedText(platform::Date date) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort));
  if (!format) return platform::formatISO8601(date);
  icu::UnicodeString text;
  format->format(date.secondsSince1970 * 1000.0, text);
  return fromUnicode(text);
}

std::filesystem::path browserCopiesDirectory() {
  std::filesystem::path cache;
  if (const char* value = std::getenv("XDG_CACHE_HOME"); value && *value == '/') cache = value;
  if (cache.empty()) cache = platform::homeDirectory() / ".cache";
  return cache / "Tarnwick" / "Copies";
}

}  // namespace tarnwick
