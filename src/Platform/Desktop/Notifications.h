#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::platform {

// Named notifications between the programs of one user that share a container. A
// notification carries nothing but its name. Each centre that observes something binds one
// datagram socket in "<container>/Run/" (a folder private to the user); posting sends the
// name to every socket there, the poster's own included, without ever blocking. Sockets left
// behind by programs that ended are removed by the next post that finds them dead.
class DistributedNotificationCenter {
 public:
  using ObserverToken = uint64_t;

  // Creates the run folder (0700) when needed; throws when it can't be had safely.
  explicit DistributedNotificationCenter(std::filesystem::path container);
  ~DistributedNotificationCenter();
  DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
  DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

  // Delivered to every observer of the name in every program that is listening now;
  // nothing is queued for programs that aren't.
  void post(const std::string& name);

  // The handler runs on the centre's own receiving thread, one notification at a time;
  // code that owns main-thread state hands the work on to the main queue from there.
  ObserverToken addObserver(const std::string& name, std::function<void()> handler);
  // Returns once the handler is not running and will not run again, so what it uses may go
  // away. From inside that handler it returns at once (the handler is still running then).
  void removeObserver(ObserverToken token);

  const std::filesystem::path& runDirectory() const { return runDirectory_; }

  // A handler may destroy its centre; the receiving thread then ends on its own.

  // The process's centre, set once by the program at start (with its shared container).
  static std::shared_ptr<DistributedNotificationCenter> defaultCenter();
  static void setDefaultCenter(std::shared_ptr<DistributedNotificationCenter> center);

 private:
  // What the receiving thread uses, shared with it so that it can outlive the centre.
  struct Listener;
  void startListening();  // with the listener's mutex held

  std::filesystem::path runDirectory_;
  int directoryFd_ = -1;
  std::shared_ptr<Listener> listener_;
  std::jthread receiver_;
};

}  // namespace tarnwick::platform
