#pragma once

#include <filesystem>
#include <memory>

#include "Platform/Foundation/URL.h"

namespace tarnwick {

// The desktop services the model asks for: a web page in the browser, a folder in the file
// manager. Blocking calls, made from a worker.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens an http or https address in the default browser; false when it could not.
  virtual bool openURL(const platform::URL& url) = 0;
  // Shows the folder in the user's file manager. Throws tarnwick::Error when it could not.
  virtual void openFolder(const std::filesystem::path& folder) = 0;
  // Shows the item (a file or a folder) selected in the folder that holds it; where the file
  // manager cannot select, opens that folder. Throws tarnwick::Error when nothing could.
  virtual void showItem(const std::filesystem::path& item) { openFolder(item.parent_path()); }

  // The desktop's own: the file manager through its FileManager1 interface on the session
  // bus, else "xdg-open"; programs are run with an argument vector, never through a shell.
  static std::shared_ptr<Workspace> desktop();
};

}  // namespace tarnwick
