// The journal's operations: how local changes reach the remote in the background.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "DriveHost/DriveErrors.h"
#include "DriveHost/DriveFileSystem.h"
#include "DriveHost/DriveItems.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"

namespace tarnwick {

using namespace platform;
using namespace drive;

namespace {

// How long, in seconds, a move refused for a taken name looks for what holds the name before
// it is tried again later; and the most one listing of its folder may take.
constexpr double asideListingPatience = 15;
constexpr double asideListingLimit = 120;

// The slot a name takes in a folder. Letter case is ignored, so that services that ignore it
// never see two changes to the same name out of order.
std::string slotOf(const std::string& parent, const std::string& name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return parent + '/' + lower;
}

// What the remote can't be reached for, or a change cancelled when the host stops: tried
// again until it goes.
bool isTransient(int error) {
  return error == EHOSTUNREACH || error == EINTR || error == ETIMEDOUT || error == EAGAIN;
}

// The user stopped it (the transfers window's Cancel).
bool isUserCancel(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError& known) {
    return known.is(FileProviderError::cocoaDomain, CocoaError::userCancelled);
  } catch (const CocoaError& cocoa) {
    return cocoa.code() == CocoaError::userCancelled;
  } catch (...) {
    return false;
  }
}

// What trying again cannot mend: a name the drive never takes, or one the remote can't hold.
bool isFinal(std::exception_ptr error, int code) {
  if (code == EPERM) return true;
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError& known) {
    return known.is(FileProviderError::cocoaDomain, 514);
  } catch (...) {
    return false;
  }
}

bool carriesContents(const DriveOperation& op) {
  return op.kind == DriveOperation::Kind::upload ||
         (op.kind == DriveOperation::Kind::create && !op.folder);
}

std::string describe(const DriveOperation& op) {
  switch (op.kind) {
    case DriveOperation::Kind::create: return op.folder ? "making the folder" : "making the file";
    case DriveOperation::Kind::upload: return "saving";
    case DriveOperation::Kind::move: return "moving";
    case DriveOperation::Kind::remove: return "deleting";
  }
  return "changing";
}

}  // namespace

void DriveFileSystem::loadJournal() {
  std::lock_guard lock(mutex_);
  for (auto& op : journal_.load()) {
    // Files the journal names are copies of this run too. Several changes of one item may
    // name the same copy (a save made while the one before it was on its way): it is taken
    // once, with the version the first of them began from; taking it again would let go of
    // its file.
    if (!op.file.empty()) {
      auto kept = cache_.find(op.item);
      if (!kept || kept->file != op.file)
        cache_.keep(op.item, op.file, op.kind == Kind::upload ? op.base : "", true);
    }
    operations_.push_back(Operation{op, false, 0});
    indexLocked(std::prev(operations_.end()));
  }
  // The unchanged copies the last run left; each is served while it is the item's version.
  cache_.restoreKept();
  if (!journal_.keepsEveryCopy()) cache_.removeStrays();
  cache_.evict();
  // Saves a program never finished (the host stopped while it wrote): what was written is
  // kept aside and told, and the remote's file stays as it was.
  std::vector<DriveOperation> unfinished;
  for (const auto& operation : operations_)
    if (operation.op.unfinished) unfinished.push_back(operation.op);
  for (const auto& op : unfinished) {
    if (findOperationLocked(op.sequence) == operations_.end()) continue;
    keepAsideLocked(op, localized("It was still being written when the drive stopped; the file "
                                  "on the drive keeps its earlier version."));
    if (auto it = findOperationLocked(op.sequence); it != operations_.end())
      finishOperationLocked(it);
  }
  // Items made or moved here before the restart show where they were put; the second round
  // places those that went into a folder made after them.
  for (int round = 0; round < 2; ++round)
    for (const auto& operation : operations_) placeLocalLocked(operation.op);
  if (!operations_.empty())
    hostLog().notice(std::to_string(operations_.size()) + " changes of " + domain_.identifier +
                     " are still to reach the remote");
}

void DriveFileSystem::placeLocalLocked(const DriveOperation& op) {
  if (op.kind != Kind::create && op.kind != Kind::move) return;
  auto& node = nodes_[op.item];
  if (!node.item) {
    std::optional<Date> modified;
    if (op.modified) modified = Date{*op.modified};
    node.item = makeItem(op.item, op.parent, op.name, op.folder, op.size.value_or(0),
                         modified.value_or(Date::now()));
    node.folder = op.folder;
  }
  if (op.kind == Kind::create) {
    node.local = true;
    node.listed = op.folder;
  }
  node.parent = op.parent;
  node.name = op.name;
  // Into a folder the tree has listed (a folder made here is): shown at once; into one not
  // listed yet: its listing places it.
  auto parent = nodes_.find(op.parent);
  if (parent != nodes_.end() && parent->second.listed)
    attachLocked(op.item, op.parent, op.name, nullptr);
}

size_t DriveFileSystem::pendingChanges() {
  std::lock_guard lock(mutex_);
  return operations_.size();
}

