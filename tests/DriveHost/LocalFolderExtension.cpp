#include "DriveHost/LocalFolderExtension.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <thread>
#include <utility>

#include "Platform/CloudSync/Crypto.h"
#include "Platform/FileProvider/FileProviderBasicItem.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UniformType.h"

namespace tarnwick::testing {

using namespace platform;

namespace {

const std::string root(rootContainerItemIdentifier);

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

std::exception_ptr failure(FileProviderError::Code code) {
  return std::make_exception_ptr(FileProviderError(code));
}

// What an upload to a full disk comes back as from the engine, through the provider.
std::exception_ptr fullRemote() {
  return std::make_exception_ptr(FileProviderError::cocoa(
      CocoaError::fileWriteUnknown,
      "Failed to copy: write /srv/files/.partial: no space left on device"));
}

class Enumerator : public FileProviderEnumeratorProtocol {
 public:
  Enumerator(LocalFolderExtension& extension, std::optional<std::string> path)
      : extension_(extension), path_(std::move(path)) {}
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                      FileProviderPage) override {
    if (extension_.offline) {
      observer->finishEnumeratingWithError(failure(FileProviderError::serverUnreachable));
      return;
    }
    if (!path_) {
      observer->finishEnumeratingUpToPage(std::nullopt);
      return;
    }
    auto answer = [&extension = extension_, path = *path_, observer] {
      extension.waitWhileListingsHeld();
      auto items = extension.children(path);
      if (!items.empty()) observer->didEnumerateItems(std::move(items));
      observer->finishEnumeratingUpToPage(std::nullopt);
    };
    // Held, it answers later, from a thread of its own, as a server that stopped answering
    // does: the caller may give up meanwhile.
    if (extension_.listingsHeld())
      extension_.later(std::move(answer));
    else
      answer();
  }
  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                        FileProviderSyncAnchor anchor) override {
    if (extension_.offline) {
      observer->finishEnumeratingWithError(failure(FileProviderError::serverUnreachable));
      return;
    }
    if (path_) {
      observer->finishEnumeratingWithError(failure(FileProviderError::syncAnchorExpired));
      return;
    }
    std::vector<FileProviderItemPointer> updated;
    std::vector<std::string> deleted;
    extension_.changesSince(updated, deleted);
    if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
    if (!updated.empty()) observer->didUpdateItems(std::move(updated));
    observer->finishEnumeratingChangesUpToSyncAnchor(anchor + "+", false);
  }
  void currentSyncAnchor(
      std::function<void(std::optional<FileProviderSyncAnchor>)> completion) override {
    completion("0");
  }

 private:
  LocalFolderExtension& extension_;
  std::optional<std::string> path_;
};

}  // namespace

LocalFolderExtension::LocalFolderExtension(std::filesystem::path remote,
                                           std::filesystem::path temporary)
    : remote_(std::move(remote)), temporary_(std::move(temporary)) {
  std::filesystem::create_directories(temporary_);
  identifiers_[""] = root;
  // What exists now is what the working set starts from.
  std::vector<FileProviderItemPointer> updated;
  std::vector<std::string> deleted;
  changesSince(updated, deleted);
}

std::filesystem::path LocalFolderExtension::local(const std::string& path) const {
  return path.empty() ? remote_ : remote_ / path;
}

std::string LocalFolderExtension::identifierFor(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& id = identifiers_[path];
  if (id.empty()) id = "ID-" + std::to_string(next_++);
  return id;
}

std::optional<std::string> LocalFolderExtension::pathFor(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  for (const auto& [path, id] : identifiers_)
    if (id == identifier) return path;
  return std::nullopt;
}

void LocalFolderExtension::rekey(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> moved;
  for (auto it = identifiers_.begin(); it != identifiers_.end();) {
    if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = identifiers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, id] : moved) identifiers_[path] = id;
}

