#include "DriveHost/DriveFileSystem.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "DriveHost/DriveErrors.h"
#include "DriveHost/DriveItems.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UUID.h"

namespace tarnwick {

using namespace platform;
using namespace drive;

namespace {

// In the drive's folder while the remote can't be reached: a run that starts then answers
// from what it holds at once, rather than after a first wait for the remote.
constexpr const char* unreachableMarker = "unreachable";

// The inode numbers another run can't work out from the identifiers, in the drive's folder;
// written as the host stops. Bounded: it is read whole at the start.
constexpr const char* numbersFile = "numbers";
constexpr size_t savedNumbers = 100'000;
constexpr uintmax_t numbersFileLimit = 32 << 20;

// The kernel's request served on this thread, as the kernel's side set it.
thread_local std::optional<std::stop_token> requestStop;

timespec timespecOf(double seconds) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(seconds);
  value.tv_nsec = static_cast<long>((seconds - static_cast<double>(value.tv_sec)) * 1e9);
  if (value.tv_nsec < 0) value.tv_nsec = 0;
  return value;
}

void postNotice(const std::string& title, const std::string& body) {
  try {
    auto center = UserNotificationCenter::current();
    center->requestAuthorization(UserNotificationCenter::alertOption,
                                 [center, title, body](bool granted, std::exception_ptr error) {
                                   if (granted && !error)
                                     center->add({"app.tarnwick.drive." + makeUUID(), title, body});
                                 });
  } catch (...) {
    // The log has it too.
  }
}

}  // namespace

DriveFileSystem::DriveFileSystem(FileProviderDomain domain,
                                 std::shared_ptr<FileProviderReplicatedExtension> extension,
                                 Options options)
    : domain_(std::move(domain)),
      client_(std::move(extension)),
      options_(std::move(options)),
      cache_(options_.domainDirectory, options_.cacheLimit),
      journal_(options_.domainDirectory, options_.journalFiles) {
  kernel_ = makeKernel(*this);
  if (!options_.notify) options_.notify = postNotice;
  Node root;
  root.parent = rootIdentifier();
  root.folder = true;
  nodes_.emplace(rootIdentifier(), std::move(root));
  {
    // Before any number is given out, so that a file keeps the one programs knew it by.
    std::error_code error;
    auto path = options_.domainDirectory / numbersFile;
    auto size = std::filesystem::file_size(path, error);
    if (!error && size <= numbersFileLimit)
      inodeNumbers_.restore(readFile(path).value_or(""), savedNumbers);
    else if (!error)
      hostLog().error("The inode numbers of " + domain_.identifier +
                      " are too many to read; files made here show new ones");
  }
  loadJournal();
  // What the journal's reading had to tell (saves kept aside).
  std::vector<std::pair<std::string, std::string>> notices;
  {
    std::lock_guard lock(mutex_);
    notices.swap(notices_);
  }
  for (const auto& [title, body] : notices) options_.notify(title, body);
  std::error_code error;
  if (std::filesystem::exists(options_.domainDirectory / unreachableMarker, error)) {
    reach_ = Reach::unreachable;
    becameUnreachable_.request_stop();
  }
  for (int i = 0; i < std::max(1, options_.concurrency); ++i)
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  prober_ = std::jthread([this](std::stop_token stop) { probeLoop(stop); });
}

DriveFileSystem::~DriveFileSystem() {
  // Whatever waits for the provider ends now, all at once: the kernel's requests, the
  // changes under way (they stay in the journal), the fills, the probe.
  stopping_.request_stop();
  prober_.request_stop();
  for (auto& worker : workers_) worker.request_stop();
  workToDo_.notify_all();
  {
    std::lock_guard lock(fillsMutex_);
    for (auto& fill : fills_) fill.thread.request_stop();
  }
  if (prober_.joinable()) prober_.join();
  workers_.clear();
  fills_.clear();
  unmount();
  {
    // What the next run may serve without the remote, and the numbers it shows.
    std::lock_guard lock(mutex_);
    cache_.saveKept();
    try {
      writeFileAtomically(options_.domainDirectory / numbersFile, inodeNumbers_.saved(savedNumbers),
                          0600);
    } catch (...) {
      // The drive's folder went with the drive; or the next run shows files made here under
      // new numbers, as after a crash.
    }
  }
  {
    std::unique_lock lock(spaceMutex_);
    spaceAnswered_.wait(lock, [&] { return !spaceAsking_; });
  }
  if (spaceThread_.joinable()) spaceThread_.join();
  client_.extension().invalidate();
}

int DriveFileSystem::handleFd(Handle* handle) const {
  return handle->fd;
}

