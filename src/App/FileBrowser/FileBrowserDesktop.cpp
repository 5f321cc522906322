#include "App/FileBrowser/FileBrowserDesktop.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Platform/Foundation/DetachedProcess.h"
#include "Platform/Foundation/Error.h"
#include "Shared/Localization.h"

namespace tarnwick {

NoApplicationError::NoApplicationError(const std::string& fileName)
    : Error(localized("No application on this computer opens “%@”.", fileName)) {}

namespace {

class DesktopFileOpener : public FileOpener {
 public:
  void open(const std::filesystem::path& file) override {
    using platform::DetachedProcess;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    auto environment = DetachedProcess::inheritedEnvironment(
        {"PATH", "HOME", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
         "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
         "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "LANG", "LC_ALL"});
    // An absolute path, so the opener can never read it as an option of its own.
    auto absolute = std::filesystem::absolute(file).string();
    std::vector<std::string> arguments{absolute};
    auto opener = DetachedProcess::findProgram({"xdg-open"}, folders);
    if (!opener) {
      opener = DetachedProcess::findProgram({"gio"}, folders);
      arguments = {"open", absolute};
    }
    if (!opener)
      throw Error(localized("No application could open “%@”: this computer has no xdg-open.",
                            file.filename().string()));
    auto pid = DetachedProcess::spawn(*opener, arguments, environment);
    // The opener ends at once when nothing opens the type; with an application it may wait
    // for that application, and is then left to end whenever it does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    for (;;) {
      int status = 0;
      auto ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) {
        // xdg-open: 3 no tool or application for the type, 4 the opening failed; gio open: 1.
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
          throw NoApplicationError(file.filename().string());
        return;
      }
      if (ended < 0 && errno != EINTR) return;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    DetachedProcess::reapInBackground(pid);
  }
};

}  // namespace

std::shared_ptr<FileOpener> FileOpener::desktop() {
  static const auto opener = std::make_shared<DesktopFileOpener>();
  return opener;
}

}  // namespace tarnwick
