#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

enum class LogLevel { debug, info, notice, error, fault };

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level;
  std::string message;
};

// The system log: a subsystem, a category and a level per line. Lines go to standard
// error ("debug" only when TARNWICK_LOG_DEBUG is set); a test can capture them instead.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void fault(std::string_view message) const { log(LogLevel::fault, message); }

  // Sends every record to `sink` instead of standard error; an empty function restores it.
  static void setSink(std::function<void(const LogRecord&)> sink);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace tarnwick::platform
