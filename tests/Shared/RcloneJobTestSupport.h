#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Shared/RcloneDaemon.h"
#include "Support/StubHTTPServer.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// The engine processes (not their shell wrappers) of a client, found by its container.
inline std::vector<pid_t> enginesOf(const std::filesystem::path& container) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto line = platform::readFile(entry.path() / "cmdline").value_or("");
    if (line.starts_with("/bin/sh") || line.find(container.string()) == std::string::npos ||
        line.find(std::string("rcd\0", 4)) == std::string::npos)
      continue;
    found.push_back(std::atoi(name.c_str()));
  }
  return found;
}

// Whether an engine of `container` has a file in `folder` open: one it still writes or reads.
inline bool engineHasOpenIn(const std::filesystem::path& container,
                            const std::filesystem::path& folder) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(folder, error);
  for (auto pid : enginesOf(container)) {
    auto descriptors = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (std::filesystem::directory_iterator it(descriptors, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code linkError;
      auto target = std::filesystem::read_symlink(it->path(), linkError);
      if (!linkError && target.parent_path() == canonical) return true;
    }
  }
  return false;
}

// An engine client whose "engine" is a loopback stub that the test scripts: a shell script
// announces the stub's address as the engine's and then waits like the engine does. Job
// polls pause on a TestClock, so schedules are recorded and cost no time.
class ScriptedEngine {
 public:
  using Handler =
      std::function<StubHTTPServer::Response(const std::string& command, const JSON& body)>;

  explicit ScriptedEngine(Handler handler)
      : handler_(std::move(handler)), server_([this](const StubHTTPServer::Request& request) {
          auto body = platform::parseJSON(request.body).value_or(JSON::object());
          return handler_(request.target.substr(1), body);
        }) {
    auto script = folder_.path() / "engine.sh";
    writeTextFile(script, "#!/bin/sh\nprintf 'NOTICE: Serving remote control on %s\\n' '" +
                              server_.url("/") + "' >&2\nexec /bin/sleep 120\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    RcloneDaemon::Options options;
    options.executable = script;
    options.container = folder_.path() / "container";
    options.pollClock = pollClock;
    daemon = RcloneDaemon::create(options);
  }
  ~ScriptedEngine() { daemon.reset(); }

  // Commands received so far, in order, without the leading "/".
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const auto& request : server_.requests()) names.push_back(request.target.substr(1));
    return names;
  }
  std::vector<StubHTTPServer::Request> requests() const { return server_.requests(); }

  static StubHTTPServer::Response reply(const JSON& body, int status = 200) {
    return StubHTTPServer::Response{status, {}, body.dump()};
  }

  std::shared_ptr<platform::TestClock> pollClock = std::make_shared<platform::TestClock>();
  std::shared_ptr<RcloneDaemon> daemon;

 private:
  TemporaryDirectory folder_;
  Handler handler_;
  StubHTTPServer server_;
};

}  // namespace tarnwick::testing
