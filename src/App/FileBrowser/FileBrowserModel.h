#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "App/FileBrowser/EditedFiles.h"
#include "App/FileBrowser/FileBrowserDesktop.h"
#include "App/Widgets/Observers.h"
#include "Platform/Desktop/ThumbnailRenderer.h"
#include "Platform/Foundation/Progress.h"
#include "Shared/Connection.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RemoteEntry.h"
#include "Shared/RemoteFS.h"

namespace tarnwick {

class FileBrowserModel;

// A pending name alert: a new folder, or a new name for an entry.
struct FileBrowserNaming {
  enum class Kind { rename, newFolder };
  Kind kind = Kind::newFolder;
  RemoteEntry entry;  // the entry to rename

  static FileBrowserNaming rename(RemoteEntry entry) { return {Kind::rename, std::move(entry)}; }
  static FileBrowserNaming newFolder() { return {Kind::newFolder, {}}; }
  bool operator==(const FileBrowserNaming&) const = default;
};

// What the preview shows of a file: a picture rendered by the decoder (PNG data), or text.
struct FileBrowserPreview {
  enum class Kind { image, text };
  std::string name;
  Kind kind = Kind::text;
  std::string data;
  bool operator==(const FileBrowserPreview&) const = default;
};

// One column's order of the table.
struct FileBrowserSort {
  enum class Key { name, size, modified };
  Key key = Key::name;
  bool ascending = true;
  bool operator==(const FileBrowserSort&) const = default;
};

// The side of a running operation that its work sees on the worker: its cancellation, its
// busy text and progress, and a way back to the window that started it (taken only while that
// window is open).
class FileBrowserOperation {
 public:
  struct Control;
  FileBrowserOperation(std::weak_ptr<FileBrowserModel> model, std::shared_ptr<Control> control,
                       std::uint64_t id);

  std::stop_token stopToken() const;
  // Throws CancellationError once the user cancelled the operation.
  void checkCancelled() const;
  // Replaces the busy text the window shows for this operation.
  void setText(std::string text) const;
  // A progress for one copy of `total` bytes, followed in the window; cancelling the
  // operation cancels it (which stops the engine's copy).
  std::shared_ptr<platform::Progress> transferProgress(std::int64_t total) const;
  // Runs `change` on the main queue with the window's state, unless the window is gone.
  void onMain(std::function<void(FileBrowserModel&)> change) const;
  // Asks the user on the main queue and waits: the index of the answer, or -1 when the window
  // is gone or the operation was cancelled.
  int ask(const Alert& alert) const;

 private:
  std::weak_ptr<FileBrowserModel> model_;
  std::shared_ptr<Control> control_;
  std::uint64_t id_;
};

// The work of a browser window that runs on workers: listing, copies between this computer and
// the remote, and changes to the remote tree. A plain value copied into each worker, so the
// work never reaches into its window's state. Every call blocks.
struct FileBrowserWork {
  Connection connection;
  std::shared_ptr<RcloneDaemon> daemon;  // none: the process's engine client
  std::shared_ptr<EditedFiles> edits;
  std::shared_ptr<FileOpener> opener;
  std::shared_ptr<platform::ThumbnailRenderer> renderer;
  std::filesystem::path copies;  // browserCopiesDirectory() unless a test gives another

  // Texts up to this size preview as text; larger ones open in their application.
  static constexpr std::int64_t textPreviewLimit = 1'000'000;
  // The longer side of a rendered preview, in pixels.
  static constexpr int previewEdge = 1600;

  // The connection's remote below its root (outer "/" of the root removed).
  RemoteFS fs() const;