size_t DriveFileSystem::openFiles() {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

void DriveFileSystem::retryNow() {
  {
    std::lock_guard lock(mutex_);
    for (auto& operation : operations_)
      if (!operation.cancelled) operation.notBefore = 0;
  }
  notifyWorkers();
  if (reach_ != Reach::reachable) {
    std::lock_guard lock(reachMutex_);
    probeNow_ = true;
    reachChanged_.notify_all();
  }
}

void DriveFileSystem::notifyWorkers() {
  std::lock_guard lock(mutex_);
  notifyWorkersLocked();
}

void DriveFileSystem::notifyWorkersLocked() {
  // One is enough: a worker that finds work wakes the next before it starts.
  ++wakes_;
  workToDo_.notify_one();
}

uint64_t DriveFileSystem::addOperationLocked(DriveOperation op) {
  op.sequence = journal_.nextSequence();
  journal_.write(op);  // throws when it can't be written: the change fails, nothing is lost
  enlistLocked(op);
  return op.sequence;
}

void DriveFileSystem::enlistLocked(const DriveOperation& op) {
  double due = steadyNow() + options_.writeBackDelay;
  operations_.push_back(Operation{op, false, due});
  indexLocked(std::prev(operations_.end()));
  // Sleeping workers wake by themselves for what is due later than what they wait for.
  if (due < earliestWake_) notifyWorkersLocked();
}

void DriveFileSystem::updateOperationLocked(Operation& operation) {
  journal_.write(operation.op);
  requeueLocked(operation);
}

void DriveFileSystem::requeueLocked(Operation& operation) {
  // Its item stays; where it goes may not.
  for (auto it = operations_.begin(); it != operations_.end(); ++it)
    if (&*it == &operation) {
      unindexLocked(it);
      indexLocked(it);
      break;
    }
  // A change to what is still to go starts its wait again.
  if (std::exchange(operation.cancelled, false)) operation.notBefore = 0;
  operation.notBefore = std::max(operation.notBefore, steadyNow() + options_.writeBackDelay);
}

void DriveFileSystem::resumeCancelledLocked(const Identifier& identifier) {
  auto ops = byItem_.find(identifier);
  if (ops == byItem_.end()) return;
  bool released = false;
  for (auto operation : ops->second)
    if (std::exchange(operation->cancelled, false)) {
      operation->notBefore = steadyNow() + options_.writeBackDelay;
      released = true;
    }
  if (released) notifyWorkersLocked();
}

void DriveFileSystem::finishOperationLocked(Operations::iterator operation) {
  try {
    journal_.finish(operation->op.sequence);
  } catch (const std::exception& error) {
    // Still listed, it is done again at the next run: harmless for what has landed.
    hostLog().error(std::string("The journal can’t note a finished change: ") + error.what());
  }
  forgetOperationLocked(operation);
}

void DriveFileSystem::forgetOperationLocked(Operations::iterator operation) {
  unindexLocked(operation);
  operations_.erase(operation);
  // A listing taken before it landed may not show it.
  ++generation_;
}

void DriveFileSystem::indexLocked(Operations::iterator operation) {
  std::hash<std::string> hash;
  auto& entry = *operation;
  const auto& op = entry.op;
  // Indexed again under another item: a folder made here whose create landed takes the
  // remote's identifier (rekeyLocked). What other operations recorded above them may still
  // name it by the one made here.
  auto before = entry.item;
  entry.item = hash(op.item);
  if (before != 0 && before != entry.item && op.folder) landedFolders_[before] = entry.item;
  entry.readCount = entry.nameCount = 0;
  // A delete takes something out of its folder: the folder's own delete waits for it, or
  // the remote refuses that as not empty.
  if (op.kind == Kind::create || op.kind == Kind::move || op.kind == Kind::remove)
    entry.reads[entry.readCount++] = hash(op.parent);
  if (op.kind == Kind::move) entry.reads[entry.readCount++] = hash(op.fromParent);
  if (op.kind != Kind::upload) entry.names[entry.nameCount++] = hash(slotOf(op.parent, op.name));
  if (op.kind == Kind::move)
    entry.names[entry.nameCount++] = hash(slotOf(op.fromParent, op.fromName));
  traceAboveLocked(entry);
  bool shifts = op.folder && (op.kind == Kind::move || op.kind == Kind::remove);
  if (shifts && !entry.shifts) ++pendingShifts_;
  if (!shifts && entry.shifts) --pendingShifts_;
  entry.shifts = shifts;
  byItem_[op.item].push_back(operation);
}

void DriveFileSystem::traceAboveLocked(Operation& entry) {
  std::hash<std::string> hash;
  const auto& op = entry.op;
  entry.above.clear();
  entry.aboveKnown = true;
  auto trace = [&](const Identifier& folder) {
    const Identifier* current = &folder;
    for (size_t depth = 0; *current != rootIdentifier(); ++depth) {
      auto node = nodes_.find(*current);
      if (node == nodes_.end() || depth > 4096) {
        entry.aboveKnown = false;
        return;
      }
      entry.above.push_back(hash(*current));
      current = &node->second.parent;
    }
  };
  // Where an upload or a delete finds its item when it goes: later moves of the item wait
  // for it. A move needs both of its places.
  trace(op.parent);
  if (op.kind == Kind::move) trace(op.fromParent);
}

void DriveFileSystem::unindexLocked(Operations::iterator operation) {
  if (std::exchange(operation->shifts, false)) --pendingShifts_;
  auto found = byItem_.find(operation->op.item);
  if (found == byItem_.end()) return;
  auto& list = found->second;
  list.erase(std::remove(list.begin(), list.end(), operation), list.end());
  if (list.empty()) byItem_.erase(found);
  // With no operation left, none recorded an identifier that has changed since.
  if (byItem_.empty()) landedFolders_.clear();
}

DriveFileSystem::Operations::iterator DriveFileSystem::findOperationLocked(uint64_t sequence) {
  for (auto it = operations_.begin(); it != operations_.end(); ++it)
    if (it->op.sequence == sequence) return it;
  return operations_.end();
}

DriveFileSystem::Operation* DriveFileSystem::pendingOperationLocked(const Identifier& identifier,
                                                                    Kind kind) {
  auto ops = byItem_.find(identifier);
  if (ops == byItem_.end()) return nullptr;
  Operation* found = nullptr;
  for (auto& operation : ops->second)
    if (operation->op.kind == kind && !operation->running &&
        (!found || operation->op.sequence > found->op.sequence))
      found = &*operation;
  return found;
}

DriveFileSystem::Operation* DriveFileSystem::mergeableLocked(const Identifier& identifier,
                                                             Kind kind) {
  // Once a try has sent it, what it sent may be on the remote already: later writes go into a
  // change of their own, so that a later run can still tell what landed from what didn't.
  auto* found = pendingOperationLocked(identifier, kind);
  return found && !found->op.sentSize ? found : nullptr;
}

bool DriveFileSystem::laterContentsLocked(const Identifier& identifier, uint64_t after) const {
  auto ops = byItem_.find(identifier);
  if (ops == byItem_.end()) return false;
  return std::any_of(ops->second.begin(), ops->second.end(), [&](const auto& operation) {
    return operation->op.sequence > after && carriesContents(operation->op);
  });
}

void DriveFileSystem::rebaseLocked(const Identifier& identifier, uint64_t after,
                                   const std::string& version) {
  auto ops = byItem_.find(identifier);
  if (ops == byItem_.end() || version.empty()) return;
  for (auto operation : ops->second) {
    auto& op = operation->op;
    bool based = op.kind == Kind::upload || (op.kind == Kind::remove && !op.folder);
    if (op.sequence <= after || !based || op.base == version) continue;
    op.base = version;
    try {
      journal_.write(op);
    } catch (const std::exception& error) {
      hostLog().error(std::string("The journal can’t note a change: ") + error.what());
    }
  }
}

void DriveFileSystem::noteSendingLocked(Operation& operation, const UploadProof::Sending& sending) {
  operation.op.sentSize = sending.size;
  operation.op.sentHash = sending.hash;
  try {
    journal_.write(operation.op);
  } catch (const std::exception& error) {
    // A later run then can't tell this try's upload from someone else's: the save lands
    // beside it rather than being taken for it.
    hostLog().error(std::string("The journal can’t note an upload: ") + error.what());
  }
}

bool DriveFileSystem::hasOperationsLocked(const Identifier& identifier) const {
  return byItem_.count(identifier) > 0;
}

void DriveFileSystem::dropOperationsLocked(const Identifier& identifier) {
  auto ops = byItem_.find(identifier);
  if (ops == byItem_.end()) return;
  auto list = ops->second;
  for (auto operation : list)
    if (!operation->running) finishOperationLocked(operation);
}

void DriveFileSystem::notifyIfDueLocked(const Identifier& identifier) {
  auto ops = byItem_.find(identifier);
  if (ops == byItem_.end()) return;
  for (const auto& operation : ops->second)
    if (!operation->running && operation->notBefore < earliestWake_) {
      notifyWorkersLocked();
      return;
    }
}

bool DriveFileSystem::awaitsLaterCreateLocked(const DriveOperation& op) const {
  if (op.kind != Kind::create && op.kind != Kind::move) return false;
  auto ops = byItem_.find(op.parent);
  if (ops == byItem_.end()) return false;
  return std::any_of(ops->second.begin(), ops->second.end(), [&](const auto& other) {
    return other->op.kind == Kind::create && other->op.sequence > op.sequence;
  });
}

DriveFileSystem::Operations::iterator DriveFileSystem::nextOperationLocked(double now,
                                                                           double& wake) {
  // An operation may go when none before it still to land touches what it touches: the
  // item it changes (written), the folders it needs (read), and the names it takes or
  // frees in them. Texts are compared by their hashes: two that collide only keep two
  // operations in order that needn't be.
  //
  // A folder's move or delete also touches everything inside, at any depth: an upload into
  // a folder that moves meanwhile writes its partial file under the old path and leaves it
  // there. So it waits for every operation before it with that folder above, and every
  // operation after it with that folder above waits for it.
  //
  // The folders above an operation are those the tree put there when it was made (or last
  // changed): where the remote has them once everything before it has landed. Later moves
  // make them stale without harm. A folder that moves stays above, so its move waits. A
  // move that takes folders out from between moves one that stays above, so it waits too,
  // and a move of a folder it left, or went into, reads that folder and waits for it in
  // turn. A folder made here takes the remote's identifier once its create lands; what
  // names it by the old one is read through landedFolders_. After a restart the tree may not
  // reach an operation's folders yet: traced again whenever they matter, until then it waits
  // for every folder move or delete before it, and they for it.
  std::unordered_set<size_t> written, read, slots;
  // Folders that moves or deletes still to land take along; folders above the operations
  // before, for the moves and deletes still to come in this pass.
  std::unordered_set<size_t> shifted, inside;
  bool insideUnknown = false;
  size_t shiftsAhead = pendingShifts_;
  // Operations side by side mostly share their folders (a tree copied in): those are added
  // once.
  const std::vector<size_t>* added = nullptr;
  auto current = [&](size_t folder) {
    auto landed = landedFolders_.find(folder);
    return landed == landedFolders_.end() ? folder : landed->second;
  };
  for (auto it = operations_.begin(); it != operations_.end(); ++it) {
    auto& entry = *it;
    if (entry.shifts) --shiftsAhead;
    // Cancelled by the user, it holds up nothing else either.
    if (entry.cancelled) continue;
    // Made, or moved, into a folder made after it (a new file moved into a new folder): it
    // takes its place after that folder's create, which mustn't wait for it in turn.
    bool awaitsFolder = awaitsLaterCreateLocked(entry.op);
    bool blocked = written.count(entry.item) || read.count(entry.item);
    for (int i = 0; i < entry.readCount; ++i) blocked = blocked || written.count(entry.reads[i]);
    for (int i = 0; i < entry.nameCount; ++i) blocked = blocked || slots.count(entry.names[i]);
    bool ancestryMatters = !shifted.empty() || (shiftsAhead > 0 && !awaitsFolder);
    if (ancestryMatters && !entry.aboveKnown) traceAboveLocked(entry);
    if (!shifted.empty()) {
      blocked = blocked || !entry.aboveKnown;
      for (auto folder : entry.above) blocked = blocked || shifted.count(current(folder));
    }
    if (entry.shifts) blocked = blocked || insideUnknown || inside.count(entry.item);
    written.insert(entry.item);
    if (!awaitsFolder) read.insert(entry.reads, entry.reads + entry.readCount);
    slots.insert(entry.names, entry.names + entry.nameCount);
    if (shiftsAhead > 0 && !awaitsFolder) {
      insideUnknown = insideUnknown || !entry.aboveKnown;
      if (!added || *added != entry.above)
        for (auto folder : entry.above) inside.insert(current(folder));
      added = &entry.above;
    }
    if (entry.shifts) shifted.insert(entry.item);
    if (blocked || awaitsFolder || entry.running) continue;
    // Contents go once no handle holds writes that were not flushed, and never from a copy
    // whose write failed; the flush wakes a worker when it is due by then.
    const auto& op = entry.op;
    bool carriesContents = op.kind == Kind::upload || (op.kind == Kind::create && !op.folder);
    if (carriesContents) {
      auto node = nodes_.find(op.item);
      bool writing = node != nodes_.end() && node->second.dirtyHandles > 0;
      auto copy = cache_.find(op.item);
      if (writing || (copy && copy->broken)) {
        if (entry.notBefore > now) wake = std::min(wake, entry.notBefore);
        continue;
      }
    }
    // A file deleted here while open goes from the remote only once the bytes its open
    // handles still wait for have come; so do new contents of a file replaced under a reader
    // still reading the remote's (a save by rename). The end of the stream or the last
    // release wakes a worker.
    if ((op.kind == Kind::remove && !op.folder) || op.kind == Kind::upload) {
      bool awaited = std::any_of(handles_.begin(), handles_.end(), [&](const Handle* handle) {
        auto fill = handle->copy ? handle->copy->fill : nullptr;
        return handle->identifier == op.item && (op.kind == Kind::remove || handle->orphan) &&
               fill && !fill->hasEnded();
      });
      if (awaited) continue;
    }
    if (entry.notBefore > now) {
      wake = std::min(wake, entry.notBefore);
      continue;
    }
    return it;
  }
  return operations_.end();
}

void DriveFileSystem::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (reach_ == Reach::unreachable) {
      // Nothing would go without the remote: the changes wait until it answers again, and
      // the remote's engine isn't kept busy meanwhile.
      auto seen = wakes_;
      workToDo_.wait(lock, stop, [&] { return wakes_ != seen; });
      continue;
    }
    double wake = std::numeric_limits<double>::infinity();
    auto next = nextOperationLocked(steadyNow(), wake);
    if (next == operations_.end()) {
      auto seen = wakes_;
      auto woken = [&] { return wakes_ != seen; };
      earliestWake_ = wake;
      if (std::isinf(wake))
        workToDo_.wait(lock, stop, woken);
      else
        workToDo_.wait_for(lock, stop, std::chrono::duration<double>(wake - steadyNow()), woken);
      // Awake, it no longer speaks for the others: new work wakes one until one sleeps again.
      earliestWake_ = 0;
      continue;
    }
    next->running = true;
    auto op = next->op;
    // There may be more to do than this worker can take.
    notifyWorkersLocked();
    lock.unlock();
    {
      // The remote found unreachable ends it too: it goes again once the remote answers.
      std::stop_source cut;
      std::stop_callback byWorker(stop, [&cut] { cut.request_stop(); });
      std::stop_callback byReach(unreachableToken(), [&cut] { cut.request_stop(); });
      carryOut(op, cut.get_token());
    }
    lock.lock();
    std::vector<std::pair<std::string, std::string>> notices;
    notices.swap(notices_);
    if (!notices.empty()) {
      lock.unlock();
      for (const auto& [title, body] : notices) options_.notify(title, body);
      lock.lock();
    }
  }
}

