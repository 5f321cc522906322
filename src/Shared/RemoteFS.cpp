#include "Shared/RemoteFS.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Connection.h"
#include "Shared/Localization.h"
#include "Shared/RcloneError.h"
#include "Shared/TransferLog.h"

namespace tarnwick {

namespace {

constexpr double itemTimeout = 60;
constexpr double folderTimeout = 300;
constexpr double wholeDriveTimeout = 900;
// A storage that answers at all answers the probe's one small question well within this.
constexpr double probeTimeout = 30;
// Uploads this small go in one request, with this long to finish.
constexpr uintmax_t smallUpload = 256 << 10;
constexpr double smallUploadTimeout = 300;

std::string parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string lastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The reply's "list" when it is an array of objects; anything else lists nothing.
const JSON* listItems(const JSON& reply) {
  const JSON* items = platform::member(reply, "list");
  if (!items || !items->is_array()) return nullptr;
  for (const auto& item : *items)
    if (!item.is_object()) return nullptr;
  return items;
}

constexpr std::string_view partialPrefix = ".tarnwick-";
constexpr std::string_view partialSuffix = ".partial";

// Backends whose uploads write into the target file as the bytes arrive.
bool isInPlaceBackend(std::string_view type) {
  return type == "local" || type == "sftp" || type == "ftp" || type == "smb";
}

// Backends that keep their files in another remote, named by their "remote" option.
bool isWrapperBackend(std::string_view type) {
  return type == "alias" || type == "crypt" || type == "chunker" || type == "compress" ||
         type == "hasher";
}

// A partial upload this old is taken for one left behind (its program stopped half-way, or
// its save was dropped since): while bytes arrive, a partial is dated by its last write.
// This process knows the partials its own uploads write; the margin is for another
// program's (the drive host and the file browser upload to the same stores). It doesn't
// cover the moment between another program's last byte and its move over the target, when
// the partial carries the file's own date: that upload fails and is tried again.
constexpr double leftoverPartialAge = 15 * 60;

// Partial uploads this process writes now, by their engine names, each with how many
// uploads write it.
std::mutex writingLock;
std::map<std::string, int>& partialsWritten() {
  static std::map<std::string, int> writing;
  return writing;
}

// The engine names of partials this process's uploads left when they were cut short and the
// storage couldn't be asked to remove them.
// Each with the tries to remove it so far: one the storage keeps refusing is let go after a
// few, and the listings' sweep takes it.
std::map<std::string, int>& partialsLeft() {
  static std::map<std::string, int> left;
  return left;
}
constexpr int partialRemovalTries = 5;

// Notes a partial as written for as long as it lives.
class WritingPartial {
 public:
  explicit WritingPartial(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(writingLock);
    ++partialsWritten()[name_];
  }
  ~WritingPartial() {
    std::lock_guard lock(writingLock);
    auto found = partialsWritten().find(name_);
    if (found != partialsWritten().end() && --found->second <= 0) partialsWritten().erase(found);
  }
  WritingPartial(const WritingPartial&) = delete;
  WritingPartial& operator=(const WritingPartial&) = delete;

