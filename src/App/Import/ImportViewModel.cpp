#include "App/Import/ImportViewModel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "App/Model/AppModel.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

// Lets a reading use what the end of the process takes down (the main queue, the statics of
// the code that keys and sorts) only while the process isn't ending. Each use is one short
// step that looks at its stop as it goes; closing waits for the step under way, no longer.
class Gate {
 public:
  // Runs `step` unless the gate is closed; false when it didn't run.
  template <class Step>
  bool pass(Step&& step) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    step();
    return true;
  }
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
  }

 private:
  std::shared_mutex mutex_;
  bool closed_ = false;
};

// The threads of the sheets' readings. Neither a closed sheet nor the end of the process waits
// for a reading (the GUI thread would hang on a large file, Quit would leave the process
// behind): a reading is asked to stop and let go of. The threads belong to the process: kept
// here until they end and, when the process ends first, asked to stop and left to it; what
// they still do then touches only what they own and data that lasts as long as the process,
// the rest passing through the gate.
class Readings {
 public:
  static Readings& shared() {
    static Readings readings;
    return readings;
  }

  using Body = std::function<void(std::stop_token, Gate&)>;
  void start(Body body, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    threads_.remove_if([](Thread& each) { return each.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    Thread thread{std::jthread([body = std::move(body), done, gate = gate_](std::stop_token own) {
                    // Nothing a reading throws takes the process down.
                    try {
                      body(own, *gate);
                    } catch (...) {
                    }
                    done->store(true);
                  }),
                  done,
                  {}};
    // The sheet's stop reaches the thread's own token.
    thread.forward = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop, [source = thread.thread.get_stop_source()]() mutable { source.request_stop(); });
    threads_.push_back(std::move(thread));
  }

  ~Readings() {
    std::list<Thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) {
      thread.forward.reset();
      thread.thread.request_stop();
    }
    gate_->close();
    for (auto& thread : threads) thread.thread.detach();
  }

 private:
  struct Thread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::unique_ptr<std::stop_callback<std::function<void()>>> forward;
  };

  Readings() {
    // The gate closes before the main queue goes, so no reading posts to it after its end.
    platform::MainQueue::shared();
  }

  std::mutex mutex_;
  std::list<Thread> threads_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// A reading asked to stop while its list is sorted.
struct Stopped {};

}  // namespace

// What a reading found on its way to the sheet, made ready there: sorted, keyed, switched
// and with its passwords picked out, so that a list of a hundred thousand costs the GUI
// thread no more than taking it. Passwords a sheet never takes are wiped however the result
// is let go of: the sheet gone, a newer reading, the end of the process with it still queued.
struct ImportViewModel::Found {
  ImportSource::Reading reading;
  std::map<std::string, std::string> keys;
  std::set<std::string> selected;
  std::map<std::string, std::string> secrets;
  ~Found() {
    for (auto& candidate : reading.candidates) wipe(candidate.secret);
    for (auto& [id, secret] : secrets) wipe(secret);
  }
};

ImportViewModel::ImportViewModel(AppModel& model, ImportSource source, ImportSource::Places places)
    : model_(model),
      source_(source),
      places_(std::move(places)),
      ledger_(ImportLedger::of(model)),
      reader_([](const ImportSource& source, const std::filesystem::path& path,
                 std::stop_token stop) { return source.reading(path, std::move(stop)); }) {
  ledgerToken_ = ledger_->subscribe([this] {
    // An imported candidate's password has done its job.
    for (const auto& candidate : candidates_)
      if (isImported(candidate)) {
        if (auto found = secrets_.find(candidate.id); found != secrets_.end()) {
          wipe(found->second);
          secrets_.erase(found);
        }
      }
    changed();
  });
  // What the model will leave out follows the engine's catalogue.
  modelToken_ = model_.subscribe([this](AppModel::Property property) {
    if (property == AppModel::Property::backends) changed();
  });
}

ImportViewModel::~ImportViewModel() {
  readingStop_.request_stop();
  model_.unsubscribe(modelToken_);
  ledger_->unsubscribe(ledgerToken_);
  wipeSecrets();
}

std::string ImportViewModel::secret(const std::string& id) const {
  auto found = secrets_.find(id);
  return found == secrets_.end() ? std::string() : found->second;
}

const std::string& ImportViewModel::keyOf(const ImportCandidate& candidate) const {
  static const std::string none;
  auto found = keys_.find(candidate.id);
  return found == keys_.end() ? none : found->second;
}