DriveFileSystem::Handle* DriveFileSystem::track(std::unique_ptr<Handle> handle) {
  // With mutex_ held.
  return *handles_.insert(handle.release()).first;
}

void DriveFileSystem::setRequestStop(std::optional<std::stop_token> stop) {
  requestStop = std::move(stop);
}

std::stop_token DriveFileSystem::waitStop() const {
  return requestStop ? *requestStop : stopping_.get_token();
}

void DriveFileSystem::stopWaiting() {
  stopping_.request_stop();
}

// MARK: - Whether the remote answers

bool DriveFileSystem::remoteUnreachable() const {
  return reach_ == Reach::unreachable;
}

std::stop_token DriveFileSystem::unreachableToken() {
  std::lock_guard lock(reachMutex_);
  return becameUnreachable_.get_token();
}

size_t DriveFileSystem::waitsOnRemote() {
  std::lock_guard lock(reachMutex_);
  return waitStarts_.size();
}

DriveFileSystem::RemoteWait::RemoteWait(DriveFileSystem& fileSystem, std::stop_token stop)
    : fileSystem_(fileSystem), caller_(stop) {
  std::stop_token reach;
  {
    std::lock_guard lock(fileSystem_.reachMutex_);
    entry_ = fileSystem_.waitStarts_.insert(steadyNow());
    reach = fileSystem_.becameUnreachable_.get_token();
    ++fileSystem_.reachEvents_;
  }
  fileSystem_.reachChanged_.notify_all();
  // Either may have stopped already: the wait then ends as soon as it begins.
  byCaller_.emplace(std::move(stop), Cut{cut_});
  byReach_.emplace(std::move(reach), Cut{cut_});
}

DriveFileSystem::RemoteWait::~RemoteWait() {
  std::lock_guard lock(fileSystem_.reachMutex_);
  fileSystem_.waitStarts_.erase(entry_);
}

int DriveFileSystem::RemoteWait::failure(int otherwise) const {
  if (caller_.stop_requested()) return -EINTR;
  if (fileSystem_.remoteUnreachable()) return -EHOSTUNREACH;
  return otherwise;
}

void DriveFileSystem::heard() {
  lastHeard_ = steadyNow();
}

void DriveFileSystem::noteUnreachable() {
  if (reach_ == Reach::unreachable) return;
  std::stop_source ended;
  {
    std::lock_guard lock(reachMutex_);
    if (reach_ == Reach::unreachable) return;
    reach_ = Reach::unreachable;
    ended = becameUnreachable_;
    ++reachEvents_;
    reachChanged_.notify_all();
    try {
      writeFileAtomically(options_.domainDirectory / unreachableMarker, "", 0600);
    } catch (...) {
      // The next run then waits for the remote once before it knows.
    }
  }
  // Whoever waits for the remote now answers from what the drive holds: every wait under way
  // ends, downloads too. Their ends run here, outside the lock.
  ended.request_stop();
  hostLog().notice("The remote of " + domain_.identifier +
                   " can’t be reached; the drive answers from what it holds until it can");
}

void DriveFileSystem::markReachableLocked(Reach was) {
  reach_ = Reach::reachable;
  // Waits that began before keep their token: renewed only once it has stopped.
  if (becameUnreachable_.stop_requested()) becameUnreachable_ = std::stop_source();
  ++reachEvents_;
  reachChanged_.notify_all();
  if (was == Reach::unreachable) {
    std::error_code ignored;
    std::filesystem::remove(options_.domainDirectory / unreachableMarker, ignored);
  }
}

void DriveFileSystem::noteReachable() {
  heard();
  if (reach_ == Reach::reachable) return;
  Reach was;
  {
    std::lock_guard lock(reachMutex_);
    was = reach_;
    if (was == Reach::reachable) return;
    markReachableLocked(was);
  }
  if (was == Reach::unreachable)
    hostLog().notice("The remote of " + domain_.identifier + " answers again");
  // Folders that show their last listing are listed afresh when next looked at.
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, node] : nodes_) {
      if (!node.remembered) continue;
      node.remembered = false;
      node.listed = false;
      if (auto path = pathOfLocked(id)) stale.push_back(*path);
    }
  }
  invalidate(stale);
  if (was == Reach::unreachable) retryNow();
}

void DriveFileSystem::noteFailure(std::exception_ptr error) {
  int code = errnoForError(error);
  if (code == EHOSTUNREACH)
    noteUnreachable();
  else if (code == EIO)
    probeSoon();
}

void DriveFileSystem::probeSoon() {
  {
    std::lock_guard lock(reachMutex_);
    probeNow_ = true;
  }
  reachChanged_.notify_all();
}