  // A new copy of a remote file in a folder of its own under `folder` (0700; the copy 0600,
  // never executable). Throws before anything is fetched when the name can't be a local file
  // name. A failed download removes its folder.
  std::filesystem::path downloadToFolder(const RemoteEntry& entry,
                                         const std::filesystem::path& folder,
                                         const FileBrowserOperation& operation) const;
  std::filesystem::path downloadToTemporary(const RemoteEntry& entry,
                                            const FileBrowserOperation& operation) const;
  // Reads the server's time, downloads a copy, watches it for saves and opens it in its
  // application (asking first for files that can run programs).
  void downloadAndOpen(const RemoteEntry& entry, const FileBrowserOperation& operation) const;
  // Images and PDF as rendered by the decoder, text up to the limit as text; anything else
  // opens as downloadAndOpen does (nothing then, the result).
  std::optional<FileBrowserPreview> downloadForPreview(const RemoteEntry& entry,
                                                       const FileBrowserOperation& operation) const;
  // Downloads beside `destination` and renames over it once complete: the file that was there
  // stays whole until then, and stays as it was when the download fails.
  void downloadCopy(const RemoteEntry& entry, const std::filesystem::path& destination,
                    const FileBrowserOperation& operation) const;
  // Uploads each item in order into `folder`; the first failure ends the upload. Reloads the
  // window after the last one.
  void upload(const std::vector<std::filesystem::path>& urls, const std::string& folder,
              const FileBrowserOperation& operation) const;
  // Stages one file or folder tree and uploads it; ".DS_Store" files inside folders stay
  // behind, and so do symbolic links inside folders (as the engine itself leaves them).
  void uploadItem(const std::filesystem::path& url, const std::string& folder,
                  const FileBrowserOperation& operation) const;
  void applyName(const FileBrowserNaming& naming, const std::string& folder,
                 const std::string& name, const FileBrowserOperation& operation) const;
  void deleteItem(const RemoteEntry& entry, const FileBrowserOperation& operation) const;
  // Whether the remote ignores letter case in names; nothing when the engine can't say.
  std::optional<bool> isCaseInsensitive(std::stop_token stop) const;

  // Removes a file or folder; errors are ignored.
  static void removeTemporaryItem(const std::filesystem::path& url);
};

// The file browser of one connection: one folder of the remote as a sortable table, with the
// operations of its toolbar, context menu and drop target. Plain C++; a Qt view shows it.
//
// Threads: the state, its changes and the actions belong to the main queue. Listings and the
// operations run on workers of their own that may outlive the window; their results come back
// through the main queue and are dropped once the window is gone.
class FileBrowserModel : public std::enable_shared_from_this<FileBrowserModel> {
 public:
  enum class Property {
    path,
    entries,
    loading,
    failure,
    selection,
    order,
    busy,
    naming,
    newName,
    dropTargeted,
    previewing,
    saving,
  };

  struct Options {
    std::shared_ptr<RcloneDaemon> daemon;  // none: the process's engine client
    std::shared_ptr<EditedFiles> edits;    // none: EditedFiles::shared()
    std::shared_ptr<FileBrowserDialogs> dialogs;
    std::shared_ptr<FileOpener> opener;                     // none: the desktop's
    std::shared_ptr<platform::ThumbnailRenderer> renderer;  // none: the process's
    std::filesystem::path copies;                           // empty: browserCopiesDirectory()
    std::filesystem::path downloads;  // where the save panel starts; empty: the home folder
    // Starts the first listing at once (a view starts it when it is shown).
    bool loadAtStart = false;
  };

  enum class Overlay { none, failure, loading, empty };

  // One item of a row's context menu; an empty title is a divider.
  struct MenuItem {
    enum class Action { open, preview, download, rename, remove, divider };
    Action action;
    std::string title;
    bool destructive = false;
  };

  // Dropped items: each one's local path when it is a file address, else nothing.
  using DroppedItems = std::vector<std::optional<std::filesystem::path>>;

  static std::shared_ptr<FileBrowserModel> create(Connection connection, Options options);
  ~FileBrowserModel();
  FileBrowserModel(const FileBrowserModel&) = delete;
  FileBrowserModel& operator=(const FileBrowserModel&) = delete;

  Observers::Token subscribe(std::function<void(Property)> observer);
  void unsubscribe(Observers::Token token);

  // --- State.
  const Connection& connection() const { return work_.connection; }
  const std::string& path() const { return path_; }
  const std::vector<RemoteEntry>& entries() const { return entries_; }
  bool loading() const { return loading_; }
  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<std::string>& selection() const { return selection_; }
  const std::vector<FileBrowserSort>& order() const { return order_; }
  int reloads() const { return reloads_; }
  const std::optional<FileBrowserNaming>& naming() const { return naming_; }
  const std::string& newName() const { return newName_; }
  bool dropTargeted() const { return dropTargeted_; }
  const std::optional<FileBrowserPreview>& previewing() const { return previewing_; }
  EditedFiles& edits() const { return *work_.edits; }
  const FileBrowserWork& work() const { return work_; }
  // Whether the remote ignores letter case in names, as the engine told the first listing.
  bool caseInsensitive() const { return caseInsensitive_.value_or(false); }

  // The text of the newest operation still running; none while nothing runs.
  std::optional<std::string> busy() const;
  // The newest operation's progress (0 to 1) while it copies a file of known size.
  std::optional<double> busyProgress() const;
  // Whether the newest operation copies files, which Cancel stops.
  bool canCancelBusy() const;
  int runningOperations() const { return static_cast<int>(running_.size()); }

