#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FileProvider/FileProviderItem.h"
#include "FileProvider/ProviderContext.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Log.h"
#include "Shared/Connection.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// A connection id no other test of the binary uses, so the tests also pass when run whole.
inline std::string freshConnectionID() {
  static std::atomic<int> next{0};
  return "tk" + std::to_string(::getpid()) + "x" + std::to_string(next++);
}

// The File Provider code of an error, or its domain and code when it is of another domain;
// "none" without an error.
inline std::string codeOf(std::exception_ptr error) {
  if (!error) return "none";
  try {
    std::rethrow_exception(error);
  } catch (const platform::FileProviderError& known) {
    if (known.domain() == platform::FileProviderError::fileProviderDomain)
      return std::to_string(known.code());
    return known.domain() + " " + std::to_string(known.code());
  } catch (const std::exception& other) {
    return std::string("other: ") + other.what();
  }
}

inline Connection testConnection(const std::string& id, const std::string& backend) {
  Connection connection;
  connection.id = id;
  connection.displayName = "Test Drive";
  connection.backend = backend;
  connection.createdAt = platform::Date{1'700'000'000};
  return connection;
}

// A drive on the real engine: the remote is an alias of a temporary folder that the test
// changes between steps. Times the context compares run on a test clock.
struct LocalDrive {
  TemporaryDirectory data;
  std::string id = freshConnectionID();
  std::shared_ptr<platform::TestClock> clock = std::make_shared<platform::TestClock>();
  std::shared_ptr<RcloneDaemon> daemon;
  std::shared_ptr<ProviderContext> context;

  explicit LocalDrive(const std::string& backend = "local") {
    platform::createDirectories(containerDirectory());
    std::ofstream(containerDirectory() / "rclone.conf", std::ios::app)
        << "[" << id << "]\ntype = alias\nremote = " << data.path().string() << "\n";
    daemon = RcloneDaemon::create();
    context = std::make_shared<ProviderContext>(testConnection(id, backend),
                                                ProviderContext::Options{daemon, clock});
  }
  ~LocalDrive() {
    context.reset();
    daemon.reset();
  }

  void write(const std::string& path, const std::string& contents) const {
    writeTextFile(data.path() / path, contents);
  }
  void makeFolder(const std::string& path) const {
    std::filesystem::create_directories(data.path() / path);
  }
  void remove(const std::string& path) const { std::filesystem::remove_all(data.path() / path); }
  std::string identifier(const std::string& path) const {
    return context->index.identifier(path).value_or("");
  }
};

// A drive whose engine is a loopback stub the test scripts.
struct ScriptedDrive {
  std::string id = freshConnectionID();
  std::shared_ptr<platform::TestClock> clock = std::make_shared<platform::TestClock>();
  ScriptedEngine engine;
  std::shared_ptr<ProviderContext> context;

  explicit ScriptedDrive(ScriptedEngine::Handler handler, const std::string& backend = "local")
      : engine(std::move(handler)) {
    context = std::make_shared<ProviderContext>(testConnection(id, backend),
                                                ProviderContext::Options{engine.daemon, clock});
  }
  ~ScriptedDrive() { context.reset(); }

  int listRequests() const {
    auto commands = engine.commands();
    return static_cast<int>(std::count(commands.begin(), commands.end(), "operations/list"));
  }
};

// One listed entry as the engine writes it; no time when `modTime` is empty.
inline JSON engineEntry(const std::string& name, bool isDir, long long size = 0,
                        const std::string& modTime = "2024-05-01T10:00:00Z") {
  JSON entry{{"Path", name}, {"Name", name}, {"Size", size}, {"IsDir", isDir}};
  if (!modTime.empty()) entry["ModTime"] = modTime;
  return entry;
}

inline StubHTTPServer::Response listReply(const std::vector<JSON>& entries) {
  return ScriptedEngine::reply(JSON{{"list", entries}});
}

inline StubHTTPServer::Response engineFailure(const std::string& message, int status = 500) {
  return ScriptedEngine::reply(JSON{{"error", message}}, status);
}

inline std::shared_ptr<const FileProviderItem> asItem(
    const platform::FileProviderItemPointer& item) {
  return std::dynamic_pointer_cast<const FileProviderItem>(item);
}

// The sorted paths of items.
template <class Items>
std::vector<std::string> pathsOf(const Items& items) {
  std::vector<std::string> paths;
  for (const auto& item : items) paths.push_back(asItem(item)->entry.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Log lines of the enumerators, captured while it lives.
struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  CapturedLog() {
    platform::Logger::setSink([this](const platform::LogRecord& record) {
      if (record.category != "enumerate") return;
      std::lock_guard guard(mutex);
      lines.push_back(record.message);
    });
  }
  ~CapturedLog() { platform::Logger::setSink({}); }
  std::vector<std::string> taken() {
    std::lock_guard guard(mutex);
    return lines;
  }
};

inline std::vector<std::string> sortedCopy(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace tarnwick::testing
