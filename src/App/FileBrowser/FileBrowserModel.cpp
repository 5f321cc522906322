/*
 * Holds what one browser window shows of a remote folder and runs the listings and file operations
 * behind it. The model's state belongs to the main queue: worker threads get copies of what they
 * need and send results back as posted changes, which are dropped when the model is gone. A
 * listing goes through load and lands if it is still the newest, while an operation goes through
 * perform, sits in running_ for the status line, and leaves through finishOperation. Observers
 * hear of a change by property and read the new value from the model. Objects must come from
 * create, since the subscription and the workers need a weak pointer to a shared model.
 */
#include "App/FileBrowser/FileBrowserModel.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <thread>

#include "App/FileBrowser/FileBrowserFormat.h"
#include "Platform/Foundation/Container.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"
#include "Shared/RcloneError.h"

namespace tarnwick {

namespace {

// The threads of the browsers' listings and operations. An operation may outlive its window
// (an upload goes on when the window closes), so the threads belong to the process: kept here
// until they end, and stopped and joined when the process exits.
class Workers {
 public:
  static Workers& shared() {
    static Workers workers;
    return workers;
  }

  // The body must let no exception out: one that leaves a thread's function ends the process.
  // Ended threads are reaped here first, so the list doesn't grow with the number of operations
  // run.
  void start(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Thread{std::jthread([body = std::move(body), done](std::stop_token stop) {
                                body(stop);
                                // Set after body has returned, so when reap sees the flag the
                                // thread has nothing left but its own teardown and the join is
                                // short.
                                done->store(true);
                              }),
                              done});
  }

  // False means the bodies have returned, not that their results have landed: a change they posted
  // may still be waiting in the main queue.
  bool anyRunning() {
    std::lock_guard lock(mutex_);
    reap();
    return !threads_.empty();
  }

  ~Workers() {
    // The threads are moved out so that the joins happen without the mutex; a body that called
    // start or anyRunning meanwhile would otherwise wait for a lock held by the thread joining it.
    // Stop is requested of the whole list before the first join, so the threads wind down side by
    // side rather than one after another.
    std::list<Thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.thread.request_stop();
    // Each jthread joins as it goes.
  }

 private:
  // The flag is shared with the thread's own closure, so the thread can still set it whichever
  // side goes first.
  struct Thread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Workers() {
    // Workers post to the main queue until they end, so the queue must outlive them.
    platform::MainQueue::shared();
  }

  // Joins the threads that have ended; their join returns at once. Called with the lock held.
  void reap() {
    // Removing an element destroys its jthread, and that destructor is what joins.
    threads_.remove_if([](Thread& each) { return each.done->load(); });
  }

  std::mutex mutex_;
  std::list<Thread> threads_;
};

// A cancelled operation ends without an alert: the window's Cancel, the transfers window's
// Cancel (the engine then reports its job's context as cancelled), or the process's end.
bool isCancellation(std::exception_ptr error) {
  // Rethrowing is how the type behind an exception_ptr can be examined. The pointer must not be
  // null, which finishOperation checks first.
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return true;
  } catch (const platform::CocoaError& cocoa) {
    return cocoa.code() == platform::CocoaError::userCancelled;
  } catch (const RcloneError& engine) {
    // The engine's cancellation is told by its message text, so the phrase must keep this exact
    // spelling with one "l".
    return engine.anyMessage([](std::string_view text) {
      return text.find("context canceled") != std::string_view::npos;
    });
  } catch (...) {
    return false;
  }
}

// Negative, zero or positive for ascending order; the caller turns the sign for descending. Zero
// hands the decision to the next sort key.
int compare(const RemoteEntry& a, const RemoteEntry& b, FileBrowserSort::Key key) {
  switch (key) {
    case FileBrowserSort::Key::name: return platform::localizedStandardCompare(a.name, b.name);
    // Compared rather than subtracted, because the difference of two large sizes may not fit the
    // int result.
    case FileBrowserSort::Key::size: return a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
    case FileBrowserSort::Key::modified: {
      // Without a time an entry sorts as the oldest.
      constexpr double distantPast = -std::numeric_limits<double>::infinity();
      // Two entries without a time are both minus infinity, which compares equal, so they tie
      // instead of being ordered at random.
      double left = a.modTime ? a.modTime->secondsSince1970 : distantPast;
      double right = b.modTime ? b.modTime->secondsSince1970 : distantPast;
      return left < right ? -1 : left > right ? 1 : 0;
    }
  }
  return 0;
}

