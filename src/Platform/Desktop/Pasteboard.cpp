#include "Platform/Desktop/Pasteboard.h"

#include <cstdlib>
#include <mutex>

#include "Platform/Foundation/DetachedProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/LocalizedText.h"

namespace tarnwick::platform {

namespace {

std::mutex generalLock;
std::shared_ptr<Pasteboard> generalPasteboard;

class ClipboardError : public Error {
 public:
  using Error::Error;
};

}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() {
  std::lock_guard lock(generalLock);
  if (!generalPasteboard) generalPasteboard = std::make_shared<ClipboardToolPasteboard>();
  return generalPasteboard;
}

void Pasteboard::setGeneral(std::shared_ptr<Pasteboard> pasteboard) {
  std::lock_guard lock(generalLock);
  generalPasteboard = std::move(pasteboard);
}

void ClipboardToolPasteboard::setString(const std::string& text) {
  const char* path = std::getenv("PATH");
  std::string searchPath = path ? path : "/usr/local/bin:/usr/bin:/bin";
  auto environment = DetachedProcess::inheritedEnvironment(
      {"PATH", "HOME", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "LANG"});

  std::optional<std::filesystem::path> tool;
  std::vector<std::string> arguments;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  if (wayland && *wayland) {
    tool = DetachedProcess::findProgram({"wl-copy"}, searchPath);
    arguments = {"--type", "text/plain;charset=utf-8"};
  }
  if (!tool && x11 && *x11) {
    tool = DetachedProcess::findProgram({"xclip"}, searchPath);
    arguments = {"-selection", "clipboard", "-in"};
  }
  if (!tool)
    throw ClipboardError(tableText(
        "The clipboard can’t be reached: no desktop session with wl-copy or xclip was found."));

  auto pid = DetachedProcess::spawn(*tool, arguments, environment, text);
  // Both tools fork a copy that serves the clipboard and let the first one end at once.
  auto status = DetachedProcess::waitForExit(pid, std::chrono::seconds(10));
  if (!status || *status != 0)
    throw ClipboardError(tableText("The clipboard tool “%@” failed.", tool->filename().string()));
}

}  // namespace tarnwick::platform