 private:
  std::string name_;
};

bool isHexDigits(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::mutex inPlaceLock;
std::map<std::string, bool>& inPlaceByRemote() {
  static std::map<std::string, bool> known;
  return known;
}
std::map<std::string, std::vector<std::string>>& hashTypesByRemote() {
  static std::map<std::string, std::vector<std::string>> known;
  return known;
}

}  // namespace

std::string RemoteFS::partialUploadPath(const std::string& remotePath) {
  // A fixed length whatever the name's: a long name plus a suffix could pass the storage's
  // limit. The first half follows the path, which tells a reader where it was headed; the
  // second is this upload's alone.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : remotePath) hash = (hash ^ c) * 1099511628211ull;
  static const char digits[] = "0123456789abcdef";
  std::string name(partialPrefix);
  for (int shift = 60; shift >= 0; shift -= 4) name += digits[(hash >> shift) & 15];
  name += platform::hexEncoded(platform::randomBytes(8));
  name += partialSuffix;
  auto parent = parentOf(remotePath);
  return parent.empty() ? name : parent + "/" + name;
}

bool RemoteFS::isPartialUploadName(std::string_view name) {
  // Earlier versions named a partial by its path alone (16 digits).
  return (name.size() == partialPrefix.size() + 16 + partialSuffix.size() ||
          name.size() == partialPrefix.size() + 32 + partialSuffix.size()) &&
         name.starts_with(partialPrefix) && name.ends_with(partialSuffix);
}

bool RemoteFS::isLeftoverPartial(const RemoteEntry& entry) const {
  // Exactly the name partialUploadPath makes, of a file; an entry without a date can't be
  // told from one just begun.
  if (entry.isDir || !entry.modTime || !isPartialUploadName(entry.name) ||
      !isHexDigits(std::string_view(entry.name)
                       .substr(partialPrefix.size(),
                               entry.name.size() - partialPrefix.size() - partialSuffix.size())))
    return false;
  auto now = (clock ? clock : platform::Clock::system())->now();
  return now - *entry.modTime > leftoverPartialAge;
}

void RemoteFS::removeLeftoverPartials(const std::vector<std::string>& paths,
                                      std::stop_token stop) const {
  for (const auto& path : paths) {
    {
      std::lock_guard lock(writingLock);
      if (partialsWritten().count(fsString(path))) continue;
    }
    if (stop.stop_requested()) return;
    try {
      // An engine job the listing doesn't wait for; what it can't remove stays until the
      // next listing.
      engine().call("operations/deletefile",
                    JSON{{"fs", fsString("")}, {"remote", path}, {"_async", true}}, itemTimeout,
                    stop);
    } catch (...) {
      return;
    }
  }
}

std::optional<std::string> RemoteFS::backendType(const std::string& remoteName, int depth,
                                                 std::stop_token stop) const {
  if (depth > 4) return std::nullopt;
  auto reply = engine().call("config/get", JSON{{"name", remoteName}}, itemTimeout, stop);
  auto type = platform::stringMember(reply, "type");
  if (!type || !isWrapperBackend(*type)) return type;
  auto inner = platform::stringMember(reply, "remote").value_or("");
  auto colon = inner.find(':');
  // A plain path is the local disk; ":backend:" names a backend without a configured remote.
  if (inner.empty() || inner.starts_with('/') || colon == std::string::npos) return "local";
  if (colon == 0) {
    auto end = inner.find_first_of(":,", 1);
    return inner.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return backendType(inner.substr(0, colon), depth + 1, stop);
}

bool RemoteFS::writesInPlace(std::stop_token stop) const {
  {
    std::lock_guard lock(inPlaceLock);
    if (auto known = inPlaceByRemote().find(remote); known != inPlaceByRemote().end())
      return known->second;
  }
  std::optional<std::string> type;
  try {
    type = backendType(remote, 0, stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    // Unknown for now: the careful way, asked again next time.
    return true;
  }
  bool inPlace = !type || isInPlaceBackend(*type);
  std::lock_guard lock(inPlaceLock);
  inPlaceByRemote()[remote] = inPlace;
  return inPlace;
}

std::string RemoteFS::fsString(std::string_view path) const {
  // Anything else would reach past the configured remotes: ":local:…" is the engine's
  // on-the-fly local disk, and a "/" makes the whole text a local path.
  if (remote.empty() || remote.find_first_of(":/") != std::string::npos)
    throw Error("The connection “" + remote +
                "” can’t be used: its name isn’t one the engine "
                "can read as a remote.");
  std::string joined = root.empty() ? std::string(path) : root + "/" + std::string(path);
  auto first = joined.find_first_not_of('/');
  if (first == std::string::npos) return remote + ":";
  auto last = joined.find_last_not_of('/');
  return remote + ":" + joined.substr(first, last - first + 1);
}

RcloneDaemon& RemoteFS::engine() const {
  return daemon ? *daemon : RcloneDaemon::shared();
}

std::vector<RemoteEntry> RemoteFS::list(const std::string& path, std::stop_token stop) const {
  auto reply =
      engine().call("operations/list",
                    JSON{{"fs", fsString("")}, {"remote", path}, {"opt", {{"noMimeType", true}}}},
                    folderTimeout, stop);
  std::vector<RemoteEntry> entries;
  const JSON* items = listItems(reply);
  if (!items) return entries;
  entries.reserve(items->size());
  std::string_view parent(path);
  std::vector<std::string> leftovers;
  for (const auto& item : *items) {
    auto entry = RemoteEntry::make(item, parent);
    if (!entry) continue;
    if (!isPartialUploadName(entry->name))
      entries.push_back(std::move(*entry));
    else if (isLeftoverPartial(*entry))
      leftovers.push_back(std::move(entry->path));
  }
  removeLeftoverPartials(leftovers, stop);
  return entries;
}

std::optional<RemoteEntry> RemoteFS::stat(const std::string& path, std::stop_token stop) const {
  if (path.empty()) return RemoteEntry{"", "", 0, std::nullopt, true};
  auto reply =
      engine().call("operations/stat",
                    JSON{{"fs", fsString("")}, {"remote", path}, {"opt", {{"noMimeType", true}}}},
                    itemTimeout, stop);
  const JSON* item = platform::member(reply, "item");
  if (!item || !item->is_object()) return std::nullopt;
  return RemoteEntry::make(*item, std::string_view(parentOf(path)));
}

std::optional<RemoteEntry> RemoteFS::lookUp(const std::string& path, std::stop_token stop) const {
  // The stores whose uploads write in place are file systems (a disk, SFTP, FTP, SMB): a
  // name holds a file or a folder, never both, and a folder that isn't there is "not found".
  if (path.empty() || !writesInPlace(stop)) return stat(path, stop);
  auto reply = engine().call("operations/stat",
                             JSON{{"fs", fsString("")},
                                  {"remote", path},
                                  {"opt", {{"noMimeType", true}, {"filesOnly", true}}}},
                             itemTimeout, stop);
  if (const JSON* item = platform::member(reply, "item"); item && item->is_object())
    return RemoteEntry::make(*item, std::string_view(parentOf(path)));
  try {
    engine().call("operations/list",
                  JSON{{"fs", fsString("")},
                       {"remote", path},
                       {"opt", {{"noMimeType", true}, {"dirsOnly", true}}}},
                  folderTimeout, stop);
  } catch (const RcloneError& error) {
    if (error.isNotFound()) return std::nullopt;
    // Anything else (a file made there meanwhile, say) is for the full stat to tell.
  }
  // A folder: only the listing of its parent describes it.
  return stat(path, stop);
}

void RemoteFS::mkdir(const std::string& path, std::stop_token stop) const {
  engine().call("operations/mkdir", JSON{{"fs", fsString("")}, {"remote", path}}, itemTimeout,
                stop);
}

void RemoteFS::transfer(bool isUpload, JSON parameters, const std::string& remotePath,
                        std::shared_ptr<platform::Progress> progress, std::stop_token stop) const {
  auto connection = Connection::find(remote);
  auto& log = TransferLog::shared();
  auto id =
      log.start(lastComponent(remotePath), connection ? connection->displayName : remote, isUpload);
  try {
    std::error_code error;
    auto size = isUpload ? std::filesystem::file_size(
                               platform::stringMember(parameters, "srcRemote").value_or(""), error)
                         : 0;
    if (isUpload && !error && size <= smallUpload) {
      // Done before the first look at a job would be: many small files (a tree copied in, a
      // checkout) would otherwise wait on the job's polling, one poll each.
      engine().applyBandwidth(stop);
      engine().call("operations/copyfile", parameters, smallUploadTimeout, stop);
      if (progress) progress->setCompletedUnitCount(progress->totalUnitCount());
      log.update(id, static_cast<int64_t>(size), static_cast<int64_t>(size), 0);
    } else {
      engine().callAsync("operations/copyfile", parameters, std::move(progress), id, stop);
    }
  } catch (const platform::CancellationError&) {
    // Stopped by its caller, who expects its own stop back.
    log.finish(id, std::current_exception());
    throw;
  } catch (...) {
    // The drive host keeps what the user stopped sending, and sends it with the next save.
    std::optional<std::string> note;
    if (isUpload && platform::Bundle::main()->isExtension())
      note = localized("The file stays on this computer until it changes again.");
    log.finish(id, std::current_exception(), note);
    // Stopped from the transfers window: the user's choice, not a failure to try again.
    if (log.wasCancelled(id))
      throw platform::CocoaError(platform::CocoaError::userCancelled,
                                 localized("The operation was cancelled."));
    throw;
  }
  log.finish(id);
}

RemoteFS::TargetTaken::TargetTaken(std::string path)
    : Error("Another file took the name “" + lastComponent(path) + "” meanwhile."),
      path_(std::move(path)) {}

std::string RemoteFS::upload(const std::filesystem::path& localFile, const std::string& remotePath,
                             std::shared_ptr<platform::Progress> progress,
                             std::stop_token stop) const {
  return upload(localFile, remotePath, std::move(progress), stop, Guard{});
}

std::string RemoteFS::upload(const std::filesystem::path& localFile, const std::string& remotePath,
                             std::shared_ptr<platform::Progress> progress, std::stop_token stop,
                             const Guard& guard) const {
  using Kind = Guard::Kind;
  auto target = remotePath;
  // Whether the guard lets the upload replace what the storage holds under `path`.
  auto allowed = [&](const std::string& path) {
    if (guard.kind == Kind::any) return true;
    auto there = lookUp(path, stop);
    return !there || (guard.kind == Kind::expected && !there->isDir && guard.isExpected &&
                      guard.isExpected(*there));
  };
  // A new file whose name is taken goes where `elsewhere` says, when it says.
  auto redirect = [&] {
    if (guard.kind != Kind::nothing || !guard.elsewhere) throw TargetTaken(target);
    target = guard.elsewhere(stop);
  };
  bool inPlace = writesInPlace(stop);
  if (inPlace) removePartialsLeft(stop);
  if (!inPlace) {
    // The store makes the new version only once it is complete: there is no later moment to
    // look at what it replaces.
    while (!allowed(target)) redirect();
  }
  auto written = inPlace ? partialUploadPath(target) : target;
  // Listings leave it alone until it is moved over the target, or left behind.
  std::optional<WritingPartial> writing;
  if (inPlace) writing.emplace(fsString(written));
  // The engine skips a copy onto a file of the same size and date, and stores that can't
  // keep dates (WebDAV, many FTP servers) compare the size alone: a save that keeps the size
  // would never arrive. An upload is always meant to replace what is there.
  try {
    transfer(true,
             JSON{{"srcFs", "/"},
                  {"srcRemote", std::filesystem::absolute(localFile).string()},
                  {"dstFs", fsString("")},
                  {"dstRemote", written},
                  {"_config", {{"IgnoreTimes", true}}}},
             target, std::move(progress), stop);
  } catch (...) {
    // A try that stopped half-way leaves nothing of itself; its name is its own.
    if (inPlace && !stop.stop_requested()) removePartial(written);
    throw;
  }
  if (!inPlace) return target;
  try {
    return moveIntoPlace(written, target, guard, stop);
  } catch (...) {
    if (!stop.stop_requested()) removePartial(written);
    throw;
  }
}

std::string RemoteFS::moveIntoPlace(const std::string& partial, std::string target,
                                    const Guard& guard, std::stop_token stop) const {
  using Kind = Guard::Kind;
  auto fs = fsString("");
  // A rename on these stores: quick, so not followed as a job. The engine keeps the date the
  // upload gave.
  auto move = [&](const std::string& to, bool replacing) {
    JSON config{{"IgnoreTimes", true}};
    // Skipped, leaving the partial, where a file is there already.
    if (!replacing) config = JSON{{"IgnoreExisting", true}};
    engine().call("operations/movefile",
                  JSON{{"srcFs", fs},
                       {"srcRemote", partial},
                       {"dstFs", fs},
                       {"dstRemote", to},
                       {"_config", config}},
                  smallUploadTimeout, stop);
  };
  if (guard.kind == Kind::any) {
    move(target, true);
    return target;
  }
  if (guard.kind == Kind::expected) {
    auto there = lookUp(target, stop);
    if (there && (there->isDir || !guard.isExpected || !guard.isExpected(*there)))
      throw TargetTaken(target);
    move(target, true);
    return target;
  }
  // A new file: moved only where nothing is. Whether this move put it there, rather than
  // finding the name taken, its partial tells: a name no one else writes, gone only when moved.
  for (int round = 0; round < 128; ++round) {
    try {
      move(target, false);
    } catch (const platform::CancellationError&) {
      throw;
    } catch (...) {
      // A folder under the name makes the engine fail rather than skip.
      if (!lookUp(target, stop)) throw;
    }
    if (!statFile(partial, stop)) return target;
    if (!guard.elsewhere) throw TargetTaken(target);
    target = guard.elsewhere(stop);
  }
  throw TargetTaken(target);
}

std::optional<RemoteEntry> RemoteFS::statFile(const std::string& path, std::stop_token stop) const {
  auto reply = engine().call("operations/stat",
                             JSON{{"fs", fsString("")},
                                  {"remote", path},
                                  {"opt", {{"noMimeType", true}, {"filesOnly", true}}}},
                             itemTimeout, stop);
  const JSON* item = platform::member(reply, "item");
  if (!item || !item->is_object()) return std::nullopt;
  return RemoteEntry::make(*item, std::string_view(parentOf(path)));
}

void RemoteFS::removePartial(const std::string& path) const {
  try {
    engine().call("operations/deletefile", JSON{{"fs", fsString("")}, {"remote", path}},
                  itemTimeout);
  } catch (...) {
    // The storage couldn't be reached, most likely: the next upload to it tries again, so a
    // large file's tries don't pile up there. Should this process end first, the listing of
    // its folder removes it once it is old enough.
    std::lock_guard lock(writingLock);
    auto& left = partialsLeft();
    if (left.size() < 1024) left.emplace(fsString(path), 0);
  }
}

void RemoteFS::removePartialsLeft(std::stop_token stop) const {
  std::vector<std::pair<std::string, int>> mine;
  {
    std::lock_guard lock(writingLock);
    auto prefix = fsString("");
    auto& left = partialsLeft();
    for (auto it = left.begin(); it != left.end();) {
      if (it->first.starts_with(prefix)) {
        mine.emplace_back(*it);
        it = left.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [partial, tries] : mine) {
    auto colon = partial.find(':');
    try {
      if (stop.stop_requested()) throw platform::CancellationError();
      engine().call(
          "operations/deletefile",
          JSON{{"fs", partial.substr(0, colon + 1)}, {"remote", partial.substr(colon + 1)}},
          itemTimeout, stop);
    } catch (const RcloneError& error) {
      if (error.isNotFound()) continue;  // gone already
      std::lock_guard lock(writingLock);
      if (tries + 1 < partialRemovalTries) partialsLeft().emplace(partial, tries + 1);
    } catch (...) {
      std::lock_guard lock(writingLock);
      partialsLeft().emplace(partial, tries);
    }
  }
}

void RemoteFS::download(const std::string& remotePath, const std::filesystem::path& localFile,
                        std::shared_ptr<platform::Progress> progress, std::stop_token stop) const {
  transfer(false,
           JSON{{"srcFs", fsString("")},
                {"srcRemote", remotePath},
                {"dstFs", "/"},
                {"dstRemote", std::filesystem::absolute(localFile).string()}},
           remotePath, std::move(progress), stop);
}

void RemoteFS::stream(const std::string& remotePath, int64_t offset, std::optional<int64_t> length,
                      const std::function<bool(std::string_view)>& sink,
                      std::stop_token stop) const {
  // The engine reads the fs string in its served addresses up to the first "]", which a
  // folder's name may hold but a remote's name can't: the root goes with the object's path.
  auto full = fsString(remotePath);
  auto colon = full.find(':');
  auto fs = full.substr(0, colon + 1);
  auto object = full.substr(colon + 1);
  if (offset > 0 || length) {
    engine().readObject(fs, object, offset, length, sink, stop);
    return;
  }
  auto connection = Connection::find(remote);
  auto& log = TransferLog::shared();
  auto id =
      log.start(lastComponent(remotePath), connection ? connection->displayName : remote, false);
  int64_t bytes = 0;
  try {
    engine().readObject(
        fs, object, 0, std::nullopt,
        [&](std::string_view piece) {
          bytes += static_cast<int64_t>(piece.size());
          log.update(id, bytes, 0, 0);
          return sink(piece);
        },
        stop);
  } catch (...) {
    log.finish(id, std::current_exception());
    throw;
  }
  log.finish(id);
}

void RemoteFS::moveFile(const std::string& source, const std::string& destination,
                        std::stop_token stop) const {
  auto fs = fsString("");
  engine().callAsync(
      "operations/movefile",
      JSON{{"srcFs", fs}, {"srcRemote", source}, {"dstFs", fs}, {"dstRemote", destination}},
      nullptr, std::nullopt, stop);
}

void RemoteFS::moveDirectory(const std::string& source, const std::string& destination,
                             std::stop_token stop) const {
  // Onto its own place there is nothing to move, and the clean-up below would remove the
  // folder itself when it is empty.
  if (source == destination) return;
  auto& daemon = engine();
  daemon.callAsync("sync/move",
                   JSON{{"srcFs", fsString(source)},
                        {"dstFs", fsString(destination)},
                        {"createEmptySrcDirs", true},
                        {"deleteEmptySrcDirs", true}},
                   nullptr, std::nullopt, stop);
  try {
    // The engine caches the source's directory state; a stale cache would show it still there.
    daemon.call("fscache/clear", JSON::object(), itemTimeout, stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
  }
  // A folder with nothing in it is not recreated by the move itself.
  if (!stat(destination, stop)) mkdir(destination, stop);

  const JSON rmdirs{{"fs", fsString("")}, {"remote", source}, {"leaveRoot", false}};
  auto removeEmptySource = [&] {
    try {
      daemon.call("operations/rmdirs", rmdirs, itemTimeout, stop);
    } catch (const platform::CancellationError&) {
      throw;
    } catch (...) {
    }
  };
  if (platform::lowercased(source) != platform::lowercased(destination)) {
    removeEmptySource();
    return;
  }
  // A change of letter case only: on a service that ignores case the source is the
  // destination, so it may only go when the listing still shows it under its old spelling.
  std::vector<RemoteEntry> siblings;
  try {
    siblings = list(parentOf(source), stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    return;
  }
  auto oldName = lastComponent(source);
  for (const auto& entry : siblings)
    if (entry.name == oldName) {
      removeEmptySource();
      return;
    }
}

void RemoteFS::purge(const std::string& path, std::stop_token stop) const {
  engine().callAsync("operations/purge", JSON{{"fs", fsString("")}, {"remote", path}}, nullptr,
                     std::nullopt, stop);
}

void RemoteFS::deleteFile(const std::string& path, std::stop_token stop) const {
  engine().call("operations/deletefile", JSON{{"fs", fsString("")}, {"remote", path}}, itemTimeout,
                stop);
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> RemoteFS::about(
    std::stop_token stop) const {
  auto reply = engine().call("operations/about", JSON{{"fs", fsString("")}}, itemTimeout, stop);
  return {platform::clampedIntegerMember(reply, "used"),
          platform::clampedIntegerMember(reply, "total")};
}

void RemoteFS::probe(std::stop_token stop) const {
  // A file lookup only: a folder lookup would list the folder around the name.
  engine().call("operations/stat",
                JSON{{"fs", fsString("")},
                     {"remote", std::string(partialPrefix) + "probe"},
                     {"opt", {{"noMimeType", true}, {"filesOnly", true}}}},
                probeTimeout, stop);
}

std::vector<std::string> RemoteFS::hashTypes(std::stop_token stop) const {
  {
    std::lock_guard lock(inPlaceLock);
    if (auto known = hashTypesByRemote().find(remote); known != hashTypesByRemote().end())
      return known->second;
  }
  auto reply = engine().call("operations/fsinfo", JSON{{"fs", fsString("")}}, itemTimeout, stop);
  std::vector<std::string> listed;
  if (const JSON* hashes = platform::member(reply, "Hashes"); hashes && hashes->is_array())
    for (const auto& hash : *hashes)
      if (hash.is_string() && !hash.get<std::string>().empty() && hash != "none")
        listed.push_back(hash.get<std::string>());
  // The common strong ones first: every store that keeps one of them keeps it for every file.
  std::vector<std::string> types;
  for (const char* preferred : {"md5", "sha1", "sha256"})
    if (std::find(listed.begin(), listed.end(), preferred) != listed.end())
      types.push_back(preferred);
  for (const auto& hash : listed)
    if (std::find(types.begin(), types.end(), hash) == types.end()) types.push_back(hash);
  std::lock_guard lock(inPlaceLock);
  hashTypesByRemote()[remote] = types;
  return types;
}

std::optional<std::string> RemoteFS::hash(const std::string& path, const std::string& type,
                                          std::stop_token stop) const {
  // The storage reads the whole file for some kinds (SFTP runs md5sum on the server).
  auto reply = engine().call("operations/stat",
                             JSON{{"fs", fsString("")},
                                  {"remote", path},
                                  {"opt",
                                   {{"noMimeType", true},
                                    {"filesOnly", true},
                                    {"showHash", true},
                                    {"hashTypes", JSON::array({type})}}}},
                             wholeDriveTimeout, stop);
  const JSON* item = platform::member(reply, "item");
  const JSON* hashes = item ? platform::member(*item, "Hashes") : nullptr;
  auto value = hashes ? platform::stringMember(*hashes, type) : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  return platform::lowercased(*value);
}

std::string RemoteFS::localHash(const std::filesystem::path& file, const std::string& type,
                                std::stop_token stop) const {
  if (auto digest = platform::fileDigest(file, type)) return platform::hexEncoded(*digest);
  // The kinds only some services use: the engine knows how each is made.
  auto absolute = std::filesystem::absolute(file).string();
  auto reply = engine().call(
      "operations/stat",
      JSON{{"fs", "/"},
           {"remote", absolute.substr(absolute.find_first_not_of('/'))},
           {"opt", {{"noMimeType", true}, {"showHash", true}, {"hashTypes", JSON::array({type})}}}},
      wholeDriveTimeout, stop);
  const JSON* item = platform::member(reply, "item");
  const JSON* hashes = item ? platform::member(*item, "Hashes") : nullptr;
  auto value = hashes ? platform::stringMember(*hashes, type) : std::nullopt;
  if (!value || value->empty())
    throw Error("The file’s " + type + " hash can’t be made: " + file.string());
  return platform::lowercased(*value);
}

std::vector<RemoteEntry> RemoteFS::listRecursive(std::stop_token stop) const {
  auto reply = engine().call("operations/list",
                             JSON{{"fs", fsString("")},
                                  {"remote", ""},
                                  {"opt", {{"recurse", true}, {"noMimeType", true}}},
                                  {"_config", {{"UseListR", true}}}},
                             wholeDriveTimeout, stop);
  std::vector<RemoteEntry> entries;
  const JSON* items = listItems(reply);
  if (!items) return entries;
  entries.reserve(items->size());
  std::vector<std::string> leftovers;
  for (const auto& item : *items) {
    auto entry = RemoteEntry::make(item, std::nullopt);
    if (!entry) continue;
    if (!isPartialUploadName(entry->name))
      entries.push_back(std::move(*entry));
    else if (isLeftoverPartial(*entry))
      leftovers.push_back(std::move(entry->path));
  }
  removeLeftoverPartials(leftovers, stop);
  return entries;
}

void RemoteFS::fetchCopy(const std::string& remotePath, const std::filesystem::path& localFile,
                         std::stop_token stop) const {
  // Cancelling the progress sends "job/stop"; the job is followed to its end rather than left
  // running, which a stop token handed to the job's polls would do.
  auto stopping = platform::Progress::make(0);
  std::stop_callback cancel(stop, [stopping] { stopping->cancel(); });
  try {
    engine().callAsync("operations/copyfile",
                       JSON{{"srcFs", fsString("")},
                            {"srcRemote", remotePath},
                            {"dstFs", "/"},
                            {"dstRemote", std::filesystem::absolute(localFile).string()}},
                       stopping, std::nullopt);
  } catch (...) {
    if (stop.stop_requested()) throw platform::CancellationError();
    throw;
  }
}

}  // namespace tarnwick
