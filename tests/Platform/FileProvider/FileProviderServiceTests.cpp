/*
 * Tests the container service, which keeps file provider domains in a registry file inside a
 * shared folder. Several service instances, even in different processes, work on the same folder
 * and must see each other's changes. Requests from an app are stored there and announced to the
 * host, which then collects them. The tests also cover what happens to a domain's files on
 * removal, which identifiers are accepted, file permissions and a damaged registry. A domain has
 * to be added before a manager for it can be obtained.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick::platform;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;

namespace {

// Two services made for one path are given nothing in common but that folder, each with a
// notification center of its own, so they stand in for an app and its host.
std::shared_ptr<FileProviderContainerService> makeService(const std::filesystem::path& container) {
  return std::make_shared<FileProviderContainerService>(
      container, std::make_shared<DistributedNotificationCenter>(container));
}

FileProviderDomain domain(std::string identifier, std::string name) {
  FileProviderDomain d(std::move(identifier), std::move(name));
  // Set explicitly so that the registry test can see the flag come back from another instance.
  d.supportsSyncingTrash = false;
  return d;
}

}  // namespace

TEST(FileProviderContainerService, RegistryIsSharedBetweenInstances) {
  TemporaryDirectory container;
  auto app = makeService(container.path());
  auto host = makeService(container.path());

  app->addDomain(domain("tk0123456789", "Photos"));
  app->addDomain(domain("tkabcdefabcd", "Work"));
  auto seen = host->domains();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].identifier, "tk0123456789");
  EXPECT_EQ(seen[0].displayName, "Photos");
  EXPECT_FALSE(seen[0].supportsSyncingTrash);
  EXPECT_TRUE(seen[0].userEnabled);

  // The change now goes the other way, from host to app. An instance that kept the list it had
  // read or written earlier would fail here.
  host->setUserEnabled("tk0123456789", false);
  EXPECT_FALSE(app->domains()[0].userEnabled);

  struct stat info {};
  ASSERT_EQ(::stat((container.path() / "FileProvider/domains.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(FileProviderContainerService, ReAddingRenamesAndUnhidesButKeepsUserChoice) {
  TemporaryDirectory container;
  auto service = makeService(container.path());
  auto hidden = domain("tk0123456789", "Old");
  hidden.hidden = true;
  service->addDomain(hidden);
  service->setUserEnabled("tk0123456789", false);

  // Adding a known identifier again updates the entry and doesn't create a second one. Name and
  // hidden come from the new domain, while userEnabled keeps the stored false, because that choice
  // belongs to the user.
  service->addDomain(domain("tk0123456789", "New"));
  auto domains = service->domains();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].displayName, "New");
  EXPECT_FALSE(domains[0].hidden);
  EXPECT_FALSE(domains[0].userEnabled);
}

TEST(FileProviderContainerService, RemovalModesAndUnknownDomains) {
  TemporaryDirectory container;
  auto service = makeService(container.path());
  service->addDomain(domain("tkaaaaaaaaaa", "A"));
  service->addDomain(domain("tkbbbbbbbbbb", "B"));
  // Both directories are fetched before the removals, since a removed domain has no manager to
  // ask.
  auto temporaryA = service->manager(domain("tkaaaaaaaaaa", ""))->temporaryDirectory();
  auto temporaryB = service->manager(domain("tkbbbbbbbbbb", ""))->temporaryDirectory();
  writeTextFile(temporaryA / "x", "x");
  writeTextFile(service->domainDirectory("tkbbbbbbbbbb") / "Files" / "kept.txt", "kept");

  service->removeDomain(domain("tkaaaaaaaaaa", "A"));
  EXPECT_FALSE(std::filesystem::exists(service->domainDirectory("tkaaaaaaaaaa")));

  // In this mode the call returns the place where the downloaded files were kept. The domain's
  // temporary directory goes all the same, and so does its registry entry.
  auto preserved = service->removeDomain(domain("tkbbbbbbbbbb", "B"),
                                         FileProviderDomainRemovalMode::preserveDownloadedUserData);
  ASSERT_TRUE(preserved);
  EXPECT_TRUE(std::filesystem::exists(*preserved / "Files" / "kept.txt"));
  EXPECT_FALSE(std::filesystem::exists(temporaryB));
  EXPECT_TRUE(service->domains().empty());

  try {
    // Removing an unknown domain is an error, whereas asking for its manager just gives null.
    service->removeDomain(domain("tkaaaaaaaaaa", "A"));
    FAIL();
  } catch (const FileProviderError& error) {
    EXPECT_EQ(error.code(), FileProviderError::providerNotFound);
  }
  EXPECT_EQ(service->manager(domain("tkaaaaaaaaaa", "A")), nullptr);
}

TEST(FileProviderContainerService, DamagedRegistryIsNeverTakenForEmpty) {
  TemporaryDirectory container;
  auto service = makeService(container.path());
  auto registry = container.path() / "FileProvider" / "domains.json";
  // The JSON breaks off in the middle, as after an interrupted write.
  writeTextFile(registry, "{\"domains\": [ {\"identifier\": \"tk0123456789\"");
  EXPECT_THROW(service->domains(), CocoaError);
  EXPECT_THROW(service->addDomain(domain("tkaaaaaaaaaa", "A")), CocoaError);
  // Adding has to fail before anything is written: treating the damaged file as an empty list
  // would replace it and lose the domains it still names.
  EXPECT_EQ(readFile(registry), "{\"domains\": [ {\"identifier\": \"tk0123456789\"");
}

TEST(FileProviderContainerService, IdentifiersThatCouldLeaveTheFolderAreRefused) {
  TemporaryDirectory container;
  auto service = makeService(container.path());
  // The identifier becomes part of a path in the container, so "../x" would point outside the
  // domains' folder. Empty names, leading dots, slashes and spaces are refused too, and none of
  // the attempts leaves an entry behind.
  for (const char* bad : {"", "..", "../x", "a/b", ".hidden", "tk 1"})
    EXPECT_THROW(service->addDomain(domain(bad, "x")), tarnwick::Error) << bad;
  EXPECT_TRUE(service->domains().empty());
}

TEST(FileProviderContainerService, TemporaryDirectoryIsPrivate) {
  TemporaryDirectory container;
  auto service = makeService(container.path());
  service->addDomain(domain("tk0123456789", "A"));
  auto directory = service->manager(domain("tk0123456789", "A"))->temporaryDirectory();
  struct stat info {};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
  // Being directly inside the domain's directory, it is deleted together with the domain.
  EXPECT_EQ(directory.parent_path(), service->domainDirectory("tk0123456789"));
}

TEST(FileProviderContainerService, SignalsAndReimportsReachTheHostInAnotherProcess) {
  TemporaryDirectory container;
  auto host = makeService(container.path());
  host->addDomain(domain("tk0123456789", "A"));
  DistributedNotificationCenter hostCenter(container.path());
  std::mutex mutex;
  std::condition_variable changed;
  int announced = 0;
  // The callback may run on another thread than the test, so the counter is guarded by the mutex
  // and the wait below uses the condition variable.
  hostCenter.addObserver(std::string(FileProviderContainerService::requestsNotification), [&] {
    std::lock_guard lock(mutex);
    ++announced;
    changed.notify_all();
  });

  pid_t pid = ::fork();
  if (pid == 0) {
    // The child reports success through its exit status, which stays 1 if anything throws. It
    // leaves with _exit, so it runs no destructors of the copied test objects; otherwise it would
    // delete the container that the parent still uses.
    int status = 1;
    try {
      auto app = makeService(container.path());
      auto manager = app->manager(domain("tk0123456789", ""));
      manager->signalEnumerator(std::string(workingSetContainerItemIdentifier));
      manager->signalEnumerator(std::string(workingSetContainerItemIdentifier));
      manager->reimportItems(std::string(rootContainerItemIdentifier));
      status = 0;
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  {
    std::unique_lock lock(mutex);
    // One announcement is enough, because the three requests need not be announced one by one. The
    // predicate also covers an announcement that came before the wait began.
    ASSERT_TRUE(changed.wait_for(lock, tarnwick::testing::patience(), [&] { return announced >= 1; }));
  }
  auto pending = host->takePendingRequests();
  ASSERT_EQ(pending.count("tk0123456789"), 1u);
  // Repeated signals of one container fold into one.
  EXPECT_EQ(pending["tk0123456789"].signalledContainers,
            std::vector<std::string>{std::string(workingSetContainerItemIdentifier)});
  EXPECT_EQ(pending["tk0123456789"].reimportedItems,
            std::vector<std::string>{std::string(rootContainerItemIdentifier)});
  // Taking the requests clears them, so a second call finds nothing.
  EXPECT_TRUE(host->takePendingRequests().empty());
}

TEST(FileProviderContainerService, ManagersOfRemovedDomainsFail) {
  TemporaryDirectory container;
  auto service = makeService(container.path());
  service->addDomain(domain("tk0123456789", "A"));
  auto manager = service->manager(domain("tk0123456789", "A"));
  // Leaves a request pending, to show that removing the domain discards it along with the registry
  // entry.
  service->manager(domain("tk0123456789", "A"))
      ->signalEnumerator(std::string(workingSetContainerItemIdentifier));
  service->removeDomain(domain("tk0123456789", "A"));
  EXPECT_TRUE(service->takePendingRequests().empty());
  // The manager was obtained while the domain existed, yet its calls check the registry again and
  // fail.
  EXPECT_THROW(manager->signalEnumerator(std::string(workingSetContainerItemIdentifier)),
               FileProviderError);
  EXPECT_THROW(manager->temporaryDirectory(), FileProviderError);
}

TEST(FileProviderContainerService, UserVisibleFolderIsWhereTheHostShowsTheDrive) {
  TemporaryDirectory container;
  auto service = makeService(container.path());
  service->addDomain(domain("tk0123456789", "A"));
  auto manager = service->manager(domain("tk0123456789", "A"));
  auto root = std::string(rootContainerItemIdentifier);
  try {
    manager->userVisibleURL(root);
    FAIL();
  } catch (const FileProviderError& error) {
    EXPECT_EQ(error.code(), FileProviderError::noSuchItem);
    EXPECT_EQ(error.description(), "The drive’s folder isn’t available yet.");
  }
  // The existing manager picks up the mount point without being fetched again. The root then
  // resolves to that folder, while an unknown item still fails.
  service->setMountPoint("tk0123456789", "/home/someone/Tarnwick/A");
  EXPECT_EQ(manager->userVisibleURL(root), "/home/someone/Tarnwick/A");
  EXPECT_THROW(manager->userVisibleURL("SOME-ITEM"), FileProviderError);
}