FileProviderItemPointer LocalFolderExtension::itemAt(const std::string& path) {
  struct stat info {};
  if (::stat(local(path).c_str(), &info) != 0) return nullptr;
  auto item = std::make_shared<FileProviderBasicItem>();
  item->identifier = identifierFor(path);
  item->parent = path.empty() ? root : identifierFor(parentOf(path));
  item->name = path.empty() ? "Drive" : local(path).filename().string();
  bool folder = S_ISDIR(info.st_mode);
  item->type = folder ? UniformType::folder()
                      : UniformType::fromFilenameExtension(pathExtension(item->name))
                            .value_or(UniformType::data());
  item->size = folder ? 0 : info.st_size;
  item->modified = Date{static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9};
  std::string version = folder ? "folder"
                               : std::to_string(info.st_size) + ":" +
                                     std::to_string(info.st_mtim.tv_sec) + "." +
                                     std::to_string(info.st_mtim.tv_nsec);
  item->version = FileProviderItemVersion{version, path};
  return item;
}

void LocalFolderExtension::upload(const std::filesystem::path& contents,
                                  const std::filesystem::path& target, std::error_code& error) {
  int running = ++uploading_;
  for (int most = uploadsAtOnce;
       running > most && !uploadsAtOnce.compare_exchange_weak(most, running);) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(uploadMilliseconds.load()));
  std::filesystem::copy_file(contents, target, std::filesystem::copy_options::overwrite_existing,
                             error);
  // Like the engine's upload onto a store that keeps dates to the second (sftp).
  struct stat source {};
  if (!error && ::stat(contents.c_str(), &source) == 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, {source.st_mtim.tv_sec, 0}};
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
  }
  --uploading_;
}

std::vector<FileProviderItemPointer> LocalFolderExtension::children(const std::string& path) {
  std::vector<FileProviderItemPointer> items;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(local(path), error))
    if (auto item = itemAt(join(path, entry.path().filename().string()))) items.push_back(item);
  return items;
}

void LocalFolderExtension::changesSince(std::vector<FileProviderItemPointer>& updated,
                                        std::vector<std::string>& deleted) {
  std::map<std::string, std::string> now;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(remote_, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    auto path = std::filesystem::relative(it->path(), remote_).string();
    auto item = itemAt(path);
    if (!item) continue;
    now[item->itemIdentifier()] = item->itemVersion()->contentVersion;
    std::lock_guard lock(mutex_);
    auto old = seen_.find(item->itemIdentifier());
    if (old == seen_.end() || old->second != now[item->itemIdentifier()]) updated.push_back(item);
  }
  std::lock_guard lock(mutex_);
  for (const auto& [id, version] : seen_)
    if (!now.count(id)) deleted.push_back(id);
  seen_ = std::move(now);
  updated.insert(updated.end(), late_.begin(), late_.end());
  late_.clear();
}

std::shared_ptr<Progress> LocalFolderExtension::itemForIdentifier(
    const FileProviderItemIdentifier& identifier, FileProviderItemCompletion completion) {
  if (offline) {
    completion(nullptr, failure(FileProviderError::serverUnreachable));
    return Progress::make(1);
  }
  auto path = pathFor(identifier);
  auto item = path ? itemAt(*path) : nullptr;
  if (item)
    completion(item, nullptr);
  else
    completion(nullptr, failure(FileProviderError::noSuchItem));
  return Progress::make(1);
}

std::shared_ptr<Progress> LocalFolderExtension::fetchContents(
    const FileProviderItemIdentifier& identifier, const std::optional<FileProviderItemVersion>&,
    FileProviderFetchCompletion completion) {
  if (offline) {
    completion(std::nullopt, nullptr, failure(FileProviderError::serverUnreachable));
    return Progress::make(1);
  }
  auto path = pathFor(identifier);
  auto item = path ? itemAt(*path) : nullptr;
  if (!item) {
    completion(std::nullopt, nullptr, failure(FileProviderError::noSuchItem));
    return Progress::make(1);
  }
  std::filesystem::path target;
  {
    std::lock_guard lock(mutex_);
    target = temporary_ / ("fetch-" + std::to_string(++fetches_));
  }
  std::error_code error;
  std::filesystem::copy_file(local(*path), target, error);
  if (error)
    completion(std::nullopt, nullptr, std::make_exception_ptr(std::system_error(error)));
  else
    completion(target, item, nullptr);
  return Progress::make(1);
}

