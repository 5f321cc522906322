#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <filesystem>
#include <functional>
#include <memory>

namespace tarnwick {

// One running application per user: the first launch holds a lock and listens; a later launch
// finds the lock taken, asks the running one to come forward and ends. Both live in the shared
// container's private "Run" folder.
class SingleInstance {
 public:
  // `runDirectory` holds the lock and the socket (the container's "Run" folder by default).
  explicit SingleInstance(std::filesystem::path runDirectory = defaultRunDirectory());
  ~SingleInstance();

  static std::filesystem::path defaultRunDirectory();

  // True when this process is now the running instance; `onActivate` then runs on the main
  // thread each time a later launch hands over.
  bool claim(std::function<void()> onActivate);

  // From a later launch: asks the running instance to come forward. False when none answered
  // within `timeoutMilliseconds`.
  bool handOver(int timeoutMilliseconds = 5000);

 private:
  std::filesystem::path socketPath() const;

  std::filesystem::path runDirectory_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace tarnwick
