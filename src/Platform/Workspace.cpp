#include "Platform/Workspace.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Log.h"
#include "Platform/Process.h"
#include "Platform/URL.h"

extern char** environ;

namespace tarnwick::platform {

namespace {

std::mutex& mutex() {
  static std::mutex instance;
  return instance;
}

std::function<bool(const std::string&)>& handler() {
  static std::function<bool(const std::string&)> instance;
  return instance;
}

// Helpers still running: kept so their threads are not joined on the caller's thread.
std::vector<std::shared_ptr<Process>>& helpers() {
  static std::vector<std::shared_ptr<Process>> instance;
  return instance;
}

}  // namespace

bool Workspace::openURL(const std::string& address) {
  auto url = URL::parseAbsolute(address);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    Logger("app.tarnwick.mac", "workspace").error("Refused to open a non-web address");
    return false;
  }
  std::lock_guard lock(mutex());
  if (handler()) return handler()(url->string());

  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  auto& running = helpers();
  std::erase_if(running, [](const auto& process) { return !process->isRunning(); });
  try {
    Process::Configuration helper;
    helper.executable = "/usr/bin/xdg-open";
    helper.arguments = {url->string()};
    helper.environment = std::move(environment);
    running.push_back(Process::run(std::move(helper)));
    return true;
  } catch (const ProcessError& error) {
    Logger("app.tarnwick.mac", "workspace").error("Cannot open a web page: " + error.description());
    return false;
  }
}

void Workspace::setOpenHandler(std::function<bool(const std::string&)> handler_) {
  std::lock_guard lock(mutex());
  handler() = std::move(handler_);
}

}  // namespace tarnwick::platform