void LocalFolderExtension::holdListings() {
  std::lock_guard lock(holdMutex_);
  holdingListings_ = true;
}

void LocalFolderExtension::releaseListings() {
  {
    std::lock_guard lock(holdMutex_);
    holdingListings_ = false;
  }
  held_.notify_all();
}

LocalFolderExtension::~LocalFolderExtension() {
  releaseListings();
  std::lock_guard lock(laterMutex_);
  later_.clear();
}

bool LocalFolderExtension::listingsHeld() {
  std::lock_guard lock(holdMutex_);
  return holdingListings_;
}

void LocalFolderExtension::later(std::function<void()> work) {
  std::lock_guard lock(laterMutex_);
  later_.emplace_back(std::move(work));
}

void LocalFolderExtension::waitWhileListingsHeld() {
  std::unique_lock lock(holdMutex_);
  if (!holdingListings_) return;
  ++heldListings;
  held_.wait(lock, [&] { return !holdingListings_; });
  --heldListings;
}

void LocalFolderExtension::holdUploads(bool holding) {
  {
    std::lock_guard lock(holdMutex_);
    holdingUploads_ = holding;
  }
  held_.notify_all();
}

void LocalFolderExtension::reportLate(FileProviderItemPointer item) {
  std::lock_guard lock(mutex_);
  late_.push_back(std::move(item));
}

void LocalFolderExtension::holdStreams(int64_t after) {
  std::lock_guard lock(holdMutex_);
  holdAfter_ = after;
  failing_ = false;
}

void LocalFolderExtension::releaseStreams(bool failing) {
  {
    std::lock_guard lock(holdMutex_);
    holdAfter_ = -1;
    failing_ = failing;
  }
  held_.notify_all();
}

void LocalFolderExtension::streamContents(const FileProviderItemIdentifier& identifier,
                                          int64_t offset, std::optional<int64_t> length,
                                          const std::function<bool(std::string_view)>& sink,
                                          std::stop_token stop) {
  if (offline) throw FileProviderError(FileProviderError::serverUnreachable);
  int64_t sent = 0;
  auto waitWhileHeld = [&] {
    if (offset != 0) return;
    std::unique_lock lock(holdMutex_);
    auto free = [&] { return holdAfter_ < 0 || sent < holdAfter_; };
    if (!free()) {
      ++heldStreams;
      held_.wait(lock, stop, free);
      --heldStreams;
      if (stop.stop_requested()) throw CancellationError();
      // A held stream is the one a failing release breaks off.
      if (std::exchange(failing_, false))
        throw FileProviderError(FileProviderError::serverUnreachable);
    }
  };
  // Held at nothing, a stream has not even opened the file yet.
  waitWhileHeld();
  auto path = pathFor(identifier);
  if (!path) throw FileProviderError(FileProviderError::noSuchItem);
  std::ifstream in(local(*path), std::ios::binary);
  if (!in) throw FileProviderError(FileProviderError::noSuchItem);
  if (offset > 0) ++rangedStreams;
  in.seekg(offset);
  int64_t left = length.value_or(std::numeric_limits<int64_t>::max());
  std::vector<char> buffer(16 << 10);
  while (left > 0 && in) {
    waitWhileHeld();
    auto want = std::min<int64_t>(left, static_cast<int64_t>(buffer.size()));
    in.read(buffer.data(), want);
    auto got = in.gcount();
    if (got <= 0) break;
    if (!sink(std::string_view(buffer.data(), static_cast<size_t>(got)))) return;
    sent += got;
    left -= got;
  }
}

std::shared_ptr<FileProviderEnumeratorProtocol> LocalFolderExtension::enumerator(
    const FileProviderItemIdentifier& container) {
  if (container == workingSetContainerItemIdentifier)
    return std::make_shared<Enumerator>(*this, std::nullopt);
  auto path = pathFor(container);
  if (!path) throw FileProviderError(FileProviderError::noSuchItem);
  return std::make_shared<Enumerator>(*this, path);
}

