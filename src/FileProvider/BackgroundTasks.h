#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick {

// Runs pieces of work that nobody waits for, each on a thread of its own, and keeps track of
// them so that none outlives its owner: destroying the set waits for the work still running.
// Work is never cancelled from here; it ends on its own.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `work` at once. An exception that leaves `work` is swallowed: the work reports
  // its outcome through its own completions. Throws std::system_error when no thread can be
  // started; the work has then not run.
  void start(std::function<void()> work);

  // Waits until no work runs (work started meanwhile included).
  void waitUntilIdle();
  std::size_t running() const;

 private:
  // Shared with the threads, so that a thread that ends after its owner let go of the set
  // (the owner's last reference was dropped inside the work) still has it.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t nextID = 0;
    std::map<std::size_t, std::thread> threads;
    // Threads whose work has ended, joined by the next start() or by the destructor.
    std::vector<std::thread> ended;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnwick
