#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/FileProvider/FileProviderReplicatedExtension.h"

namespace tarnwick {

// "tarnwick-fileprovider action <action identifier> <path>...": what the file managers' menu
// entries run. The paths are files and folders inside the drives' folders; they are
// resolved to the items of the drive they lie in, and the drive's provider performs the
// action (a provider of its own, beside the running host, sharing the drive's item index).
struct ActionCommand {
  ActionCommand() = delete;

  // The selected items of one drive: paths relative to the drive's folder ("" for the
  // drive's folder itself), in the order given.
  struct Selection {
    platform::FileProviderDomain domain;
    std::vector<std::string> paths;
  };

  // Groups the paths by the drive whose folder holds them, in the order the drives are
  // first named. Throws Error naming the first path that lies in no drive.
  static std::vector<Selection> resolve(platform::FileProviderContainerService& service,
                                        const std::vector<std::filesystem::path>& paths);

  // Runs the action for every drive selected and waits for it. Errors go to standard error;
  // the exit status is 0 when every drive's action succeeded, 1 otherwise, 2 for bad use.
  static int run(const std::string& actionIdentifier,
                 const std::vector<std::filesystem::path>& paths,
                 platform::FileProviderContainerService& service,
                 const platform::FileProviderExtensionFactory& factory);

  // The program's entry for argv = {program, "action", identifier, paths...}.
  static int main(int argc, char** argv);
};

}  // namespace tarnwick