bool DriveFileSystem::unreachableOnAsking(std::exception_ptr error, std::stop_token stop) {
  int code = errnoForError(error);
  // Errors of their own telling (missing, refused, cancelled) came from a remote that is there.
  if ((code != EHOSTUNREACH && code != EIO) || stop.stop_requested()) return remoteUnreachable();
  std::unique_lock lock(reachMutex_);
  // The next probe to begin: one under way now may have begun before the failure.
  auto awaited = probesBegun_ + 1;
  probeNow_ = true;
  reachChanged_.notify_all();
  reachChanged_.wait(lock, stop, [&] { return probesEnded_ >= awaited; });
  return reach_ == Reach::unreachable;
}

bool DriveFileSystem::probeOnce(std::stop_token stop) {
  double began = steadyNow();
  {
    std::lock_guard lock(reachMutex_);
    ++probesBegun_;
  }
  struct Ended {
    DriveFileSystem& fs;
    ~Ended() {
      {
        std::lock_guard lock(fs.reachMutex_);
        ++fs.probesEnded_;
        ++fs.reachEvents_;
      }
      fs.reachChanged_.notify_all();
    }
  } ended{*this};
  try {
    if (options_.probe) {
      options_.probe(stop);
    } else {
      bool remembered = false;
      client_.list(rootIdentifier(), stop, std::nullopt, &remembered);
      if (remembered) throw FileProviderError(FileProviderError::serverUnreachable);
    }
  } catch (...) {
    if (stop.stop_requested()) return false;
    auto error = std::current_exception();
    // A remote whose bytes arrived meanwhile is there, only slow to answer the question (a
    // server that takes no more connections while it serves those it has, say).
    if (errnoForError(error) == EHOSTUNREACH && lastHeard_.load() <= began) {
      noteUnreachable();
      return false;
    }
    // Any other answer came from the remote: it is there.
  }
  Reach was;
  {
    std::lock_guard lock(reachMutex_);
    was = reach_;
    if (was == Reach::reachable) return true;
  }
  // As any answer from the remote: what waited for it goes on.
  noteReachable();
  return true;
}

void DriveFileSystem::probeLoop(std::stop_token stop) {
  // Asked once at the start. While it can't be reached, again and again at pauses that grow.
  // While it answers: when someone asks, and when a wait on it has heard nothing from it for a
  // while; while the waits go on hearing nothing from a remote that answers, those questions
  // come further apart, and a word from the remote brings them close again.
  double pause = options_.probeInterval;
  const double stallTimeout = std::max(options_.stallTimeout, 0.001);
  double stallPause = stallTimeout;
  double heardBefore = lastHeard_;
  while (!stop.stop_requested()) {
    bool answered = probeOnce(stop);
    double ended = steadyNow();
    double next = ended + (answered ? options_.probeInterval : pause);
    pause = answered ? options_.probeInterval : std::min(pause * 2, options_.maximumProbeInterval);
    double heardNow = lastHeard_;
    stallPause = heardNow > heardBefore ? stallTimeout : std::min(stallPause * 2, 8 * stallTimeout);
    heardBefore = heardNow;
    std::unique_lock lock(reachMutex_);
    while (!stop.stop_requested() && !probeNow_) {
      double due = std::numeric_limits<double>::infinity();
      if (reach_ == Reach::unreachable) {
        due = next;
      } else if (!waitStarts_.empty()) {
        double quietSince = std::max(*waitStarts_.begin(), lastHeard_.load());
        due = std::max(quietSince + stallTimeout, ended + stallPause);
      }
      double now = steadyNow();
      if (now >= due) break;
      auto seen = reachEvents_;
      auto changed = [&] { return probeNow_ || reachEvents_ != seen; };
      if (std::isinf(due))
        reachChanged_.wait(lock, stop, changed);
      else
        reachChanged_.wait_for(lock, stop, std::chrono::duration<double>(due - now), changed);
    }
    probeNow_ = false;
  }
}

// MARK: - The tree

std::optional<DriveFileSystem::Resolved> DriveFileSystem::resolve(
    const std::string& path, std::unique_lock<std::mutex>* held) {
  auto parts = pathComponents(path);
  // Each round lists at most one folder; a path is at most this deep.
  for (size_t round = 0; round <= parts.size() + 8; ++round) {
    Identifier toList;
    {
      std::unique_lock lock(mutex_);
      auto hold = [&] {
        if (held) *held = std::move(lock);
      };
      Identifier current = rootIdentifier();
      bool complete = true;
      for (const auto& part : parts) {
        const auto& node = nodes_.at(current);
        if (!node.folder) throw std::system_error(ENOTDIR, std::system_category());
        if (!node.listed) {
          toList = current;
          complete = false;
          break;
        }
        auto child = node.children.find(part);
        if (child == node.children.end()) {
          hold();
          return std::nullopt;
        }
        current = child->second;
      }
      if (complete) {
        Resolved resolved{current, nodes_.at(current)};
        hold();
        return resolved;
      }
    }
    listFolder(toList);
  }
  throw std::system_error(EIO, std::system_category());
}

