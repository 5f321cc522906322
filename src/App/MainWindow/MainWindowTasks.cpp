/*
 * Runs blocking work on detached threads and brings results back through the main queue. A task
 * and its thread share one stop source, so the thread can outlive the task object and still see
 * that it was cancelled.
 */
#include "App/MainWindow/MainWindowTasks.h"

#include <atomic>
#include <thread>

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainQueue.h"

namespace tarnwick {

namespace {

std::atomic<int> runningThreads{0};

void startThread(std::function<void()> body) {
  // Raised on the caller's thread, so running() counts the work before its thread has begun.
  ++runningThreads;
  std::thread([body = std::move(body)]() mutable {
    {
      // What the work holds goes with it, before it counts as ended.
      auto run = std::move(body);
      try {
        run();
      } catch (const std::exception& error) {
        platform::Logger("app.tarnwick.mac", "app")
            .error(std::string("A window's background work failed: ") + error.what());
      } catch (...) {
      }
    }
    --runningThreads;
  }).detach();
}

}  // namespace

void ScreenWork::detached(std::function<void()> work) {
  startThread(std::move(work));
}

int ScreenWork::running() {
  return runningThreads.load();
}

struct ScreenTask::State {
  std::stop_source stop;
};

ScreenTask::ScreenTask(Work work) : state_(std::make_shared<State>()) {
  startThread([state = state_, work = std::move(work)] {
    Deliver deliver = [state](std::function<void()> onMain) {
      platform::MainQueue::shared().post([state, onMain = std::move(onMain)] {
        // Checked on the main queue when the posted block runs, so a cancel that came after
        // posting still drops the delivery.
        if (!state->stop.stop_requested()) onMain();
      });
    };
    work(state->stop.get_token(), deliver);
  });
}

ScreenTask::~ScreenTask() {
  cancel();
}

void ScreenTask::cancel() {
  state_->stop.request_stop();
}

bool ScreenTask::isCancelled() const {
  return state_->stop.stop_requested();
}

}  // namespace tarnwick
