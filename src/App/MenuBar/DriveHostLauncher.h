#pragma once

#include <filesystem>
#include <optional>

namespace tarnwick {

// Starts the drive host ("tarnwick-fileprovider" beside this program) when drives are
// registered and no host of this user runs. The host lives on its own: it keeps serving after
// the application quits and ends itself when no drive is left.
class DriveHostLauncher {
 public:
  static constexpr const char* programName = "tarnwick-fileprovider";

  // The host program beside the running one; nothing when it is not there.
  static std::optional<std::filesystem::path> hostProgram();

  // Whether a process of this user runs that program.
  static bool isRunning(const std::filesystem::path& program);

  enum class Outcome { started, alreadyRunning, noDrives, missingProgram, failed };
  // Call after drives were registered, and at launch. Also installs the file managers' drive
  // actions while drives are registered, and removes them with the last one.
  static Outcome ensureRunning();
};

}  // namespace tarnwick