  // --- Derived.
  // The rows of the table: `entries` in `order` (a stable sort, descriptor by descriptor),
  // then every folder moved before every file.
  std::vector<RemoteEntry> sortedEntries() const;
  static std::vector<RemoteEntry> sortEntries(std::vector<RemoteEntry> entries,
                                              const std::vector<FileBrowserSort>& order);
  std::optional<RemoteEntry> selectedFile() const;
  std::optional<RemoteEntry> entry(const std::string& path) const;
  std::string title() const;
  std::string subtitle() const;
  Overlay overlay() const;
  // The status line: the busy text, else the edited-files watcher's, else the hint.
  std::string statusText() const;
  bool statusShowsProgress() const;
  bool canGoBack() const { return !path_.empty(); }
  bool canPreview() const { return selectedFile() && !busy(); }
  bool canAdd() const { return !busy(); }
  std::vector<MenuItem> contextMenu(const std::optional<std::string>& rowPath) const;
  std::string namingTitle() const;

  // --- Setters the view binds.
  void setSelection(std::optional<std::string> path);
  void setOrder(std::vector<FileBrowserSort> order);
  void setNewName(std::string name);
  void setDropTargeted(bool targeted);
  void clearNaming();
  void closePreview();

  // --- Actions.
  // Lists `path`: a result that is not for the newest listing is dropped.
  void load();
  void reload();
  void goUp();
  void open(const RemoteEntry& entry);
  void quickLook(const RemoteEntry& entry);
  // The save panel, then the copy; `nameConfirmed` when the user was asked about a misleading
  // name already.
  void download(const RemoteEntry& entry, bool nameConfirmed = false);
  void confirmDelete(const RemoteEntry& entry);
  void startRename(const RemoteEntry& entry);
  void startNewFolder();
  void commitNaming();
  // Whether a drop of these items would be taken: some are files, and nothing runs.
  bool acceptsDrop(const DroppedItems& items) const;
  bool handleDrop(const DroppedItems& items);
  void confirmAndUpload(const std::vector<std::filesystem::path>& urls);
  void chooseAndUpload(bool folders);
  void runMenuItem(MenuItem::Action action, const RemoteEntry& entry);
  // Stops the newest operation's copy (and whatever it would do next).
  void cancelBusy();

  // Runs `work` on a worker with `text` shown while it runs; a failure shows one alert, a
  // cancellation none.
  void perform(std::string text, std::function<void(const FileBrowserOperation&)> work);

  // Whether a worker any browser started is still running (tests wait for them to end).
  static bool workersRunning();

  struct Token {};
  FileBrowserModel(Token, Connection connection, Options options);

 private:
  friend class FileBrowserOperation;
  struct Running {
    std::uint64_t id;
    std::string text;
    std::optional<double> fraction;
    bool transfers = false;
    std::shared_ptr<FileBrowserOperation::Control> control;
  };

  void notify(Property property);
  void setPath(std::string path);
  // Asks before a file whose name reads as something it is not is opened, previewed or
  // downloaded; true to go on.
  bool confirmName(const RemoteEntry& entry);
  // Whether `name` would replace an item of `entries`, under the remote's letter-case rule.
  bool clashes(const std::string& name) const;
  void finishOperation(std::uint64_t id, std::exception_ptr error);
  Running* running(std::uint64_t id);

  FileBrowserWork work_;
  std::shared_ptr<FileBrowserDialogs> dialogs_;
  std::filesystem::path downloads_;
  bool loadAtStart_ = false;

  std::string path_;
  std::vector<RemoteEntry> entries_;
  bool loading_ = true;
  std::optional<std::string> failure_;
  std::optional<std::string> selection_;
  std::vector<FileBrowserSort> order_{FileBrowserSort{}};
  int reloads_ = 0;
  std::optional<FileBrowserNaming> naming_;
  std::string newName_;
  bool dropTargeted_ = false;
  std::optional<FileBrowserPreview> previewing_;
  std::optional<bool> caseInsensitive_;

  std::vector<Running> running_;
  std::uint64_t nextOperation_ = 1;
  std::uint64_t listing_ = 0;
  std::stop_source listingStop_;

  std::map<Observers::Token, std::function<void(Property)>> observers_;
  Observers::Token nextToken_ = 1;
  Observers::Token editsToken_ = 0;
  int seenSaves_ = 0;
};

}  // namespace tarnwick
