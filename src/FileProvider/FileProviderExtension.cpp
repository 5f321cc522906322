/*
 * Carries out the system's calls on the items of one drive. Except for enumerator, an entry point
 * starts a task that runs a blocking body and then calls the completion with its result or with an
 * error put through fileProviderError. The bodies turn identifiers into paths with the context's
 * index, work on the drive through its fs, and correct the index after a move or delete has
 * succeeded. The bodies for streaming, hashes and look-up by name translate their errors
 * themselves. Writes are counted in the context from before their task starts until their
 * completion has returned.
 */
#include "FileProvider/FileProviderExtension.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "FileProvider/FileProviderEnumerator.h"
#include "FileProvider/FileProviderErrorMapping.h"
#include "FileProvider/ItemIndex.h"
#include "FileProvider/ProviderContext.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/FileProvider/FileProviderService.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UniformType.h"
#include "Shared/RcloneError.h"

namespace tarnwick {

using platform::FileProviderError;
using platform::FileProviderItemFields;
using platform::Progress;
using platform::UniformType;

namespace {

// The Cocoa code of a file name that cannot be used.
constexpr int invalidFileNameCode = 514;

// A name the drive can give an item: one path component.
void checkName(std::string_view name) {
  if (!ProviderContext::isUsableName(name))
    throw FileProviderError::cocoa(invalidFileNameCode,
                                   "The name “" + std::string(name) + "” can’t be used.");
}

// "Docs/Old/a.txt" gives "Docs/Old", and "a.txt" gives the empty path, which is the root. The
// result can therefore be compared directly with a parent path from the index.
std::string parentPath(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
}

std::string lastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An item without a type counts as plain data, so create and modify treat it as a file.
UniformType typeOf(const platform::FileProviderItemProtocol& item) {
  return item.contentType().value_or(UniformType::data());
}

// Both create and modify take an item as a folder by this one test, so that whatever create
// made as a folder is also moved as one.
bool isFolderType(const UniformType& type) {
  // Packages conform to directory but not to folder, so the second test takes them in as well.
  return type.conforms(UniformType::folder()) || type.conforms(UniformType::directory());
}

// Tells whether the engine itself reported something missing. It looks only at RcloneError, so a
// noSuchItem thrown by the provider's own code answers false here; isNoSuchItem is the test for
// that one. Both need a non-null pointer and are called from inside a catch block.
bool isNotFound(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RcloneError& engine) {
    return engine.isNotFound();
  } catch (...) {
    return false;
  }
}

bool isNoSuchItem(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError& known) {
    return known.is(FileProviderError::fileProviderDomain, FileProviderError::noSuchItem);
  } catch (...) {
    return false;
  }
}

// Removes a temporary file unless it was handed on.
class TemporaryFile {
 public:
  // The file need not exist yet: fetchContents claims the path before the download begins, so that
  // a partial file is removed too. Removing a path where nothing stands is no error.
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The overload with an error code is used because a destructor that runs during another
    // exception must not throw.
    std::filesystem::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Leaves an empty path behind, which the destructor takes as the sign that the file now belongs
  // to someone else.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// An empty file of a new name in `directory`, private to the user.
std::filesystem::path makeEmptyFile(const std::filesystem::path& directory) {
  auto path = directory / platform::makeUUID();
  // O_EXCL makes the call fail if the name exists already, even as a symbolic link, so no existing
  // file is opened. The descriptor is closed again at once because the upload takes a path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw platform::CocoaError(
        platform::CocoaError::fileWriteUnknown,
        "The empty file couldn’t be made: " + std::string(std::strerror(errno)));
  ::close(fd);
  return path;
}

// Used only as the total of a progress, which must not be zero: an empty file counts as 1, one of
// 5000 bytes as 5000. A size that cannot be read also gives 1 instead of ending the upload here.
int64_t fileSize(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  if (error) return 1;
  return std::max<int64_t>(1, static_cast<int64_t>(size));
}

}  // namespace

