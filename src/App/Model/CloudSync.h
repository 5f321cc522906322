#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tarnwick {

class AppModel;

// Keeps the connection definitions in step across the user's machines. The model makes one
// on first use and calls start() at the end of its start-up, and syncNow() after a
// connection was added or removed.
//
// This build has no cross-machine store yet: a pass only reports that, and only when the
// user switched sync on ("iCloudSync").
class CloudSync {
 public:
  // Refers to the model without keeping it alive.
  explicit CloudSync(std::weak_ptr<AppModel> model);
  virtual ~CloudSync() = default;
  CloudSync(const CloudSync&) = delete;
  CloudSync& operator=(const CloudSync&) = delete;

  // Main thread.
  bool enabled() const;
  std::optional<std::string> failure() const { return failure_; }

  // Starts the periodic passes when sync is on. Main thread; returns at once.
  virtual void start();
  // One pass. Blocks (a worker's call); never fails.
  virtual void syncNow();

 protected:
  std::weak_ptr<AppModel> model_;

 private:
  std::optional<std::string> failure_;
};

}  // namespace tarnwick