void DriveFileSystem::carryOut(DriveOperation op, std::stop_token stop) {
  std::vector<std::string> stale;
  try {
    switch (op.kind) {
      case Kind::create: makeRemotely(op, stop, stale); break;
      case Kind::upload: uploadRemotely(op, stop, stale); break;
      case Kind::move: moveRemotely(op, stop, stale); break;
      case Kind::remove: removeRemotely(op, stop, stale); break;
    }
  } catch (...) {
    auto error = std::current_exception();
    int code = errnoForError(error);
    bool full = isOutOfSpace(error);
    bool named = full || isTransient(code) || isFinal(error, code) || isUserCancel(error) ||
                 code == ENOENT || code == EACCES || code == ENOTEMPTY || code == EEXIST;
    // A failure that names no reason may be a remote without room that says so badly (an SFTP
    // server answers a full disk with a bare "failure"): where the remote tells its free
    // space, that settles it.
    if (!named && carriesContents(op) && !stop.stop_requested()) full = lacksRoomFor(op, stop);
    {
      std::lock_guard lock(mutex_);
      failedLocked(op, error, code, full, stop);
    }
    invalidate(stale);
    if (!stop.stop_requested()) noteFailure(error);
    return;
  }
  invalidate(stale);
  noteReachable();
}

void DriveFileSystem::makeRemotely(DriveOperation op, std::stop_token stop,
                                   std::vector<std::string>& stale) {
  auto find = [&] { return findOperationLocked(op.sequence); };
  std::filesystem::path contents;
  uint64_t writes = 0;
  ContentCache::CopyPointer copy;
  {
    std::lock_guard lock(mutex_);
    auto current = find();
    if (current == operations_.end()) return;
    // It may have been renamed or moved meanwhile, and its parent may have landed.
    op = current->op;
    if (!op.folder) {
      copy = cache_.find(op.item);
      if (copy) {
        contents = cache_.pathOf(*copy);
        writes = copy->writes.load();
      } else if (!nodes_.count(op.item)) {
        // Deleted here, or saved over another file, just as it was to go: there is
        // nothing to make (what comes after it for the item finds nothing there).
        finishOperationLocked(current);
        return;
      }
    }
  }
  if (!op.folder && !copy) {
    // The journal named a copy that is no longer there (removed by hand, say): the
    // item is made empty, and the log says so.
    hostLog().error("The copy of “" + op.name + "” is missing; it is made empty");
    contents = options_.domainDirectory / "empty";
    writeFileAtomically(contents, "", 0600);
  }
  Item item;
  bool more = false;
  if (!op.folder) {
    // `op` holds what an earlier try sent, which may have landed without the host hearing
    // back (a crash, an engine that went): found by its hash, it is not made twice.
    if (op.sentSize) item = proof_.findOwn(op, op.parent, op.name, stop);
    if (item) {
      more = !proof_.stillHolds(op, contents, stop);
    } else {
      auto sending = proof_.describe(contents, stop);
      std::lock_guard lock(mutex_);
      auto current = find();
      if (current == operations_.end()) return;
      noteSendingLocked(*current, sending);
      op.sentSize = sending.size;
      op.sentHash = sending.hash;
    }
  }
  bool adopted = item != nullptr;
  if (!item) {
    item = createRemotely(op, contents, op.parent, op.name, stop);
    // Beside a file that took the name meanwhile: where that is what this try sent (an earlier
    // try's, landed only now by an engine that outlived its host), it is this change's own,
    // and the one just made is removed.
    if (!op.folder && !op.replaces && item->filename() != op.name &&
        item->parentItemIdentifier() == op.parent)
      if (auto own = proof_.findOwn(op, op.parent, op.name, stop)) item = own;
  }
  std::lock_guard lock(mutex_);
  landedLocked(op.item, item, &stale);
  auto landedAs = item->itemIdentifier();
  // Renamed over another file meanwhile (a save by rename), the copy is that file's now, with
  // that file's upload still to go: it is not marked as landed here.
  if (copy && cache_.find(landedAs) == copy) {
    copy->version = versionOf(*item);
    if (!adopted) {
      copy->changed = copy->writes.load() != writes;
    } else if (!laterContentsLocked(landedAs, op.sequence)) {
      // What an earlier try made is there; the copy goes again where it holds more.
      if (more)
        noteChangedLocked(landedAs, copy);
      else
        copy->changed = false;
    }
    cache_.measure(copy);
  }
  // What was saved after it follows from what landed.
  rebaseLocked(landedAs, op.sequence, versionOf(*item));
  if (item->filename() != op.name && item->parentItemIdentifier() == op.parent)
    settleNameLocked(op, item, stale);
  auto current = find();
  if (current != operations_.end()) finishOperationLocked(current);
}

