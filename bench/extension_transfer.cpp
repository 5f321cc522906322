// A 1 GiB file through the drive extension as the system asks for it (fetchContents into the
// manager's temporary folder, createItem from a local file) against RemoteFS.download and
// RemoteFS.upload of the same file on the same engine, in one run. Run from a Release build;
// prints the medians and their ratios.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ProviderContext.h"
#include "Platform/FileProvider/FileProviderBasicItem.h"
#include "Platform/Foundation/Files.h"
#include "Shared/Connection.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RemoteFS.h"
#include "Shared/SharedContainer.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/FileProviderScriptedSystem.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::bench::Clock;
using tarnwick::bench::median;
using tarnwick::bench::seconds;

namespace {

constexpr const char* remoteName = "tk0123456789";

void fail(const char* what, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.what());
  }
  std::exit(1);
}

}  // namespace

int main() {
  constexpr int rounds = 5;
  tarnwick::testing::IsolatedHome home;
  tarnwick::testing::TemporaryDirectory data;
  auto drive = data.path() / "drive";
  auto local = data.path() / "local";
  std::filesystem::create_directories(drive);
  std::filesystem::create_directories(local);
  tarnwick::bench::writeMebibytes(local / "big.bin", 1024);
  tarnwick::bench::writeMebibytes(drive / "big.bin", 1024);
  tarnwick::bench::writeAliasRemote(containerDirectory(), remoteName, drive);

  Connection connection;
  connection.id = remoteName;
  connection.displayName = "Bench";
  connection.backend = "local";
  connection.createdAt = platform::Date::now();
  Connection::saveAll({connection});
  platform::FileProviderDomain domain(remoteName, "Bench");
  auto service = std::make_shared<platform::FileProviderRecordingService>(data.path() / "tmp");
  service->addDomain(domain);
  platform::FileProviderService::setShared(service);

  auto extension =
      std::static_pointer_cast<FileProviderExtension>(FileProviderExtension::factory()(domain));
  platform::FileProviderScriptedSystem system(extension, std::chrono::hours(1));
  // The same engine client the extension uses.
  RemoteFS fs{remoteName, "", nullptr};
  RcloneDaemon::shared().ensureStarted();
  auto bigID = extension->context()->index.identifier("big.bin").value();

  constexpr std::int64_t size = std::int64_t(1) << 30;
  std::vector<double> downloads, fetches, uploads, creates;
  auto settle = [] { ::sync(); };
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    fs.download("big.bin", local / "down.bin", platform::Progress::make(size));
    downloads.push_back(seconds(Clock::now() - start));
    std::filesystem::remove(local / "down.bin");
    settle();

    start = Clock::now();
    auto fetched = system.fetchContents(bigID);
    fetches.push_back(seconds(Clock::now() - start));
    if (fetched.error) fail("fetchContents", fetched.error);
    std::filesystem::remove(*fetched.contents);
    settle();

    start = Clock::now();
    fs.upload(local / "big.bin", "up.bin", platform::Progress::make(size));
    uploads.push_back(seconds(Clock::now() - start));
    std::filesystem::remove(drive / "up.bin");
    settle();

    auto item = std::make_shared<platform::FileProviderBasicItem>();
    item->name = "created.bin";
    start = Clock::now();
    auto created = system.createItem(item, local / "big.bin");
    creates.push_back(seconds(Clock::now() - start));
    if (created.error) fail("createItem", created.error);
    // The next round's create must not find it: it would go to "created 2.bin".
    std::filesystem::remove(drive / "created.bin");
    {
      std::lock_guard lock(extension->context()->index.lock());
      extension->context()->index.deletePrefix("created.bin");
    }
    settle();
  }
  extension->waitForTasks();

  double down = median(downloads), fetch = median(fetches);
  double up = median(uploads), create = median(creates);
  std::printf("1 GiB file, local backend, %d rounds (median)\n", rounds);
  std::printf("  fetchContents %7.2f s, RemoteFS.download %7.2f s, ratio %.3f (goal <= 1.05)\n",
              fetch, down, fetch / down);
  std::printf("  createItem    %7.2f s, RemoteFS.upload   %7.2f s, ratio %.3f (goal <= 1.05)\n",
              create, up, create / up);
  std::printf("  (a job's end is seen at the next poll, at most 500 ms after it ends)\n");
  platform::FileProviderService::setShared(nullptr);
  return 0;
}