std::optional<std::string> DriveFileSystem::pathOfLocked(const Identifier& identifier) const {
  std::vector<const std::string*> names;
  Identifier current = identifier;
  for (size_t depth = 0; current != rootIdentifier(); ++depth) {
    auto found = nodes_.find(current);
    if (found == nodes_.end() || depth > 4096) return std::nullopt;
    names.push_back(&found->second.name);
    current = found->second.parent;
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path += "/" + **name;
  return path.empty() ? "/" : path;
}

void DriveFileSystem::detachLocked(const Identifier& identifier) {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end()) return;
  auto parent = nodes_.find(found->second.parent);
  if (parent == nodes_.end()) return;
  auto entry = parent->second.children.find(found->second.name);
  if (entry != parent->second.children.end() && entry->second == identifier)
    parent->second.children.erase(entry);
}

void DriveFileSystem::attachLocked(const Identifier& identifier, const Identifier& parent,
                                   const std::string& name, std::vector<std::string>* stale) {
  auto& node = nodes_[identifier];
  if (stale && !node.name.empty())
    if (auto path = pathOfLocked(identifier)) stale->push_back(*path);
  detachLocked(identifier);
  node.parent = parent;
  node.name = name;
  auto folder = nodes_.find(parent);
  if (folder == nodes_.end()) return;
  folder->second.children[name] = identifier;
  if (stale)
    if (auto path = pathOfLocked(parent)) stale->push_back(*path);
}

std::string DriveFileSystem::versionLocked(const Identifier& identifier) const {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end() || found->second.local || !found->second.item) return "";
  return versionOf(*found->second.item);
}

bool DriveFileSystem::keepsLocalWorkLocked(const Identifier& identifier) const {
  auto found = nodes_.find(identifier);
  if (found != nodes_.end() && found->second.dirtyHandles > 0) return true;
  if (hasOperationsLocked(identifier)) return true;
  auto copy = cache_.find(identifier);
  if (copy && (copy->changed || copy->writers > 0)) return true;
  if (found != nodes_.end())
    for (const auto& [name, child] : found->second.children)
      if (keepsLocalWorkLocked(child)) return true;
  return false;
}

void DriveFileSystem::forgetNodeLocked(const Identifier& identifier) {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end() || identifier == rootIdentifier()) return;
  auto children = found->second.children;
  for (const auto& [name, child] : children) forgetNodeLocked(child);
  detachLocked(identifier);
  nodes_.erase(identifier);
  cache_.remove(identifier);
  cache_.removeSides(identifier);
}

void DriveFileSystem::goneFromRemoteLocked(const Identifier& identifier,
                                           std::vector<std::string>* stale) {
  // The remote no longer has the item. What was saved here and has not reached the remote
  // stays: its upload makes the item again.
  auto found = nodes_.find(identifier);
  if (found == nodes_.end() || identifier == rootIdentifier()) return;
  auto children = found->second.children;
  for (const auto& [name, child] : children) goneFromRemoteLocked(child, stale);
  found = nodes_.find(identifier);
  if (found == nodes_.end()) return;
  if (keepsLocalWorkLocked(identifier)) {
    found->second.goneRemotely = true;
    return;
  }
  if (stale)
    if (auto path = pathOfLocked(identifier)) stale->push_back(*path);
  forgetNodeLocked(identifier);
}

