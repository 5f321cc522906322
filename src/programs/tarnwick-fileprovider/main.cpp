#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "DriveHost/ActionCommand.h"
#include "DriveHost/DriveHost.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Desktop/ThumbnailCache.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Shared/SharedContainer.h"

using namespace tarnwick;

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "action") return ActionCommand::main(argc, argv);
  // Ending signals are taken by one thread, which unmounts cleanly through the host.
  sigset_t endings;
  sigemptyset(&endings);
  sigaddset(&endings, SIGTERM);
  sigaddset(&endings, SIGINT);
  sigaddset(&endings, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endings, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto registry = DriveHost::joinSharedRegistry();

  DriveHost::Options options;
  options.container = containerDirectory();
  options.service = registry.service;
  options.notifications = registry.notifications;
  options.factory = FileProviderExtension::factory();
  const char* drives = std::getenv("TARNWICK_DRIVES");
  options.drivesFolder =
      drives && *drives ? std::filesystem::path(drives) : DriveHost::defaultDrivesFolder();
  options.bookmarksFile = DriveHost::defaultBookmarksFile();
  options.thumbnailCache = platform::ThumbnailCache::defaultRoot();
  if (auto limit = sharedDefaults().integer("drives.cacheLimit"); limit > 0)
    options.drive.cacheLimit = limit;
  options.space = DriveHost::engineSpace;
  options.probe = DriveHost::engineProbe;

  DriveHost host(options);
  if (!host.acquireLock()) {
    std::cerr << "The drive host runs already.\n";
    return 0;
  }
  std::thread waiter([&] {
    int received = 0;
    sigwait(&endings, &received);
    host.stop();
  });
  host.run();
  // Wakes the waiter when the host ended on its own (no drive left).
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