bool ImportViewModel::isImported(const ImportCandidate& candidate) const {
  const auto& key = keyOf(candidate);
  return !key.empty() && ledger_->isImported(key);
}

std::optional<std::string> ImportViewModel::result(const ImportCandidate& candidate) const {
  const auto& key = keyOf(candidate);
  if (key.empty()) return std::nullopt;
  return ledger_->failure(key);
}

bool ImportViewModel::anyImported() const {
  return std::any_of(candidates_.begin(), candidates_.end(),
                     [&](const ImportCandidate& candidate) { return isImported(candidate); });
}

bool ImportViewModel::canImport() const {
  return !working() && std::any_of(candidates_.begin(), candidates_.end(),
                                   [&](const ImportCandidate& each) { return isReady(each); });
}

bool ImportViewModel::isReady(const ImportCandidate& candidate) const {
  if (!selected_.contains(candidate.id) || isImported(candidate)) return false;
  return !candidate.secretName || !secret(candidate.id).empty();
}

std::vector<ImportCandidate> ImportViewModel::toImport() const {
  std::vector<ImportCandidate> ready;
  for (const auto& candidate : candidates_)
    if (isReady(candidate)) ready.push_back(candidate);
  return ready;
}

std::vector<std::string> ImportViewModel::droppedOptions(const ImportCandidate& candidate) const {
  // The same rule as the model's import: what the catalogue lists for the backend, never an
  // option that names a program to run. Without the backend in the catalogue the model
  // refuses the whole candidate, and says so.
  std::vector<std::string> dropped;
  if (!isImportable(candidate)) return dropped;
  auto backend = model_.backends().find(candidate.backend);
  if (backend == model_.backends().end()) return dropped;
  // Looked up rather than searched: a file may give a candidate hundreds of thousands of
  // options, and the sheet asks on the GUI thread.
  std::set<std::string_view> listed;
  for (const auto& option : backend->second.options) listed.insert(option.name);
  for (const auto& [name, value] : candidate.parameters)
    if (!listed.contains(name) || name.ends_with("_command")) dropped.push_back(name);
  return dropped;
}

ImportViewModel::Content ImportViewModel::content() const {
  if (!chosen_) return Content::permission;
  if (reading_) return Content::reading;
  return candidates_.empty() ? Content::nothingFound : Content::list;
}

std::string ImportViewModel::title() const {
  return localized("Import from %@", source_.title());
}

std::string ImportViewModel::permissionText() const {
  return localized(
      "Tarnwick needs your permission to read %@'s connections. Choose them in the next window; "
      "it should open in the right place.",
      source_.title());
}

