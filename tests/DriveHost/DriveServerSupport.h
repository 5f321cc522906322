#pragma once

// The drive over a real SFTP server on the loopback address (`rclone serve sftp`), which a
// test stops, freezes or replaces with one that never answers; and the programs a user runs
// on the drive meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DriveHost/DriveTestSupport.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Process.h"
#include "Support/ServedFolder.h"

namespace tarnwick::testing {

// Takes connections on a port of the loopback address and never answers: a server that
// stopped answering, which every request waits on until the engine's own time-outs (a
// minute and more).
class SilentServer {
 public:
  explicit SilentServer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    listening_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 256) == 0;
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// A program run on the drive as a user runs it, in the C locale.
class Command {
 public:
  explicit Command(std::vector<std::string> command) {
    platform::Process::Configuration configuration;
    configuration.executable = command.front();
    configuration.arguments.assign(command.begin() + 1, command.end());
    configuration.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    configuration.onStandardError = [this](std::string_view chunk) {
      std::lock_guard lock(mutex_);
      errors_ += chunk;
    };
    process_ = platform::Process::run(std::move(configuration));
  }
  bool endsWithin(double seconds) {
    return eventually([&] { return !process_->isRunning(); }, seconds);
  }
  int status() const { return process_->terminationStatus().value_or(-1); }
  std::string errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  void signal(int number) { ::kill(process_->processIdentifier(), number); }

 private:
  std::shared_ptr<platform::Process> process_;
  std::mutex mutex_;
  std::string errors_;
};

// The engine's configuration of an SFTP remote of the served folder.
inline JSON sftpRemote(const std::string& name, int port) {
  return JSON{{"name", name},
              {"type", "sftp"},
              {"parameters",
               {{"host", "127.0.0.1"},
                {"port", std::to_string(port)},
                {"user", "tester"},
                {"pass", "secret"}}},
              {"opt", {{"obscure", true}}}};
}

inline const std::vector<std::string> serverOptions{
    "--user", "tester", "--pass", "secret", "--authorized-keys", "/dev/null"};

class DriveOfflineTest : public DriveEngineFixture {
 protected:
  void SetUp() override {
    DriveEngineFixture::SetUp();
    server.emplace("sftp", serverOptions);
    sftp = freshConnectionID();
    daemon->call("config/create", sftpRemote(sftp, server->port()), 60);
  }
  void TearDown() override {
    DriveEngineFixture::TearDown();
    // Programs still waiting on the drive ended when it went.
    commands.clear();
    silent.reset();
    server.reset();
  }

  Command& run(std::vector<std::string> command) {
    commands.push_back(std::make_unique<Command>(std::move(command)));
    return *commands.back();
  }
  // From now on the remote takes connections and never answers.
  void stopAnswering() {
    server->stop();
    silent.emplace(server->port());
    ASSERT_TRUE(silent->listening()) << std::strerror(errno);
  }

  std::optional<ServedFolder> server;
  std::optional<SilentServer> silent;
  std::string sftp;
  std::vector<std::unique_ptr<Command>> commands;
};

}  // namespace tarnwick::testing
