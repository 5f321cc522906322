#include "DriveHost/ServerDial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"

namespace tarnwick {

using platform::CancellationError;
using platform::FileProviderError;
using Clock = std::chrono::steady_clock;

namespace {

// A setting as the engine hands it: a text, or now and then a number or a boolean.
std::string setting(const JSON& settings, const char* key) {
  auto found = settings.find(key);
  if (found == settings.end()) return "";
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number_integer()) return std::to_string(found->get<long long>());
  if (found->is_boolean()) return found->get<bool>() ? "true" : "false";
  return "";
}

std::optional<int> portOf(const std::string& text, int standard) {
  if (text.empty()) return standard;
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

[[noreturn]] void unreachable() {
  throw FileProviderError(FileProviderError::serverUnreachable);
}

// Ends a poll when `stop` asks to stop: an event descriptor that becomes readable.
class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        callback_(std::in_place, std::move(stop), Signal{fd_}) {}
  ~StopSignal() {
    callback_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int fd() const { return fd_; }

 private:
  struct Signal {
    int fd;
    void operator()() const {
      uint64_t one = 1;
      if (fd >= 0) {
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
      }
    }
  };
  int fd_;
  std::optional<std::stop_callback<Signal>> callback_;
};

// Waits until the socket is ready for `events`: true; false when the deadline passed.
// Throws CancellationError when `stop` asked to stop.
bool awaitSocket(int socket, short events, const StopSignal& signal, std::stop_token stop,
                 Clock::time_point deadline) {
  for (;;) {
    if (stop.stop_requested()) throw CancellationError();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{socket, events, 0}, {signal.fd(), POLLIN, 0}};
    // Without the event descriptor (none to be had), a stop is seen between short polls.
    bool signalled = signal.fd() >= 0;
    int ready = ::poll(fds, signalled ? 2 : 1,
                       static_cast<int>(std::min<long long>(left, signalled ? 60'000 : 100)));
    if (ready < 0 && errno != EINTR) unreachable();
    if (stop.stop_requested()) throw CancellationError();
    if (ready > 0 && fds[0].revents) return true;
  }
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};

// The server's addresses. The system's resolver can't be stopped, so it asks on a thread of its
// own, which is left to end by itself when the answer comes too late.
std::vector<Address> resolve(const ServerAddress& server, std::stop_token stop,
                             Clock::time_point deadline) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable_any answered;
    bool done = false;
    int error = 0;
    std::vector<Address> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  auto host = server.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::thread([lookup, host, port = std::to_string(server.port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::vector<Address> addresses;
    for (auto* entry = found; error == 0 && entry; entry = entry->ai_next) {
      if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address address;
      std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
      address.length = entry->ai_addrlen;
      address.family = entry->ai_family;
      addresses.push_back(address);
    }
    if (found) ::freeaddrinfo(found);
    std::lock_guard lock(lookup->mutex);
    lookup->done = true;
    lookup->error = error;
    lookup->addresses = std::move(addresses);
    lookup->answered.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  lookup->answered.wait_until(lock, stop, deadline, [&] { return lookup->done; });
  if (stop.stop_requested()) throw CancellationError();
  // No answer in time, an unknown name, or none the machine can reach.
  if (!lookup->done || lookup->error != 0 || lookup->addresses.empty()) unreachable();
  return lookup->addresses;
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects to one address: true; false when it refuses or can't be reached.
bool connectTo(Socket& socket, const Address& address, const StopSignal& signal,
               std::stop_token stop, Clock::time_point deadline) {
  socket.fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket.fd < 0) return false;
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
      0)
    return true;
  if (errno != EINPROGRESS) return false;
  if (!awaitSocket(socket.fd, POLLOUT, signal, stop, deadline)) unreachable();
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

std::optional<ServerAddress> serverAddressOf(const JSON& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto type = setting(settings, "type");
  ServerAddress server;
  server.host = setting(settings, "host");
  std::optional<int> port;
  if (type == "sftp") {
    // A command of its own (a jump host, a proxy) reaches the server some other way.
    if (!setting(settings, "ssh").empty()) return std::nullopt;
    port = portOf(setting(settings, "port"), 22);
    server.greets = true;
    server.farewell = "SSH-2.0-Tarnwick\r\n";
  } else if (type == "ftp") {
    port = portOf(setting(settings, "port"), 21);
    // Over implicit TLS the client speaks first.
    server.greets = setting(settings, "tls") != "true";
    server.farewell = "QUIT\r\n";
  } else if (type == "smb") {
    port = portOf(setting(settings, "port"), 445);
  } else {
    return std::nullopt;
  }
  if (!port || server.host.empty()) return std::nullopt;
  server.port = *port;
  return server;
}

void dialServer(const ServerAddress& server, double limit, std::stop_token stop) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::max(limit, 0.0)));
  StopSignal signal(stop);
  for (const auto& address : resolve(server, stop, deadline)) {
    Socket socket;
    if (!connectTo(socket, address, signal, stop, deadline)) continue;
    if (!server.greets) return;
    // Taken, the connection must now carry the server's first words.
    if (!awaitSocket(socket.fd, POLLIN, signal, stop, deadline)) unreachable();
    char greeting[256];
    ssize_t n;
    do {
      n = ::recv(socket.fd, greeting, sizeof greeting, 0);
    } while (n < 0 && errno == EINTR);
    // Closed, or reset, before a word: nothing there serves.
    if (n <= 0) unreachable();
    [[maybe_unused]] auto sent = ::send(socket.fd, server.farewell.data(), server.farewell.size(),
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  unreachable();
}

}  // namespace tarnwick