void DriveFileSystem::noteDeletedLocked(const Identifier& identifier) {
  inodeNumbers_.forget(identifier);
  auto found = nodes_.find(identifier);
  if (found == nodes_.end() || found->second.local || !found->second.item) return;
  // Bounded: a report this late of that many deletes is not to be expected.
  if (deletedHere_.size() >= 100'000) deletedHere_.clear();
  deletedHere_[identifier] = versionOf(*found->second.item);
}

void DriveFileSystem::insertItemLocked(const Item& item, std::vector<std::string>* stale) {
  auto id = item->itemIdentifier();
  if (id == rootIdentifier()) return;
  if (auto gone = deletedHere_.find(id); gone != deletedHere_.end()) {
    // Deleted here: a report of the version it had was collected before the delete. A later
    // version is the remote's own and shows.
    if (versionOf(*item) == gone->second) return;
    deletedHere_.erase(gone);
  }
  auto parentId = item->parentItemIdentifier();
  auto name = item->filename();
  auto existing = nodes_.find(id);
  auto parent = nodes_.find(parentId);
  bool placeable = isLocalName(name) && parent != nodes_.end() && parent->second.folder;
  // Where the journal's operations put an item, it stays until they have landed.
  bool placedHere = false;
  if (auto ops = byItem_.find(id); ops != byItem_.end())
    for (const auto& operation : ops->second)
      if (operation->op.kind != Kind::upload) placedHere = true;
  if (existing != nodes_.end()) {
    auto& node = existing->second;
    bool versionChanged = !node.item || versionOf(*node.item) != versionOf(*item);
    node.item = item;
    node.folder = isFolderItem(*item);
    node.goneRemotely = false;
    if (placedHere || node.local) return;
    if (!placeable) {
      goneFromRemoteLocked(id, stale);
      return;
    }
    if (node.parent != parentId || node.name != name) {
      auto taken = parent->second.children.find(name);
      if (taken != parent->second.children.end() && taken->second != id) {
        if (keepsLocalWorkLocked(taken->second)) return;
        goneFromRemoteLocked(taken->second, stale);
      }
      attachLocked(id, parentId, name, stale);
    } else if (versionChanged && stale) {
      if (auto path = pathOfLocked(id)) stale->push_back(*path);
    }
    return;
  }
  if (placedHere || !placeable || !parent->second.listed) return;
  auto taken = parent->second.children.find(name);
  if (taken != parent->second.children.end()) {
    // A local item holds the name until its own operations land.
    if (keepsLocalWorkLocked(taken->second) || nodes_.at(taken->second).local) return;
    goneFromRemoteLocked(taken->second, stale);
  }
  auto& node = nodes_[id];
  node.item = item;
  node.folder = isFolderItem(*item);
  attachLocked(id, parentId, name, stale);
}

std::vector<DriveFileSystem::Item> DriveFileSystem::takeListing(const Identifier& identifier,
                                                                std::stop_token stop,
                                                                bool& remembered) {
  auto* memory = dynamic_cast<FileProviderRememberedListings*>(&client_.extension());
  std::optional<std::vector<Item>> known;
  bool asked = false;
  auto fromMemory = [&]() -> std::vector<Item> {
    if (!asked && memory) known = memory->rememberedItems(identifier);
    asked = true;
    // A folder never listed can't be shown: an empty one would be taken for empty.
    if (!known) throw FileProviderError(FileProviderError::serverUnreachable);
    remembered = true;
    return std::move(*known);
  };
  auto reach = reach_.load();
  if (reach == Reach::unreachable) return fromMemory();
  // The wait ends when the caller stops, or when the remote is found unreachable meanwhile
  // (by this listing, another request or the probe); right after the start, before it is
  // known whether the remote answers, a folder listed before waits only a moment.
  RemoteWait wait(*this, stop);
  std::optional<double> timeout;
  if (reach == Reach::unknown && memory) {
    known = memory->rememberedItems(identifier);
    asked = true;
    if (known) timeout = options_.quickAnswer;
  }
  try {
    bool unreachable = false;
    auto items = client_.list(identifier, wait.token(), timeout, &unreachable);
    if (unreachable) {
      noteUnreachable();
      remembered = true;
    } else {
      noteReachable();
    }
    return items;
  } catch (...) {
    if (stop.stop_requested()) throw;
    auto error = std::current_exception();
    int code = errnoForError(error);
    if (code == EHOSTUNREACH) noteUnreachable();
    if (code == EHOSTUNREACH || code == ETIMEDOUT || wait.token().stop_requested() ||
        (code == EIO && unreachableOnAsking(error, stop)))
      return fromMemory();
    throw;
  }
}

void DriveFileSystem::listFolder(const Identifier& identifier) {
  auto stop = waitStop();
  std::vector<Item> items;
  bool settled = false;
  bool remembered = false;
  for (int attempt = 0; attempt < 3 && !settled && !remembered; ++attempt) {
    uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
    }
    items = takeListing(identifier, stop, remembered);
    std::lock_guard lock(mutex_);
    // A local change that landed while the listing ran may be missing from it, and from a
    // listing taken before it.
    settled = !remembered && generation_ == generation;
  }
  std::vector<std::string> stale;
  std::optional<std::filesystem::path> listedAt;
  {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end() || !found->second.folder) return;
    // Where the journal's operations put items and what they took away, until they land.
    std::map<Identifier, std::pair<Identifier, std::string>> placed;
    std::set<Identifier> removed;
    for (const auto& operation : operations_) {
      const auto& op = operation.op;
      if (op.kind == Kind::create || op.kind == Kind::move) {
        placed[op.item] = {op.parent, op.name};
        removed.erase(op.item);
      } else if (op.kind == Kind::remove) {
        removed.insert(op.item);
        placed.erase(op.item);
      }
    }
    std::map<std::string, Identifier> fresh;
    for (const auto& item : items) {
      auto id = item->itemIdentifier();
      auto name = item->filename();
      if (id == rootIdentifier() || id == identifier) continue;
      if (!isLocalName(name)) {
        hostLog().notice("Not shown: an item whose name can’t be a local name, in " +
                         pathOfLocked(identifier).value_or("?"));
        continue;
      }
      auto& node = nodes_[id];
      node.item = item;
      node.folder = isFolderItem(*item);
      node.goneRemotely = false;
      if (removed.count(id) || placed.count(id) || fresh.count(name)) continue;
      fresh[name] = id;
      if (node.parent != identifier || node.name != name) {
        detachLocked(id);
        node.parent = identifier;
        node.name = name;
      }
    }
    for (const auto& [id, place] : placed) {
      if (place.first != identifier || !nodes_.count(id)) continue;
      fresh[place.second] = id;
      auto& node = nodes_.at(id);
      node.parent = identifier;
      node.name = place.second;
    }
    auto& folder = nodes_.at(identifier);
    std::vector<Identifier> gone;
    for (const auto& [name, id] : folder.children) {
      auto listed = fresh.find(name);
      if (listed != fresh.end() && listed->second == id) continue;
      if (removed.count(id)) continue;
      bool working = keepsLocalWorkLocked(id);
      bool local = nodes_.count(id) && nodes_.at(id).local;
      bool kept = !settled || working || local;
      if (kept && listed == fresh.end()) {
        // Gone from the remote while open or unsaved: it goes once that ends, as when the
        // working set reports it.
        if (settled && working && !local && nodes_.count(id)) nodes_.at(id).goneRemotely = true;
        fresh[name] = id;
        continue;
      }
      gone.push_back(id);
    }
    folder.children = std::move(fresh);
    folder.listed = true;
    folder.remembered = remembered;
    if (options_.onListed && mountPoint_ && !remembered)
      if (auto path = pathOfLocked(identifier)) listedAt = *mountPoint_ / path->substr(1);
    for (const auto& id : gone) {
      auto node = nodes_.find(id);
      if (node == nodes_.end() || node->second.parent != identifier) continue;
      if (keepsLocalWorkLocked(id)) {
        node->second.goneRemotely = true;
        continue;
      }
      if (auto path = pathOfLocked(id)) stale.push_back(*path);
      forgetNodeLocked(id);
    }
  }
  invalidate(stale);
  if (listedAt) options_.onListed(*listedAt, items);
}

