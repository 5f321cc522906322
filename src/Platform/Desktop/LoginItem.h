#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tarnwick::platform {

// Opening the application at login: an XDG autostart entry. The entry counts as enabled only
// while the file exists and is ours; a file of the same name that someone else wrote is never
// overwritten or removed.
class LoginItem {
 public:
  LoginItem(std::filesystem::path desktopFile, std::filesystem::path executable);
  virtual ~LoginItem() = default;

  // "tarnwick.desktop" in the user's autostart folder ($XDG_CONFIG_HOME/autostart, else
  // ~/.config/autostart), starting the running program.
  static std::shared_ptr<LoginItem> mainApp();

  virtual bool isEnabled() const;
  // Throws tarnwick::Error when the entry can't be written or a foreign file is in the way.
  virtual void registerItem();
  // Throws tarnwick::Error when the entry can't be removed or is not ours.
  virtual void unregisterItem();

  const std::filesystem::path& desktopFile() const { return desktopFile_; }
  // The entry's text.
  std::string contents() const;
  // One Exec argument, quoted as the desktop entry format asks.
  static std::string quoteExecArgument(const std::string& argument);

 private:
  bool isOurs() const;

  std::filesystem::path desktopFile_;
  std::filesystem::path executable_;
};

}  // namespace tarnwick::platform
