// A record file in the Sync folder, as another computer, another version or someone without
// the passphrase left it.
#include <stdlib.h>

#include <filesystem>

#include "FuzzSupport.h"
#include "Platform/CloudSync/FolderCloudDatabase.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::platform;

constexpr const char* zone = "Connections";

// A Sync folder set up once for the run (deriving its key takes a while), removed when the
// fuzzer ends.
struct Scratch {
  Scratch() {
    // In memory where there is such a folder: records are written with fsync.
    std::error_code error;
    auto base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "tarnwick-fuzz-sync-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
    try {
      fs::create_directories(path / "Sync");
      FolderCloudDatabase::setUp(path / "Sync", "fuzzing passphrase", path / "key");
      FolderCloudDatabase(path / "Sync", path / "key").saveZone(zone);
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
      throw;
    }
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const fs::path& scratch() {
  static const Scratch folder;
  return folder.path;
}

bool sameContent(const CloudRecord& a, const CloudRecord& b) {
  return a.recordType() == b.recordType() && a.recordID() == b.recordID() &&
         a.fields() == b.fields() && a.encryptedValues() == b.encryptedValues();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FolderCloudDatabase store(scratch() / "Sync", scratch() / "key");
  CloudRecordID id{"tk0123456789", zone};
  auto file = scratch() / "Sync" / zone / (id.recordName + ".json");
  writeFileAtomically(file, textOf(data, size), 0600);

  auto changes = store.recordZoneChanges(zone, std::nullopt);
  FUZZ_CHECK(changes.modifications.size() == 1);
  auto& fetched = changes.modifications.front();
  FUZZ_CHECK(fetched.recordID == id);
  FUZZ_CHECK(fetched.record.has_value() != bool(fetched.error));
  if (!fetched.record) return 0;
  auto record = *fetched.record;
  // Sealed values open only with this run's key, which no input holds.
  FUZZ_CHECK(record.encryptedValues().empty());

  // What was read is saved as it is, with a sealed value beside it, and reads back the same.
  record.setEncrypted("secrets", std::string("pass\0word", 9));
  auto results = store.modifyRecords({record}, {}, CloudDatabase::SavePolicy::allKeys, true);
  FUZZ_CHECK(results.saveResults.size() == 1);
  if (results.saveResults.front().second) return 0;  // refused with an error, nothing written
  auto again = store.recordZoneChanges(zone, std::nullopt);
  FUZZ_CHECK(again.modifications.size() == 1 && again.modifications.front().record);
  FUZZ_CHECK(sameContent(*again.modifications.front().record, record));
  return 0;
}