void DriveFileSystem::fillAttributesLocked(const Identifier& identifier, const Node& node,
                                           struct stat* info) const {
  std::memset(info, 0, sizeof(*info));
  FileProviderFileSystemFlags flags = node.item ? node.item->fileSystemFlags()
                                                : FileProviderFileSystemFlags::userReadable |
                                                      FileProviderFileSystemFlags::userWritable;
  mode_t mode = 0;
  if (flags.contains(FileProviderFileSystemFlags::userReadable)) mode |= 0444;
  if (flags.contains(FileProviderFileSystemFlags::userWritable)) mode |= 0200;
  if (node.folder) {
    info->st_mode = S_IFDIR | mode | 0111;
    info->st_nlink = 2;
    info->st_size = 4096;
  } else {
    if (flags.contains(FileProviderFileSystemFlags::userExecutable)) mode |= 0111;
    info->st_mode = S_IFREG | mode;
    info->st_nlink = 1;
    info->st_size = node.item ? node.item->documentSize().value_or(0) : 0;
  }
  double modified = mountedAt_;
  if (node.item)
    if (auto date = node.item->contentModificationDate()) modified = date->secondsSince1970;
  info->st_mtim = info->st_ctim = info->st_atim = timespecOf(modified);
  if (node.folder && node.modifiedHere) info->st_mtim = info->st_ctim = *node.modifiedHere;
  if (!node.folder) {
    // A copy with changes shows what it holds, unless the remote has moved on from the
    // version the changes began from: then the item shows the remote's, and the changes
    // go beside it when they are uploaded.
    auto copy = cache_.find(identifier);
    if (copy && copy->changed &&
        (node.local || node.goneRemotely || copy->version.empty() ||
         (node.item && copy->version == versionOf(*node.item)))) {
      struct stat local {};
      if (::stat(cache_.pathOf(*copy).c_str(), &local) == 0) {
        info->st_size = local.st_size;
        info->st_mtim = info->st_ctim = local.st_mtim;
      }
    } else if (copy && !copy->changed && node.item && copy->version == versionOf(*node.item)) {
      // Many stores keep dates to the second only. A copy of this very version whose date
      // agrees to the second holds the date as it was set here, to the nanosecond: shown, so
      // programs that compare dates (rsync, make) find the file unchanged.
      struct stat local {};
      if (::stat(cache_.pathOf(*copy).c_str(), &local) == 0 &&
          local.st_mtim.tv_sec == info->st_mtim.tv_sec)
        info->st_mtim = info->st_ctim = local.st_mtim;
    }
  }
  // An open file whose item is gone (no identifier) keeps the number the kernel knows it by.
  info->st_ino = identifier.empty() ? 0 : inodeNumbers_.of(identifier);
  info->st_uid = ::getuid();
  info->st_gid = ::getgid();
  info->st_blksize = 65536;
  info->st_blocks = (info->st_size + 511) / 512;
}

