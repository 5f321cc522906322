#include "FileProvider/BackgroundTasks.h"

namespace tarnwick {

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else if (thread.joinable())
      thread.join();
  }
  threads.clear();
}

}  // namespace

BackgroundTasks::~BackgroundTasks() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(state_->mutex);
    // When the set is let go of from inside one of its own tasks, that task cannot be
    // waited for; it finishes on its own.
    state_->idle.wait(lock, [&] {
      for (const auto& [id, thread] : state_->threads)
        if (thread.get_id() != std::this_thread::get_id()) return false;
      return true;
    });
    for (auto& [id, thread] : state_->threads) threads.push_back(std::move(thread));
    state_->threads.clear();
    for (auto& thread : state_->ended) threads.push_back(std::move(thread));
    state_->ended.clear();
  }
  joinAll(threads);
}

void BackgroundTasks::start(std::function<void()> work) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mutex);
    ended.swap(state_->ended);
    auto id = state_->nextID++;
    // The thread reports its end under the lock, so never before it has been stored here.
    state_->threads.emplace(id, std::thread([state = state_, id, work = std::move(work)]() mutable {
                              try {
                                work();
                              } catch (...) {
                              }
                              // What the work held goes before its end is reported.
                              work = nullptr;
                              std::lock_guard lock(state->mutex);
                              auto found = state->threads.find(id);
                              if (found != state->threads.end()) {
                                state->ended.push_back(std::move(found->second));
                                state->threads.erase(found);
                              }
                              state->idle.notify_all();
                            }));
  }
  joinAll(ended);
}

void BackgroundTasks::waitUntilIdle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->threads.empty(); });
}

std::size_t BackgroundTasks::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace tarnwick
