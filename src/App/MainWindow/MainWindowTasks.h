#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace tarnwick {

// Blocking work of the main window's screens (model operations, engine queries), each on a
// thread of its own. No one ever waits for such a thread: the work may need the main queue
// to finish, and the main thread must never wait for it. What the work needs, it keeps alive
// through its own captures.
class ScreenWork {
 public:
  // Work that belongs to no screen: it runs to its end even when the screen has gone.
  static void detached(std::function<void()> work);
  // Threads of either kind still running; tests wait for none before they look.
  static int running();
};

// A screen's own piece of blocking work. Cancelling the task, or dropping it, asks the work to
// stop, and from then on whatever it delivers is dropped. The work hands what it found to
// `deliver`, which runs it on the main queue while the task still stands; as cancelling
// happens on the main queue too, a delivery never reaches a screen that has gone.
class ScreenTask {
 public:
  using Deliver = std::function<void(std::function<void()> onMain)>;
  using Work = std::function<void(std::stop_token, const Deliver&)>;

  explicit ScreenTask(Work work);
  ~ScreenTask();
  ScreenTask(const ScreenTask&) = delete;
  ScreenTask& operator=(const ScreenTask&) = delete;

  void cancel();
  bool isCancelled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick
