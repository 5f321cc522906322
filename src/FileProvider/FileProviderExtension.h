#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "FileProvider/BackgroundTasks.h"
#include "FileProvider/ContentStreaming.h"
#include "FileProvider/FileProviderItem.h"
#include "FileProvider/ProviderContext.h"
#include "FileProvider/RemoteEvidence.h"
#include "Platform/FileProvider/FileProviderReplicatedExtension.h"
#include "Shared/Connection.h"

namespace tarnwick {

// The provider of one drive: the system makes one per registered domain (the domain's
// identifier is the connection's id) through `factory()` and asks it for the drive's items,
// their contents and their listings, and to create, change and delete them.
//
// Every entry point but the enumerator factory returns at once with its progress and does
// its work as a task of its own, which calls the completion exactly once; errors reach the
// completions through fileProviderError(). Creates, modifies and deletes are counted in the
// context's write counters from before their task starts until after their completion, so
// that the re-checks, the sweep and the crawl drop listings that overlapped them.
//
// Always held by a shared pointer (make it with `factory()` or std::make_shared): each task
// holds the provider until it ends, so the system may let go of it while work runs.
class FileProviderExtension : public platform::FileProviderReplicatedExtension,
                              public platform::FileProviderCustomAction,
                              public platform::FileProviderThumbnailing,
                              public platform::FileProviderRememberedListings,
                              public ContentStreaming,
                              public RemoteEvidence,
                              public std::enable_shared_from_this<FileProviderExtension> {
 public:
  explicit FileProviderExtension(platform::FileProviderDomain domain);
  // With the context's engine client and clock given (tests, benchmarks).
  FileProviderExtension(platform::FileProviderDomain domain, ProviderContext::Options options);
  ~FileProviderExtension() override;
  FileProviderExtension(const FileProviderExtension&) = delete;
  FileProviderExtension& operator=(const FileProviderExtension&) = delete;

  // How the drive host makes the provider of a domain.
  static platform::FileProviderExtensionFactory factory();

  // Names that are never created on the remote: the file manager's and other systems'
  // bookkeeping files.
  static const std::set<std::string, std::less<>>& excludedNames();
  // Whether a new item of this name and type is kept off the remote.
  static bool isExcluded(std::string_view name, const platform::UniformType& type);

  // The parent path and the name as one path ("" stands for the root).
  static std::string join(std::string_view parentPath, std::string_view name);
  // "<base> <n>.<ext>" (or "<base> <n>" without an extension) for n = 2 … 100.
  static std::string candidateName(std::string_view name, int n);

  const platform::FileProviderDomain& domain() const { return domain_; }
  const std::shared_ptr<ProviderContext>& context() const { return context_; }

  // Asks the system, from a task, to collect the working set's changes. Does nothing when
  // the domain has no manager; the manager's error is ignored.
  static void signalWorkingSet(const platform::FileProviderDomain& domain, BackgroundTasks& tasks);

  // Waits until every task started so far has ended (tests, an orderly shutdown).
  void waitForTasks();

  // --- The system's entry points.
  void invalidate() override;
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
  std::shared_ptr<platform::Progress> deleteItem(
      const platform::FileProviderItemIdentifier& identifier,
      const platform::FileProviderItemVersion& baseVersion,
      platform::FileProviderDeleteItemOptions options,
      platform::FileProviderErrorCompletion completion) override;
  std::shared_ptr<platform::Progress> performAction(
      const std::string& actionIdentifier,
      const std::vector<platform::FileProviderItemIdentifier>& itemIdentifiers,
      platform::FileProviderErrorCompletion completion) override;
  std::shared_ptr<platform::Progress> fetchThumbnails(
      const std::vector<platform::FileProviderItemIdentifier>& identifiers,
      platform::FileProviderThumbnailSize size,
      std::function<void(const platform::FileProviderItemIdentifier& identifier,
                         std::optional<std::string> imageData, std::exception_ptr error)>
          perThumbnail,
      platform::FileProviderErrorCompletion completion) override;

  // The folder's last listing as the index keeps it; on the calling thread, without the
  // engine.
  std::optional<std::vector<platform::FileProviderItemPointer>> rememberedItems(
      const platform::FileProviderItemIdentifier& container) override;

  // Reads through the engine's serving of remotes; on the calling thread.
  void streamContents(const platform::FileProviderItemIdentifier& identifier, int64_t offset,
                      std::optional<int64_t> length,
                      const std::function<bool(std::string_view)>& sink,
                      std::stop_token stop) override;

  // Through the engine: the remote's hashes, the same made of local files, and one name's item.
  std::optional<std::string> hashKind(std::stop_token stop) override;
  std::optional<std::string> remoteHash(const platform::FileProviderItemIdentifier& item,
                                        const std::string& kind, std::stop_token stop) override;
  std::string localHash(const std::filesystem::path& file, const std::string& kind,
                        std::stop_token stop) override;
  platform::FileProviderItemPointer itemNamed(const platform::FileProviderItemIdentifier& folder,
                                              const std::string& name,
                                              std::stop_token stop) override;

  // --- Custom actions (FileProviderExtensionActions.cpp).

  // The body of an action's task; every outcome goes to the completion, then the progress
  // completes.
  static void runAction(const std::shared_ptr<platform::Progress>& progress,
                        const std::vector<Links::Target>& targets,
                        const platform::FileProviderErrorCompletion& completion,
                        Links::Action action, const Connection& connection, RcloneDaemon& daemon);
  // Shows a notice when the user allows notices; returns at once.
  static void postNotice(const std::string& title, const std::optional<std::string>& body);

  // --- Thumbnails (FileProviderExtensionThumbnails.cpp).

  // Files above this many bytes get no thumbnail.
  static constexpr int64_t thumbnailSizeLimit = 52'428'800;
  // Items of one request worked on at the same time.
  static constexpr std::size_t thumbnailConcurrency = 3;
  // The larger of width and height, clamped to 256 … 1024.
  static int thumbnailEdge(platform::FileProviderThumbnailSize size);
  // PNG data, nothing when the item gets no thumbnail; throws.
  std::optional<std::string> thumbnail(const platform::FileProviderItemIdentifier& identifier,
                                       platform::FileProviderThumbnailSize size,
                                       std::stop_token stop = {});

  // --- The task bodies; they block and throw.

  std::shared_ptr<const FileProviderItem> item(const platform::FileProviderItemIdentifier& id,
                                               std::stop_token stop = {});
  // Downloads into the manager's temporary folder; the file is the caller's to hand on.
  std::pair<std::filesystem::path, std::shared_ptr<const FileProviderItem>> fetchContents(
      const platform::FileProviderItemIdentifier& identifier,
      const std::shared_ptr<platform::Progress>& progress, std::stop_token stop = {});
  std::shared_ptr<platform::FileProviderEnumeratorProtocol> makeEnumerator(
      const platform::FileProviderItemIdentifier& containerIdentifier);
  std::shared_ptr<const FileProviderItem> create(
      const platform::FileProviderItemProtocol& itemTemplate,
      const std::optional<std::filesystem::path>& contents,
      platform::FileProviderCreateItemOptions options,
      const std::shared_ptr<platform::Progress>& progress, std::stop_token stop = {});
  // New contents replace only the file of `baseVersion`'s content version, when it names one:
  // a file saved elsewhere during the upload is never replaced unseen (filename collision).
  std::shared_ptr<const FileProviderItem> modify(
      const platform::FileProviderItemProtocol& item,
      platform::FileProviderItemFields changedFields,
      const std::optional<std::filesystem::path>& contents,
      const std::shared_ptr<platform::Progress>& progress, std::stop_token stop = {},
      const platform::FileProviderItemVersion& baseVersion = {});
  void remove(const platform::FileProviderItemIdentifier& identifier,
              platform::FileProviderDeleteItemOptions options, std::stop_token stop = {});

  // A free path beside `takenPath` in `parentPath`: the first candidate name the remote
  // does not hold. Throws filename collision when all 99 are taken.
  std::string uniqueName(const std::string& takenPath, const std::string& parentPath,
                         std::stop_token stop = {});

 private:
  // The manager's temporary folder; throws provider-not-found without a manager.
  std::filesystem::path temporaryDirectory();
  // "<UUID>-<name>" for a local copy of a remote file: the name made fit for one local file
  // name (no "/" or NUL, at most 255 bytes, never cut inside a character).
  static std::string temporaryName(std::string_view remoteName);

  platform::FileProviderDomain domain_;
  std::shared_ptr<ProviderContext> context_;
  std::shared_ptr<BackgroundTasks> tasks_;
};

}  // namespace tarnwick