std::shared_ptr<Progress> LocalFolderExtension::createItem(
    FileProviderItemPointer itemTemplate, FileProviderItemFields,
    const std::optional<std::filesystem::path>& contents, FileProviderCreateItemOptions options,
    FileProviderWriteCompletion completion) {
  if (offline) {
    completion(nullptr, {}, false, failure(FileProviderError::serverUnreachable));
    return Progress::make(1);
  }
  auto parent = pathFor(itemTemplate->parentItemIdentifier());
  if (!parent) {
    completion(nullptr, {}, false, failure(FileProviderError::noSuchItem));
    return Progress::make(1);
  }
  if (refusingColons && itemTemplate->filename().find(':') != std::string::npos) {
    completion(nullptr, {}, false,
               std::make_exception_ptr(FileProviderError::cocoa(514, "The name can’t be used.")));
    return Progress::make(1);
  }
  auto type = itemTemplate->contentType().value_or(UniformType::data());
  bool folder = type.conforms(UniformType::folder());
  auto path = join(*parent, itemTemplate->filename());
  std::error_code error;
  if (std::filesystem::exists(local(path), error)) {
    bool existingFolder = std::filesystem::is_directory(local(path), error);
    if (options.contains(FileProviderCreateItemOptions::mayAlreadyExist) ||
        (folder && existingFolder)) {
      completion(itemAt(path), {}, false, nullptr);
      return Progress::make(1);
    }
    auto base = deletingPathExtension(itemTemplate->filename());
    auto extension = pathExtension(itemTemplate->filename());
    for (int n = 2;; ++n) {
      auto candidate = join(
          *parent, base + " " + std::to_string(n) + (extension.empty() ? "" : "." + extension));
      if (!std::filesystem::exists(local(candidate), error)) {
        path = candidate;
        break;
      }
    }
  }
  if (folder) {
    std::filesystem::create_directory(local(path), error);
  } else if (contents) {
    if (failingUploads.load() > 0) {
      --failingUploads;
      completion(nullptr, {}, false, failure(FileProviderError::serverUnreachable));
      return Progress::make(1);
    }
    if (fullUploads.load() > 0) {
      --fullUploads;
      completion(nullptr, {}, false, fullRemote());
      return Progress::make(1);
    }
    upload(*contents, local(path), error);
  } else {
    std::ofstream(local(path), std::ios::binary);
  }
  if (error) {
    completion(nullptr, {}, false, std::make_exception_ptr(std::system_error(error)));
    return Progress::make(1);
  }
  completion(itemAt(path), {}, false, nullptr);
  return Progress::make(1);
}

std::shared_ptr<Progress> LocalFolderExtension::modifyItem(
    FileProviderItemPointer item, const FileProviderItemVersion&, FileProviderItemFields fields,
    const std::optional<std::filesystem::path>& contents, FileProviderModifyItemOptions,
    FileProviderWriteCompletion completion) {
  ++modifyCalls;
  if (offline) {
    completion(nullptr, {}, false, failure(FileProviderError::serverUnreachable));
    return Progress::make(1);
  }
  auto path = pathFor(item->itemIdentifier());
  if (!path || !std::filesystem::exists(local(*path))) {
    completion(nullptr, {}, false, failure(FileProviderError::noSuchItem));
    return Progress::make(1);
  }
  std::error_code error;
  if (fields.contains(FileProviderItemFields::filename) ||
      fields.contains(FileProviderItemFields::parentItemIdentifier)) {
    auto parent = pathFor(item->parentItemIdentifier());
    if (!parent) {
      completion(nullptr, {}, false, failure(FileProviderError::noSuchItem));
      return Progress::make(1);
    }
    auto target = join(*parent, item->filename());
    if (target != *path) {
      // Like the provider: a name taken by another item is refused, whether or not the drive
      // knew of it.
      if (std::filesystem::exists(local(target), error) &&
          lowercased(target) != lowercased(*path)) {
        completion(nullptr, {}, false, failure(FileProviderError::filenameCollision));
        return Progress::make(1);
      }
      std::filesystem::rename(local(*path), local(target), error);
      if (!error) rekey(*path, target);
      path = target;
    }
  }
  if (!error && fields.contains(FileProviderItemFields::contents) && contents) {
    if (failingUploads.load() > 0) {
      --failingUploads;
      completion(nullptr, {}, false, failure(FileProviderError::serverUnreachable));
      return Progress::make(1);
    }
    if (fullUploads.load() > 0) {
      --fullUploads;
      completion(nullptr, {}, false, fullRemote());
      return Progress::make(1);
    }
    // The contents are taken before the upload waits, as the engine reads them as it sends.
    auto taken = temporary_ / ("upload-" + std::to_string(++uploadsTaken_));
    std::filesystem::copy_file(*contents, taken, error);
    struct stat original {};
    if (!error && ::stat(contents->c_str(), &original) == 0) {
      const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
      ::utimensat(AT_FDCWD, taken.c_str(), times, 0);
    }
    {
      std::unique_lock lock(holdMutex_);
      ++heldUploads;
      held_.wait(lock, [&] { return !holdingUploads_; });
      --heldUploads;
    }
    if (!error) upload(taken, local(*path), error);
    std::error_code ignored;
    std::filesystem::remove(taken, ignored);
  }
  if (error) {
    completion(nullptr, {}, false, std::make_exception_ptr(std::system_error(error)));
    return Progress::make(1);
  }
  if (fields.contains(FileProviderItemFields::contents) && contents && unansweredUploads > 0) {
    --unansweredUploads;
    completion(nullptr, {}, false, failure(FileProviderError::serverUnreachable));
    return Progress::make(1);
  }
  completion(itemAt(*path), {}, false, nullptr);
  return Progress::make(1);
}