// Makes a local file name that is new on each call but still ends in the remote name. Slashes and
// null characters would break a single path component and become underscores. The limit counts
// bytes, not characters: with a 36-character UUID and the dash, 218 bytes remain for the remote
// name, and a longer one loses its end, extension included.
std::string FileProviderExtension::temporaryName(std::string_view remoteName) {
  constexpr std::size_t nameLimit = 255;
  std::string name = platform::makeUUID() + "-";
  std::string rest(remoteName);
  std::replace(rest.begin(), rest.end(), '/', '_');
  std::replace(rest.begin(), rest.end(), '\0', '_');
  if (name.size() + rest.size() > nameLimit) {
    // Since the rest is longer than the room left, rest[cut] is the first byte to be dropped and a
    // valid index. If it is a continuation byte, the cut steps back to the start of that
    // character: a three-byte character at 217 to 219 moves the cut from 218 to 217.
    auto cut = nameLimit - name.size();
    // Never in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
    rest.resize(cut);
  }
  return name + rest;
}

// --- Construction

FileProviderExtension::FileProviderExtension(platform::FileProviderDomain domain)
    : FileProviderExtension(std::move(domain), ProviderContext::Options{}) {}

FileProviderExtension::FileProviderExtension(platform::FileProviderDomain domain,
                                             ProviderContext::Options options)
    : domain_(std::move(domain)), tasks_(std::make_shared<BackgroundTasks>()) {
  // The domain's identifier is also the id of the connection record, which is how a drive finds
  // its settings. The placeholder below takes over the same id.
  auto connection = Connection::find(domain_.identifier);
  if (!connection) {
    // A drive whose record is gone (or not yet written) still answers, under its own name.
    Connection placeholder;
    placeholder.id = domain_.identifier;
    placeholder.displayName = domain_.displayName;
    placeholder.createdAt = platform::Date::now();
    placeholder.mounted = true;
    connection = std::move(placeholder);
  }
  context_ = std::make_shared<ProviderContext>(*connection, std::move(options));
  // Holds the domain, not the provider, which holds the context; the provider's tasks only
  // weakly: once the provider is gone nobody serves the working set.
  context_->setOnChanges([domain = domain_, tasks = std::weak_ptr<BackgroundTasks>(tasks_)] {
    if (auto running = tasks.lock()) signalWorkingSet(domain, *running);
  });
}

FileProviderExtension::~FileProviderExtension() = default;

platform::FileProviderExtensionFactory FileProviderExtension::factory() {
  return [](const platform::FileProviderDomain& domain)
             -> std::shared_ptr<platform::FileProviderReplicatedExtension> {
    // Must be owned by a shared_ptr, because the entry points call shared_from_this to keep the
    // provider alive while their tasks run.
    return std::make_shared<FileProviderExtension>(domain);
  };
}

