#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "App/Import/ImportSource.h"
#include "App/Model/ImportCandidate.h"
#include "App/Widgets/Observers.h"

namespace tarnwick {

class AppModel;
class BackgroundTask;

// What the import sheets of one model share: the one import run under way, what was imported
// and why an import failed. A sheet opened again while a run goes on finds the run there and
// cannot start the same imports twice; a file read again shows what is already imported.
// Everything but the run's worker lives on the main queue.
class ImportLedger : public std::enable_shared_from_this<ImportLedger> {
 public:
  // The model's ledger, made on first use and kept as long as the model lives.
  static std::shared_ptr<ImportLedger> of(AppModel& model);

  explicit ImportLedger(std::weak_ptr<AppModel> model);
  ~ImportLedger();
  ImportLedger(const ImportLedger&) = delete;
  ImportLedger& operator=(const ImportLedger&) = delete;

  // Names one candidate across readings of the same file, whatever its id (a site manager
  // file gives its sites new ids at each reading). A digest, so no password found in a file
  // is kept here.
  static std::string keyOf(const ImportSource& source, const ImportCandidate& candidate);

  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

  bool running() const { return running_; }
  bool isImported(const std::string& key) const { return imported_.contains(key); }
  // The error of the candidate's last failed import.
  std::optional<std::string> failure(const std::string& key) const;

  struct Entry {
    ImportCandidate candidate;
    std::string key;
    std::string secret;  // the password or secret key for the candidate's secretName
  };
  // Imports the entries through the model one after another, each awaited before the next,
  // on a worker that goes on when the sheet closes. Nothing happens, and false comes back,
  // while a run is under way.
  bool start(std::vector<Entry> entries);

 private:
  static void run(std::weak_ptr<AppModel> model, std::weak_ptr<ImportLedger> ledger,
                  std::vector<Entry> entries, std::stop_token stop);

  std::weak_ptr<AppModel> model_;
  bool running_ = false;
  std::set<std::string> imported_;
  std::map<std::string, std::string> failures_;
  Observers observers_;
  std::unique_ptr<BackgroundTask> worker_;
};

// Overwrites the text before letting it go, so a password leaves no copy in freed memory.
void wipe(std::string& secret);

}  // namespace tarnwick
