#pragma once

namespace tarnwick {

// Runs the process's main queue on Qt's event loop: closures posted from any thread run on
// the thread of the QApplication. Call once the QApplication exists; the returned guard hands
// the queue back before the QApplication goes.
class QtMainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue();
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;
};

}  // namespace tarnwick