// MARK: - File-system calls

int DriveFileSystem::getattr(const char* path, struct stat* info, Handle* handle) {
  try {
    if (handle) {
      std::lock_guard lock(mutex_);
      // A file deleted here is no item's any more: a new file under its name may even have
      // come to be known by its old identifier.
      auto found = handle->orphan ? nodes_.end() : nodes_.find(handle->identifier);
      if (found != nodes_.end()) {
        handle->item = found->second.item;
        fillAttributesLocked(handle->identifier, found->second, info);
        return 0;
      }
      if (handle->item) {
        // Gone from the tree (deleted on the remote, or here, or replaced by a rename) while
        // open: the open file goes on as it is, like a deleted local file that someone still
        // has open. The copy the cache keeps under its identifier is another file's now, if
        // any: it answers from its item and its own copy alone.
        Node orphan;
        orphan.item = handle->item;
        fillAttributesLocked(Identifier(), orphan, info);
        // Until its bytes have all arrived, the copy is shorter than the file; it is written
        // only once they have.
        auto& fill = handle->copy->fill;
        bool whole = !fill || fill->isComplete();
        struct stat local {};
        if (whole && ::fstat(handle->fd, &local) == 0) {
          info->st_size = local.st_size;
          info->st_blocks = (local.st_size + 511) / 512;
          info->st_mtim = info->st_ctim = local.st_mtim;
        }
        return 0;
      }
    }
    if (!path) return -ENOENT;
    std::unique_lock<std::mutex> lock;
    auto resolved = resolve(path, &lock);
    if (!resolved) return -ENOENT;
    fillAttributesLocked(resolved->identifier, resolved->node, info);
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Looking up ") + (path ? path : "?"),
                      std::current_exception());
  }
}

int DriveFileSystem::lookup(const char* path, struct stat* info, Identifier* identifier) {
  try {
    std::unique_lock<std::mutex> lock;
    auto resolved = resolve(path, &lock);
    if (!resolved) return -ENOENT;
    fillAttributesLocked(resolved->identifier, resolved->node, info);
    *identifier = resolved->identifier;
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Looking up ") + path, std::current_exception());
  }
}

DriveFileSystem::Identifier DriveFileSystem::identifierOf(Handle* handle) {
  std::lock_guard lock(mutex_);
  return handle->identifier;
}

int DriveFileSystem::readdir(
    const char* path, const std::function<bool(const std::string&, const struct stat&)>& add) {
  try {
    std::vector<std::pair<std::string, struct stat>> entries;
    // Read as found, under the same lock: in between, a folder made here may take the remote's
    // identifier as its create lands, and would list as empty. One never listed is listed
    // first, and then found again.
    for (int round = 0;; ++round) {
      std::unique_lock<std::mutex> lock;
      auto resolved = resolve(path, &lock);
      if (!resolved) return -ENOENT;
      if (!resolved->node.folder) return -ENOTDIR;
      if (!resolved->node.listed && round < 3) {
        lock.unlock();
        listFolder(resolved->identifier);
        continue;
      }
      const auto& folder = resolved->node;
      entries.reserve(folder.children.size());
      for (const auto& [name, id] : folder.children) {
        auto child = nodes_.find(id);
        if (child == nodes_.end()) continue;
        struct stat info;
        fillAttributesLocked(id, child->second, &info);
        entries.emplace_back(name, info);
      }
      break;
    }
    for (const auto& [name, info] : entries)
      if (add(name, info)) break;
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Listing ") + path, std::current_exception());
  }
}

