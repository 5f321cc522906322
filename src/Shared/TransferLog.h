#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/JSON.h"

namespace tarnwick {

// One upload or download as the transfers window shows it.
struct Transfer {
  enum class State { running, finished, failed, cancelled };

  std::string id;
  std::string name;
  std::string connection;
  bool isUpload = false;
  std::int64_t bytes = 0;
  std::int64_t total = 0;  // 0 while unknown; never shrinks while running
  double speed = 0;        // bytes per second; 0 once finished
  State state = State::running;
  // In state failed: why. In state cancelled: what becomes of what was to be sent, when
  // that needs saying.
  std::optional<std::string> error;
  platform::Date started;
  std::optional<platform::Date> moved;  // when `bytes` last changed

  bool operator==(const Transfer&) const = default;

  // Running, and more than 60 seconds since it last moved (or started, if it never has).
  bool isStalled() const;
  bool isStalled(const platform::Clock& clock) const;

  static std::string_view stateText(State state);
  static std::optional<State> stateFromText(std::string_view text);

  // The stored form: numeric dates count seconds from 1 January 2001.
  JSON toJSON() const;
  static std::optional<Transfer> fromJSON(const JSON& object);
  // A transfer file: one compact array, oldest first. Any bad entry rejects the whole file.
  static std::string encodeList(const std::vector<Transfer>& transfers);
  static std::optional<std::vector<Transfer>> decodeList(std::string_view bytes);
};

// This process's record of its transfers, kept in its own file of the container's
// "Transfers" folder so the application can show the transfers of both programs. Every
// operation may be called from any thread and never fails: file errors are dropped and the
// list in memory stays authoritative. "Writes the file" below means: before it returns, or,
// when another thread is writing the file at that moment, by that thread before it returns.
class TransferLog {
 public:
  static constexpr std::size_t maximumCount = 100;
  // Progress arrives several times a second; unforced writes are spaced this far apart.
  static constexpr double writeInterval = 0.5;

  // The process-wide log, writing "<bundle identifier>.json" ("app.json" without one).
  static TransferLog& shared();

  // A log writing `file`; its markers live beside it. Transfers left running in the file by
  // an earlier run read as failed ("Interrupted").
  explicit TransferLog(std::filesystem::path file,
                       std::shared_ptr<const platform::Clock> clock = platform::Clock::system());
  TransferLog(const TransferLog&) = delete;
  TransferLog& operator=(const TransferLog&) = delete;

  // Records a new running transfer, writes the file and returns the transfer's id.
  std::string start(const std::string& name, const std::string& connection, bool isUpload);
  // New figures from the engine; writes the file when the last write is old enough.
  void update(std::string_view id, std::int64_t bytes, std::int64_t total, double speed);
  // Ends the transfer: finished when there is no `error`; otherwise cancelled when its cancel
  // marker exists or the error is a cancellation, else failed with the error's text. A job
  // that completed before the engine saw the cancel did arrive, so a marker alone does not
  // make it cancelled. The marker is removed either way. Always writes the file. A transfer
  // cancelled through its marker shows `cancelNote`.
  void finish(std::string_view id, std::exception_ptr error = nullptr,
              std::optional<std::string> cancelNote = std::nullopt);
  // Whether the transfer ended cancelled.
  bool wasCancelled(std::string_view id) const;

  std::vector<Transfer> transfers() const;
  const std::filesystem::path& url() const { return url_; }

  // Every program's transfers from the "Transfers" folder, newest first, without those
  // hidden by a marker. Unreadable files contribute nothing.
  static std::vector<Transfer> loadAll();
  static std::vector<Transfer> loadAll(const std::filesystem::path& folder);

  // The container's "Transfers" folder.
  static std::filesystem::path folder();

  // The marker files of one transfer ("<id>.cancel", "<id>.hidden") in `folder`; nothing
  // when the id cannot name a file there (a marker never lands outside the folder).
  static std::optional<std::filesystem::path> cancelMarker(std::string_view id,
                                                           const std::filesystem::path& folder);
  static std::optional<std::filesystem::path> hiddenMarker(std::string_view id,
                                                           const std::filesystem::path& folder);
  // The job poller's question, the transfers window's "Cancel", "Remove" and "Clear".
  static bool isCancelRequested(std::string_view id);
  static bool isCancelRequested(std::string_view id, const std::filesystem::path& folder);
  static bool requestCancel(std::string_view id);
  static bool requestCancel(std::string_view id, const std::filesystem::path& folder);
  static bool hide(std::string_view id);
  static bool hide(std::string_view id, const std::filesystem::path& folder);

  // Removes the markers in `folder` whose transfer no transfer file holds any more, so the
  // folder does not grow without end. Leaves everything alone when a transfer file cannot be
  // read: its transfers might be the ones the markers belong to.
  static void removeOrphanMarkers(const std::filesystem::path& folder);

 private:
  void append(Transfer transfer);
  void flush(bool force);

  const std::filesystem::path url_;
  const std::shared_ptr<const platform::Clock> clock_;

  mutable std::mutex lock_;  // guards everything below
  std::vector<Transfer> transfers_;
  std::optional<double> lastWrite_;  // monotonic; none means the distant past
  // Changes asked to reach the file, and how many of them have. One caller at a time writes;
  // callers that find it writing leave their change to it, so the file only ever moves to a
  // newer list and many senders share one write.
  std::uint64_t wanted_ = 0;
  std::uint64_t written_ = 0;
  bool writing_ = false;
};

}  // namespace tarnwick
