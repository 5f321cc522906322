#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>

#include "DriveHost/DriveItems.h"
#include "DriveHost/LocalFolderExtension.h"
#include "DriveHost/UploadProof.h"
#include "Platform/CloudSync/Crypto.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

std::string md5Of(const std::string& text) {
  return platform::hexEncoded(platform::md5(text));
}

// A remote (a local folder) with a try's note of what it sent: "mine", 4 bytes.
class UploadProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder.path() / "remote");
    writeTextFile(folder.path() / "copy", "mine");
    tried.sentSize = 4;
    tried.sentHash = proof.describe(folder.path() / "copy", {}).hash;
  }
  fs::path remote(const std::string& name) const { return folder.path() / "remote" / name; }
  // A file on the remote with the date of the copy, as an upload leaves it.
  void put(const std::string& name, const std::string& bytes) {
    writeTextFile(remote(name), bytes);
    fs::last_write_time(remote(name), fs::last_write_time(folder.path() / "copy"));
  }
  std::string found(const std::string& name = "doc.txt") {
    auto item = proof.findOwn(tried, root, name, {});
    return item ? item->filename() : "none";
  }

  TemporaryDirectory folder;
  std::shared_ptr<LocalFolderExtension> provider =
      std::make_shared<LocalFolderExtension>(folder.path() / "remote", folder.path() / "fetched");
  ExtensionClient client{provider};
  UploadProof proof{client};
  const std::string root{platform::rootContainerItemIdentifier};
  DriveOperation tried;
};

TEST_F(UploadProofTest, ATryIsFoundByTheHashOfWhatItSentAlone) {
  EXPECT_EQ(tried.sentHash, "md5:" + md5Of("mine"));
  EXPECT_EQ(found(), "none");
  // The same size and date, other bytes: someone else's.
  put("doc.txt", "your");
  EXPECT_EQ(found(), "none");
  EXPECT_FALSE(proof.isOwn(provider->item("doc.txt"), tried, {}));
  // What the try sent, under its name or beside one that held it.
  put("doc 2.txt", "mine");
  EXPECT_EQ(found(), "doc 2.txt");
  put("doc.txt", "mine");
  EXPECT_TRUE(proof.isOwn(provider->item("doc.txt"), tried, {}));
  EXPECT_TRUE(proof.stillHolds(tried, folder.path() / "copy", {}));
  writeTextFile(folder.path() / "copy", "mine, and more");
  EXPECT_FALSE(proof.stillHolds(tried, folder.path() / "copy", {}));
}

// Tries that never heard back may each have left a file: the change keeps the one under its
// name, the others of the same bytes go, and files of other bytes stay whatever their names.
TEST_F(UploadProofTest, OneFileIsKeptOfThoseTriesLeft) {
  put("doc.txt", "mine");
  put("doc 2.txt", "mine");
  put("doc (Conflict 2026-12-18 101010).txt", "mine");
  put("doc 3.txt", "your");
  put("other.txt", "mine");
  EXPECT_EQ(found(), "doc.txt");
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path() / "remote"))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"doc.txt", "doc 3.txt", "other.txt"}));
}

// Nothing proves a try landed without the hash of what it sent: a remote that keeps none, or
// a note from before hashes were kept.
TEST_F(UploadProofTest, NothingIsTakenForATryWithoutAHash) {
  put("doc.txt", "mine");
  provider->keepsHashes = false;
  EXPECT_EQ(proof.describe(folder.path() / "copy", {}).hash, "");
  EXPECT_EQ(proof.describe(folder.path() / "copy", {}).size, 4);
  provider->keepsHashes = true;
  auto older = tried;
  older.sentHash.clear();
  EXPECT_EQ(proof.findOwn(older, root, "doc.txt", {}), nullptr);
  EXPECT_FALSE(proof.isOwn(provider->item("doc.txt"), older, {}));
  auto malformed = tried;
  malformed.sentHash = "md5";
  EXPECT_FALSE(proof.isOwn(provider->item("doc.txt"), malformed, {}));
}

}  // namespace
}  // namespace tarnwick::testing
