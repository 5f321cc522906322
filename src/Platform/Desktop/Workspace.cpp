#include "Platform/Desktop/Workspace.h"

#include <cstdlib>
#include <mutex>

#include "Platform/Foundation/DetachedProcess.h"
#include "Platform/Foundation/Error.h"

namespace tarnwick::platform {

namespace {
std::mutex sharedLock;
std::shared_ptr<Workspace> sharedWorkspace;
}  // namespace

std::shared_ptr<Workspace> Workspace::shared() {
  std::lock_guard lock(sharedLock);
  if (!sharedWorkspace) sharedWorkspace = std::make_shared<XdgWorkspace>();
  return sharedWorkspace;
}

void Workspace::setShared(std::shared_ptr<Workspace> workspace) {
  std::lock_guard lock(sharedLock);
  sharedWorkspace = std::move(workspace);
}

bool Workspace::isWebAddress(const URL& url) {
  auto scheme = url.scheme();
  if (scheme != "http" && scheme != "https") return false;
  // xdg-open would read an argument that begins with "-" as an option of its own.
  return !url.string().empty() && url.string().front() != '-';
}

bool XdgWorkspace::openURL(const URL& url) {
  if (!isWebAddress(url)) return false;
  const char* path = std::getenv("PATH");
  auto opener =
      DetachedProcess::findProgram({"xdg-open"}, path ? path : "/usr/local/bin:/usr/bin:/bin");
  if (!opener) return false;
  auto environment = DetachedProcess::inheritedEnvironment(
      {"PATH", "HOME", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
       "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
       "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "BROWSER", "LANG"});
  try {
    auto pid = DetachedProcess::spawn(*opener, {url.string()}, environment);
    // Some browsers keep xdg-open waiting until their window closes.
    DetachedProcess::reapInBackground(pid);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace tarnwick::platform
