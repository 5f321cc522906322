#include "App/Program/SingleInstance.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>

#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {
constexpr const char* activateMessage = "activate\n";
}

SingleInstance::SingleInstance(std::filesystem::path runDirectory)
    : runDirectory_(std::move(runDirectory)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

std::filesystem::path SingleInstance::defaultRunDirectory() {
  return containerSubdirectory("Run");
}

std::filesystem::path SingleInstance::socketPath() const {
  return runDirectory_ / "app.tarnwick.mac.instance";
}

bool SingleInstance::claim(std::function<void()> onActivate) {
  std::error_code error;
  std::filesystem::create_directories(runDirectory_, error);
  std::filesystem::permissions(runDirectory_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  lock_ = std::make_unique<QLockFile>(
      QString::fromStdString((runDirectory_ / "app.tarnwick.mac.lock").string()));
  // A lock left by a process that ended is taken over; a live holder keeps it.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    lock_.reset();
    return false;
  }
  auto path = QString::fromStdString(socketPath().string());
  // We hold the lock, so a socket file there is left over from a process that ended.
  QLocalServer::removeServer(path);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) return true;  // still the one instance; later launches just end
  QObject::connect(
      server_.get(), &QLocalServer::newConnection, server_.get(),
      [this, onActivate = std::move(onActivate)] {
        while (auto* socket = server_->nextPendingConnection()) {
          QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onActivate] {
            if (!socket->canReadLine()) return;
            auto line = socket->readLine();
            socket->disconnectFromServer();
            if (line == activateMessage && onActivate) onActivate();
          });
          QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
      });
  return true;
}

bool SingleInstance::handOver(int timeoutMilliseconds) {
  auto path = QString::fromStdString(socketPath().string());
  QElapsedTimer timer;
  timer.start();
  // The running instance may be between taking its lock and listening.
  while (true) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.waitForConnected(std::max(1, timeoutMilliseconds - int(timer.elapsed())))) {
      socket.write(activateMessage);
      bool sent =
          socket.waitForBytesWritten(std::max(1, timeoutMilliseconds - int(timer.elapsed())));
      socket.disconnectFromServer();
      return sent;
    }
    if (timer.elapsed() >= timeoutMilliseconds) return false;
    QThread::msleep(50);
  }
}

}  // namespace tarnwick