Alert errorAlert(const std::string& description) {
  return Alert{description, "", {localized("OK")}};
}

}  // namespace

// --- Operations.

struct FileBrowserOperation::Control {
  // Shared by the model's running_ entry, which cancels, and the worker, which watches the token.
  // A std::stop_source may be used from several threads without the mutex.
  std::stop_source stop;
  // Guards progress: the worker sets it in transferProgress while cancel reads it from another
  // thread.
  std::mutex mutex;
  std::shared_ptr<platform::Progress> progress;  // the copy under way

  void cancel() {
    // Copied out under the lock and cancelled after it is released, so a handler that runs during
    // the cancel can't block on this mutex.
    std::shared_ptr<platform::Progress> current;
    {
      std::lock_guard lock(mutex);
      current = progress;
    }
    // The progress first: its handler asks the engine to stop the job, which a stop request
    // alone would leave running.
    if (current) current->cancel();
    stop.request_stop();
  }
};

// The control may be null for an object that is used for onMain alone, as the progress handler
// does. The methods that read the stop token or publish a progress dereference it.
FileBrowserOperation::FileBrowserOperation(std::weak_ptr<FileBrowserModel> model,
                                           std::shared_ptr<Control> control, std::uint64_t id)
    : model_(std::move(model)), control_(std::move(control)), id_(id) {}

std::stop_token FileBrowserOperation::stopToken() const {
  return control_->stop.get_token();
}

void FileBrowserOperation::checkCancelled() const {
  platform::checkCancellation(stopToken());
}

// Clearing the fraction turns the display back to work of unknown length, since the old value
// measured the previous step. The transfers flag stays, so an operation that could be cancelled
// still can be.
void FileBrowserOperation::setText(std::string text) const {
  onMain([id = id_, text = std::move(text)](FileBrowserModel& model) {
    if (auto* running = model.running(id)) {
      running->text = text;
      running->fraction.reset();
      model.notify(FileBrowserModel::Property::busy);
    }
  });
}

std::shared_ptr<platform::Progress> FileBrowserOperation::transferProgress(
    std::int64_t total) const {
  auto progress = platform::Progress::make(total);
  // The handler holds neither the progress nor the operation's control, which holds it.
  progress->setChangeHandler(
      [weak = std::weak_ptr<platform::Progress>(progress), model = model_, id = id_] {
        // The progress may be gone by the time of a change, and a total of zero or less gives no
        // meaningful fraction; both are ignored.
        auto current = weak.lock();
        if (!current || current->totalUnitCount() <= 0) return;
        FileBrowserOperation(model, nullptr, id)
            .onMain([id, fraction = current->fractionCompleted()](FileBrowserModel& model) {
              if (auto* running = model.running(id)) {
                running->fraction = fraction;
                model.notify(FileBrowserModel::Property::busy);
              }
            });
      });
  {
    std::lock_guard lock(control_->mutex);
    control_->progress = progress;
  }
  // A stop requested before this transfer began found no such progress to cancel, so it is passed
  // on here.
  if (control_->stop.stop_requested()) progress->cancel();
  // Just the first transfer of an operation makes it cancellable and starts the bar at 0. For
  // later ones, such as the next file of the same upload, the change handler alone moves the
  // fraction.
  onMain([id = id_, total](FileBrowserModel& model) {
    if (auto* running = model.running(id); running && !running->transfers) {
      running->transfers = true;
      // An empty file has nothing to count; it shows as work under way.
      if (total > 0) running->fraction = 0;
      model.notify(FileBrowserModel::Property::busy);
    }
  });
  return progress;
}

// Callable from a worker: it posts and returns without waiting. The weak pointer is locked inside
// the posted task, so the model is touched on the main queue and a closed window simply loses the
// change.
void FileBrowserOperation::onMain(std::function<void(FileBrowserModel&)> change) const {
  platform::MainQueue::shared().post([model = model_, change = std::move(change)] {
    if (auto self = model.lock()) change(*self);
  });
}

