#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriveHost/DriveHost.h"
#include "DriveHost/DriveJournal.h"
#include "DriveHost/LocalFolderExtension.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Support/TestEnvironment.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/FileProvider/FileProviderService.h"
#include "Platform/Foundation/Process.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// Writes through the drive; the close at the end is what uploads.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out) << "writing " << path;
}

// Writes `text` over the file and gives it the date `seconds` before closing it, as
// `cp -p` does.
inline void saveWithDate(const std::filesystem::path& path, const std::string& text,
                         time_t seconds) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
}

// Bytes that differ with their place, so a part from the wrong place or file shows.
inline std::string patterned(size_t size, int seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i / 7 + seed) % 26);
  return text;
}

// Up to `size` bytes of the open file from `offset`.
inline std::string preadAt(int fd, size_t size, off_t offset) {
  std::string text(size, '\0');
  auto n = ::pread(fd, text.data(), size, offset);
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

// Reads the whole open file from the drive, past whatever pages the kernel still held.
inline std::string readAllUncached(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    auto n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) return "error: " + std::string(std::strerror(errno));
    if (n == 0) return text;
    text.append(buffer, size_t(n));
    at += n;
  }
}

// Waits for a condition another thread makes true; the time-out is only a safety net, by
// default the suite's patience, wide enough for a machine whose every core is busy with other
// work while the engine, at low priority, takes seconds for each call. Waits longer than that
// (an upload of many megabytes under such load) name their own.
inline bool eventually(const std::function<bool()>& condition, double seconds = 0) {
  std::chrono::steady_clock::duration net = patience();
  if (seconds > 0)
    net = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  auto end = std::chrono::steady_clock::now() + net;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The drive host program, as the application starts it, over the data folder `container`,
// with its home, settings and drives folder in `root`.
inline std::shared_ptr<platform::Process> runDriveHostProgram(
    const std::filesystem::path& root, const std::filesystem::path& container) {
  std::vector<std::string> environment{
      "PATH=/usr/bin:/bin",
      "HOME=" + root.string(),
      "TARNWICK_CONTAINER=" + container.string(),
      "TARNWICK_DRIVES=" + (root / "drives").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string()};
  // Its engine may take as long to start as the test's own.
  if (const char* startTimeout = std::getenv("TARNWICK_ENGINE_START_TIMEOUT"))
    environment.push_back(std::string("TARNWICK_ENGINE_START_TIMEOUT=") + startTimeout);
  return platform::Process::run(
      {platform::programDirectory() / "tarnwick-fileprovider", {}, environment, {}, {}});
}

// A drive host over local folders that stand in for remotes: "remote/<id>" of a temporary
// folder is the remote of domain <id>. Mounts are real; the host unmounts them when it goes.
class DriveHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path() / "remote");
    if (containerPath.empty()) containerPath = root.path() / "container";
    notifications = std::make_shared<platform::DistributedNotificationCenter>(container());
    service = std::make_shared<platform::FileProviderContainerService>(container(), notifications);
  }
  void TearDown() override {
    host.reset();
    // The registry may be shared with the next test of the binary.
    for (const auto& domain : service->domains()) service->removeDomain(domain);
  }

  std::filesystem::path container() const { return containerPath; }
  std::filesystem::path drives() const { return root.path() / "drives"; }
  std::filesystem::path bookmarks() const { return root.path() / "gtk-3.0" / "bookmarks"; }
  std::filesystem::path remote(const std::string& id = "drive-1") const {
    return root.path() / "remote" / id;
  }

  void registerDrive(const std::string& id, const std::string& name) {
    std::filesystem::create_directories(remote(id));
    service->addDomain(platform::FileProviderDomain(id, name));
  }

  virtual DriveHost::Options hostOptions() {
    DriveHost::Options options;
    options.container = container();
    options.service = service;
    options.notifications = notifications;
    options.drivesFolder = drives();
    options.bookmarksFile = bookmarks();
    options.drive.retryDelay = 0.05;
    options.drive.maximumRetryDelay = 0.2;
    options.drive.probeInterval = 0.05;
    options.drive.maximumProbeInterval = 0.2;
    options.drive.writeBackDelay = writeBackDelay;
    options.drive.readAheadLimit = 1 << 20;
    // A loaded machine may take seconds to answer the first question of the drive's space.
    options.drive.quickAnswer = 30;
    options.drive.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(extensionsMutex);
      notices.push_back(title + "\n" + body);
    };
    options.factory = [this](const platform::FileProviderDomain& domain) {
      auto extension = std::make_shared<LocalFolderExtension>(
          remote(domain.identifier), root.path() / "fetched" / domain.identifier);
      extension->offline = offlineAtStart;
      std::lock_guard lock(extensionsMutex);
      extensions[domain.identifier] = extension;
      return extension;
    };
    return options;
  }

  // Registers one drive and mounts it; a machine that can't mount fails here, saying why.
  std::filesystem::path mountOne(const std::string& id = "drive-1",
                                 const std::string& name = "My Drive") {
    registerDrive(id, name);
    host = std::make_unique<DriveHost>(hostOptions());
    host->followRegistry();
    auto* drive = host->drive(id);
    if (!drive || !drive->mountPoint()) {
      ADD_FAILURE() << "The drive could not be mounted: FUSE needs /dev/fuse and the right to "
                       "mount (CI runs as root); see the log above.";
      return {};
    }
    return *drive->mountPoint();
  }

  // The remote's changes reach the host through the working set, as the application signals
  // it; the signal is taken at once.
  void signalWorkingSet(const std::string& id = "drive-1") {
    service->manager(platform::FileProviderDomain(id, id))
        ->signalEnumerator(std::string(platform::workingSetContainerItemIdentifier));
    host->takeRequests();
  }

  // Waits until every local change of the drive has reached the remote.
  bool settled(const std::string& id = "drive-1") {
    return eventually([&] { return host->drive(id) && host->drive(id)->pendingChanges() == 0; });
  }

  // The operations the drive's journal lists, read without disturbing the host.
  std::vector<DriveOperation> journaled(const std::string& id = "drive-1") {
    return DriveJournal::replay(readText(service->domainDirectory(id) / "journal"));
  }
  bool journalNames(const std::string& name, const std::string& id = "drive-1") {
    for (const auto& op : journaled(id))
      if (op.name == name) return true;
    return false;
  }

  // What the drives told the user so far. A worker tells it after the change has left the
  // list of pending ones, so a test waits for it rather than for settled().
  std::vector<std::string> told() {
    std::lock_guard lock(extensionsMutex);
    return notices;
  }

  std::shared_ptr<LocalFolderExtension> extension(const std::string& id = "drive-1") {
    std::lock_guard lock(extensionsMutex);
    return extensions[id];
  }

  TemporaryDirectory root;
  std::filesystem::path containerPath;  // a private one unless a test names another
  std::shared_ptr<platform::DistributedNotificationCenter> notifications;
  std::shared_ptr<platform::FileProviderContainerService> service;
  std::mutex extensionsMutex;
  std::map<std::string, std::shared_ptr<LocalFolderExtension>> extensions;
  std::vector<std::string> notices;  // what the drives told the user; read through told()
  bool offlineAtStart = false;       // the remotes of hosts made from now on can't be reached
  double writeBackDelay = 0.05;      // for hosts made from now on
  std::unique_ptr<DriveHost> host;
};

