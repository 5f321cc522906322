#pragma once

#include "App/Model/S3ChangeEventsService.h"
#include "App/S3Events/S3ChangeEvents.h"

namespace tarnwick {

// The model's S3 change listener: change events of the mounted Amazon S3 drives.
class S3ChangeListener : public S3ChangeEventsService {
 public:
  explicit S3ChangeListener(
      S3ChangeEvents::Services services = S3ChangeEvents::Services::standard())
      : events_(std::move(services)) {}

  void update(const std::vector<Connection>& connections, RcloneDaemon& daemon) override {
    events_.update(connections, daemon);
  }
  void stop(const Connection& connection, RcloneDaemon& daemon) override {
    // What could not be removed now is retried later with the keys read here, so the
    // remote may go whatever the outcome.
    events_.stop(connection, daemon);
  }

  S3ChangeEvents& events() { return events_; }

 private:
  S3ChangeEvents events_;
};

}  // namespace tarnwick
