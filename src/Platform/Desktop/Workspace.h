#pragma once

#include <memory>

#include "Platform/Foundation/URL.h"

namespace tarnwick::platform {

// Opens things the way the desktop's user expects.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a web page in the default browser. Only http and https addresses are opened;
  // anything else is refused with false. True once the opener was started.
  virtual bool openURL(const URL& url) = 0;

  // The process's workspace (an XdgWorkspace unless a test sets its own).
  static std::shared_ptr<Workspace> shared();
  static void setShared(std::shared_ptr<Workspace> workspace);

  // Whether the address is one openURL passes on.
  static bool isWebAddress(const URL& url);
};

// xdg-open, started with an argument vector.
class XdgWorkspace : public Workspace {
 public:
  bool openURL(const URL& url) override;
};

}  // namespace tarnwick::platform