void DriveFileSystem::settleNameLocked(const DriveOperation& op, const Item& item,
                                       std::vector<std::string>& stale) {
  // The remote gave the new item a name of its own: another device made an item under its
  // name before this one's create reached the remote (before the folder was listed here, or
  // while the bytes went up).
  DriveOperation move;
  move.kind = Kind::move;
  move.item = item->itemIdentifier();
  move.parent = op.parent;
  move.folder = op.folder;
  move.fromParent = op.parent;
  move.fromName = item->filename();
  move.size = item->documentSize();
  if (auto date = item->contentModificationDate()) move.modified = date->secondsSince1970;
  if (op.replaces) {
    // Renamed here onto the name: it takes the name, as rename(2) replaces its target, and
    // the move keeps the other item beside it.
    move.name = op.name;
  } else {
    // Made here: the item that reached the remote first keeps the name, and this one goes
    // beside it as a conflict copy.
    move.name = conflictName(op.name, Date::now());
    hostLog().notice("“" + op.name +
                     "” was made elsewhere meanwhile; the one made here is kept as “" + move.name +
                     "”");
    notices_.emplace_back(
        "“" + op.name + "” on “" + domain_.displayName + "” was also saved elsewhere",
        "Another device saved an item under this name before your change reached the remote. "
        "Both are kept: yours is now “" +
            move.name + "”.");
    attachLocked(move.item, op.parent, move.name, &stale);
    // The other item shows with the folder's next listing.
    auto folder = nodes_.find(op.parent);
    if (folder != nodes_.end()) folder->second.listed = false;
  }
  try {
    addOperationLocked(std::move(move));
  } catch (const std::exception& error) {
    hostLog().error(std::string("The journal can’t note a change: ") + error.what());
  }
}

