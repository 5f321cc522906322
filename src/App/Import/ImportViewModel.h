#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "App/Import/ImportLedger.h"
#include "App/Import/ImportSource.h"
#include "App/Model/ImportCandidate.h"
#include "App/Widgets/Observers.h"

namespace tarnwick {

class AppModel;

// The import sheet of one source without a toolkit: it reads the other program's file or the
// folder the user chose, lists the connections found with a switch each, holds the passwords
// the file lacks and imports the chosen connections one after another through the model.
// Main queue only; the import itself runs on the ledger's worker.
class ImportViewModel {
 public:
  ImportViewModel(AppModel& model, ImportSource source,
                  ImportSource::Places places = ImportSource::userPlaces());
  // Wipes the passwords it holds.
  ~ImportViewModel();
  ImportViewModel(const ImportViewModel&) = delete;
  ImportViewModel& operator=(const ImportViewModel&) = delete;

  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

  // --- State.
  const ImportSource& source() const { return source_; }
  // What the last reading found, sorted by name.
  const std::vector<ImportCandidate>& candidates() const { return candidates_; }
  const std::set<std::string>& selected() const { return selected_; }
  bool isSelected(const std::string& id) const { return selected_.contains(id); }
  // The password or secret key held for a candidate ("" when none).
  std::string secret(const std::string& id) const;
  // A file or folder has been read or is being read, whether anything came of it or not.
  bool chosen() const { return chosen_; }
  // A file or folder is being read (off the main thread); the list follows when it is done.
  bool reading() const { return reading_; }
  // Counts the readings that replaced the list.
  std::uint64_t readings() const { return readings_; }
  // Why the last file read was refused as a whole, when it was.
  std::optional<std::string> refusal() const;
  // An import run is under way (this sheet's or an earlier one's).
  bool working() const { return ledger_->running(); }
  bool isImported(const ImportCandidate& candidate) const;
  // The error of the candidate's last failed import.
  std::optional<std::string> result(const ImportCandidate& candidate) const;
  bool anyImported() const;

  // --- Rules.
  static bool isImportable(const ImportCandidate& candidate) {
    return candidate.presetID.has_value();
  }
  // Switched on, not imported yet, and with its password when it needs one.
  bool isReady(const ImportCandidate& candidate) const;
  // The ready candidates in list order.
  std::vector<ImportCandidate> toImport() const;
  bool canImport() const;
  bool switchEnabled(const ImportCandidate& candidate) const {
    return isImportable(candidate) && !isImported(candidate);
  }
  // The candidate's engine options that the model will not take (the catalogue doesn't list
  // them for its backend, or they would run a program), by name.
  std::vector<std::string> droppedOptions(const ImportCandidate& candidate) const;

  // --- Texts.
  enum class Content { permission, reading, nothingFound, list };
  Content content() const;
  std::string title() const;
  std::string permissionText() const;
  std::optional<std::string> note() const;
  // "Cancel" until something was imported, then "Done".
  std::string dismissTitle() const;
  std::string secretLabel(const ImportCandidate& candidate) const;
  std::optional<std::string> droppedText(const ImportCandidate& candidate) const;

  // --- Actions.
  // When the sheet is shown: reads the source's file at once when it can be read; a folder
  // is always left to the user to choose.
  void autoLoad();
  // Where the open panel starts and what it lets the user choose.
  struct Panel {
    std::filesystem::path folder;
    bool chooseFolders = false;  // files can always be chosen
    bool showHidden = true;
    std::string prompt;
  };
  Panel panel() const;
  // Reads the file or folder anew on a thread of its own (a file of the readers' largest size
  // takes a moment): the list, the switches and the passwords found replace the old ones when
  // it is done. A newer reading, or the end of this sheet, drops it without waiting for it:
  // it is asked to stop, and what it found is wiped when it ends.
  void load(const std::filesystem::path& path);
  // What load() reads with; the source's reader unless a test gives another.
  using Reader = std::function<ImportSource::Reading(
      const ImportSource& source, const std::filesystem::path& path, std::stop_token stop)>;
  void setReader(Reader reader) { reader_ = std::move(reader); }
  void setSelected(const std::string& id, bool on);
  void setSecret(const std::string& id, const std::string& text);
  // Starts importing toImport(); nothing happens while a run is under way.
  void startImport();
  // Forgets every password held (the sheet is closing).
  void wipeSecrets();

 private:
  const std::string& keyOf(const ImportCandidate& candidate) const;
  struct Found;
  void finishLoad(Found& found);
  void changed() { observers_.notify(); }

  AppModel& model_;
  ImportSource source_;
  ImportSource::Places places_;
  std::shared_ptr<ImportLedger> ledger_;
  Observers::Token ledgerToken_ = 0;
  std::uint64_t modelToken_ = 0;

  std::vector<ImportCandidate> candidates_;
  std::map<std::string, std::string> keys_;  // candidate id to ledger key
  std::set<std::string> selected_;
  std::map<std::string, std::string> secrets_;
  bool chosen_ = false;
  bool reading_ = false;
  std::optional<ImportSource::Refusal> refusal_;
  std::uint64_t readings_ = 0;
  std::uint64_t generation_ = 0;  // of the latest reading asked for
  Observers observers_;
  // Lets a finished reading find this sheet, or find that it is gone.
  std::shared_ptr<ImportViewModel*> alive_ = std::make_shared<ImportViewModel*>(this);
  Reader reader_;
  // Asks the reading under way to stop.
  std::stop_source readingStop_;
};

}  // namespace tarnwick
