#include "Platform/Desktop/Notifications.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

namespace tarnwick::platform {

namespace {

constexpr std::string_view socketSuffix = ".socket";
// Longer names are no notification of ours.
constexpr size_t maximumNameLength = 1024;

std::mutex defaultMutex;
std::shared_ptr<DistributedNotificationCenter> defaultInstance;

// The socket address of a file in the run folder. Paths too long for a socket address go
// through the folder's open descriptor instead, which the kernel resolves the same way.
bool socketAddress(const std::filesystem::path& directory, int directoryFd, const std::string& file,
                   sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string path = (directory / file).string();
  if (path.size() >= sizeof address.sun_path)
    path = "/proc/self/fd/" + std::to_string(directoryFd) + "/" + file;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace

struct DistributedNotificationCenter::Listener {
  struct Observer {
    std::string name;
    std::function<void()> handler;
  };

  std::mutex mutex;
  std::condition_variable idle;  // a delivery ended
  std::map<ObserverToken, Observer> observers;
  ObserverToken nextToken = 1;
  ObserverToken delivering = 0;  // the observer whose handler runs now
  std::thread::id thread;
  int socket = -1;
  int wakeFd = -1;
  std::filesystem::path socketPath;

  ~Listener() {
    if (socket >= 0) {
      ::close(socket);
      std::error_code ignored;
      std::filesystem::remove(socketPath, ignored);
    }
    if (wakeFd >= 0) ::close(wakeFd);
  }

  static void receiveLoop(std::shared_ptr<Listener> self, std::stop_token stop);
  void deliver(const std::string& name, const std::stop_token& stop);
};

DistributedNotificationCenter::DistributedNotificationCenter(std::filesystem::path container)
    : runDirectory_(std::move(container) / "Run") {
  if (!createDirectories(runDirectory_, 0700))
    throw Error("The folder “" + runDirectory_.string() + "” can’t be created.");
  struct stat info {};
  if (::lstat(runDirectory_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::getuid())
    throw Error("The folder “" + runDirectory_.string() + "” doesn’t belong to this user.");
  // Only this user may reach the sockets: the folder's mode is the access check.
  if ((info.st_mode & 077) != 0 && ::chmod(runDirectory_.c_str(), 0700) != 0)
    throw Error("The folder “" + runDirectory_.string() + "” can’t be made private.");
  directoryFd_ = ::open(runDirectory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd_ < 0) throw Error("The folder “" + runDirectory_.string() + "” can’t be opened.");
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  if (receiver_.joinable()) {
    receiver_.request_stop();
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(listener_->wakeFd, &one, sizeof one);
    // A handler that destroys its centre runs on the receiving thread, which can't wait for
    // itself: it ends after that handler, and the listener it shares goes with it.
    if (receiver_.get_id() == std::this_thread::get_id())
      receiver_.detach();
    else
      receiver_.join();
  }
  listener_.reset();
  if (directoryFd_ >= 0) ::close(directoryFd_);
}

void DistributedNotificationCenter::post(const std::string& name) {
  if (name.empty() || name.size() > maximumNameLength) return;
  int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return;
  std::error_code error;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(runDirectory_, error)) {
    auto file = entry.path().filename().string();
    if (file.ends_with(socketSuffix)) files.push_back(file);
  }
  for (const auto& file : files) {
    sockaddr_un address;
    socklen_t length;
    if (!socketAddress(runDirectory_, directoryFd_, file, address, length)) continue;
    auto sent = ::sendto(sender, name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&address), length);
    if (sent < 0 && errno == ECONNREFUSED) {
      // Nobody is bound there any more: its program ended without cleaning up.
      struct stat info {};
      if (::fstatat(directoryFd_, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISSOCK(info.st_mode))
        ::unlinkat(directoryFd_, file.c_str(), 0);
    }
    // A full queue (EAGAIN) drops this one notification: observers only learn that
    // something happened, and a later post tells them again.
  }
  ::close(sender);
}

DistributedNotificationCenter::ObserverToken DistributedNotificationCenter::addObserver(
    const std::string& name, std::function<void()> handler) {
  if (!listener_) listener_ = std::make_shared<Listener>();
  std::lock_guard lock(listener_->mutex);
  if (!receiver_.joinable()) startListening();
  auto token = listener_->nextToken++;
  listener_->observers[token] = Listener::Observer{name, std::move(handler)};
  return token;
}

void DistributedNotificationCenter::removeObserver(ObserverToken token) {
  if (!listener_) return;
  std::unique_lock lock(listener_->mutex);
  listener_->observers.erase(token);
  if (listener_->thread == std::this_thread::get_id()) return;
  listener_->idle.wait(lock, [&] { return listener_->delivering != token; });
}

void DistributedNotificationCenter::startListening() {
  auto file =
      std::to_string(::getpid()) + "-" + makeUUID().substr(0, 8) + std::string(socketSuffix);
  sockaddr_un address;
  socklen_t length;
  if (!socketAddress(runDirectory_, directoryFd_, file, address, length))
    throw Error("The notification socket can’t be named.");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    throw Error(std::string("The notification socket can’t be made: ") + std::strerror(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    int saved = errno;
    ::close(fd);
    throw Error(std::string("The notification socket can’t be bound: ") + std::strerror(saved));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    ::unlinkat(directoryFd_, file.c_str(), 0);
    throw Error("The notification listener can’t be started.");
  }
  listener_->socket = fd;
  listener_->wakeFd = wake;
  listener_->socketPath = runDirectory_ / file;
  receiver_ = std::jthread(
      [listener = listener_](std::stop_token stop) { Listener::receiveLoop(listener, stop); });
  listener_->thread = receiver_.get_id();
}

void DistributedNotificationCenter::Listener::receiveLoop(std::shared_ptr<Listener> self,
                                                          std::stop_token stop) {
  std::vector<char> buffer(maximumNameLength + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{self->socket, POLLIN, 0}, {self->wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop.stop_requested() || (fds[1].revents & POLLIN)) return;
    for (;;) {
      iovec vector{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      auto got = ::recvmsg(self->socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (got < 0) break;
      if (static_cast<size_t>(got) > maximumNameLength || (message.msg_flags & MSG_TRUNC)) continue;
      // The folder already keeps other users out; the sender's credentials make sure.
      bool fromThisUser = false;
      for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
          ucred credentials;
          std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
          fromThisUser = credentials.uid == ::getuid();
        }
      }
      if (!fromThisUser) continue;
      self->deliver(std::string(buffer.data(), static_cast<size_t>(got)), stop);
      if (stop.stop_requested()) return;
    }
  }
}

void DistributedNotificationCenter::Listener::deliver(const std::string& name,
                                                      const std::stop_token& stop) {
  std::vector<ObserverToken> tokens;
  {
    std::lock_guard lock(mutex);
    for (const auto& [token, observer] : observers)
      if (observer.name == name) tokens.push_back(token);
  }
  for (auto token : tokens) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      // An observer removed since the notification came in hears nothing more.
      auto found = observers.find(token);
      if (stop.stop_requested()) return;
      if (found == observers.end()) continue;
      handler = found->second.handler;
      delivering = token;
    }
    // One observer's failure must not end the listening for everyone else.
    try {
      handler();
    } catch (...) {
    }
    handler = nullptr;  // what it holds goes before its remover is told it's done
    std::lock_guard lock(mutex);
    delivering = 0;
    idle.notify_all();
  }
}

std::shared_ptr<DistributedNotificationCenter> DistributedNotificationCenter::defaultCenter() {
  std::lock_guard lock(defaultMutex);
  if (!defaultInstance) throw Error("No notification centre has been set up for this program.");
  return defaultInstance;
}

void DistributedNotificationCenter::setDefaultCenter(
    std::shared_ptr<DistributedNotificationCenter> center) {
  std::lock_guard lock(defaultMutex);
  defaultInstance = std::move(center);
}

}  // namespace tarnwick::platform
