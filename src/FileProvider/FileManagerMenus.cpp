#include "FileProvider/FileManagerMenus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

class MenuError : public Error {
 public:
  using Error::Error;
};

// A desktop entry's Exec argument: quoted, with the characters the format reserves escaped,
// then escaped once more as a string value; "%" doubled so it is no field code.
std::string execArgument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// A shell word that stays one word whatever it holds.
std::string shellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  return word + "'";
}

void checkProgram(const std::filesystem::path& program) {
  auto text = program.string();
  if (!program.is_absolute() || text.find('\n') != std::string::npos ||
      text.find('\r') != std::string::npos || text.find('\0') != std::string::npos)
    throw MenuError("The drive host’s path “" + text + "” can’t be used in a menu.");
}

// A desktop entry's string value on one line, whatever a table holds.
std::string entryValue(const std::string& text) {
  std::string value;
  for (char c : text) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n' || c == '\r')
      value += ' ';
    else
      value += c;
  }
  return value;
}

// The desktop's locale for a language of the tables, as "Name[…]" takes it.
std::string desktopLocale(std::string code) {
  if (code == "zh-Hans") return "zh_CN";
  std::replace(code.begin(), code.end(), '-', '_');
  return code;
}

// A title as a script's file name: one name in the folder, never a path.
std::string scriptName(std::string title) {
  std::replace(title.begin(), title.end(), '/', '-');
  if (title.empty() || title == "." || title == "..") title = "Tarnwick " + title;
  return title;
}

void makeFolders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    throw MenuError("The folder " + folder.string() + " can’t be made: " + error.message());
}

void writeExecutable(const std::filesystem::path& file, const std::string& text) {
  auto temporary = file.parent_path() / (".tarnwick-" + platform::makeUUID());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) throw MenuError("The menu file " + file.string() + " can’t be written.");
  std::size_t written = 0;
  while (written < text.size()) {
    auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  bool complete = written == text.size();
  complete = ::close(fd) == 0 && complete;
  if (!complete || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw MenuError("The menu file " + file.string() + " can’t be written.");
  }
}

}  // namespace

const std::vector<FileManagerMenus::Entry>& FileManagerMenus::entries() {
  static const std::vector<Entry> all{
      {Links::Action::path, "Copy Path"},
      {Links::Action::publicURL, "Copy Public Link"},
      {Links::Action::s3URL, "Copy S3 URL"},
      {Links::Action::expires1h, "Copy Link (Expires in 1 Hour)"},
      {Links::Action::expires1d, "Copy Link (Expires in 1 Day)"},
      {Links::Action::expires7d, "Copy Link (Expires in 7 Days)"},
      {Links::Action::share, "Copy Share Link"},
      {Links::Action::share7d, "Copy Share Link (Expires in 7 Days)"},
      {Links::Action::webLink, "Copy Web Link"},
      {Links::Action::openWeb, "Open on the Web"},
      {Links::Action::refresh, "Refresh Drive"},
  };
  return all;
}

std::string FileManagerMenus::title(const Entry& entry) {
  return localized(entry.title);
}

std::filesystem::path FileManagerMenus::defaultDataHome() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return data;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".local" / "share";
}

std::filesystem::path FileManagerMenus::serviceMenuFile(const std::filesystem::path& dataHome) {
  return dataHome / "kio" / "servicemenus" / "tarnwick.desktop";
}

std::filesystem::path FileManagerMenus::scriptsFolder(const std::filesystem::path& dataHome) {
  return dataHome / "nautilus" / "scripts" / "Tarnwick";
}

std::string FileManagerMenus::serviceMenu(const std::filesystem::path& program) {
  checkProgram(program);
  std::string actions;
  std::string sections;
  int n = 0;
  // The language chosen in the application, or with none chosen the one each desktop shows:
  // Dolphin reads "Name[xx]" in its own language.
  std::vector<std::pair<std::string, std::shared_ptr<const platform::Bundle>>> tables;
  if (chosenLanguage().empty()) {
    auto main = platform::Bundle::main();
    for (const auto& language : appLanguages()) {
      if (language.code == "en") continue;
      if (auto folder = main->pathForResource(language.code, "lproj"))
        if (auto table = platform::Bundle::open(*folder))
          tables.emplace_back(desktopLocale(language.code), table);
    }
  }
  for (const auto& entry : entries()) {
    auto name = "tarnwick" + std::to_string(n++);
    actions += name + ";";
    sections += "\n[Desktop Action " + name + "]\nName=" + entryValue(title(entry)) + "\n";
    for (const auto& [locale, table] : tables)
      sections += "Name[" + locale +
                  "]=" + entryValue(table->localizedString(entry.title, entry.title)) + "\n";
    sections += "Exec=" + execArgument(program.string()) + " action " +
                std::string(Links::identifier(entry.action)) + " %F\n";
  }
  return "[Desktop Entry]\nType=Service\nMimeType=all/all;\nActions=" + actions +
         "\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nX-KDE-Submenu=Tarnwick\n" + sections;
}

std::string FileManagerMenus::script(const std::filesystem::path& program, Links::Action action) {
  checkProgram(program);
  return "#!/bin/sh\nexec " + shellWord(program.string()) + " action " +
         std::string(Links::identifier(action)) + " \"$@\"\n";
}

void FileManagerMenus::install(const std::filesystem::path& program,
                               const std::filesystem::path& dataHome) {
  auto menu = serviceMenuFile(dataHome);
  makeFolders(menu.parent_path());
  writeExecutable(menu, serviceMenu(program));
  auto scripts = scriptsFolder(dataHome);
  makeFolders(scripts);
  std::set<std::string> written;
  for (const auto& entry : entries()) {
    auto name = scriptName(title(entry));
    writeExecutable(scripts / name, script(program, entry.action));
    written.insert(name);
  }
  // Scripts named in another language, or for actions gone, go: the folder is ours alone.
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(scripts, error)) {
    auto name = item.path().filename().string();
    std::error_code ignored;
    if (!written.count(name) && !item.is_directory(ignored))
      std::filesystem::remove(item.path(), ignored);
  }
}

void FileManagerMenus::remove(const std::filesystem::path& dataHome) {
  std::error_code ignored;
  std::filesystem::remove(serviceMenuFile(dataHome), ignored);
  std::filesystem::remove_all(scriptsFolder(dataHome), ignored);
}

}  // namespace tarnwick
