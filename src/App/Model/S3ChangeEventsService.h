#pragma once

#include <vector>

#include "Shared/Connection.h"

namespace tarnwick {

class RcloneDaemon;

// What the model asks of the S3 change listener. The listener itself lives with the S3
// change events; the program hands one to the model.
class S3ChangeEventsService {
 public:
  virtual ~S3ChangeEventsService() = default;
  // Watches the mounted "s3" connections of the list while the feature is on and stops
  // every other watcher. Main thread; returns at once.
  virtual void update(const std::vector<Connection>& connections, RcloneDaemon& daemon) = 0;
  // Ends the connection's watcher and removes what was set up for it in the user's account.
  // Blocks (a worker's call); reads the engine remote, so it runs before the remote goes.
  // Never fails.
  virtual void stop(const Connection& connection, RcloneDaemon& daemon) = 0;
};

// The listener of a program that has none: watches nothing and has nothing to clean up.
class NoS3ChangeEvents : public S3ChangeEventsService {
 public:
  void update(const std::vector<Connection>&, RcloneDaemon&) override {}
  void stop(const Connection&, RcloneDaemon&) override {}
};

}  // namespace tarnwick