int DriveFileSystem::statfs(struct statvfs* info) {
  std::optional<Space> space;
  {
    // Asked in the background; the answer is what was known last, so `df` and `rm -r` never
    // wait on a remote that is slow or gone. Only the first question waits a moment.
    // Without the remote nothing is asked or waited for until it answers again.
    std::unique_lock lock(spaceMutex_);
    auto now = steadyNow();
    bool reachable = reach_ != Reach::unreachable;
    if (reachable && options_.space && !spaceAsking_ &&
        now - spaceTakenAt_ >= options_.spaceRefreshInterval) {
      spaceAsking_ = true;
      spaceTakenAt_ = now;
      if (spaceThread_.joinable()) spaceThread_.join();  // it has ended: it cleared spaceAsking_
      spaceThread_ = std::thread([this, stop = stopping_.get_token()] {
        std::optional<Space> answer;
        try {
          answer = options_.space(stop);
        } catch (...) {
          if (!stop.stop_requested()) {
            noteFailure(std::current_exception());
            hostLog().error("The drive’s space can’t be read: " +
                            errorDescription(std::current_exception()));
          }
        }
        std::lock_guard answered(spaceMutex_);
        if (answer) space_ = answer;
        spaceAsking_ = false;
        spaceAnswered_.notify_all();
      });
    }
    if (reachable && !space_ && spaceAsking_) {
      RemoteWait wait(*this, waitStop());
      spaceAnswered_.wait_for(lock, wait.token(),
                              std::chrono::duration<double>(options_.quickAnswer),
                              [&] { return !spaceAsking_; });
    }
    space = space_;
  }
  std::memset(info, 0, sizeof(*info));
  const uint64_t block = 4096;
  // A drive that doesn't tell its size shows a large free space, so copies aren't refused.
  const int64_t unknown = int64_t(1) << 50;
  int64_t total = space && space->total ? *space->total : unknown;
  int64_t used = space && space->used ? *space->used : 0;
  if (used > total) total = used;
  info->f_bsize = block;
  info->f_frsize = block;
  info->f_blocks = static_cast<fsblkcnt_t>(total / block);
  info->f_bfree = info->f_bavail = static_cast<fsblkcnt_t>((total - used) / block);
  info->f_files = 1'000'000'000;
  info->f_ffree = info->f_favail = 1'000'000'000;
  info->f_namemax = 255;
  return 0;
}

// MARK: - Changes from the provider

void DriveFileSystem::applyWorkingSetChanges() {
  // Without the remote there is nothing to take: its changes are taken once it answers again.
  if (reach_ == Reach::unreachable) return;
  std::lock_guard changing(changesMutex_);
  RemoteWait wait(*this, waitStop());
  auto stop = wait.token();
  try {
    if (!anchor_)
      anchor_ = client_.currentAnchor(std::string(workingSetContainerItemIdentifier)).value_or("");
    auto changes = client_.changes(*anchor_, stop);
    anchor_ = changes.anchor;
    std::vector<std::string> stale;
    {
      std::lock_guard lock(mutex_);
      for (const auto& id : changes.deleted) goneFromRemoteLocked(id, &stale);
      for (const auto& item : changes.updated)
        if (item) insertItemLocked(item, &stale);
    }
    invalidate(stale);
  } catch (...) {
    if (stop.stop_requested()) return;
    noteFailure(std::current_exception());
    hostLog().error("Changes of " + domain_.identifier +
                    " can’t be taken: " + errorDescription(std::current_exception()));
  }
}

void DriveFileSystem::relist(const Identifier& identifier) {
  if (identifier == workingSetContainerItemIdentifier) {
    applyWorkingSetChanges();
    return;
  }
  // Without the remote, what the drive shows stays as it is until the remote answers again.
  if (reach_ == Reach::unreachable) return;
  std::vector<std::string> stale;
  bool wasListed = false;
  {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end()) return;
    wasListed = found->second.listed;
    // Everything below is listed afresh when next needed; the kernel forgets what it knew.
    std::vector<Identifier> queue{identifier};
    while (!queue.empty()) {
      auto id = queue.back();
      queue.pop_back();
      auto node = nodes_.find(id);
      if (node == nodes_.end()) continue;
      // Folders made here hold nothing the remote could add to yet.
      if (id != identifier && !node->second.local) node->second.listed = false;
      for (const auto& [name, child] : node->second.children) {
        if (auto path = pathOfLocked(child)) stale.push_back(*path);
        queue.push_back(child);
      }
    }
    if (auto path = pathOfLocked(identifier)) stale.push_back(*path);
  }
  try {
    if (wasListed) listFolder(identifier);
  } catch (...) {
    hostLog().error("Listing again failed: " + errorDescription(std::current_exception()));
  }
  invalidate(stale);
}

}  // namespace tarnwick
