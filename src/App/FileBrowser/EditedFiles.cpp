#include "App/FileBrowser/EditedFiles.h"

#include <atomic>
#include <charconv>

#include "App/FileBrowser/FileBrowserFormat.h"
#include "Platform/Foundation/ContinuousClock.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

const platform::Logger& editsLog() {
  static const platform::Logger log("app.tarnwick", "edits");
  return log;
}

std::filesystem::path sentNote(const std::filesystem::path& copy) {
  return copy.parent_path().string() + ".sent";
}

std::optional<EditedFiles::FileTime> readSentNote(const std::filesystem::path& note) {
  auto text = platform::readFile(note);
  if (!text) return std::nullopt;
  EditedFiles::FileTime::rep ticks = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ticks);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return EditedFiles::FileTime(EditedFiles::FileTime::duration(ticks));
}

// Whether a program running now holds `folder` or something in it: a file it has open, or
// one its command line names (an editor opened with the copy that read it and closed it).
// Read from /proc, as far as this user may read it.
bool inUseByAProgram(const std::filesystem::path& folder) {
  auto prefix = folder.string() + "/";
  auto within = [&](std::string_view path) {
    return path == folder.string() || path.starts_with(prefix);
  };
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdError;
    for (std::filesystem::directory_iterator fd(it->path() / "fd", fdError), fdEnd;
         !fdError && fd != fdEnd; fd.increment(fdError)) {
      std::error_code linkError;
      auto target = std::filesystem::read_symlink(fd->path(), linkError);
      if (!linkError && within(target.string())) return true;
    }
    if (auto command = platform::readFile(it->path() / "cmdline")) {
      for (std::size_t start = 0; start < command->size();) {
        auto stop = command->find('\0', start);
        if (stop == std::string::npos) stop = command->size();
        if (within(std::string_view(*command).substr(start, stop - start))) return true;
        start = stop + 1;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

std::atomic<bool> sharedMade = false;

}  // namespace

std::shared_ptr<EditedFiles> EditedFiles::shared() {
  static const auto watcher = [] {
    removeLeftoverCopies(browserCopiesDirectory());
    return create({});
  }();
  sharedMade = true;
  return watcher;
}

std::shared_ptr<EditedFiles> EditedFiles::sharedIfMade() {
  return sharedMade ? shared() : nullptr;
}

std::shared_ptr<EditedFiles> EditedFiles::create(Options options) {
  return std::make_shared<EditedFiles>(Token{}, std::move(options));
}

EditedFiles::EditedFiles(Token, Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : platform::ContinuousClock::shared()),
      alerts_(options_.alerts) {}

EditedFiles::~EditedFiles() {
  // The poller uses `this` until it has ended; the thread is joined before any member goes.
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();
}

void EditedFiles::setAlerts(std::shared_ptr<AlertPresenter> alerts) {
  std::lock_guard lock(lock_);
  alerts_ = std::move(alerts);
}

bool EditedFiles::hasAlerts() const {
  std::lock_guard lock(lock_);
  return alerts_ != nullptr;
}

std::shared_ptr<AlertPresenter> EditedFiles::currentAlerts() const {
  std::lock_guard lock(lock_);
  return alerts_;
}

std::optional<EditedFiles::FileTime> EditedFiles::modificationDate(
    const std::filesystem::path& file) {
  std::error_code error;
  auto time = std::filesystem::last_write_time(file, error);
  if (error) return std::nullopt;
  return time;
}

void EditedFiles::track(const std::filesystem::path& url, const RemoteFS& fs,
                        const std::string& path, std::optional<platform::Date> remote) {
  auto date = modificationDate(url);
  if (!date) {
    editsLog().notice("Not watching " + url.filename().string() + ": its time can't be read");
    return;
  }
  {
    std::lock_guard lock(lock_);
    files_.push_back(File{url, fs, path, *date, *date, remote});
  }
  startPolling();
}

std::vector<EditedFiles::File> EditedFiles::files() const {
  std::lock_guard lock(lock_);
  return files_;
}

bool EditedFiles::isPolling() const {
  std::lock_guard lock(lock_);
  return poller_.joinable();
}

void EditedFiles::startPolling() {
  std::lock_guard lock(lock_);
  if (poller_.joinable()) return;
  poller_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      try {
        clock_->sleep(platform::Clock::Seconds(pollInterval), stop);
      } catch (const platform::CancellationError&) {
        return;
      }
      poll(stop);
    }
  });
}

