#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Support/TestEnvironment.h"

namespace tarnwick::platform {
class Process;
}

namespace tarnwick::testing {

// `rclone serve <protocol>` over a temporary folder, on a port the system chooses.
class ServedFolder {
 public:
  // Throws std::runtime_error when the server does not start.
  ServedFolder(const std::string& protocol, std::vector<std::string> extra);
  ~ServedFolder();
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;

  int port() const { return port_; }
  std::filesystem::path folder() const { return home_.path() / "served"; }

  // Ends the server and waits until it has ended: its port refuses connections.
  void stop();
  // Serves the folder again on the same port. Throws std::runtime_error when it can't.
  void start();
  // Stops the server where it stands: the system still takes connections on its port, and
  // nothing answers them or those it had. thaw() lets it go on.
  void freeze();
  void thaw();

 private:
  void launch(const std::string& address);

  std::string protocol_;
  std::vector<std::string> extra_;
  TemporaryDirectory home_;
  std::shared_ptr<platform::Process> process_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  int port_ = 0;
  bool listening_ = false;
  bool ended_ = false;
};

}  // namespace tarnwick::testing
