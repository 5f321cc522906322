#pragma once

#include <functional>
#include <string>

namespace tarnwick::platform {

// The desktop's ways of opening things for the user, through the freedesktop helpers
// (`xdg-open`), always started with an argument vector, never through a shell.
class Workspace {
 public:
  // Opens a web page in the user's browser. Only http and https addresses are opened; returns
  // false for anything else and when the helper cannot be started. Does not wait for the
  // browser.
  static bool openURL(const std::string& address);

  // Tests replace the desktop: the handler receives every address that would be opened.
  static void setOpenHandler(std::function<bool(const std::string&)> handler);
};

}  // namespace tarnwick::platform
