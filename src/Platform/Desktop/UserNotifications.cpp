#include "Platform/Desktop/UserNotifications.h"

#include <systemd/sd-bus.h>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Text.h"

namespace tarnwick::platform {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";

std::mutex currentLock;
std::shared_ptr<UserNotificationCenter> currentCenter;

class NotificationError : public Error {
 public:
  using Error::Error;
};

// Owns one reply message and one bus error.
struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

}  // namespace

struct FreedesktopNotificationCenter::Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::current() {
  std::lock_guard lock(currentLock);
  if (!currentCenter) currentCenter = std::make_shared<FreedesktopNotificationCenter>();
  return currentCenter;
}

void UserNotificationCenter::setCurrent(std::shared_ptr<UserNotificationCenter> center) {
  std::lock_guard lock(currentLock);
  currentCenter = std::move(center);
}

FreedesktopNotificationCenter::FreedesktopNotificationCenter(std::string applicationName)
    : applicationName_(std::move(applicationName)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string FreedesktopNotificationCenter::escapeMarkup(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

void FreedesktopNotificationCenter::enqueue(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_all();
}

void FreedesktopNotificationCenter::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      idle_.notify_all();
      if (!wake_.wait(lock, stop, [this] { return !work_.empty(); })) return;
      next = std::move(work_.front());
      work_.pop_front();
      busy_ = true;
    }
    try {
      next();
    } catch (...) {
      // A reply handler's failure is its own; the centre goes on.
    }
    next = nullptr;
  }
}

bool FreedesktopNotificationCenter::connect() {
  if (bus_) return true;
  auto bus = std::make_unique<Bus>();
  if (sd_bus_open_user(&bus->bus) < 0) return false;
  bus_ = std::move(bus);
  return true;
}

// Whether a server answers, and whether it reads markup in bodies.
bool FreedesktopNotificationCenter::ask(bool& bodyMarkup) {
  if (!connect()) return false;
  Call call;
  if (sd_bus_call_method(bus_->bus, service, objectPath, interface, "GetCapabilities", &call.error,
                         &call.reply, "") < 0) {
    // The connection may have gone; the next request opens a new one.
    bus_.reset();
    return false;
  }
  bodyMarkup = false;
  if (sd_bus_message_enter_container(call.reply, 'a', "s") > 0) {
    const char* capability = nullptr;
    while (sd_bus_message_read(call.reply, "s", &capability) > 0)
      if (std::string_view(capability) == "body-markup") bodyMarkup = true;
    sd_bus_message_exit_container(call.reply);
  }
  return true;
}

void FreedesktopNotificationCenter::requestAuthorization(
    unsigned, std::function<void(bool, std::exception_ptr)> reply) {
  enqueue([this, reply = std::move(reply)] {
    bool markup = false;
    bool granted = ask(markup);
    if (granted) bodyMarkup_ = markup;
    if (!reply) return;
    if (granted)
      reply(true, nullptr);
    else
      reply(false, std::make_exception_ptr(
                       NotificationError("No notification server answers on the session bus.")));
  });
}

void FreedesktopNotificationCenter::waitUntilDelivered() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return work_.empty() && !busy_; });
}

void FreedesktopNotificationCenter::add(NotificationRequest request) {
  enqueue([this, request = std::move(request)] { notify(request); });
}

void FreedesktopNotificationCenter::notify(const NotificationRequest& request) {
  if (!connect()) return;
  uint32_t replaces = 0;
  if (auto known = serverIDs_.find(request.identifier); known != serverIDs_.end())
    replaces = known->second;
  // The bus carries UTF-8 only: a name that isn't (a file's, say) would cost the whole notice.
  std::string title = validUTF8(request.title);
  std::string body = validUTF8(request.body.value_or(""));
  if (bodyMarkup_) body = escapeMarkup(body);
  Call call;
  // Arguments: application, replaces_id, icon, summary, body, actions, hints, timeout.
  int result = sd_bus_call_method(bus_->bus, service, objectPath, interface, "Notify", &call.error,
                                  &call.reply, "susssasa{sv}i", applicationName_.c_str(), replaces,
                                  "", title.c_str(), body.c_str(), 0, 0, -1);
  if (result < 0) {
    bus_.reset();
    return;
  }
  uint32_t id = 0;
  if (sd_bus_message_read(call.reply, "u", &id) > 0 && id != 0) {
    // Only the latest notices need replacing; the map stays small.
    if (serverIDs_.size() >= 256) serverIDs_.clear();
    serverIDs_[request.identifier] = id;
  }
}

}  // namespace tarnwick::platform