std::shared_ptr<Progress> LocalFolderExtension::deleteItem(
    const FileProviderItemIdentifier& identifier, const FileProviderItemVersion&,
    FileProviderDeleteItemOptions options, FileProviderErrorCompletion completion) {
  ++deleteCalls;
  if (offline) {
    completion(failure(FileProviderError::serverUnreachable));
    return Progress::make(1);
  }
  auto path = pathFor(identifier);
  if (!path || path->empty()) {
    completion(nullptr);
    return Progress::make(1);
  }
  std::error_code error;
  auto target = local(*path);
  if (std::filesystem::is_directory(target, error)) {
    if (!options.contains(FileProviderDeleteItemOptions::recursive) &&
        !std::filesystem::is_empty(target, error)) {
      completion(failure(FileProviderError::directoryNotEmpty));
      return Progress::make(1);
    }
    std::filesystem::remove_all(target, error);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(fileDeleteMilliseconds.load()));
    std::filesystem::remove(target, error);
  }
  completion(error ? std::make_exception_ptr(std::system_error(error)) : nullptr);
  return Progress::make(1);
}

std::optional<std::string> LocalFolderExtension::hashKind(std::stop_token) {
  if (offline) std::rethrow_exception(failure(FileProviderError::serverUnreachable));
  if (!keepsHashes) return std::nullopt;
  return "md5";
}

std::optional<std::string> LocalFolderExtension::remoteHash(const FileProviderItemIdentifier& item,
                                                            const std::string& kind,
                                                            std::stop_token) {
  if (offline) std::rethrow_exception(failure(FileProviderError::serverUnreachable));
  auto path = pathFor(item);
  if (!path) throw FileProviderError(FileProviderError::noSuchItem);
  auto digest = platform::fileDigest(local(*path), kind);
  return digest ? std::optional(platform::hexEncoded(*digest)) : std::nullopt;
}

FileProviderItemPointer LocalFolderExtension::itemNamed(const FileProviderItemIdentifier& folder,
                                                        const std::string& name, std::stop_token) {
  if (offline) std::rethrow_exception(failure(FileProviderError::serverUnreachable));
  auto path = pathFor(folder);
  if (!path) throw FileProviderError(FileProviderError::noSuchItem);
  return itemAt(join(*path, name));
}

std::string LocalFolderExtension::localHash(const std::filesystem::path& file,
                                            const std::string& kind, std::stop_token) {
  return platform::hexEncoded(platform::fileDigest(file, kind).value_or(""));
}

}  // namespace tarnwick::testing