void EditedFiles::poll(std::stop_token stop) {
  std::size_t count;
  {
    std::lock_guard lock(lock_);
    count = files_.size();
  }
  // Records are only ever appended, so an index stays valid; records added during this look
  // are looked at by the next one.
  for (std::size_t index = 0; index < count && !stop.stop_requested(); ++index) {
    std::filesystem::path url;
    FileTime saved, seen;
    bool removed;
    {
      std::lock_guard lock(lock_);
      url = files_[index].url;
      saved = files_[index].saved;
      seen = files_[index].seen;
      removed = files_[index].connectionRemoved;
    }
    if (removed) {
      tellIfUnsent(index, stop);
      continue;
    }
    auto date = modificationDate(url);
    if (!date || *date == saved) continue;
    if (*date == seen) {
      saveBack(index, *date, stop);
    } else {
      std::lock_guard lock(lock_);
      files_[index].seen = *date;
    }
  }
}

void EditedFiles::publish(std::function<void(EditedFiles&)> change) {
  platform::MainQueue::shared().post([weak = weak_from_this(), change = std::move(change)] {
    if (auto self = weak.lock()) {
      change(*self);
      self->observers_.notify();
    }
  });
}

std::optional<int> EditedFiles::ask(const Alert& alert, bool activate, std::stop_token stop,
                                    std::optional<std::string> about) {
  auto alerts = currentAlerts();
  if (!alerts) return std::nullopt;
  return askOnMainQueue<int>(
      [weak = weak_from_this(), alerts, alert, activate, stop, about] {
        // Its save-back stopped before the question came up (its connection was removed):
        // nobody waits for the answer.
        if (stop.stop_requested()) return -1;
        if (activate) alerts->activateApplication();
        if (auto self = weak.lock()) self->questionFor_ = about;
        int answer = alerts->runAlert(alert);
        if (auto self = weak.lock()) self->questionFor_.reset();
        return answer;
      },
      stop);
}

void EditedFiles::forgetConnection(const std::string& id) {
  std::unique_lock lock(lock_);
  std::size_t forgotten = 0;
  for (auto& file : files_) {
    if (file.fs.remote != id || file.connectionRemoved) continue;
    file.connectionRemoved = true;
    ++forgotten;
  }
  if (forgotten == 0) return;
  editsLog().notice("Not sending " + std::to_string(forgotten) + " opened copies of " + id +
                    " any more: the connection is being removed");
  // A question about one of its copies that is up now closes: no answer can send it.
  platform::MainQueue::shared().post([weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self || self->questionFor_ != id) return;
    if (auto alerts = self->currentAlerts()) alerts->closeAlert();
  });
  auto sendingThis = [&] { return sending_ && files_[*sending_].fs.remote == id; };
  if (sendingThis()) sendingStop_.request_stop();
  sendEnded_.wait(lock, [&] { return !sendingThis(); });
}

void EditedFiles::tellIfUnsent(std::size_t index, std::stop_token stop) {
  std::filesystem::path url;
  {
    std::lock_guard lock(lock_);
    if (files_[index].toldUnsent) return;
    url = files_[index].url;
  }
  // The changes since the last save that reached the server, as the copy's note keeps it.
  auto date = modificationDate(url);
  auto sent = readSentNote(sentNote(url));
  if (!date || (sent && *sent == *date)) return;
  {
    std::lock_guard lock(lock_);
    files_[index].toldUnsent = true;
  }
  auto name = url.filename().string();
  ask(Alert{localized("“%@” wasn’t sent to the server", name),
            localized("Its connection was removed, so changes to this copy are no longer sent. "
                      "The copy stays in %@.",
                      url.parent_path().string()),
            {localized("OK")}},
      false, stop);
}