// Holds up the worker until the alert is answered or the operation is stopped. Gives the index of
// the chosen button, or -1 when there is no answer, no model or no dialogs; callers must take -1
// as consent to nothing.
int FileBrowserOperation::ask(const Alert& alert) const {
  auto answer = askOnMainQueue<int>(
      [model = model_, alert] {
        auto self = model.lock();
        if (!self || !self->dialogs_) return -1;
        return self->dialogs_->runAlert(alert);
      },
      stopToken());
  return answer.value_or(-1);
}

// --- The model.

std::shared_ptr<FileBrowserModel> FileBrowserModel::create(Connection connection, Options options) {
  auto model =
      std::make_shared<FileBrowserModel>(Token{}, std::move(connection), std::move(options));
  // Done here and not in the constructor, where weak_from_this is still empty. The weak capture
  // keeps the subscription from holding the model alive; the destructor ends it.
  model->editsToken_ = model->work_.edits->subscribe([weak = model->weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Every window lists its folder again once a file went back to the server.
    if (self->work_.edits->saves() != self->seenSaves_) {
      self->seenSaves_ = self->work_.edits->saves();
      self->reload();
    }
    self->notify(Property::saving);
  });
  if (model->loadAtStart_) model->load();
  return model;
}

FileBrowserModel::FileBrowserModel(Token, Connection connection, Options options)
    : dialogs_(std::move(options.dialogs)),
      downloads_(std::move(options.downloads)),
      loadAtStart_(options.loadAtStart) {
  // Workers take work_ by value, so it must hold what they need after the model is destroyed.
  // Options left null or empty fall back to the shared instances and default folders below.
  work_.connection = std::move(connection);
  // The worker holds the engine client, so it stays while work that outlives the window runs.
  work_.daemon =
      options.daemon ? std::move(options.daemon) : RcloneDaemon::shared().shared_from_this();
  work_.edits = options.edits ? std::move(options.edits) : EditedFiles::shared();
  work_.opener = options.opener ? std::move(options.opener) : FileOpener::desktop();
  work_.renderer =
      options.renderer ? std::move(options.renderer) : platform::ThumbnailRenderer::shared();
  work_.copies = options.copies.empty() ? browserCopiesDirectory() : std::move(options.copies);
  if (downloads_.empty()) downloads_ = platform::homeDirectory();
  // Starts from the current count, so saves made before this window existed cause no reload.
  seenSaves_ = work_.edits->saves();
}

FileBrowserModel::~FileBrowserModel() {
  work_.edits->unsubscribe(editsToken_);
  // The listing is the window's own; operations go on without it.
  listingStop_.request_stop();
}

Observers::Token FileBrowserModel::subscribe(std::function<void(Property)> observer) {
  observers_.emplace(nextToken_, std::move(observer));
  // Tokens count up and aren't reused, so a stale one can't remove somebody else's observer.
  return nextToken_++;
}

void FileBrowserModel::unsubscribe(Observers::Token token) {
  observers_.erase(token);
}

void FileBrowserModel::notify(Property property) {
  // Observers may subscribe or unsubscribe while being called, which would upset iteration over
  // the original. One removed earlier in the same round is skipped by the check; one added during
  // it first hears the next change.
  auto copy = observers_;
  for (auto& [token, observer] : copy)
    if (observers_.contains(token)) observer(property);
}

// The pointer leads into running_, so use it before that container changes. Null means the
// operation has already finished, and late progress for it is dropped.
FileBrowserModel::Running* FileBrowserModel::running(std::uint64_t id) {
  for (auto& each : running_)
    if (each.id == id) return &each;
  return nullptr;
}

std::optional<std::string> FileBrowserModel::busy() const {
  if (running_.empty()) return std::nullopt;
  // With several operations under way the newest is shown; when it ends, the one before it shows
  // again. The fraction and Cancel follow the same entry.
  return running_.back().text;
}

std::optional<double> FileBrowserModel::busyProgress() const {
  if (running_.empty()) return std::nullopt;
  return running_.back().fraction;
}

bool FileBrowserModel::canCancelBusy() const {
  return !running_.empty() && running_.back().transfers;
}

// --- Derived state.

std::vector<RemoteEntry> FileBrowserModel::sortedEntries() const {
  // Worked out on each call; entries_ itself keeps the order the listing gave.
  return sortEntries(entries_, order_);
}

