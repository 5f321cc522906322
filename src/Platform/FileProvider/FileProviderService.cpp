#include "Platform/FileProvider/FileProviderService.h"

#include <mutex>

#include "Platform/Foundation/Error.h"

namespace tarnwick::platform {

namespace {
std::mutex sharedMutex;
std::shared_ptr<FileProviderService> sharedInstance;
}  // namespace

std::shared_ptr<FileProviderService> FileProviderService::shared() {
  std::lock_guard lock(sharedMutex);
  if (!sharedInstance) throw Error("No File Provider service has been set up for this program.");
  return sharedInstance;
}

void FileProviderService::setShared(std::shared_ptr<FileProviderService> service) {
  std::lock_guard lock(sharedMutex);
  sharedInstance = std::move(service);
}

}  // namespace tarnwick::platform