void EditedFiles::saveBack(std::size_t index, FileTime date, std::stop_token stop) {
  File record;
  std::stop_source sending;
  {
    std::lock_guard lock(lock_);
    if (files_[index].connectionRemoved) return;
    // From here on this version counts as handled, whatever happens below: it is not sent
    // again unless the copy changes again.
    files_[index].saved = date;
    record = files_[index];
    // A removal of its connection from now on stops this save-back and waits for its end.
    sending_ = index;
    sendingStop_ = sending;
  }
  struct Ending {
    EditedFiles& self;
    ~Ending() {
      {
        std::lock_guard lock(self.lock_);
        self.sending_.reset();
      }
      self.sendEnded_.notify_all();
    }
  } ending{*this};
  std::stop_callback stopWithPoller(stop, [&sending] { sending.request_stop(); });
  const auto connection = record.fs.remote;
  stop = sending.get_token();
  const auto name = record.url.filename().string();
  publish([name](EditedFiles& self) { self.saving_ = localized("Saving %@…", name); });
  auto done = [this] { publish([](EditedFiles& self) { self.saving_.reset(); }); };

  try {
    std::optional<platform::Date> server;
    if (auto entry = record.fs.stat(record.path, stop)) server = entry->modTime;
    if (server != record.remote) {
      auto answer = ask(Alert{localized("%@ changed on the server", name),
                              localized("It was changed after you opened it. Replacing it "
                                        "overwrites that change, and this can't be undone."),
                              {localized("Replace"), localized("Keep Server Version")},
                              0},
                        true, stop, connection);
      if (answer != 0) {
        done();
        return;
      }
    }
    // Replace answered just as the connection went: it is not sent.
    if (stop.stop_requested()) throw platform::CancellationError();
    record.fs.upload(record.url, record.path, nullptr, stop);
  } catch (const platform::CancellationError&) {
    done();
    return;
  } catch (...) {
    if (stop.stop_requested()) {
      done();
      return;
    }
    auto description = describeError(std::current_exception());
    editsLog().error("Couldn't save " + name + " to the server: " + description);
    ask(Alert{localized("Couldn't save %@ to the server", name),
              localized("%@\n\nSave the file again to retry.", description),
              {localized("OK")}},
        false, stop);
    done();
    return;
  }

  // The file is on the server now. A failed look at its new time is no failed save: the old
  // time stays, so the next save asks before it replaces anything.
  try {
    std::optional<platform::Date> after;
    if (auto entry = record.fs.stat(record.path, stop)) after = entry->modTime;
    std::lock_guard lock(lock_);
    files_[index].remote = after;
  } catch (...) {
    editsLog().notice("Saved " + name + ", but its time on the server couldn't be read: " +
                      describeError(std::current_exception()));
  }
  noteSentTime(record.url, date);
  publish([](EditedFiles& self) {
    ++self.saves_;
    self.saving_.reset();
  });
}

void EditedFiles::noteSentTime(const std::filesystem::path& url, FileTime date) {
  try {
    platform::writeFileAtomically(sentNote(url), std::to_string(date.time_since_epoch().count()));
  } catch (const std::exception& error) {
    editsLog().notice(std::string("The sent time of a copy couldn't be noted: ") + error.what());
  }
}

void EditedFiles::removeLeftoverCopies(const std::filesystem::path& copies) {
  std::error_code error;
  std::filesystem::remove_all(copies / temporaryCopiesFolder, error);

  auto opened = copies / openedCopiesFolder;
  std::vector<std::filesystem::path> folders, notes;
  for (std::filesystem::directory_iterator it(opened, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error))
      folders.push_back(it->path());
    else if (it->path().extension() == ".sent")
      notes.push_back(it->path());
  }
  for (const auto& folder : folders) {
    auto note = readSentNote(folder.string() + ".sent");
    bool unsent = false;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      auto date = modificationDate(it->path());
      // Without a note nothing can tell whether the copy was changed; keep it.
      if (!note || !date || *date != *note) unsent = true;
    }
    // A copy a program still has open may yet be saved (its changes not saved yet): it stays
    // until a later start finds it closed.
    if (error || unsent || inUseByAProgram(folder)) continue;
    std::filesystem::remove_all(folder, error);
    std::filesystem::remove(folder.string() + ".sent", error);
  }
  for (const auto& note : notes) {
    auto folder = note;
    folder.replace_extension();
    if (!std::filesystem::exists(folder, error)) std::filesystem::remove(note, error);
  }
}

}  // namespace tarnwick