std::vector<RemoteEntry> FileBrowserModel::sortEntries(std::vector<RemoteEntry> sorted,
                                                       const std::vector<FileBrowserSort>& order) {
  // Keys are tried in order until one differs. Sorting b (5 bytes), a (9) and c (5) by size
  // descending, then name ascending, gives a, b, c: 9 goes first, and the tie at 5 falls to the
  // name. Full ties return false, as a strict ordering requires, and keep their listed order.
  std::stable_sort(sorted.begin(), sorted.end(), [&order](const auto& a, const auto& b) {
    for (const auto& descriptor : order) {
      int result = compare(a, b, descriptor.key);
      if (result != 0) return descriptor.ascending ? result < 0 : result > 0;
    }
    return false;
  });
  // Folders come first even in a descending sort. The stable form keeps the sorted order within
  // folders and within files.
  std::stable_partition(sorted.begin(), sorted.end(), [](const auto& each) { return each.isDir; });
  return sorted;
}

std::optional<RemoteEntry> FileBrowserModel::entry(const std::string& path) const {
  for (const auto& each : entries_)
    if (each.path == path) return each;
  return std::nullopt;
}

// Nothing when the selection is a folder or a path the current listing doesn't hold.
std::optional<RemoteEntry> FileBrowserModel::selectedFile() const {
  if (!selection_) return std::nullopt;
  for (const auto& each : entries_)
    if (each.path == *selection_ && !each.isDir) return each;
  return std::nullopt;
}

std::string FileBrowserModel::title() const {
  return path_.empty() ? work_.connection.displayName : remoteLastComponent(path_);
}

// Empty at the root, where the title already is the connection's name. In "docs/2024" the title is
// "2024" and the connection's name moves here.
std::string FileBrowserModel::subtitle() const {
  return path_.empty() ? std::string() : work_.connection.displayName;
}

// The order matters. A failed listing leaves entries_ empty, so failure must be tested before
// empty; while loading, entries_ still holds the previous listing, so loading must hide it.
FileBrowserModel::Overlay FileBrowserModel::overlay() const {
  if (failure_) return Overlay::failure;
  if (loading_) return Overlay::loading;
  if (entries_.empty()) return Overlay::empty;
  return Overlay::none;
}

std::string FileBrowserModel::statusText() const {
  if (auto text = busy()) return *text;
  if (work_.edits->saving()) return *work_.edits->saving();
  return localized(
      "Drag files or folders here to upload them. Files you open and save go back to the server "
      "while Tarnwick is running.");
}

bool FileBrowserModel::statusShowsProgress() const {
  // The same two sources statusText tries before it falls back to the hint, so progress shows
  // exactly when the text tells of work.
  return busy() || work_.edits->saving();
}

std::vector<FileBrowserModel::MenuItem> FileBrowserModel::contextMenu(
    const std::optional<std::string>& rowPath) const {
  if (!rowPath) return {};
  auto found = entry(*rowPath);
  // The row may have gone with a newer listing since the click; then there is no menu.
  if (!found) return {};
  using Action = MenuItem::Action;
  std::vector<MenuItem> items{{Action::open, localized("Open")}};
  if (!found->isDir) {
    items.push_back({Action::preview, localized("Preview")});
    items.push_back({Action::download, localized("Download…")});
  }
  items.push_back({Action::divider, ""});
  items.push_back({Action::rename, localized("Rename…")});
  items.push_back({Action::remove, localized("Delete…"), true});
  return items;
}

std::string FileBrowserModel::namingTitle() const {
  if (naming_ && naming_->kind == FileBrowserNaming::Kind::rename)
    return localized("Rename %@", naming_->entry.name);
  return localized("New Folder");
}

// Where the remote ignores case both sides are lowercased, so "Report.PDF" clashes with
// "report.pdf"; elsewhere the names must be identical. The result is meaningful only once the
// current folder's listing has landed.
bool FileBrowserModel::clashes(const std::string& name) const {
  bool folding = caseInsensitive();
  auto key = folding ? platform::lowercased(name) : name;
  return std::any_of(entries_.begin(), entries_.end(), [&](const RemoteEntry& each) {
    return (folding ? platform::lowercased(each.name) : each.name) == key;
  });
}

// --- Setters.

void FileBrowserModel::setSelection(std::optional<std::string> path) {
  // An unchanged value notifies nobody, so a view that writes back what it was just told can't
  // start a loop. The next three setters do the same.
  if (selection_ == path) return;
  selection_ = std::move(path);
  notify(Property::selection);
}

