#include "App/FileBrowser/FileBrowserFormat.h"

#include <QMimeDatabase>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "Platform/Foundation/Container.h"
#include "Platform/Foundation/Text.h"
#include "Shared/DateText.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

// The longest file name the usual Linux file systems take, in bytes.
constexpr std::size_t longestLocalName = 255;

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

std::string localItemName(const std::filesystem::path& item) {
  auto normal = item.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal.filename().string();
}

std::size_t renameSelection(std::string_view name, bool isFolder) {
  if (isFolder) return name.size();
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  return dot;
}

bool mayRunPrograms(std::string_view name, std::string_view head) {
  static const std::set<std::string, std::less<>> runnable{
      "appimage", "bash", "bat", "bin", "cmd", "command", "csh", "desktop", "exe",
      "fish",     "jar",  "ksh", "lua", "msi", "php",     "pl",  "ps1",     "py",
      "pyw",      "rb",   "run", "sh",  "tcl", "tcsh",    "vbs", "zsh"};
  if (runnable.contains(platform::asciiLowercased(platform::pathExtension(name)))) return true;
  if (head.starts_with("#!") ||
      head.starts_with(
          "\x7f"
          "ELF") ||
      head.starts_with("[Desktop Entry]"))
    return true;
  // What the desktop itself would run, as its shared type database tells by the name and
  // by the content: Windows programs, old desktop entries, Java Web Start and Flatpak files.
  static const char* const running[] = {
      "application/x-executable",       "application/x-pie-executable",
      "application/x-sharedlib",        "application/x-ms-dos-executable",
      "application/x-msdownload",       "application/x-msi",
      "application/x-ms-shortcut",      "application/x-shellscript",
      "application/x-desktop",          "application/x-java-jnlp-file",
      "application/x-java-archive",     "application/vnd.flatpak",
      "application/vnd.flatpak.ref",    "application/vnd.flatpak.repo",
      "application/vnd.appimage",       "application/x-iso9660-appimage",
      "application/x-perl",             "application/x-ruby",
      "application/x-php",              "text/x-python",
      "text/x-python3",                 "application/x-csh",
      "application/x-bat",              "application/x-ms-ne-executable",
  };
  QMimeDatabase types;
  auto fileName = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  auto content = QByteArray(head.data(), static_cast<qsizetype>(head.size()));
  QList<QMimeType> found{types.mimeTypeForFileNameAndData(fileName, content)};
  found += types.mimeTypesForFileName(fileName);
  if (!content.isEmpty()) found.push_back(types.mimeTypeForData(content));
  for (const auto& type : found)
    for (const char* each : running)
      if (type.inherits(QString::fromLatin1(each))) return true;
  return false;
}

std::optional<std::string> misleadingNameShown(std::string_view name) {
  // Characters that show nothing, or that change how the text around them reads: controls,
  // the marks that turn the direction of text, and zero-width characters.
  auto hidden = [](char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x34f || c == 0x61c ||
           c == 0x115f || c == 0x1160 || c == 0x17b4 || c == 0x17b5 || c == 0x180e ||
           (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2060 && c <= 0x206f) || c == 0x3164 || c == 0xfeff || c == 0xffa0 ||
           (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe0000 && c <= 0xe007f);
  };
  std::string shown;
  bool any = false;
  char code[16];
  for (std::size_t i = 0; i < name.size();) {
    auto lead = static_cast<unsigned char>(name[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3
                                          : (lead >> 3) == 0x1e ? 4 : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f
                                                                              : lead & 0x07;
    bool valid = length > 0 && i + length <= name.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xc0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3f);
    }
    if (!valid) {
      // A byte that is no character at all.
      std::snprintf(code, sizeof code, "<0x%02X>", lead);
      shown += code;
      any = true;
      ++i;
      continue;
    }
    if (hidden(c)) {
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
      shown += code;
      any = true;
    } else {
      shown.append(name.substr(i, length));
    }
    i += length;
  }
  if (!any) return std::nullopt;
  return shown;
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

std::string modifiedText(platform::Date date) {
  return dateTimeText(date);
}

std::filesystem::path browserCopiesDirectory() {
  std::filesystem::path cache;
  if (const char* value = std::getenv("XDG_CACHE_HOME"); value && *value == '/') cache = value;
  if (cache.empty()) cache = platform::homeDirectory() / ".cache";
  return cache / "Tarnwick" / "Copies";
}

}  // namespace tarnwick
