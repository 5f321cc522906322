#include <gtest/gtest.h>

#include <mutex>

#include "DriveHost/DriveThumbnails.h"
#include "Platform/Desktop/ThumbnailCache.h"
#include "Platform/FileProvider/FileProviderBasicItem.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::platform;
using tarnwick::testing::TemporaryDirectory;

namespace {

// A 2 × 2 PNG.
const std::string tinyPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00"
    "\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x44\x60\xe2\x3f\x03\x00\x1d\xf0\x03\xfd\xa0\x33\x09\x89\x00\x00\x00\x00"
    "\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

// A provider that only makes thumbnails, and records what it was asked for.
class ThumbnailProvider : public FileProviderReplicatedExtension, public FileProviderThumbnailing {
 public:
  std::shared_ptr<Progress> fetchThumbnails(
      const std::vector<FileProviderItemIdentifier>& identifiers, FileProviderThumbnailSize size,
      std::function<void(const FileProviderItemIdentifier&, std::optional<std::string>,
                         std::exception_ptr)>
          perThumbnail,
      FileProviderErrorCompletion completion) override {
    {
      std::lock_guard lock(mutex);
      requests.push_back(identifiers);
      sizes.push_back(size.width);
    }
    for (const auto& identifier : identifiers) perThumbnail(identifier, tinyPNG, nullptr);
    completion(nullptr);
    return Progress::make(static_cast<int64_t>(identifiers.size()));
  }
  std::mutex mutex;
  std::vector<std::vector<FileProviderItemIdentifier>> requests;
  std::vector<double> sizes;

  void invalidate() override {}
  std::shared_ptr<Progress> itemForIdentifier(const FileProviderItemIdentifier&,
                                              FileProviderItemCompletion) override {
    return nullptr;
  }
  std::shared_ptr<Progress> fetchContents(const FileProviderItemIdentifier&,
                                          const std::optional<FileProviderItemVersion>&,
                                          FileProviderFetchCompletion) override {
    return nullptr;
  }
  std::shared_ptr<FileProviderEnumeratorProtocol> enumerator(
      const FileProviderItemIdentifier&) override {
    return nullptr;
  }
  std::shared_ptr<Progress> createItem(FileProviderItemPointer, FileProviderItemFields,
                                       const std::optional<std::filesystem::path>&,
                                       FileProviderCreateItemOptions,
                                       FileProviderWriteCompletion) override {
    return nullptr;
  }
  std::shared_ptr<Progress> modifyItem(FileProviderItemPointer, const FileProviderItemVersion&,
                                       FileProviderItemFields,
                                       const std::optional<std::filesystem::path>&,
                                       FileProviderModifyItemOptions,
                                       FileProviderWriteCompletion) override {
    return nullptr;
  }
  std::shared_ptr<Progress> deleteItem(const FileProviderItemIdentifier&,
                                       const FileProviderItemVersion&,
                                       FileProviderDeleteItemOptions,
                                       FileProviderErrorCompletion) override {
    return nullptr;
  }
};

FileProviderItemPointer file(const std::string& id, const std::string& name, UniformType type,
                             int64_t size, double modified) {
  auto item = std::make_shared<FileProviderBasicItem>();
  item->identifier = id;
  item->name = name;
  item->type = type;
  item->size = size;
  item->modified = Date{modified};
  return item;
}

}  // namespace

TEST(DriveThumbnails, ListedImagesReachTheCacheOnceForEachModification) {
  TemporaryDirectory root;
  auto provider = std::make_shared<ThumbnailProvider>();
  ThumbnailCache cache(root.path() / "thumbnails");
  DriveThumbnails thumbnails(provider, cache);
  std::filesystem::path folder = "/drives/Photos/2024";

  thumbnails.folderListed(folder,
                          {file("a", "a.png", UniformType::png(), 10, 1700000000.7),
                           file("b", "notes.txt", UniformType::data(), 10, 1),
                           file("c", "big.jpg", UniformType::image(), 52'428'801, 1),
                           file("d", "paper.pdf", UniformType::pdf(), 52'428'800, 1700000100)});
  thumbnails.waitUntilIdle();
  ASSERT_EQ(provider->requests.size(), 1u);
  EXPECT_EQ(provider->requests[0], (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(provider->sizes[0], 256);
  auto uri = ThumbnailCache::uri(folder / "a.png");
  EXPECT_TRUE(cache.isCurrent(uri, 1700000000, ThumbnailCache::Size::large));
  EXPECT_TRUE(cache.isCurrent(uri, 1700000000, ThumbnailCache::Size::normal));

  // Listed again unchanged: nothing asked; changed: asked again for that file alone.
  thumbnails.folderListed(folder, {file("a", "a.png", UniformType::png(), 10, 1700000000.7),
                                   file("d", "paper.pdf", UniformType::pdf(), 10, 1700000100)});
  thumbnails.waitUntilIdle();
  EXPECT_EQ(provider->requests.size(), 1u);
  thumbnails.folderListed(folder, {file("a", "a.png", UniformType::png(), 10, 1700000500),
                                   file("d", "paper.pdf", UniformType::pdf(), 10, 1700000100)});
  thumbnails.waitUntilIdle();
  ASSERT_EQ(provider->requests.size(), 2u);
  EXPECT_EQ(provider->requests[1], (std::vector<std::string>{"a"}));
}