void FileBrowserModel::setOrder(std::vector<FileBrowserSort> order) {
  if (order_ == order) return;
  order_ = std::move(order);
  notify(Property::order);
}

void FileBrowserModel::setNewName(std::string name) {
  if (newName_ == name) return;
  newName_ = std::move(name);
  notify(Property::newName);
}

void FileBrowserModel::setDropTargeted(bool targeted) {
  if (dropTargeted_ == targeted) return;
  dropTargeted_ = targeted;
  notify(Property::dropTargeted);
}

void FileBrowserModel::clearNaming() {
  if (!naming_) return;
  naming_.reset();
  notify(Property::naming);
}

void FileBrowserModel::closePreview() {
  if (!previewing_) return;
  previewing_.reset();
  notify(Property::previewing);
}

// Lists again even when the path is unchanged. Observers of the path are called before load clears
// the selection, so they still see the old selection and entries.
void FileBrowserModel::setPath(std::string path) {
  path_ = std::move(path);
  notify(Property::path);
  load();
}

// --- Actions.

void FileBrowserModel::load() {
  loading_ = true;
  failure_.reset();
  selection_.reset();
  notify(Property::loading);
  notify(Property::failure);
  notify(Property::selection);

  // Only the newest listing may land; an older one still running is told to stop.
  listingStop_.request_stop();
  // A stop source that has been triggered can't be reset, so each listing gets its own.
  listingStop_ = std::stop_source();
  auto generation = ++listing_;
  // The path and work_ are copied now, so the worker doesn't read the model. Case sensitivity is
  // asked of the server until one answer has landed, then remembered.
  Workers::shared().start([weak = weak_from_this(), work = work_, path = path_, generation,
                           source = listingStop_,
                           askCase = !caseInsensitive_.has_value()](std::stop_token exit) mutable {
    // Joins the two reasons to stop, a newer listing or closed window and the process's exit, into
    // the single token the calls below watch.
    std::stop_callback atExit(exit, [&source] { source.request_stop(); });
    auto stop = source.get_token();
    std::vector<RemoteEntry> entries;
    std::optional<std::string> failure;
    std::optional<bool> folding;
    try {
      entries = work.fs().list(path, stop);
      // Shares the try with the listing, so a failure here discards the entries as well and shows
      // as a failed listing.
      if (askCase) folding = work.isCaseInsensitive(stop);
    } catch (const platform::CancellationError&) {
      // Nothing is posted, so loading_ stays set; the newer listing that caused the stop will
      // clear it.
      return;
    } catch (...) {
      failure = describeError(std::current_exception());
    }
    platform::MainQueue::shared().post([weak, path, generation, entries = std::move(entries),
                                        failure = std::move(failure), folding]() mutable {
      auto self = weak.lock();
      // A listing may finish before it notices its stop. If load number 4 began while the result
      // of 3 was still queued, listing_ is 4 and the result of 3 is dropped here.
      if (!self || self->listing_ != generation || self->path_ != path) return;
      if (folding) self->caseInsensitive_ = folding;
      self->entries_ = failure ? std::vector<RemoteEntry>() : std::move(entries);
      self->failure_ = std::move(failure);
      self->loading_ = false;
      // The fields are all set before the first notification, so an observer of one property sees
      // the others up to date.
      self->notify(Property::entries);
      self->notify(Property::failure);
      self->notify(Property::loading);
    });
  });
}

void FileBrowserModel::reload() {
  ++reloads_;
  load();
}

void FileBrowserModel::goUp() {
  // At the root the parent is the root again, so this just lists it anew.
  setPath(remoteParent(path_));
}

void FileBrowserModel::open(const RemoteEntry& entry) {
  if (entry.isDir) {
    setPath(entry.path);
    return;
  }
  if (!confirmName(entry)) return;
  perform(localized("Opening %@…", entry.name),
          [work = work_, entry](const auto& operation) { work.downloadAndOpen(entry, operation); });
}

bool FileBrowserModel::confirmName(const RemoteEntry& entry) {
  auto shown = misleadingNameShown(entry.name);
  // A name that can't be a file here at all is refused as such on the way.
  if (!shown || localNameProblem(entry.name)) return true;
  // Without dialogs the user can't be asked, so the answer is no.
  if (!dialogs_) return false;
  Alert alert{localized("The name “%@” holds hidden characters", *shown),
              localized("Hidden characters can make a file look like another kind of file, "
                        "such as a program that looks like a document. Go on only if you "
                        "trust where it came from."),
              {localized("Continue"), localized("Cancel")},
              0};
  // 0 is the index of Continue in the list above; another result, such as 1 for Cancel, refuses.
  return dialogs_->runAlert(alert) == 0;
}

