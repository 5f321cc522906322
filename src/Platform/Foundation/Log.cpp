#include "Platform/Foundation/Log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarnwick::platform {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const LogRecord&)>& sink() {
  static std::function<void(const LogRecord&)> current;
  return current;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "?";
}

}  // namespace

void Logger::log(LogLevel level, std::string_view message) const {
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(LogRecord{subsystem_, category_, level, std::string(message)});
    return;
  }
  if (level == LogLevel::debug && !std::getenv("TARNWICK_LOG_DEBUG")) return;
  std::fprintf(stderr, "%s[%s] %s: %.*s\n", subsystem_.c_str(), category_.c_str(), levelName(level),
               static_cast<int>(message.size()), message.data());
}

void Logger::setSink(std::function<void(const LogRecord&)> newSink) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(newSink);
}

}  // namespace tarnwick::platform
