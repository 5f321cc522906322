#include "Support/ServedFolder.h"

#include <signal.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "Platform/Foundation/Process.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

ServedFolder::ServedFolder(const std::string& protocol, std::vector<std::string> extra)
    : protocol_(protocol), extra_(std::move(extra)) {
  std::filesystem::create_directories(folder());
  launch("127.0.0.1:0");
}

void ServedFolder::launch(const std::string& address) {
  platform::Process::Configuration configuration;
  configuration.executable = "/usr/bin/rclone";
  configuration.arguments = {"serve",       protocol_,
                             "--addr",      address,
                             "--config",    (home_.path() / "none.conf").string(),
                             "--cache-dir", (home_.path() / "cache").string()};
  configuration.arguments.insert(configuration.arguments.end(), extra_.begin(), extra_.end());
  configuration.arguments.push_back(folder().string());
  configuration.environment = {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"};
  {
    std::lock_guard lock(mutex_);
    output_.clear();
    listening_ = false;
    ended_ = false;
  }
  configuration.onStandardError = [this](std::string_view chunk) {
    std::lock_guard lock(mutex_);
    output_ += chunk;
    std::smatch match;
    static const std::regex address(R"((?:started on http://|listening on )127\.0\.0\.1:(\d+))");
    if (std::regex_search(output_, match, address)) {
      port_ = std::stoi(match[1]);
      listening_ = true;
    }
    changed_.notify_all();
  };
  configuration.onTermination = [this](int) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  };
  process_ = platform::Process::run(std::move(configuration));
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, patience(), [&] { return listening_ || ended_; });
  if (!listening_) throw std::runtime_error("rclone serve did not start: " + output_);
}

void ServedFolder::freeze() {
  if (process_) ::kill(process_->processIdentifier(), SIGSTOP);
}

void ServedFolder::thaw() {
  if (process_) ::kill(process_->processIdentifier(), SIGCONT);
}

void ServedFolder::stop() {
  if (!process_) return;
  process_->terminate();
  thaw();  // a frozen server ends only once it runs again
  process_->waitUntilExit();
  process_.reset();
}

void ServedFolder::start() {
  stop();
  launch("127.0.0.1:" + std::to_string(port_));
}

ServedFolder::~ServedFolder() {
  if (process_) process_->terminate();
  thaw();
  process_.reset();
}

}  // namespace tarnwick::testing