// The drive host over the real provider and the real engine: the drive's engine remote is an
// alias of a temporary folder, which stands for the remote storage (a store that writes in
// place, so uploads go through a partial file).
class DriveEngineFixture : public DriveHostFixture {
 protected:
  void SetUp() override {
    containerPath = containerDirectory();
    DriveHostFixture::SetUp();
    platform::FileProviderService::setShared(service);
    daemon = makeEngine();
    id = freshConnectionID();
    std::filesystem::create_directories(remote(id));
    std::ofstream(containerDirectory() / "rclone.conf", std::ios::app)
        << "[" << id << "]\ntype = alias\nremote = " << remote(id).string() << "\n";
  }
  void TearDown() override {
    DriveHostFixture::TearDown();
    provider.reset();
    daemon.reset();
  }

  // At nice 19 beside busy cores the engine may take far longer than on a user's machine to
  // start; its start is not what these tests are about.
  static std::shared_ptr<RcloneDaemon> makeEngine() {
    RcloneDaemon::Options engine;
    engine.startTimeout = 300;
    return RcloneDaemon::create(engine);
  }

  DriveHost::Options hostOptions() override {
    auto options = DriveHostFixture::hostOptions();
    options.factory = [this](const platform::FileProviderDomain& domain) {
      provider = std::make_shared<FileProviderExtension>(domain,
                                                         ProviderContext::Options{daemon, nullptr});
      return provider;
    };
    options.probe = DriveHost::engineProbe;
    return options;
  }

  std::string id;
  std::shared_ptr<RcloneDaemon> daemon;
  std::shared_ptr<FileProviderExtension> provider;
};

}  // namespace tarnwick::testing
