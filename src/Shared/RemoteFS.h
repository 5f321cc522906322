#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Shared/RcloneDaemon.h"

namespace tarnwick {

// File work on one engine remote: a connection's storage below its root folder. A plain value,
// made whenever needed; every operation is one or a few engine commands through `daemon`.
// Paths are relative to `root`, "/"-separated, without a leading "/"; the empty path is the
// root itself.
struct RemoteFS {
  std::string remote;  // the engine remote's name: the connection's id
  std::string root;    // the folder inside the remote; outer "/" do not matter
  std::shared_ptr<RcloneDaemon> daemon;

  // The engine's name for a path: "<remote>:" followed by root and path joined with "/",
  // with every "/" stripped from both ends (inner ones stay).
  std::string fsString(std::string_view path) const;
};

}  // namespace tarnwick
