#include "Support/ServedFolder.h"

#include <chrono>
#include <regex>
#include <stdexcept>

#include "Platform/Foundation/Process.h"

namespace tarnwick::testing {

ServedFolder::ServedFolder(const std::string& protocol, std::vector<std::string> extra) {
  platform::Process::Configuration configuration;
  configuration.executable = "/usr/bin/rclone";
  configuration.arguments = {"serve",       protocol,
                             "--addr",      "127.0.0.1:0",
                             "--config",    (home_.path() / "none.conf").string(),
                             "--cache-dir", (home_.path() / "cache").string()};
  configuration.arguments.insert(configuration.arguments.end(), extra.begin(), extra.end());
  std::filesystem::create_directories(folder());
  configuration.arguments.push_back(folder().string());
  configuration.environment = {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"};
  configuration.onStandardError = [this](std::string_view chunk) {
    std::lock_guard lock(mutex_);
    output_ += chunk;
    std::smatch match;
    static const std::regex address(R"((?:started on http://|listening on )127\.0\.0\.1:(\d+))");
    if (std::regex_search(output_, match, address)) port_ = std::stoi(match[1]);
    changed_.notify_all();
  };
  configuration.onTermination = [this](int) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  };
  process_ = platform::Process::run(std::move(configuration));
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(60), [&] { return port_ != 0 || ended_; });
  if (port_ == 0) throw std::runtime_error("rclone serve did not start: " + output_);
}

ServedFolder::~ServedFolder() {
  process_->terminate();
  process_.reset();
}

}  // namespace tarnwick::testing
