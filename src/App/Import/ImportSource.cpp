#include "App/Import/ImportSource.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace tarnwick {

namespace {

struct CaseInfo {
  ImportSource::Kind kind;
  std::string title;
  // Relative to the home folder, or to the configuration folder when `inConfig`.
  std::filesystem::path place;
  bool inConfig;
  bool isDirectory;
  // The names the program's desktop entry goes by (packaged, Flatpak, the other platform's
  // identifier).
  std::vector<std::string> desktopEntries;
};

const std::vector<CaseInfo>& cases() {
  static const std::vector<CaseInfo> list{
      {ImportSource::Kind::mountainDuck,
       "Mountain Duck",
       "Library/Group Containers/G69SCX94XU.duck/Library/Application Support/duck/Bookmarks",
       false,
       true,
       {"io.mountainduck.desktop", "mountainduck.desktop"}},
      {ImportSource::Kind::cyberduck,
       "Cyberduck",
       "Library/Group Containers/G69SCX94XU.duck/Library/Application Support/duck/Bookmarks",
       false,
       true,
       {"ch.sudo.cyberduck.desktop", "cyberduck.desktop"}},
      {ImportSource::Kind::fileZilla,
       "FileZilla",
       "filezilla/sitemanager.xml",
       true,
       false,
       {"filezilla.desktop", "org.filezillaproject.Filezilla.desktop",
        "org.filezilla-project.filezilla.desktop"}},
      {ImportSource::Kind::rclone, "rclone", "rclone/rclone.conf", true, false, {}},
  };
  return list;
}

const CaseInfo& info(ImportSource::Kind kind) {
  return *std::find_if(cases().begin(), cases().end(),
                       [&](const CaseInfo& entry) { return entry.kind == kind; });
}

std::filesystem::path environmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return {};
  std::filesystem::path path(value);
  // The base-directory rules ignore relative values.
  return path.is_absolute() ? path : std::filesystem::path();
}

std::filesystem::path userDatabaseHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return {};
  return found->pw_dir;
}

bool isReadableFile(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && !std::filesystem::is_directory(path, error) &&
         ::access(path.c_str(), R_OK) == 0;
}

bool isReadableFolder(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error) &&
         ::access(path.c_str(), R_OK | X_OK) == 0;
}

}  // namespace

ImportSource::Places ImportSource::userPlaces() {
  Places places;
  // The user database's home, not one a launcher may have put into $HOME.
  places.home = userDatabaseHome();
  if (places.home.empty()) places.home = environmentPath("HOME");
  places.config = environmentPath("XDG_CONFIG_HOME");
  if (places.config.empty() && !places.home.empty()) places.config = places.home / ".config";

  auto dataHome = environmentPath("XDG_DATA_HOME");
  if (dataHome.empty() && !places.home.empty()) dataHome = places.home / ".local/share";
  if (!dataHome.empty()) places.applications.push_back(dataHome / "applications");
  std::string dataDirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= dataDirs.size()) {
    size_t end = dataDirs.find(':', start);
    if (end == std::string::npos) end = dataDirs.size();
    std::filesystem::path folder(dataDirs.substr(start, end - start));
    if (folder.is_absolute()) places.applications.push_back(folder / "applications");
    start = end + 1;
  }
  return places;
}

const std::vector<ImportSource>& ImportSource::allCases() {
  static const std::vector<ImportSource> list{
      ImportSource(Kind::mountainDuck), ImportSource(Kind::cyberduck),
      ImportSource(Kind::fileZilla), ImportSource(Kind::rclone)};
  return list;
}

std::optional<ImportSource> ImportSource::make(std::string_view title) {
  for (const auto& entry : cases())
    if (entry.title == title) return ImportSource(entry.kind);
  return std::nullopt;
}

const std::string& ImportSource::title() const {
  return info(kind_).title;
}

ImportSource::Location ImportSource::location(const Places& places) const {
  const auto& entry = info(kind_);
  const auto& base = entry.inConfig ? places.config : places.home;
  if (base.empty()) return {{}, entry.isDirectory};
  auto path = base / entry.place;
  // A folder's location ends in a separator, as a folder address does.
  if (entry.isDirectory) path /= "";
  return {path, entry.isDirectory};
}

bool ImportSource::isInstalled(const Places& places) const {
  auto hasDesktopEntry = [&](Kind kind) {
    for (const auto& folder : places.applications)
      for (const auto& name : info(kind).desktopEntries)
        if (isReadableFile(folder / name)) return true;
    return false;
  };
  if (hasDesktopEntry(kind_)) return true;
  // Both bookmark programs keep their bookmarks in one folder: with Cyberduck installed it is
  // Cyberduck's, not a sign of Mountain Duck.
  if (kind_ == Kind::mountainDuck && hasDesktopEntry(Kind::cyberduck)) return false;
  auto where = location(places);
  return where.isDirectory ? isReadableFolder(where.path) : isReadableFile(where.path);
}

std::vector<ImportSource> ImportSource::available(const Places& places) {
  std::vector<ImportSource> sources;
  for (const auto& source : allCases())
    if (source.isInstalled(places)) sources.push_back(source);
  if (std::find(sources.begin(), sources.end(), ImportSource(Kind::mountainDuck)) != sources.end())
    std::erase(sources, ImportSource(Kind::cyberduck));
  return sources;
}

std::optional<std::pair<std::string, std::string>> ImportSource::backendForProtocol(
    std::string_view protocol) {
  // Constant data only: a reading the process no longer waits for may still look here while
  // the process exits.
  struct Entry {
    std::string_view protocol, preset, backend;
  };
  static constexpr Entry table[] = {
      {"ftp", "ftp", "ftp"}, {"ftps", "ftps", "ftp"},          {"sftp", "sftp", "sftp"},
      {"s3", "s3", "s3"},    {"dav", "webdav-http", "webdav"}, {"davs", "webdav-https", "webdav"},
      {"smb", "smb", "smb"},
  };
  for (const auto& entry : table)
    if (entry.protocol == protocol)
      return std::pair{std::string(entry.preset), std::string(entry.backend)};
  return std::nullopt;
}

ImportSource::Reading ImportSource::reading(const std::filesystem::path& path,
                                            std::stop_token stop) const {
  switch (kind_) {
    case Kind::mountainDuck:
    case Kind::cyberduck: return {readBookmarks(path, std::move(stop)), std::nullopt};
    case Kind::fileZilla: return {readSiteManager(path, std::move(stop)), std::nullopt};
    case Kind::rclone: return rcloneConfigFile(path, std::move(stop));
  }
  return {};
}

std::map<std::string, std::string> ImportSource::serverParameters(const std::string& host,
                                                                  const std::string& port,
                                                                  const std::string& user) {
  std::map<std::string, std::string> parameters;
  for (const auto& [key, value] : {std::pair{"host", &host}, {"port", &port}, {"user", &user}})
    if (!value->empty()) parameters.emplace(key, *value);
  return parameters;
}

}  // namespace tarnwick