void FileBrowserModel::quickLook(const RemoteEntry& entry) {
  if (entry.isDir || !confirmName(entry)) return;
  perform(localized("Opening %@…", entry.name), [work = work_, entry](const auto& operation) {
    auto preview = work.downloadForPreview(entry, operation);
    // No preview and no exception means there is nothing to show, and an open preview stays as it
    // is.
    if (!preview) return;
    operation.onMain([preview = std::move(*preview)](FileBrowserModel& model) {
      model.previewing_ = preview;
      model.notify(Property::previewing);
    });
  });
}

void FileBrowserModel::download(const RemoteEntry& entry, bool nameConfirmed) {
  if (!dialogs_ || entry.isDir) return;
  // Must come before the name is joined to a folder below: std::filesystem lets an absolute right
  // side replace the left, so a name like "/x" would leave downloads_ altogether. A caller that
  // has already put the hidden characters question passes nameConfirmed to spare the user a second
  // one.
  if (auto problem = localNameProblem(entry.name)) {
    dialogs_->runAlert(errorAlert(*problem));
    return;
  }
  if (!nameConfirmed && !confirmName(entry)) return;
  dialogs_->activateApplication();
  auto destination = dialogs_->chooseDownloadDestination(downloads_ / entry.name);
  if (!destination) return;
  perform(localized("Downloading %@…", entry.name),
          [work = work_, entry, destination = *destination](const auto& operation) {
            work.downloadCopy(entry, destination, operation);
          });
}

void FileBrowserModel::confirmDelete(const RemoteEntry& entry) {
  // Nothing is deleted when there is no way to ask.
  if (!dialogs_) return;
  Alert alert{localized("Delete %@?", entry.name),
              entry.isDir ? localized("This deletes the folder and everything in it from the "
                                      "server. It can't be undone.")
                          : localized("This deletes the file from the server. It can't be undone."),
              {localized("Delete"), localized("Cancel")},
              0};
  if (dialogs_->runAlert(alert) != 0) return;
  perform(localized("Deleting %@…", entry.name),
          [work = work_, entry](const auto& operation) { work.deleteItem(entry, operation); });
}

void FileBrowserModel::startRename(const RemoteEntry& entry) {
  // The name is set before naming_, so a view that opens its prompt on the naming change finds the
  // text ready. startNewFolder keeps the same order.
  newName_ = entry.name;
  notify(Property::newName);
  naming_ = FileBrowserNaming::rename(entry);
  notify(Property::naming);
}

void FileBrowserModel::startNewFolder() {
  newName_.clear();
  notify(Property::newName);
  naming_ = FileBrowserNaming::newFolder();
  notify(Property::naming);
}

void FileBrowserModel::commitNaming() {
  // Copied before clearNaming runs, because its observers may change newName_. Trimming comes
  // first since isUsableTypedName expects a trimmed name.
  std::string name(platform::trimmed(newName_, platform::TrimmedCharacters::spacesAndTabs));
  if (!naming_) return;
  auto naming = *naming_;
  // The alert is closed by now; whatever happens below, nothing is pending any more.
  clearNaming();
  // An unusable name ends the prompt without a message.
  if (!isUsableTypedName(name)) return;
  // The folder is taken as it is now, so moving elsewhere while this runs doesn't redirect the
  // change.
  perform(localized("Working…"),
          [work = work_, naming, folder = path_, name](const auto& operation) {
            work.applyName(naming, folder, name, operation);
          });
}

bool FileBrowserModel::acceptsDrop(const DroppedItems& items) const {
  // Items are optional paths; one that has a path is enough, and handleDrop skips the others.
  return !busy() && std::any_of(items.begin(), items.end(), [](auto& item) { return item; });
}

bool FileBrowserModel::handleDrop(const DroppedItems& items) {
  // Checked again at the drop, as an operation may have started since the items were first dragged
  // over.
  if (!acceptsDrop(items)) return false;
  std::vector<std::filesystem::path> files;
  for (const auto& item : items)
    if (item) files.push_back(*item);
  confirmAndUpload(files);
  // True means the drop was taken, not that something is sent: confirmAndUpload may still refuse
  // or the user may cancel.
  return true;
}