// Tells the system that the working set has changes, so that it asks for them. The domain is
// copied into the task, which may run after the caller's reference has gone. A failure is dropped
// in both places: the inner catch keeps it from leaving the task, the outer one covers a task that
// could not be started.
void FileProviderExtension::signalWorkingSet(const platform::FileProviderDomain& domain,
                                             BackgroundTasks& tasks) {
  try {
    tasks.start([domain] {
      try {
        auto manager = platform::FileProviderService::shared()->manager(domain);
        if (manager)
          manager->signalEnumerator(std::string(platform::workingSetContainerItemIdentifier));
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

void FileProviderExtension::waitForTasks() {
  tasks_->waitUntilIdle();
}

void FileProviderExtension::invalidate() {}

// --- Names

const std::set<std::string, std::less<>>& FileProviderExtension::excludedNames() {
  // Compared exactly, including case, and the carriage return belongs to the name of the file in
  // which macOS keeps a folder's custom icon. The transparent comparator allows a look-up by
  // string_view without building a string.
  static const std::set<std::string, std::less<>> names{".DS_Store", ".localized", "Icon\r",
                                                        ".TemporaryItems", ".Trashes"};
  return names;
}

bool FileProviderExtension::isExcluded(std::string_view name, const UniformType& type) {
  return excludedNames().contains(name) || type.conforms(UniformType::symbolicLink());
}

// The root is the empty path and paths have no leading slash, so a name in the root stands alone:
// "" and "a.txt" give "a.txt", "Docs" and "a.txt" give "Docs/a.txt".
std::string FileProviderExtension::join(std::string_view parentPath, std::string_view name) {
  if (parentPath.empty()) return std::string(name);
  return std::string(parentPath) + "/" + std::string(name);
}

// The number goes before the extension so that the file keeps its type: "report.pdf" with 2
// becomes "report 2.pdf", and "notes" becomes "notes 2".
std::string FileProviderExtension::candidateName(std::string_view name, int n) {
  auto base = platform::deletingPathExtension(name);
  auto extension = platform::pathExtension(name);
  auto candidate = base + " " + std::to_string(n);
  if (!extension.empty()) candidate += "." + extension;
  return candidate;
}

// Tries the numbers 2 to 100, each with a look-up on the drive, and returns the first full path
// where nothing stands; if all 99 are taken it throws filenameCollision. The answer holds only for
// the moment of the look-up, which is why create still guards its upload.
std::string FileProviderExtension::uniqueName(const std::string& takenPath,
                                              const std::string& parentPath, std::stop_token stop) {
  auto name = lastComponent(takenPath);
  for (int n = 2; n <= 100; ++n) {
    auto candidate = join(parentPath, candidateName(name, n));
    if (!context_->fs.lookUp(candidate, stop)) return candidate;
  }
  throw FileProviderError(FileProviderError::filenameCollision);
}

std::filesystem::path FileProviderExtension::temporaryDirectory() {
  std::shared_ptr<platform::FileProviderService> service;
  try {
    service = platform::FileProviderService::shared();
  } catch (const Error&) {
    // No registry in this process: there is no manager either.
  }
  auto manager = service ? service->manager(domain_) : nullptr;
  // There is no fallback to another directory: without a manager, a fetch or the creation of an
  // empty file ends with providerNotFound.
  if (!manager) throw FileProviderError(FileProviderError::providerNotFound);
  return manager->temporaryDirectory();
}

// --- Task bodies

std::shared_ptr<const FileProviderItem> FileProviderExtension::item(
    const platform::FileProviderItemIdentifier& identifier, std::stop_token stop) {
  // An identifier that the index does not know is answered with noSuchItem before the drive is
  // asked.
  auto path = context_->index.path(identifier);
  if (!path) throw FileProviderError(FileProviderError::noSuchItem);
  return context_->item(*path, stop);
}

std::pair<std::filesystem::path, std::shared_ptr<const FileProviderItem>>
FileProviderExtension::fetchContents(const platform::FileProviderItemIdentifier& identifier,
                                     const std::shared_ptr<Progress>& progress,
                                     std::stop_token stop) {
  auto path = context_->index.path(identifier);
  if (!path) throw FileProviderError(FileProviderError::noSuchItem);
  std::shared_ptr<const FileProviderItem> found = context_->item(*path, stop);

  // The child counts bytes and fills all 100 units of the parent, so a file half loaded shows as
  // 50 of 100. A size of 0, or a negative one, is raised to 1 to keep the total above zero.
  auto child = Progress::make(std::max<int64_t>(1, found->entry.size));
  progress->addChild(child, 100);

  TemporaryFile file(temporaryDirectory() / temporaryName(found->entry.name));
  context_->fs.download(*path, file.path(), child, stop);

  // Describe what was fetched; the first answer stands in when the second lookup fails.
  try {
    found = context_->item(*path, stop);
  } catch (const platform::CancellationError&) {
    // A cancel is not a failed look-up and has to end the fetch. The file has not been released at
    // this point, so its destructor removes the finished download.
    throw;
  } catch (...) {
  }
  return {file.release(), found};
}

// Passes the bytes from offset on to the sink without a temporary file. The caller gets errors
// directly and not through a completion, so they are translated here; a cancel is rethrown as it
// is, so that the caller can tell it from a failure.
void FileProviderExtension::streamContents(const platform::FileProviderItemIdentifier& identifier,
                                           int64_t offset, std::optional<int64_t> length,
                                           const std::function<bool(std::string_view)>& sink,
                                           std::stop_token stop) {
  try {
    auto path = context_->index.path(identifier);
    if (!path) throw FileProviderError(FileProviderError::noSuchItem);
    context_->fs.stream(*path, offset, length, sink, stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    std::rethrow_exception(fileProviderError(std::current_exception()));
  }
}

std::shared_ptr<platform::FileProviderEnumeratorProtocol> FileProviderExtension::makeEnumerator(
    const platform::FileProviderItemIdentifier& containerIdentifier) {
  // The working set has to be told apart from the root, whose path is the empty string, so it is
  // passed as no path at all and never looked up in the index.
  if (containerIdentifier == platform::workingSetContainerItemIdentifier)
    return std::make_shared<FileProviderEnumerator>(std::nullopt, context_);
  auto path = context_->index.path(containerIdentifier);
  if (!path) throw FileProviderError(FileProviderError::noSuchItem);
  return std::make_shared<FileProviderEnumerator>(*path, context_);
}

// An empty list means that the folder is remembered as empty; no list means that there is no
// answer from memory. The latter covers the working set, a folder without a remembered listing and
// also an unknown identifier, which makeEnumerator treats as an error.
std::optional<std::vector<platform::FileProviderItemPointer>>
FileProviderExtension::rememberedItems(const platform::FileProviderItemIdentifier& container) {
  if (container == platform::workingSetContainerItemIdentifier) return std::nullopt;
  auto path = context_->index.path(container);
  if (!path) return std::nullopt;
  auto entries = context_->rememberedListing(*path);
  if (!entries) return std::nullopt;
  return context_->makeItems(*entries, *path);
}

std::shared_ptr<const FileProviderItem> FileProviderExtension::create(
    const platform::FileProviderItemProtocol& itemTemplate,
    const std::optional<std::filesystem::path>& contents,
    platform::FileProviderCreateItemOptions options, const std::shared_ptr<Progress>& progress,
    std::stop_token stop) {
  auto name = itemTemplate.filename();
  auto type = typeOf(itemTemplate);
  // Comes before checkName, so that an excluded name is answered with excludedFromSync even where
  // checkName would refuse it.
  if (isExcluded(name, type)) throw FileProviderError(FileProviderError::excludedFromSync);
  checkName(name);

  auto parentPath = context_->index.path(itemTemplate.parentItemIdentifier());
  if (!parentPath) throw FileProviderError(FileProviderError::noSuchItem);
  bool isFolder = isFolderType(type);
  auto path = join(*parentPath, name);

  if (auto existing = context_->fs.lookUp(path, stop)) {
    // With mayAlreadyExist the item found is returned as it stands and the given contents are not
    // uploaded. A folder asked for where a folder stands is taken as the same one. In other cases
    // the new item moves aside: with "Docs/a.txt" taken, it becomes "Docs/a 2.txt".
    if (options.contains(platform::FileProviderCreateItemOptions::mayAlreadyExist) ||
        (isFolder && existing->isDir)) {
      progress->setCompletedUnitCount(progress->totalUnitCount());
      return context_->makeItem(*existing);
    }
    path = uniqueName(path, *parentPath, stop);
  }

  if (isFolder) {
    context_->fs.mkdir(path, stop);
    std::shared_ptr<const FileProviderItem> made;
    try {
      made = context_->item(path, stop);
    } catch (...) {
      // Stores without folder markers accept a new empty folder but cannot show it: the
      // folder stands as asked, for as long as it holds something or until the next re-check.
      if (!isNoSuchItem(std::current_exception())) throw;
      made = context_->makeItem(RemoteEntry{path, lastComponent(path), 0, std::nullopt, true});
    }
    progress->setCompletedUnitCount(progress->totalUnitCount());
    return made;
  }

  // Declared outside the branch so that the empty file lasts until the upload has read it; it is
  // removed on return or on an exception. Contents handed in by the caller are not wrapped and
  // stay where they are.
  std::optional<TemporaryFile> empty;
  std::filesystem::path source;
  if (contents) {
    source = *contents;
  } else {
    empty.emplace(makeEmptyFile(temporaryDirectory()));
    source = empty->path();
  }
  progress->setTotalUnitCount(fileSize(source));
  // A name taken while the bytes went up (another computer's file) is never replaced: the file
  // goes to a free name beside it, as when the name was taken before.
  RemoteFS::Guard guard;
  guard.kind = RemoteFS::Guard::Kind::nothing;
  // Works from the current path, which may already carry a number: if "a 2.txt" was chosen above
  // and is taken during the upload, the next candidate is "a 2 2.txt".
  guard.elsewhere = [&](std::stop_token stop) { return uniqueName(path, *parentPath, stop); };
  // The upload returns the path it really used. Without the assignment, the look-up below could
  // describe the other computer's file under the first name.
  path = context_->fs.upload(source, path, progress, stop, guard);

  std::shared_ptr<const FileProviderItem> made = context_->item(path, stop);
  progress->setCompletedUnitCount(progress->totalUnitCount());
  return made;
}

// Moves first and uploads second, so that new contents go to the item's new place. Only name,
// parent and contents are acted on; a change to other fields simply returns the item as it now is.
// If the upload fails after a move, the move stands and the index already agrees with it.
std::shared_ptr<const FileProviderItem> FileProviderExtension::modify(
    const platform::FileProviderItemProtocol& item, FileProviderItemFields changedFields,
    const std::optional<std::filesystem::path>& contents, const std::shared_ptr<Progress>& progress,
    std::stop_token stop, const platform::FileProviderItemVersion& baseVersion) {
  auto oldPath = context_->index.path(item.itemIdentifier());
  if (!oldPath) throw FileProviderError(FileProviderError::noSuchItem);
  bool isFolder = isFolderType(typeOf(item));
  auto currentPath = *oldPath;

  // The item carries both its name and its parent, so the new path is built from the two even when
  // only one has changed.
  if (changedFields.contains(FileProviderItemFields::filename) ||
      changedFields.contains(FileProviderItemFields::parentItemIdentifier)) {
    auto newParentPath = context_->index.path(item.parentItemIdentifier());
    if (!newParentPath) throw FileProviderError(FileProviderError::noSuchItem);
    auto name = item.filename();
    checkName(name);
    auto newPath = join(*newParentPath, name);
    if (newPath != *oldPath) {
      // The engine's moves replace a file and merge a folder: whatever stands at the new
      // place, listed or not, would be lost. Only a rename in place that changes letter case
      // alone may find the item itself there, under its old spelling, on a service that
      // ignores case; a move into a folder spelled otherwise finds what that folder holds.
      if (auto existing = context_->fs.lookUp(newPath, stop)) {
        auto oldName = lastComponent(*oldPath);
        bool caseOnly = parentPath(*oldPath) == *newParentPath &&
                        platform::lowercased(name) == platform::lowercased(oldName);
        // Take "readme.txt" renamed to "README.txt" in the same folder. If the look-up finds
        // "readme.txt", it is the item itself and the move goes on; if it finds "README.txt", a
        // second item stands there and the rename is refused.
        if (!caseOnly || existing->name != oldName)
          throw FileProviderError(FileProviderError::filenameCollision);
      }
      if (isFolder)
        context_->fs.moveDirectory(*oldPath, newPath, stop);
      else
        context_->fs.moveFile(*oldPath, newPath, stop);
      {
        auto& index = context_->index;
        // Done only after the engine's move has succeeded, since a failed move must leave the old
        // paths in force. The lock is held by the caller of renamePrefix. For a folder, the items
        // below it move along and keep their identifiers.
        std::lock_guard lock(index.lock());
        index.renamePrefix(*oldPath, newPath);
      }
      currentPath = newPath;
    }
  }

  if (changedFields.contains(FileProviderItemFields::contents) && contents && !isFolder) {
    progress->setTotalUnitCount(std::max<int64_t>(1, item.documentSize().value_or(1)));
    RemoteFS::Guard guard;
    // Without a base version there is nothing to compare with, and the guard keeps its default
    // kind.
    if (!baseVersion.contentVersion.empty()) {
      guard.kind = RemoteFS::Guard::Kind::expected;
      // Builds a version from the entry now on the drive and compares only the content part with
      // what the system last knew. A difference means that someone else has changed the file
      // since.
      guard.isExpected = [&](const RemoteEntry& there) {
        return FileProviderItem::makeVersion(there, Links::Kind::none).contentVersion ==
               baseVersion.contentVersion;
      };
    }
    try {
      context_->fs.upload(*contents, currentPath, progress, stop, guard);
    } catch (const RemoteFS::TargetTaken&) {
      // Unlike create, this does not look for a free name: the upload is given up and the system
      // receives a collision.
      throw FileProviderError(FileProviderError::filenameCollision);
    }
  }

  std::shared_ptr<const FileProviderItem> result = context_->item(currentPath, stop);
  progress->setCompletedUnitCount(progress->totalUnitCount());
  return result;
}

// Picks the first kind the drive offers, or nothing if it offers none. The same kind has to be
// given to remoteHash and localHash, or their results cannot be compared.
std::optional<std::string> FileProviderExtension::hashKind(std::stop_token stop) {
  try {
    auto types = context_->fs.hashTypes(stop);
    if (types.empty()) return std::nullopt;
    return types.front();
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    std::rethrow_exception(fileProviderError(std::current_exception()));
  }
}

std::optional<std::string> FileProviderExtension::remoteHash(
    const platform::FileProviderItemIdentifier& item, const std::string& kind,
    std::stop_token stop) {
  try {
    auto path = context_->index.path(item);
    if (!path) throw FileProviderError(FileProviderError::noSuchItem);
    return context_->fs.hash(*path, kind, stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    std::rethrow_exception(fileProviderError(std::current_exception()));
  }
}

std::string FileProviderExtension::localHash(const std::filesystem::path& file,
                                             const std::string& kind, std::stop_token stop) {
  try {
    return context_->fs.localHash(file, kind, stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    std::rethrow_exception(fileProviderError(std::current_exception()));
  }
}

// Nothing at that name gives a null pointer and no error; only a folder unknown to the index is
// reported as noSuchItem.
platform::FileProviderItemPointer FileProviderExtension::itemNamed(
    const platform::FileProviderItemIdentifier& folder, const std::string& name,
    std::stop_token stop) {
  try {
    auto path = context_->index.path(folder);
    if (!path) throw FileProviderError(FileProviderError::noSuchItem);
    auto entry = context_->fs.lookUp(join(*path, name), stop);
    if (!entry) return nullptr;
    return context_->makeItem(*entry);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    std::rethrow_exception(fileProviderError(std::current_exception()));
  }
}

void FileProviderExtension::remove(const platform::FileProviderItemIdentifier& identifier,
                                   platform::FileProviderDeleteItemOptions options,
                                   std::stop_token stop) {
  auto path = context_->index.path(identifier);
  // An unknown identifier counts as deleted already. The root is left alone, as purging the empty
  // path would take the whole drive. Both cases end without an error.
  if (!path || path->empty()) return;

  // An item that is gone already still leaves the index, so that a later item at its path
  // gets an identifier of its own.
  auto forget = [&] {
    auto& index = context_->index;
    std::lock_guard lock(index.lock());
    index.deletePrefix(*path);
  };
  try {
    auto existing = context_->fs.stat(*path, stop);
    if (!existing) {
      forget();
      return;
    }
    if (existing->isDir) {
      // The folder is listed only when the system did not ask for a recursive delete. This check
      // has to come before purge, which removes the folder with all it holds.
      if (!options.contains(platform::FileProviderDeleteItemOptions::recursive) &&
          !context_->fs.list(*path, stop).empty())
        throw FileProviderError(FileProviderError::directoryNotEmpty);
      context_->fs.purge(*path, stop);
    } else {
      context_->fs.deleteFile(*path, stop);
    }
  } catch (...) {
    // Something that vanished between stat and the delete has reached the wanted state, so the
    // code goes on to forget it. Other errors, directoryNotEmpty among them, leave with the index
    // unchanged.
    if (!isNotFound(std::current_exception())) throw;
  }
  forget();
}

// --- Entry points

namespace {

// Starts the work of an entry point; when no task can be started, `failed` completes the
// call with that error instead.
template <class Work, class Failed>
void launch(BackgroundTasks& tasks, const Work& work, const Failed& failed) {
  try {
    tasks.start(work);
  } catch (...) {
    // Runs on the calling thread before launch returns, which is why the entry points may let this
    // handler capture by reference while the work itself copies what it needs.
    failed(fileProviderError(std::current_exception()));
  }
}

// Ends the count of one write when it goes, also when the completion throws: a count left
// standing would keep every later re-check from comparing anything.
class WriteScope {
 public:
  // Only ends a count. It is begun by writeStarted in the entry point, so a scope must be made
  // exactly once for each such call.
  explicit WriteScope(ProviderContext& context) : context_(context) {}
  ~WriteScope() { context_.writeEnded(); }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  ProviderContext& context_;
};

}  // namespace

std::shared_ptr<Progress> FileProviderExtension::itemForIdentifier(
    const platform::FileProviderItemIdentifier& identifier,
    platform::FileProviderItemCompletion completion) {
  auto progress = Progress::make(1);
  launch(
      *tasks_,
      [self = shared_from_this(), identifier, progress, completion] {
        std::shared_ptr<const FileProviderItem> found;
        std::exception_ptr error;
        try {
          found = self->item(identifier);
        } catch (...) {
          // The body throws its errors as they come; here they take the form the system
          // understands. The result is then still null, so the completion gets either an item or
          // an error.
          error = fileProviderError(std::current_exception());
        }
        completion(found, error);
        progress->setCompletedUnitCount(1);
      },
      [&](std::exception_ptr error) {
        completion(nullptr, error);
        progress->setCompletedUnitCount(1);
      });
  return progress;
}

std::shared_ptr<Progress> FileProviderExtension::fetchContents(
    const platform::FileProviderItemIdentifier& identifier,
    const std::optional<platform::FileProviderItemVersion>&,
    platform::FileProviderFetchCompletion completion) {
  auto progress = Progress::make(100);
  launch(
      *tasks_,
      [self = shared_from_this(), identifier, progress, completion] {
        std::optional<std::filesystem::path> file;
        std::shared_ptr<const FileProviderItem> found;
        std::exception_ptr error;
        try {
          auto fetched = self->fetchContents(identifier, progress);
          file = std::move(fetched.first);
          found = std::move(fetched.second);
          progress->setCompletedUnitCount(progress->totalUnitCount());
        } catch (...) {
          error = fileProviderError(std::current_exception());
        }
        // From here on the receiver owns the temporary file, since the body has released it. After
        // a failure there is neither file nor item.
        completion(file, found, error);
      },
      [&](std::exception_ptr error) { completion(std::nullopt, nullptr, error); });
  return progress;
}

std::shared_ptr<platform::FileProviderEnumeratorProtocol> FileProviderExtension::enumerator(
    const platform::FileProviderItemIdentifier& containerIdentifier) {
  return makeEnumerator(containerIdentifier);
}

std::shared_ptr<Progress> FileProviderExtension::createItem(
    platform::FileProviderItemPointer itemTemplate, FileProviderItemFields,
    const std::optional<std::filesystem::path>& contents,
    platform::FileProviderCreateItemOptions options,
    platform::FileProviderWriteCompletion completion) {
  auto progress = Progress::make(100);
  // Counted before the task is started, so that no re-check can slip in between the call and the
  // start of the work. Either the work or the failure handler runs, and each ends the count.
  context_->writeStarted();
  launch(
      *tasks_,
      [self = shared_from_this(), itemTemplate, contents, options, progress, completion] {
        std::shared_ptr<const FileProviderItem> made;
        std::exception_ptr error;
        try {
          // Thrown inside the try block, so that a missing template reaches the completion as an
          // ordinary error.
          if (!itemTemplate) throw FileProviderError(FileProviderError::noSuchItem);
          made = self->create(*itemTemplate, contents, options, progress);
        } catch (...) {
          error = fileProviderError(std::current_exception());
        }
        // Made before the completion is called and destroyed after it, so the write still counts
        // while the system takes in the result.
        WriteScope write(*self->context());
        // The empty set says that no fields are left to be applied, and false that the system need
        // not fetch the contents again.
        completion(made, FileProviderItemFields{}, false, error);
      },
      [&](std::exception_ptr error) {
        WriteScope write(*context_);
        completion(nullptr, FileProviderItemFields{}, false, error);
      });
  return progress;
}

std::shared_ptr<Progress> FileProviderExtension::modifyItem(
    platform::FileProviderItemPointer item, const platform::FileProviderItemVersion& baseVersion,
    FileProviderItemFields changedFields, const std::optional<std::filesystem::path>& contents,
    platform::FileProviderModifyItemOptions, platform::FileProviderWriteCompletion completion) {
  auto progress = Progress::make(100);
  context_->writeStarted();
  launch(
      *tasks_,
      [self = shared_from_this(), item, baseVersion, changedFields, contents, progress,
       completion] {
        std::shared_ptr<const FileProviderItem> changed;
        std::exception_ptr error;
        try {
          if (!item) throw FileProviderError(FileProviderError::noSuchItem);
          // The base version goes along so that modify can refuse to replace contents that have
          // changed on the drive.
          changed = self->modify(*item, changedFields, contents, progress, {}, baseVersion);
        } catch (...) {
          error = fileProviderError(std::current_exception());
        }
        WriteScope write(*self->context());
        completion(changed, FileProviderItemFields{}, false, error);
      },
      [&](std::exception_ptr error) {
        WriteScope write(*context_);
        completion(nullptr, FileProviderItemFields{}, false, error);
      });
  return progress;
}

std::shared_ptr<Progress> FileProviderExtension::deleteItem(
    const platform::FileProviderItemIdentifier& identifier,
    const platform::FileProviderItemVersion&, platform::FileProviderDeleteItemOptions options,
    platform::FileProviderErrorCompletion completion) {
  auto progress = Progress::make(1);
  context_->writeStarted();
  launch(
      *tasks_,
      [self = shared_from_this(), identifier, options, progress, completion] {
        std::exception_ptr error;
        try {
          self->remove(identifier, options);
        } catch (...) {
          error = fileProviderError(std::current_exception());
        }
        // The count also ends after a failed delete, because remove's errors have been caught
        // above.
        WriteScope write(*self->context());
        completion(error);
        progress->setCompletedUnitCount(1);
      },
      [&](std::exception_ptr error) {
        WriteScope write(*context_);
        completion(error);
        progress->setCompletedUnitCount(1);
      });
  return progress;
}

}  // namespace tarnwick
