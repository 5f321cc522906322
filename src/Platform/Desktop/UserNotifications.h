#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::platform {

// A notice for the user, shown at once.
struct NotificationRequest {
  // Names the notice: a second notice of the same identifier replaces the first on screen.
  std::string identifier;
  std::string title;
  std::optional<std::string> body;
};

// The desktop's notices for the user.
class UserNotificationCenter {
 public:
  // The only option the programs ask for.
  static constexpr unsigned alertOption = 4;

  virtual ~UserNotificationCenter() = default;
  // Answers later, on a thread of the centre's choosing: whether notices may be shown, or an
  // error. Returns at once.
  virtual void requestAuthorization(
      unsigned options, std::function<void(bool granted, std::exception_ptr)> reply) = 0;
  // Shows the notice, later; returns at once. Failures are dropped.
  virtual void add(NotificationRequest request) = 0;
  // Waits until what was asked for so far has been handed to the desktop (for programs
  // that end right after posting).
  virtual void waitUntilDelivered() {}

  // The process's centre (a FreedesktopNotificationCenter unless a test sets its own).
  static std::shared_ptr<UserNotificationCenter> current();
  static void setCurrent(std::shared_ptr<UserNotificationCenter> center);
};

// Notices through the freedesktop notification service on the session bus. Notices may be
// shown whenever a notification server answers there; a notice's identifier is kept as the
// server's id, so a later notice of the same identifier replaces it. All bus traffic runs on
// the centre's own thread, one request at a time.
class FreedesktopNotificationCenter : public UserNotificationCenter {
 public:
  // The application name the server shows beside the notices.
  explicit FreedesktopNotificationCenter(std::string applicationName = "Tarnwick");
  ~FreedesktopNotificationCenter() override;

  void requestAuthorization(unsigned options,
                            std::function<void(bool granted, std::exception_ptr)> reply) override;
  void add(NotificationRequest request) override;
  void waitUntilDelivered() override;

  // Text for a server that reads markup in bodies: "&", "<" and ">" escaped, so a link
  // shows as it is.
  static std::string escapeMarkup(const std::string& text);

 private:
  void enqueue(std::function<void()> work);
  void run(std::stop_token stop);
  bool connect();
  bool ask(bool& bodyMarkup);
  void notify(const NotificationRequest& request);

  std::string applicationName_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any idle_;
  std::deque<std::function<void()>> work_;
  bool busy_ = false;
  // Only touched on the centre's thread.
  struct Bus;
  std::unique_ptr<Bus> bus_;
  bool bodyMarkup_ = false;
  std::map<std::string, uint32_t> serverIDs_;
  std::jthread thread_;
};

}  // namespace tarnwick::platform