void DriveFileSystem::moveRemotely(const DriveOperation& op, std::stop_token stop,
                                   std::vector<std::string>& stale) {
  Item moved;
  {
    std::lock_guard lock(mutex_);
    auto node = nodes_.find(op.item);
    std::optional<int64_t> size = op.size;
    std::optional<Date> modified;
    if (op.modified) modified = Date{*op.modified};
    std::optional<FileProviderItemVersion> version;
    if (node != nodes_.end() && node->second.item) {
      size = node->second.item->documentSize();
      modified = node->second.item->contentModificationDate();
      version = node->second.item->itemVersion();
    }
    moved = makeItem(op.item, op.parent, op.name, op.folder, size, modified, version);
  }
  const auto fields =
      FileProviderItemFields::filename | FileProviderItemFields::parentItemIdentifier;
  Item updated;
  try {
    updated = client_.modify(moved, fields, std::nullopt, stop);
  } catch (...) {
    if (errnoForError(std::current_exception()) != EEXIST) throw;
    // The name is taken on the remote by an item this host never showed there (made
    // elsewhere since, or changed there after a delete made here gave way): it is kept
    // beside it, and the move takes the name, as rename(2) replaces its target. Where
    // nothing is found under the name, the move is tried again later.
    if (!asideRemotely(op.parent, op.name, op.item, stop, stale)) throw;
    updated = client_.modify(moved, fields, std::nullopt, stop);
  }
  std::lock_guard lock(mutex_);
  auto node = nodes_.find(op.item);
  if (node != nodes_.end()) node->second.item = updated;
  auto current = findOperationLocked(op.sequence);
  if (current != operations_.end()) finishOperationLocked(current);
}

void DriveFileSystem::removeRemotely(const DriveOperation& op, std::stop_token stop,
                                     std::vector<std::string>& stale) {
  if (!op.folder && !op.base.empty()) {
    Item remote;
    try {
      remote = client_.item(op.item, stop);
    } catch (...) {
      // Gone already, it needs no delete; anything else is tried again.
      if (errnoForError(std::current_exception()) != ENOENT) throw;
    }
    if (remote && versionOf(*remote) != op.base) {
      // Changed on the remote since it was deleted here (offline, say): the edit stays,
      // and shows in the drive again.
      std::lock_guard lock(mutex_);
      hostLog().notice("“" + op.name +
                       "” changed on the remote after it was deleted here; it is kept");
      notices_.emplace_back("“" + op.name + "” wasn’t deleted from “" + domain_.displayName + "”",
                            "It was changed elsewhere after you deleted it here. The changed "
                            "version is back in the drive.");
      auto parent = nodes_.find(op.parent);
      if (parent != nodes_.end() && !parent->second.local) parent->second.listed = false;
      if (auto path = pathOfLocked(op.parent)) stale.push_back(*path);
      auto current = findOperationLocked(op.sequence);
      if (current != operations_.end()) finishOperationLocked(current);
      return;
    }
  }
  client_.remove(op.item, FileProviderItemVersion{}, {}, stop);
  std::lock_guard lock(mutex_);
  auto current = findOperationLocked(op.sequence);
  if (current != operations_.end()) finishOperationLocked(current);
}