std::optional<std::string> ImportViewModel::note() const {
  switch (source_.kind()) {
    case ImportSource::Kind::mountainDuck:
    case ImportSource::Kind::cyberduck:
      // The bookmark programs keep passwords in their platform's keychain.
      return localized(
          "Passwords stay with the other program, where Tarnwick can't read them, so enter each "
          "one here. You only do this once.");
    case ImportSource::Kind::fileZilla:
    case ImportSource::Kind::rclone: {
      bool missing = std::any_of(candidates_.begin(), candidates_.end(),
                                 [](const auto& c) { return c.secretName && c.secret.empty(); });
      if (missing) return localized("Enter any passwords that weren't saved.");
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string ImportViewModel::dismissTitle() const {
  return anyImported() ? localized("Done") : localized("Cancel");
}

std::string ImportViewModel::secretLabel(const ImportCandidate& candidate) const {
  return localized(candidate.secretLabel.empty() ? std::string("Password") : candidate.secretLabel);
}

std::optional<std::string> ImportViewModel::droppedText(const ImportCandidate& candidate) const {
  auto dropped = droppedOptions(candidate);
  if (dropped.empty()) return std::nullopt;
  std::string list;
  for (const auto& name : dropped) list += (list.empty() ? "" : ", ") + name;
  return localized("Options left out: %@", list);
}

void ImportViewModel::autoLoad() {
  auto where = source_.location(places_);
  if (where.isDirectory || where.path.empty()) return;
  std::error_code error;
  if (!std::filesystem::is_directory(where.path, error) && ::access(where.path.c_str(), R_OK) == 0)
    load(where.path);
}

ImportViewModel::Panel ImportViewModel::panel() const {
  auto where = source_.location(places_);
  Panel panel;
  panel.chooseFolders = where.isDirectory;
  // The folder itself (its path ends in a separator), or the file's folder; the nearest one
  // that exists, as a panel can't open in a folder that isn't there.
  auto folder = where.path.parent_path();
  std::error_code error;
  while (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  panel.folder = std::filesystem::is_directory(folder, error) ? folder : places_.home;
  panel.prompt = localized("Choose");
  return panel;
}

void ImportViewModel::load(const std::filesystem::path& path) {
  chosen_ = true;
  reading_ = true;
  // A reading still under way is let go of; what it finds is dropped.
  readingStop_.request_stop();
  readingStop_ = std::stop_source();
  std::set<std::string> names;
  for (const auto& connection : model_.connections()) names.insert(connection.displayName);
  std::weak_ptr<ImportViewModel*> alive = alive_;
  auto generation = ++generation_;
  Readings::shared().start(
      [reader = reader_, source = source_, path, names = std::move(names), alive, generation](
          std::stop_token stop, Gate& gate) {
        auto found = std::make_shared<Found>();
        // A reading that fails found nothing, as the readers themselves have it.
        try {
          found->reading = reader(source, path, stop);
        } catch (...) {
        }
        if (stop.stop_requested()) return;
        gate.pass([&] {
          auto& candidates = found->reading.candidates;
          try {
            std::stable_sort(candidates.begin(), candidates.end(),
                             [&](const auto& a, const auto& b) {
                               if (stop.stop_requested()) throw Stopped{};
                               return platform::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
                             });
          } catch (const Stopped&) {
            return;
          }
          for (const auto& candidate : candidates) {
            if (stop.stop_requested()) return;
            found->keys[candidate.id] = ImportLedger::keyOf(source, candidate);
            // A connection of the same name is probably this one, imported or set up before.
            if (isImportable(candidate) && !names.contains(candidate.name))
              found->selected.insert(candidate.id);
            if (!candidate.secret.empty()) found->secrets[candidate.id] = candidate.secret;
          }
          if (stop.stop_requested()) return;
          platform::MainQueue::shared().post([alive, generation, found] {
            auto owner = alive.lock();
            if (owner && (*owner)->generation_ == generation) (*owner)->finishLoad(*found);
          });
        });
      },
      readingStop_.get_token());
  changed();
}

void ImportViewModel::finishLoad(Found& found) {
  reading_ = false;
  refusal_ = std::move(found.reading.refusal);
  ++readings_;
  wipeSecrets();
  candidates_ = std::move(found.reading.candidates);
  keys_ = std::move(found.keys);
  selected_ = std::move(found.selected);
  secrets_ = std::move(found.secrets);
  changed();
}

std::optional<std::string> ImportViewModel::refusal() const {
  if (!refusal_) return std::nullopt;
  using Reason = ImportSource::Refusal::Reason;
  switch (refusal_->reason) {
    case Reason::unnamedSection:
      return localized("rclone can't read this file: one of its sections has no name.");
    case Reason::unreadableLine:
      return localized(
          "rclone can't read this file: line %@ is not a section, a comment or an option.",
          refusal_->line);
    case Reason::unclosedQuote:
      return localized("rclone can't read this file: a quote on line %@ isn't closed.",
                       refusal_->line);
    case Reason::encrypted:
      return localized(
          "This file is encrypted with a password, so Tarnwick can't read it. Remove the "
          "password with rclone config, then try again.");
    case Reason::tooLarge:
      return localized("This file is larger than 4 MB, too large for Tarnwick to read.");
  }
  return std::nullopt;
}

void ImportViewModel::setSelected(const std::string& id, bool on) {
  if (on)
    selected_.insert(id);
  else
    selected_.erase(id);
  changed();
}

void ImportViewModel::setSecret(const std::string& id, const std::string& text) {
  auto& held = secrets_[id];
  wipe(held);
  held = text;
  changed();
}

void ImportViewModel::startImport() {
  auto ready = toImport();
  if (ready.empty() || ledger_->running()) return;
  std::vector<ImportLedger::Entry> entries;
  for (auto& candidate : ready)
    entries.push_back({candidate, keyOf(candidate), secret(candidate.id)});
  ledger_->start(std::move(entries));
}

void ImportViewModel::wipeSecrets() {
  for (auto& [id, text] : secrets_) wipe(text);
  secrets_.clear();
}

}  // namespace tarnwick