void FileBrowserModel::confirmAndUpload(const std::vector<std::filesystem::path>& urls) {
  // The names are checked against the listing of the folder the items go to: until that
  // folder is listed nothing can tell what they would replace, so nothing is sent.
  if (loading_ || failure_) {
    if (dialogs_)
      dialogs_->runAlert(errorAlert(
          failure_ ? localized("Nothing was uploaded: this folder couldn't be listed. Refresh "
                               "it, then try again.")
                   : localized("Nothing was uploaded: this folder's files aren't listed yet. "
                               "Try again once they show.")));
    return;
  }
  std::vector<std::string> clashing;
  for (const auto& url : urls) {
    auto name = localItemName(url);
    if (clashes(name)) clashing.push_back(name);
  }
  if (!clashing.empty()) {
    // Existing items aren't replaced without an answer, so with no dialogs the whole upload is
    // given up, including items that don't clash. Cancel does the same.
    if (!dialogs_) return;
    Alert alert{clashing.size() == 1 ? localized("Replace %@?", clashing.front())
                                     : localized("Replace %@ items?", clashing.size()),
                localized("This folder already has items with the same name. Files with "
                          "matching names are replaced, and this can't be undone."),
                {localized("Replace"), localized("Cancel")},
                0};
    if (dialogs_->runAlert(alert) != 0) return;
  }
  perform(localized("Uploading…"), [work = work_, urls, folder = path_](const auto& operation) {
    work.upload(urls, folder, operation);
  });
}

void FileBrowserModel::chooseAndUpload(bool folders) {
  if (!dialogs_) return;
  dialogs_->activateApplication();
  auto chosen = dialogs_->chooseUploads(folders, localized("Upload"));
  // No choice means the panel was dismissed.
  if (chosen) confirmAndUpload(*chosen);
}

void FileBrowserModel::runMenuItem(MenuItem::Action action, const RemoteEntry& entry) {
  switch (action) {
    case MenuItem::Action::open: open(entry); break;
    case MenuItem::Action::preview: quickLook(entry); break;
    case MenuItem::Action::download: download(entry); break;
    case MenuItem::Action::rename: startRename(entry); break;
    case MenuItem::Action::remove: confirmDelete(entry); break;
    case MenuItem::Action::divider: break;
  }
}

void FileBrowserModel::cancelBusy() {
  if (running_.empty()) return;
  // Acts on the entry busy() shows. It stays in running_ until the worker has really ended and
  // finishOperation removes it.
  running_.back().control->cancel();
}

void FileBrowserModel::perform(std::string text,
                               std::function<void(const FileBrowserOperation&)> work) {
  auto id = nextOperation_++;
  auto control = std::make_shared<FileBrowserOperation::Control>();
  // Registered before the thread starts, so the status shows at once and the finish posted by a
  // quick operation finds its entry.
  running_.push_back(Running{id, std::move(text), std::nullopt, false, control});
  notify(Property::busy);
  Workers::shared().start(
      [weak = weak_from_this(), control, id, work = std::move(work)](std::stop_token exit) {
        // The process's exit triggers the operation's own stop source, so work watches one token
        // for both that and the user's Cancel.
        std::stop_callback atExit(exit, [&control] { control->stop.request_stop(); });
        FileBrowserOperation operation(weak, control, id);
        std::exception_ptr error;
        try {
          work(operation);
        } catch (...) {
          // Carried to the main queue, since alerts run there. If the window has closed by then,
          // the error is dropped with it.
          error = std::current_exception();
        }
        platform::MainQueue::shared().post([weak, id, error] {
          if (auto self = weak.lock()) self->finishOperation(id, error);
        });
      });
}

void FileBrowserModel::finishOperation(std::uint64_t id, std::exception_ptr error) {
  if (error && !isCancellation(error) && dialogs_)
    dialogs_->runAlert(errorAlert(describeError(error)));
  // Removed by id, not by position, since operations finish in whatever order and others may have
  // been added while the alert was up. Until the alert closes the operation still counts as busy,
  // so drops are refused.
  std::erase_if(running_, [id](const Running& each) { return each.id == id; });
  notify(Property::busy);
}

bool FileBrowserModel::workersRunning() {
  return Workers::shared().anyRunning();
}

}  // namespace tarnwick
