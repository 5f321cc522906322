// The drive registry (FileProvider/domains.json) and the drive host's waiting requests
// (requests.json), as a damaged disk or another version left them.
#include <stdlib.h>

#include <filesystem>

#include "FuzzSupport.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"

namespace {

// A scratch folder for the run, removed when the fuzzer ends.
struct Scratch {
  Scratch() {
    // In memory where there is such a folder: the registry is written with fsync.
    std::error_code error;
    auto base = std::filesystem::is_directory("/dev/shm", error)
                    ? std::filesystem::path("/dev/shm")
                    : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tarnwick-fuzz-registry-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& container() {
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  auto text = textOf(data, size);
  auto directory = container() / "FileProvider";
  std::filesystem::create_directories(directory);
  platform::writeFileAtomically(directory / "domains.json", text);
  platform::writeFileAtomically(directory / "requests.json", text);
  auto service = std::make_shared<platform::FileProviderContainerService>(container(), nullptr);

  // Damaged requests are dropped, never fatal, and taken only once.
  service->takePendingRequests();
  FUZZ_CHECK(service->takePendingRequests().empty());

  std::vector<platform::FileProviderDomain> domains;
  try {
    domains = service->domains();
  } catch (const Error&) {
    return 0;  // a damaged list fails every call; it is never taken for an empty one
  }
  for (const auto& domain : domains) {
    // A name that could leave the registry's folder never gets a manager.
    auto manager = service->manager(domain);
    if (manager) FUZZ_CHECK(domain.identifier.find('/') == std::string::npos);
    service->mountPoint(domain.identifier);
  }
  if (domains.empty()) return 0;

  // A change to one drive writes the others back as they were read.
  auto changed = domains;
  changed.front().userEnabled = !changed.front().userEnabled;
  service->setUserEnabled(domains.front().identifier, changed.front().userEnabled);
  FUZZ_CHECK(service->domains() == changed);
  return 0;
}