void DriveFileSystem::failedLocked(const DriveOperation& op, std::exception_ptr error, int code,
                                   bool full, std::stop_token stop) {
  auto current = findOperationLocked(op.sequence);
  if (current == operations_.end()) return;
  current->running = false;
  auto& pending = current->op;
  if (code == ENOENT && (op.kind == Kind::move || op.kind == Kind::remove)) {
    // Gone on the remote already: nothing left to move or delete. A move's item shows
    // wherever the remote has it.
    finishOperationLocked(current);
    for (const auto& folder : {op.parent, op.fromParent}) {
      auto node = nodes_.find(folder);
      if (node != nodes_.end() && !node->second.local) node->second.listed = false;
    }
    return;
  }
  if (isUserCancel(error) && !stop.stop_requested()) {
    // Cancelled in the transfers window: not sent again until the file changes again or
    // the host starts again; the copy stays meanwhile.
    hostLog().notice("Sending “" + pending.name + "” was cancelled; it waits for the next change");
    current->cancelled = true;
    current->notBefore = std::numeric_limits<double>::infinity();
    return;
  }
  ++pending.attempts;
  // Only what trying again can't mend is set aside: a name the remote can't hold, access the
  // remote keeps refusing (a sign-in may be renewed meanwhile), a folder deleted here that
  // holds what was made elsewhere. Anything else, a full remote included, is tried again for
  // as long as it takes, at growing intervals, and the user hears of it once.
  bool refused = !full && !isTransient(code) &&
                 (isFinal(error, code) || (code == ENOTEMPTY && op.kind == Kind::remove) ||
                  (code == EACCES && pending.attempts >= options_.refusalAttempts));
  if (refused) {
    keepAsideLocked(pending, errorDescription(error));
    current = findOperationLocked(op.sequence);
    if (current != operations_.end()) finishOperationLocked(current);
    return;
  }
  if (full && !current->told) {
    current->told = true;
    hostLog().error("The remote is full; " + describe(pending) + " “" + pending.name +
                    "” is tried again: " + errorDescription(error));
    notices_.emplace_back(
        "“" + pending.name + "” can’t be saved to “" + domain_.displayName + "” yet",
        "There is no room left on the remote. The file stays on this "
        "computer and is saved as soon as there is room.");
  } else if (!full && !isTransient(code) && !current->told &&
             pending.attempts >= options_.refusalAttempts) {
    current->told = true;
    notices_.emplace_back(
        "“" + pending.name + "” can’t be saved to “" + domain_.displayName + "” yet",
        "The remote answered: " + errorDescription(error) +
            "\nThe change stays on this computer and is tried again.");
  }
  if (code != EINTR && pending.attempts == 1)
    hostLog().error("The remote didn’t take " + describe(pending) + " “" + pending.name +
                    "”; it is tried again: " + errorDescription(error));
  double delay = options_.retryDelay;
  for (int i = 1; i < pending.attempts && delay < options_.maximumRetryDelay; ++i) delay *= 2;
  current->notBefore = steadyNow() + std::min(delay, options_.maximumRetryDelay);
  try {
    journal_.write(pending);
  } catch (...) {
    // Only the count of tries is lost.
  }
}

bool DriveFileSystem::lacksRoomFor(const DriveOperation& op, std::stop_token stop) {
  if (!options_.space || op.file.empty()) return false;
  std::error_code error;
  auto size = std::filesystem::file_size(cache_.directory() / op.file, error);
  if (error) return false;
  try {
    auto space = options_.space(stop);
    return space.used && space.total && *space.total - *space.used < static_cast<int64_t>(size);
  } catch (...) {
    return false;  // a remote that can't tell is not taken for full
  }
}

DriveFileSystem::Item DriveFileSystem::createRemotely(const DriveOperation& op,
                                                      const std::filesystem::path& contents,
                                                      const Identifier& parent,
                                                      const std::string& name,
                                                      std::stop_token stop) {
  std::optional<std::filesystem::path> file;
  if (!op.folder) file = contents;
  auto create = [&](const Identifier& into) {
    return client_.create(makeItem("", into, name, op.folder, std::nullopt, std::nullopt), file, {},
                          stop);
  };
  try {
    return create(parent);
  } catch (...) {
    if (errnoForError(std::current_exception()) != ENOENT || parent == rootIdentifier()) throw;
  }
  // Its folder is gone on the remote: what was saved goes to the top of the drive.
  hostLog().notice("The folder of “" + name + "” is gone on the remote; it goes to the top");
  return create(rootIdentifier());
}

DriveFileSystem::Item DriveFileSystem::asideRemotely(const Identifier& parent,
                                                     const std::string& name,
                                                     const Identifier& keep, std::stop_token stop,
                                                     std::vector<std::string>& stale) {
  // The item under the name; on a service that ignores letter case, one spelled otherwise.
  auto occupant = [&] {
    Item taken;
    for (const auto& item : client_.list(parent, stop, asideListingLimit)) {
      if (item->itemIdentifier() == keep) continue;
      if (item->filename() == name) return item;
      if (!taken && lowercased(item->filename()) == lowercased(name)) taken = item;
    }
    return taken;
  };
  // A listing taken while another of the drive's changes is being written leaves out what
  // the remote has and the drive never saw, which is just what is looked for here. Another
  // change failing on its own taken name retries as fast as this one does, so taking turns
  // could go on for long: the listing is asked again for a while instead, which writes
  // nothing.
  Item taken = occupant();
  std::mutex pause;
  std::condition_variable_any paused;
  for (double wait = 0.1, waited = 0; !taken && waited < asideListingPatience;
       waited += wait, wait = std::min(wait * 2, 1.0)) {
    std::unique_lock lock(pause);
    if (paused.wait_for(lock, stop, std::chrono::duration<double>(wait), [] { return false; }) ||
        stop.stop_requested())
      return nullptr;
    taken = occupant();
  }
  if (!taken) return nullptr;
  auto asideName = conflictName(taken->filename(), Date::now());
  auto aside = client_.modify(
      makeItem(taken->itemIdentifier(), parent, asideName, isFolderItem(*taken),
               taken->documentSize(), taken->contentModificationDate(), taken->itemVersion()),
      FileProviderItemFields::filename, std::nullopt, stop);
  hostLog().notice("“" + name + "” was made elsewhere meanwhile; it is kept as “" +
                   aside->filename() + "”, and the change made here takes its name");
  std::lock_guard lock(mutex_);
  notices_.emplace_back(
      "“" + name + "” on “" + domain_.displayName + "” was also saved elsewhere",
      "Another device saved an item under this name before your change reached the remote. "
      "Both are kept: the other one is now “" +
          aside->filename() + "”.");
  insertItemLocked(aside, &stale);
  // A listing taken before it was moved aside shows it under the name it had.
  ++generation_;
  return aside;
}

