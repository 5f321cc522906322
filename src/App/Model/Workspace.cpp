#include "App/Model/Workspace.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Process.h"

extern char** environ;

namespace tarnwick {

namespace {

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  return environment;
}

std::optional<std::filesystem::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::filesystem::path candidate =
        std::filesystem::path(folders.substr(start, end - start)) / name;
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Runs the program with its arguments and waits for it; true when it exited with status 0.
bool runProgram(const std::string& name, std::vector<std::string> arguments) {
  auto program = findProgram(name);
  if (!program) return false;
  try {
    platform::Process::Configuration configuration;
    configuration.executable = *program;
    configuration.arguments = std::move(arguments);
    configuration.environment = inheritedEnvironment();
    auto process = platform::Process::run(std::move(configuration));
    process->closeStandardInput();
    process->waitUntilExit();
    return process->terminationStatus() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// "file://" and the path with every byte outside the unreserved set escaped, so the address
// holds no "," (which dbus-send would take for a separator) and no blank.
std::string fileURI(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 15]);
    }
  }
  return uri;
}

class DesktopWorkspace : public Workspace {
 public:
  bool openURL(const platform::URL& url) override {
    auto scheme = url.scheme();
    if (scheme != "http" && scheme != "https") return false;
    return runProgram("xdg-open", {url.string()});
  }

  void openFolder(const std::filesystem::path& folder) override {
    if (!std::filesystem::is_directory(folder))
      throw Error("The folder " + folder.string() + " isn't there.");
    if (runProgram("dbus-send",
                   {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                    "--type=method_call", "/org/freedesktop/FileManager1",
                    "org.freedesktop.FileManager1.ShowFolders", "array:string:" + fileURI(folder),
                    "string:"}))
      return;
    if (runProgram("xdg-open", {folder.string()})) return;
    throw Error("No file manager could open " + folder.string() + ".");
  }

  void showItem(const std::filesystem::path& item) override {
    if (runProgram("dbus-send",
                   {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                    "--type=method_call", "/org/freedesktop/FileManager1",
                    "org.freedesktop.FileManager1.ShowItems", "array:string:" + fileURI(item),
                    "string:"}))
      return;
    // Without a file manager that selects, the folder opens as it is.
    auto folder = std::filesystem::is_directory(item) ? item : item.parent_path();
    if (runProgram("xdg-open", {folder.string()})) return;
    throw Error("No file manager could open " + folder.string() + ".");
  }
};

}  // namespace

std::shared_ptr<Workspace> Workspace::desktop() {
  static const auto workspace = std::make_shared<DesktopWorkspace>();
  return workspace;
}

}  // namespace tarnwick
