#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileProvider/ContentStreaming.h"
#include "FileProvider/RemoteEvidence.h"
#include "Platform/FileProvider/FileProviderReplicatedExtension.h"

namespace tarnwick::testing {

// A provider that serves a local folder as the remote, for the drive host's tests: items
// keep their identifiers across moves, versions follow size and modification time, and the
// working set reports what changed in the folder since the last anchor. Completions are
// called before the entry points return.
class LocalFolderExtension : public platform::FileProviderReplicatedExtension,
                             public ContentStreaming,
                             public RemoteEvidence {
 public:
  LocalFolderExtension(std::filesystem::path remote, std::filesystem::path temporary);
  // Lets held listings go, and waits for the answers it still owed.
  ~LocalFolderExtension() override;

  // The next this many uploads of contents fail as if the server were unreachable.
  std::atomic<int> failingUploads{0};
  // The next this many uploads of contents fail as the engine reports a remote without room.
  std::atomic<int> fullUploads{0};
  // Every call fails as if the server were unreachable.
  std::atomic<bool> offline{false};
  // It keeps an MD5 hash of each file, as many stores do; or none.
  std::atomic<bool> keepsHashes{true};
  // The next this many uploads of new contents of existing files land, and then fail as if
  // the connection went before the answer came.
  std::atomic<int> unansweredUploads{0};
  // Names holding ":" are refused, as a service that can't hold them refuses them.
  std::atomic<bool> refusingColons{false};
  // Each upload of contents takes this long; the most that ran at the same time.
  std::atomic<int> uploadMilliseconds{0};
  std::atomic<int> uploadsAtOnce{0};
  // Each delete of a file takes this long, as on a slow server.
  std::atomic<int> fileDeleteMilliseconds{0};
  std::atomic<int> modifyCalls{0};
  std::atomic<int> deleteCalls{0};

  // Reads from the start of a file stop after this many bytes until released; then they go
  // on, or fail as if the connection were lost. Negative: never held.
  void holdStreams(int64_t after);
  void releaseStreams(bool failing = false);
  // Streams that began elsewhere than at the start.
  std::atomic<int> rangedStreams{0};
  // Streams that are held now.
  std::atomic<int> heldStreams{0};

  // Listings of folders wait until released, as on a server that stopped answering.
  void holdListings();
  void releaseListings();
  // Listings that are waiting now.
  std::atomic<int> heldListings{0};
  // Uploads of new contents of existing files wait until released.
  void holdUploads(bool holding);
  std::atomic<int> heldUploads{0};
  // The next working-set changes also report this item, as a walk that collected it
  // earlier would.
  void reportLate(platform::FileProviderItemPointer item);

  std::string identifierFor(const std::string& path);
  // The item at a path of the remote now; none when nothing is there.
  platform::FileProviderItemPointer item(const std::string& path) { return itemAt(path); }
  const std::filesystem::path& remote() const { return remote_; }

  void invalidate() override {}
  std::shared_ptr<platform::Progress> itemForIdentifier(
      const platform::FileProviderItemIdentifier& identifier,
      platform::FileProviderItemCompletion completion) override;
  std::shared_ptr<platform::Progress> fetchContents(
      const platform::FileProviderItemIdentifier& identifier,
      const std::optional<platform::FileProviderItemVersion>& requestedVersion,
      platform::FileProviderFetchCompletion completion) override;
  std::shared_ptr<platform::FileProviderEnumeratorProtocol> enumerator(
      const platform::FileProviderItemIdentifier& containerIdentifier) override;
  std::shared_ptr<platform::Progress> createItem(
      platform::FileProviderItemPointer itemTemplate, platform::FileProviderItemFields fields,
      const std::optional<std::filesystem::path>& contents,
      platform::FileProviderCreateItemOptions options,
      platform::FileProviderWriteCompletion completion) override;
  std::shared_ptr<platform::Progress> modifyItem(
      platform::FileProviderItemPointer item, const platform::FileProviderItemVersion& baseVersion,
      platform::FileProviderItemFields changedFields,
      const std::optional<std::filesystem::path>& contents,
      platform::FileProviderModifyItemOptions options,
      platform::FileProviderWriteCompletion completion) override;
  void streamContents(const platform::FileProviderItemIdentifier& identifier, int64_t offset,
                      std::optional<int64_t> length,
                      const std::function<bool(std::string_view)>& sink,
                      std::stop_token stop) override;
  std::shared_ptr<platform::Progress> deleteItem(
      const platform::FileProviderItemIdentifier& identifier,
      const platform::FileProviderItemVersion& baseVersion,
      platform::FileProviderDeleteItemOptions options,
      platform::FileProviderErrorCompletion completion) override;
  // MD5, as many stores keep.
  std::optional<std::string> hashKind(std::stop_token) override;
  std::optional<std::string> remoteHash(const platform::FileProviderItemIdentifier& item,
                                        const std::string& kind, std::stop_token) override;
  std::string localHash(const std::filesystem::path& file, const std::string& kind,
                        std::stop_token) override;
  platform::FileProviderItemPointer itemNamed(const platform::FileProviderItemIdentifier& folder,
                                              const std::string& name, std::stop_token) override;

  // For the enumerators.
  std::vector<platform::FileProviderItemPointer> children(const std::string& path);
  void changesSince(std::vector<platform::FileProviderItemPointer>& updated,
                    std::vector<std::string>& deleted);
  std::optional<std::string> pathFor(const std::string& identifier);
  void waitWhileListingsHeld();
  bool listingsHeld();
  // Runs the work on a thread of its own.
  void later(std::function<void()> work);

 private:
  platform::FileProviderItemPointer itemAt(const std::string& path);
  std::filesystem::path local(const std::string& path) const;
  void rekey(const std::string& from, const std::string& to);
  // Counts an upload of contents while it runs, taking uploadMilliseconds.
  void upload(const std::filesystem::path& contents, const std::filesystem::path& target,
              std::error_code& error);

  std::filesystem::path remote_;
  std::filesystem::path temporary_;
  std::mutex mutex_;
  std::map<std::string, std::string> identifiers_;  // path -> identifier
  int next_ = 1;
  std::map<std::string, std::string> seen_;  // identifier -> version, for the working set
  std::atomic<int> uploading_{0};
  std::mutex holdMutex_;
  std::condition_variable_any held_;
  int64_t holdAfter_ = -1;
  bool failing_ = false;
  bool holdingListings_ = false;
  bool holdingUploads_ = false;
  std::atomic<int> uploadsTaken_{0};
  std::vector<platform::FileProviderItemPointer> late_;
  int fetches_ = 0;
  std::mutex laterMutex_;
  std::vector<std::jthread> later_;
};

}  // namespace tarnwick::testing