void DriveFileSystem::rekeyLocked(const Identifier& from, const Identifier& to) {
  if (from == to) return;
  if (nodes_.count(to)) {
    // A listing met the new item before its create was back.
    detachLocked(to);
    nodes_.erase(to);
  }
  auto found = nodes_.find(from);
  if (found != nodes_.end()) {
    auto node = std::move(found->second);
    nodes_.erase(found);
    for (const auto& [name, child] : node.children) {
      auto childNode = nodes_.find(child);
      if (childNode != nodes_.end()) childNode->second.parent = to;
    }
    auto parent = nodes_.find(node.parent);
    if (parent != nodes_.end()) {
      auto entry = parent->second.children.find(node.name);
      if (entry != parent->second.children.end() && entry->second == from) entry->second = to;
    }
    nodes_[to] = std::move(node);
  }
  for (auto it = operations_.begin(); it != operations_.end(); ++it) {
    auto& op = it->op;
    if (op.item != from && op.parent != from && op.fromParent != from) continue;
    unindexLocked(it);
    for (auto* field : {&op.item, &op.parent, &op.fromParent})
      if (*field == from) *field = to;
    indexLocked(it);
  }
  for (auto* handle : handles_)
    if (handle->identifier == from) handle->identifier = to;
  cache_.rekey(from, to);
  inodeNumbers_.rekey(from, to);
}

void DriveFileSystem::landedLocked(const Identifier& from, const Item& item,
                                   std::vector<std::string>* stale) {
  auto to = item->itemIdentifier();
  if (from != to) {
    rekeyLocked(from, to);
    try {
      journal_.landed(from, to);
    } catch (const std::exception& error) {
      hostLog().error(std::string("The journal can’t note a landed change: ") + error.what());
    }
  }
  auto found = nodes_.find(to);
  if (found == nodes_.end()) return;
  auto& node = found->second;
  node.item = item;
  node.local = false;
  node.goneRemotely = false;
  // The remote may have taken it under another name (one of its own was taken).
  auto name = item->filename();
  if (name != node.name && isLocalName(name) && !hasOperationsLocked(to)) {
    auto parent = nodes_.find(node.parent);
    if (parent != nodes_.end() && !parent->second.children.count(name))
      attachLocked(to, node.parent, name, stale);
  }
}

void DriveFileSystem::uploadRemotely(const DriveOperation& op, std::stop_token stop,
                                     std::vector<std::string>& stale) {
  auto find = [&] { return findOperationLocked(op.sequence); };
  ContentCache::CopyPointer copy;
  std::filesystem::path contents;
  uint64_t writes = 0;
  std::string base;
  Identifier parent = op.parent;
  std::string name = op.name;
  DriveOperation earlier;  // as the journal holds it: what an earlier try sent
  {
    std::lock_guard lock(mutex_);
    auto current = find();
    if (current == operations_.end()) return;
    earlier = current->op;
    copy = cache_.find(op.item);
    if (!copy || !copy->changed) {
      // Deleted here meanwhile, or nothing left to send.
      finishOperationLocked(current);
      return;
    }
    contents = cache_.pathOf(*copy);
    writes = copy->writes.load();
    base = copy->version;
    auto node = nodes_.find(op.item);
    if (node != nodes_.end()) {
      parent = node->second.parent;
      name = node->second.name;
    }
  }
  Item remote;
  try {
    remote = client_.item(op.item, stop);
  } catch (...) {
    if (errnoForError(std::current_exception()) != ENOENT) throw;
  }
  bool movedOn = remote && (base.empty() || versionOf(*remote) != base);
  if (movedOn && earlier.sentSize && proof_.isOwn(remote, earlier, stop)) {
    // An earlier try sent it and never heard back: it is there, and what was saved after it
    // follows from it. Only what that try sent counts, known by its hash: a file of the same
    // size and date made by anyone else is not this save.
    bool more = !proof_.stillHolds(earlier, contents, stop);
    std::lock_guard lock(mutex_);
    if (!tookEarlierTryLocked(op, remote, copy, more, stale)) return;
    base = copy->version;
  }
  auto sending = proof_.describe(contents, stop);
  {
    std::lock_guard lock(mutex_);
    auto current = find();
    if (current == operations_.end()) return;
    noteSendingLocked(*current, sending);
  }
  Item updated;
  Identifier landedAs = op.item;
  bool conflict = false;
  // The remote moved on from the version the save began from: both are kept, the save beside
  // the remote's, and the user hears where it went.
  auto keepBeside = [&] {
    conflict = true;
    updated = createRemotely(op, contents, parent, conflictName(name, Date::now()), stop);
    landedAs = updated->itemIdentifier();
    hostLog().notice("“" + name + "” changed on the remote meanwhile; the save was kept as “" +
                     updated->filename() + "”");
    std::lock_guard lock(mutex_);
    notices_.emplace_back(
        "“" + name + "” on “" + domain_.displayName + "” was also changed elsewhere",
        "Another device saved this file while your changes were on their way. Both are kept: "
        "yours is now “" +
            updated->filename() + "”.");
  };
  if (!remote) {
    // Deleted on the remote while this was saved: the save becomes a new item.
    updated = createRemotely(op, contents, parent, name, stop);
    landedAs = updated->itemIdentifier();
    hostLog().notice("“" + name + "” was gone on the remote; the saved copy was uploaded as “" +
                     updated->filename() + "”");
  } else if (!base.empty() && versionOf(*remote) != base) {
    keepBeside();
  } else {
    try {
      updated = client_.modify(remote, FileProviderItemFields::contents, contents, stop);
    } catch (...) {
      // Saved elsewhere while the bytes went up: the file there is no longer the one this
      // save began from, and is never replaced unseen.
      if (base.empty() || errnoForError(std::current_exception()) != EEXIST) throw;
      remote = client_.item(op.item, stop);
      keepBeside();
    }
  }
  std::lock_guard lock(mutex_);
  if (conflict) {
    keptBesideLocked(op, remote, updated, copy, stale);
  } else {
    // The remote has the item now, also where its deletion there was taken here: made again
    // under the identifier it had, it is no longer gone.
    landedLocked(op.item, updated, &stale);
  }
  // As for a create: a copy renamed over another file meanwhile keeps that file's upload.
  if (cache_.find(landedAs) == copy) {
    copy->version = versionOf(*updated);
    copy->changed = copy->writes.load() != writes;
    cache_.measure(copy);
  } else if (auto next = cache_.find(landedAs); !conflict && next && next->changed) {
    // A later save replaced this copy while it went up (a save by rename): it follows this
    // save, so it begins from what this upload made.
    next->version = versionOf(*updated);
  }
  // Every change made after this one begins from what it made, in the journal too, before
  // any of them can go.
  rebaseLocked(landedAs, op.sequence, versionOf(*updated));
  auto current = find();
  if (current != operations_.end()) finishOperationLocked(current);
}

