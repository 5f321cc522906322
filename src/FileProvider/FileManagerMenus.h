#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "FileProvider/Links.h"

namespace tarnwick {

// The drives' custom actions in the file managers people use: a Dolphin service menu and
// Nautilus scripts, each running "<drive host> action <action identifier> <paths>...".
// The application installs them while it has a drive and removes them with the last one.
// The file managers cannot read an item's link kind, so every action is offered; one that
// does not fit the item ends with a notice saying why.
struct FileManagerMenus {
  FileManagerMenus() = delete;

  struct Entry {
    Links::Action action;
    std::string title;
  };
  // Every action, in menu order, with its menu title in English.
  static const std::vector<Entry>& entries();
  // An entry's title in the language chosen now.
  static std::string title(const Entry& entry);

  // "$XDG_DATA_HOME/kio/servicemenus/tarnwick.desktop" under `dataHome`.
  static std::filesystem::path serviceMenuFile(const std::filesystem::path& dataHome);
  // "$XDG_DATA_HOME/nautilus/scripts/Tarnwick" under `dataHome`.
  static std::filesystem::path scriptsFolder(const std::filesystem::path& dataHome);
  // $XDG_DATA_HOME, else ~/.local/share.
  static std::filesystem::path defaultDataHome();

  // The texts written: the service menu, and one script. The titles are in the language
  // chosen now; with the system's language, the service menu names each entry in every
  // language of the tables and Dolphin shows its own.
  static std::string serviceMenu(const std::filesystem::path& program);
  static std::string script(const std::filesystem::path& program, Links::Action action);

  // Writes both (replacing earlier ones, scripts named in another language too), executable
  // by the user only. Throws on failure.
  static void install(const std::filesystem::path& program,
                      const std::filesystem::path& dataHome = defaultDataHome());
  // Removes what install wrote; what is not there is no error.
  static void remove(const std::filesystem::path& dataHome = defaultDataHome());
};

}  // namespace tarnwick
