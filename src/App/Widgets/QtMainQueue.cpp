#include "App/Widgets/QtMainQueue.h"

#include <QCoreApplication>
#include <thread>

#include "Platform/Foundation/MainQueue.h"

namespace tarnwick {

QtMainQueue::QtMainQueue() {
  auto* application = QCoreApplication::instance();
  platform::MainQueue::shared().setDispatcher(
      [application](std::function<void()> closure) {
        QMetaObject::invokeMethod(application, std::move(closure), Qt::QueuedConnection);
      },
      std::this_thread::get_id());
}

QtMainQueue::~QtMainQueue() {
  // Closures posted after this wait in the queue instead of reaching a gone event loop.
  platform::MainQueue::shared().setDispatcher({}, std::this_thread::get_id());
}

}  // namespace tarnwick