bool DriveFileSystem::tookEarlierTryLocked(const DriveOperation& op, const Item& remote,
                                           const ContentCache::CopyPointer& copy, bool more,
                                           std::vector<std::string>& stale) {
  auto current = findOperationLocked(op.sequence);
  if (current == operations_.end()) return false;
  landedLocked(op.item, remote, &stale);
  rebaseLocked(op.item, op.sequence, versionOf(*remote));
  if (cache_.find(op.item) != copy) {
    finishOperationLocked(current);
    return false;
  }
  copy->version = versionOf(*remote);
  // Written since that try, the copy goes again, by this change or a later one.
  bool later = laterContentsLocked(op.item, op.sequence);
  copy->changed = later || more;
  if (!more || later) {
    finishOperationLocked(current);
    return false;
  }
  current->op.base = copy->version;
  return true;
}

void DriveFileSystem::keptBesideLocked(const DriveOperation& op, const Item& remote,
                                       const Item& beside, const ContentCache::CopyPointer& copy,
                                       std::vector<std::string>& stale) {
  auto landedAs = beside->itemIdentifier();
  auto node = nodes_.find(op.item);
  if (node != nodes_.end()) {
    node->second.item = remote;
    if (auto path = pathOfLocked(op.item)) stale.push_back(*path);
  }
  // The changes, with whoever still writes them, belong to the new item; the item itself
  // reads the remote's version again.
  insertItemLocked(beside, &stale);
  node = nodes_.find(op.item);
  auto made = nodes_.find(landedAs);
  for (auto* handle : handles_) {
    if (handle->identifier != op.item || handle->copy != copy) continue;
    handle->identifier = landedAs;
    if (handle->dirty && node != nodes_.end() && node->second.dirtyHandles > 0) {
      --node->second.dirtyHandles;
      if (made != nodes_.end()) ++made->second.dirtyHandles;
    }
  }
  if (cache_.find(op.item) == copy) {
    cache_.rekey(op.item, landedAs);
    cache_.promote(op.item, versionOf(*remote));
  }
  for (auto it = operations_.begin(); it != operations_.end(); ++it)
    if (it->op.item == op.item && it->op.kind == Kind::upload && it->op.sequence != op.sequence &&
        !it->running) {
      unindexLocked(it);
      it->op.item = landedAs;
      indexLocked(it);
      try {
        journal_.write(it->op);
      } catch (const std::exception& error) {
        hostLog().error(std::string("The journal can’t note a change: ") + error.what());
      }
    }
}

void DriveFileSystem::keepAsideLocked(const DriveOperation& op, const std::string& reason) {
  hostLog().error("The remote refused " + describe(op) + " “" + op.name + "”: " + reason);
  std::string body = reason;
  bool carriesContents = op.kind == Kind::upload || (op.kind == Kind::create && !op.folder);
  if (carriesContents) {
    if (auto copy = cache_.find(op.item)) {
      // The contents go where the user can take them, under the file's own name.
      auto kept = options_.domainDirectory / "Kept";
      createDirectories(kept, 0700);
      auto target = kept / (isLocalName(op.name) ? op.name : "file");
      for (int n = 2; std::filesystem::exists(target); ++n)
        target = kept / (conflictName(op.name, Date::now()) + " " + std::to_string(n));
      std::error_code error;
      std::filesystem::rename(cache_.pathOf(*copy), target, error);
      if (!error) {
        body += "\nThe file is kept at " + target.string();
        copy->changed = false;
        cache_.remove(op.item);
      }
    }
  }
  notices_.emplace_back("“" + op.name + "” couldn’t be saved to “" + domain_.displayName + "”",
                        body);
  auto node = nodes_.find(op.item);
  if (op.kind == Kind::create) {
    // What was to go into a folder that won't be made is kept aside with it.
    std::vector<DriveOperation> inside;
    for (const auto& operation : operations_)
      if (operation.op.parent == op.item && !operation.running) inside.push_back(operation.op);
    for (const auto& child : inside) {
      if (findOperationLocked(child.sequence) == operations_.end()) continue;
      keepAsideLocked(child, reason);
      if (auto it = findOperationLocked(child.sequence); it != operations_.end())
        finishOperationLocked(it);
    }
    if (node != nodes_.end()) forgetNodeLocked(op.item);
  }
  // What the remote shows again comes with the next listing.
  for (const auto& folder : {op.parent, op.fromParent}) {
    auto parent = nodes_.find(folder);
    if (parent != nodes_.end() && !parent->second.local) parent->second.listed = false;
  }
  ++generation_;
}

}  // namespace tarnwick
