#include "Platform/Desktop/LoginItem.h"

#include <cstdlib>
#include <system_error>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"

namespace tarnwick::platform {

namespace {

constexpr const char* ownerLine = "X-Tarnwick-LoginItem=true";

std::filesystem::path autostartFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

}  // namespace

LoginItem::LoginItem(std::filesystem::path desktopFile, std::filesystem::path executable)
    : desktopFile_(std::move(desktopFile)), executable_(std::move(executable)) {}

std::shared_ptr<LoginItem> LoginItem::mainApp() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return std::make_shared<LoginItem>(autostartFolder() / "tarnwick.desktop", executable);
}

std::string LoginItem::quoteExecArgument(const std::string& argument) {
  // Inside double quotes, '"', '`', '$' and '\' take a backslash; the value as a whole is a
  // string, so each backslash is doubled once more. '%' starts a field code and is doubled.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$')
      quoted += "\\\\";
    else if (c == '\\')
      quoted += "\\\\\\";
    else if (c == '%')
      quoted += '%';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

std::string LoginItem::contents() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tarnwick\n"
         "Exec=" +
         quoteExecArgument(executable_.string()) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n" +
         ownerLine + "\n";
}

bool LoginItem::isOurs() const {
  auto text = readFile(desktopFile_);
  if (!text) return false;
  for (std::size_t start = 0; start <= text->size();) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (std::string_view(*text).substr(start, end - start) == ownerLine) return true;
    start = end + 1;
  }
  return false;
}

bool LoginItem::isEnabled() const {
  return isOurs();
}

void LoginItem::registerItem() {
  std::error_code error;
  if (std::filesystem::exists(desktopFile_, error) && !isOurs())
    throw Error("Another program's autostart entry is at " + desktopFile_.string() + ".");
  if (executable_.empty()) throw Error("The program's own path is unknown.");
  if (!createDirectories(desktopFile_.parent_path(), 0755))
    throw Error("The autostart folder " + desktopFile_.parent_path().string() +
                " can't be created.");
  writeFileAtomically(desktopFile_, contents());
}

void LoginItem::unregisterItem() {
  std::error_code error;
  if (!std::filesystem::exists(desktopFile_, error)) return;
  if (!isOurs())
    throw Error("The autostart entry at " + desktopFile_.string() + " is not Tarnwick's.");
  if (!std::filesystem::remove(desktopFile_, error) && error)
    throw Error("The autostart entry can't be removed: " + error.message());
}

}  // namespace tarnwick::platform
