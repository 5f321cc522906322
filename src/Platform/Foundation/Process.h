#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace tarnwick::platform {

// A child program started with an argument vector (never through a shell of ours) and an
// exact environment. Its standard input is a pipe whose writing end only this object holds
// (close-on-exec, so no other child inherits it); its standard output goes to /dev/null; its
// standard error is drained by a reader thread for as long as anyone writes to it, so the
// child never blocks on a full pipe.
class Process {
 public:
  struct Configuration {
    std::filesystem::path executable;
    // argv[1...]; argv[0] is the executable's path.
    std::vector<std::string> arguments;
    // "NAME=value" entries: exactly what the child gets, nothing inherited.
    std::vector<std::string> environment;
    // Each chunk of standard error as it arrives, on the reader thread. Chunks are raw bytes:
    // a line or a multi-byte character may be split between two calls.
    std::function<void(std::string_view)> onStandardError;
    // Called once on a waiter thread when the child has ended, with its exit status, or the
    // number of the signal that ended it.
    std::function<void(int status)> onTermination;
  };

  // Starts the child. Throws ProcessError when it cannot be started.
  static std::shared_ptr<Process> run(Configuration configuration);

  // Closes standard input and waits for the reader and waiter threads, so no callback runs
  // after destruction. A child that ignores the end of its input keeps the destructor
  // waiting; send it terminate() first. Destroyed on one of its own threads, it waits for
  // nothing.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t processIdentifier() const;
  bool isRunning() const;
  // Exit status or ending signal, once the child has ended.
  std::optional<int> terminationStatus() const;
  // Blocks until the child has ended and its termination callback has returned.
  void waitUntilExit() const;

  // Sends SIGTERM to the child and to every process it started (the child leads its own
  // process group). Nothing happens once they have all ended.
  void terminate();
  // Closes our end of the child's standard input; the child reads end of file. Idempotent.
  void closeStandardInput();

 private:
  struct State;
  struct Token {};

 public:
  Process(Token, std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// The program could not be started.
class ProcessError : public Error {
 public:
  ProcessError(int code, std::string description) : Error(std::move(description)), code_(code) {}
  // The errno value of the failure.
  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace tarnwick::platform
