#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "App/Widgets/Observers.h"
#include "Platform/Foundation/Clock.h"
#include "Shared/TransferLog.h"

namespace tarnwick {

// A byte count as the desktop's file sizes read: decimal units, "Zero KB" for nothing,
// "1 byte", "999 bytes", "12 KB", "1.2 MB", "1.23 GB"; numbers in the user's locale.
std::string fileSizeText(std::int64_t bytes);

// A time of day in the user's locale, short ("14:05" or "2:05 PM").
std::string shortTimeText(platform::Date date);

// Over and done with, or running but stalled: the user may take it off the list.
bool isRemovable(const Transfer& transfer, const platform::Clock& clock);

// The line under a transfer's name: its connection and, by state, its sizes and speed, when
// it ran, why it failed, or that it waits for the server.
std::string transferStatusText(const Transfer& transfer, const platform::Clock& clock);

// One line of the transfers window, everything it shows worked out.
struct TransferRow {
  Transfer transfer;
  std::string symbol;  // "arrow.up.circle", "arrow.down.circle", or a failure's
                       // "exclamationmark.triangle"
  std::string statusText;
  bool running = false;  // shows the progress bar and the cancel button
  // The bar's fraction, none while the size is unknown (the bar then only shows activity).
  std::optional<double> progress;
  bool stalled = false;
  bool removable = false;

  bool operator==(const TransferRow&) const = default;
};

TransferRow makeTransferRow(const Transfer& transfer, const platform::Clock& clock);

// The transfers window without its toolkit: the transfers of every program, read from the
// "Transfers" folder when the window appears and every second while it is shown, and the
// marker files by which the window asks their programs to cancel or hides them. Main queue
// only; the one-second ticker is a thread of its own that posts each re-read there.
class TransfersViewModel : public std::enable_shared_from_this<TransfersViewModel> {
 public:
  struct Options {
    // The "Transfers" folder of the container by default.
    std::filesystem::path folder;
    // Decides what is stalled and paces the re-reads; the system's clock by default.
    std::shared_ptr<const platform::Clock> clock;
  };

  static std::shared_ptr<TransfersViewModel> create(Options options = {});
  ~TransfersViewModel();
  TransfersViewModel(const TransfersViewModel&) = delete;
  TransfersViewModel& operator=(const TransfersViewModel&) = delete;

  // The window is shown: reads at once, then every second until it disappears.
  void appear();
  // The window is gone: no more reading, and nothing of the list is kept.
  void disappear();
  bool isTicking() const { return ticker_ != nullptr; }

  // Reads every transfer file again; subscribers hear of it when the rows changed.
  void reload();

  // Newest first, without the hidden ones.
  const std::vector<TransferRow>& rows() const { return rows_; }
  const TransferRow* row(const std::string& id) const;
  // "Clear" applies to at least one row.
  bool canClear() const;

  // Takes one transfer off the list for good (its ".hidden" marker).
  void hide(const std::string& id);
  // Hides every removable transfer, and drops the markers of transfers no program lists
  // any more.
  void clear();
  // Asks the transfer's program to stop it (its ".cancel" marker); a stalled transfer is
  // hidden as well, as its program may no longer be there to notice.
  void cancel(const std::string& id);

  const std::filesystem::path& folder() const { return folder_; }

  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

  struct Token {};
  TransfersViewModel(Token, Options options);

 private:
  void tick();
  void writeMarkerFolder() const;

  std::filesystem::path folder_;
  std::shared_ptr<const platform::Clock> clock_;
  std::vector<TransferRow> rows_;
  Observers observers_;
  std::unique_ptr<std::jthread> ticker_;
  // One re-read waits on the main queue at a time, however long the main thread is busy.
  std::shared_ptr<std::atomic<bool>> tickQueued_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarnwick
