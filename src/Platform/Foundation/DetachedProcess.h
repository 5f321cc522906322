#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tarnwick::platform {

// Helpers for short-lived programs that the Process class does not fit: programs that hand
// their work to a background copy of themselves (clipboard tools, xdg-open) and decoders
// that must be killed when they run too long. Always an argument vector, never a shell; the
// child gets exactly `environment`, its own session, and /dev/null for every standard stream
// but the input it is given.
struct DetachedProcess {
  DetachedProcess() = delete;

  // Starts the program. With `input`, its standard input is a pipe that receives the text
  // and is then closed; otherwise /dev/null. Throws ProcessError when it cannot start.
  static pid_t spawn(const std::filesystem::path& executable,
                     const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment,
                     const std::optional<std::string>& input = std::nullopt);

  // Waits for the child's end and reaps it: its exit status (0 … 255), or 128 + the signal
  // that ended it. After `timeLimit` the child and its process group are killed and nothing
  // is returned. A stop request kills them as well and throws CancellationError.
  static std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeLimit,
                                        std::stop_token stop = {});

  // Reaps the child on a thread of its own whenever it ends.
  static void reapInBackground(pid_t pid);

  // The first of the names found as an executable file in the folders of `path` (a PATH
  // value); nothing when none is.
  static std::optional<std::filesystem::path> findProgram(const std::vector<std::string>& names,
                                                          const std::string& path);

  // "NAME=value" of the variables among `names` that this process has.
  static std::vector<std::string> inheritedEnvironment(const std::vector<std::string>& names);
};

}  // namespace tarnwick::platform
