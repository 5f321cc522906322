#include "Shared/TransferLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

using platform::Date;

constexpr double stallSeconds = 60;

std::optional<std::filesystem::path> markerPath(std::string_view id, std::string_view suffix,
                                                const std::filesystem::path& folder) {
  if (id.empty() || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return std::nullopt;
  return folder / (std::string(id) + std::string(suffix));
}

bool exists(const std::optional<std::filesystem::path>& path) {
  std::error_code error;
  return path && std::filesystem::symlink_status(*path, error).type() !=
                     std::filesystem::file_type::not_found;
}

bool createMarker(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return exists(path);
  ::close(fd);
  return true;
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& failure) {
    return failure.description();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return localized("The operation couldn’t be completed.");
  }
}

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return true;
  } catch (const platform::CocoaError& failure) {
    return failure.code() == platform::CocoaError::userCancelled;
  } catch (...) {
    return false;
  }
}

// One pass over the "Transfers" folder: the transfer files and the markers. Reading the
// folder once costs far less than asking for each transfer's marker in turn, which the
// window would do for every listed transfer every second.
struct FolderContents {
  std::vector<std::filesystem::path> transferFiles;
  std::unordered_set<std::string> hidden;  // ids with a ".hidden" marker
  std::vector<std::pair<std::string, std::filesystem::path>> markers;  // id, marker file
};

FolderContents scanFolder(const std::filesystem::path& folder) {
  FolderContents contents;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return contents;
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const auto& path = entries->path();
    auto name = path.filename().string();
    if (path.extension() == ".json") {
      contents.transferFiles.push_back(path);
      continue;
    }
    for (std::string_view suffix : {std::string_view(".hidden"), std::string_view(".cancel")}) {
      // A marker names a transfer: no marker is made for an empty id.
      if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
      auto id = name.substr(0, name.size() - suffix.size());
      if (suffix == ".hidden") contents.hidden.insert(id);
      contents.markers.emplace_back(std::move(id), path);
    }
  }
  return contents;
}

std::vector<Transfer> readTransfers(const std::filesystem::path& file) {
  auto bytes = platform::readFile(file);
  if (!bytes) return {};
  auto transfers = Transfer::decodeList(*bytes);
  return transfers ? std::move(*transfers) : std::vector<Transfer>{};
}

}  // namespace

// MARK: - Transfer

bool Transfer::isStalled() const {
  return isStalled(*platform::Clock::system());
}

bool Transfer::isStalled(const platform::Clock& clock) const {
  if (state != State::running) return false;
  return clock.now() - moved.value_or(started) > stallSeconds;
}

std::string_view Transfer::stateText(State state) {
  switch (state) {
    case State::running: return "running";
    case State::finished: return "finished";
    case State::failed: return "failed";
    case State::cancelled: return "cancelled";
  }
  return "failed";
}

std::optional<Transfer::State> Transfer::stateFromText(std::string_view text) {
  for (auto state : {State::running, State::finished, State::failed, State::cancelled})
    if (stateText(state) == text) return state;
  return std::nullopt;
}

JSON Transfer::toJSON() const {
  JSON object = {
      {"id", id},
      {"name", name},
      {"connection", connection},
      {"isUpload", isUpload},
      {"bytes", bytes},
      {"total", total},
      // A non-finite number would be written as null and cost the whole file on reading.
      {"speed", std::isfinite(speed) ? speed : 0.0},
      {"state", stateText(state)},
      {"started", started.sinceReferenceDate()},
  };
  if (error) object["error"] = *error;
  if (moved) object["moved"] = moved->sinceReferenceDate();
  return object;
}

std::optional<Transfer> Transfer::fromJSON(const JSON& object) {
  using namespace platform;
  auto id = stringMember(object, "id");
  auto name = stringMember(object, "name");
  auto connection = stringMember(object, "connection");
  auto isUpload = boolMember(object, "isUpload");
  auto bytes = integerMember(object, "bytes");
  auto total = integerMember(object, "total");
  auto speed = numberMember(object, "speed");
  auto stateName = stringMember(object, "state");
  auto state = stateName ? stateFromText(*stateName) : std::nullopt;
  auto started = numberMember(object, "started");
  if (!id || !name || !connection || !isUpload || !bytes || !total || !speed || !state || !started)
    return std::nullopt;
  Transfer transfer{
      *id,         *name,  *connection, *isUpload,    *bytes,
      *total,      *speed, *state,      std::nullopt, Date::fromReferenceDate(*started),
      std::nullopt};
  if (const JSON* error = member(object, "error"); error && !error->is_null()) {
    if (!error->is_string()) return std::nullopt;
    transfer.error = error->get<std::string>();
  }
  if (const JSON* moved = member(object, "moved"); moved && !moved->is_null()) {
    if (!moved->is_number()) return std::nullopt;
    transfer.moved = Date::fromReferenceDate(moved->get<double>());
  }
  return transfer;
}

std::string Transfer::encodeList(const std::vector<Transfer>& transfers) {
  JSON document = JSON::array();
  for (const auto& transfer : transfers) document.push_back(transfer.toJSON());
  // Names come from remote listings; bytes that are not UTF-8 are replaced rather than
  // failing the whole write.
  return document.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

std::optional<std::vector<Transfer>> Transfer::decodeList(std::string_view bytes) {
  auto document = platform::parseJSON(bytes);
  if (!document || !document->is_array()) return std::nullopt;
  std::vector<Transfer> transfers;
  transfers.reserve(document->size());
  for (const auto& element : *document) {
    auto transfer = fromJSON(element);
    if (!transfer) return std::nullopt;
    transfers.push_back(std::move(*transfer));
  }
  return transfers;
}

// MARK: - TransferLog

TransferLog& TransferLog::shared() {
  static TransferLog log([] {
    std::string identifier;
    if (auto bundle = platform::Bundle::main()) identifier = bundle->identifier();
    if (identifier.empty()) identifier = "app";
    return folder() / (identifier + ".json");
  }());
  return log;
}

TransferLog::TransferLog(std::filesystem::path file, std::shared_ptr<const platform::Clock> clock)
    : url_(std::move(file)), clock_(clock ? std::move(clock) : platform::Clock::system()) {
  platform::createDirectories(url_.parent_path());
  transfers_ = readTransfers(url_);
  for (auto& transfer : transfers_) {
    if (transfer.state != Transfer::State::running) continue;
    // This process ended while the transfer ran; the file catches up with the next write.
    transfer.state = Transfer::State::failed;
    transfer.error = localized("Interrupted");
  }
}

std::string TransferLog::start(const std::string& name, const std::string& connection,
                               bool isUpload) {
  Transfer transfer;
  transfer.id = platform::makeUUID();
  transfer.name = name;
  transfer.connection = connection;
  transfer.isUpload = isUpload;
  transfer.started = clock_->now();
  auto id = transfer.id;
  append(std::move(transfer));
  flush(true);
  return id;
}

void TransferLog::append(Transfer transfer) {
  std::lock_guard guard(lock_);
  transfers_.push_back(std::move(transfer));
  if (transfers_.size() > maximumCount)
    transfers_.erase(transfers_.begin(), transfers_.end() - maximumCount);
}

void TransferLog::update(std::string_view id, std::int64_t bytes, std::int64_t total,
                         double speed) {
  {
    std::lock_guard guard(lock_);
    auto found = std::find_if(transfers_.begin(), transfers_.end(),
                              [&](const Transfer& transfer) { return transfer.id == id; });
    if (found != transfers_.end()) {
      if (found->bytes != bytes) found->moved = clock_->now();
      found->bytes = bytes;
      found->total = std::max(found->total, total);
      found->speed = speed;
    }
  }
  flush(false);
}

bool TransferLog::wasCancelled(std::string_view id) const {
  std::lock_guard guard(lock_);
  return std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& transfer) {
    return transfer.id == id && transfer.state == Transfer::State::cancelled;
  });
}

void TransferLog::finish(std::string_view id, std::exception_ptr error,
                         std::optional<std::string> cancelNote) {
  auto marker = cancelMarker(id, url_.parent_path());
  bool requested = error && exists(marker);
  // Work its own caller stopped (a download the user called off in the browser) was cancelled
  // too, not a failure with the cancellation's wording.
  bool cancelled = requested || (error && isCancellation(error));
  std::optional<std::string> description;
  if (!cancelled && error) description = errorText(error);
  if (requested) description = std::move(cancelNote);
  {
    std::lock_guard guard(lock_);
    auto found = std::find_if(transfers_.begin(), transfers_.end(),
                              [&](const Transfer& transfer) { return transfer.id == id; });
    if (found != transfers_.end()) {
      found->state = cancelled     ? Transfer::State::cancelled
                     : description ? Transfer::State::failed
                                   : Transfer::State::finished;
      found->error = description;
      found->speed = 0;
    }
  }
  if (marker) {
    std::error_code ignored;
    std::filesystem::remove(*marker, ignored);
  }
  flush(true);
}

void TransferLog::flush(bool force) {
  std::unique_lock guard(lock_);
  double now = clock_->uptime();
  if (!force && lastWrite_ && now - *lastWrite_ < writeInterval) return;
  lastWrite_ = now;
  ++wanted_;
  // The writer at work writes this change too before it stops.
  if (writing_) return;
  writing_ = true;
  while (written_ < wanted_) {
    auto snapshot = transfers_;
    auto wanted = wanted_;
    guard.unlock();
    try {
      // Rewritten at the start and the end of every file sent: a flush to the disk each time
      // held many small uploads up behind each other. The list only shows what went on; a
      // crash of the machine may cost it, never a file.
      platform::writeFileAtomically(url_, Transfer::encodeList(snapshot), 0600, false);
    } catch (const std::exception&) {
      // Dropped: the list in memory stays authoritative and the next write tries again.
    }
    guard.lock();
    written_ = wanted;
  }
  writing_ = false;
}

std::vector<Transfer> TransferLog::transfers() const {
  std::lock_guard guard(lock_);
  return transfers_;
}

std::filesystem::path TransferLog::folder() {
  return containerSubdirectory("Transfers");
}

std::vector<Transfer> TransferLog::loadAll() {
  return loadAll(folder());
}

std::vector<Transfer> TransferLog::loadAll(const std::filesystem::path& folder) {
  auto contents = scanFolder(folder);
  std::vector<Transfer> all;
  for (const auto& file : contents.transferFiles) {
    auto transfers = readTransfers(file);
    all.insert(all.end(), std::make_move_iterator(transfers.begin()),
               std::make_move_iterator(transfers.end()));
  }
  std::erase_if(all,
                [&](const Transfer& transfer) { return contents.hidden.contains(transfer.id); });
  std::stable_sort(all.begin(), all.end(),
                   [](const Transfer& a, const Transfer& b) { return a.started > b.started; });
  return all;
}

void TransferLog::removeOrphanMarkers(const std::filesystem::path& folder) {
  auto contents = scanFolder(folder);
  std::unordered_set<std::string> held;
  for (const auto& file : contents.transferFiles) {
    auto bytes = platform::readFile(file);
    auto transfers = bytes ? Transfer::decodeList(*bytes) : std::nullopt;
    if (!transfers) return;
    for (auto& transfer : *transfers) held.insert(std::move(transfer.id));
  }
  for (const auto& [id, marker] : contents.markers) {
    if (held.contains(id)) continue;
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
  }
}

std::optional<std::filesystem::path> TransferLog::cancelMarker(
    std::string_view id, const std::filesystem::path& folder) {
  return markerPath(id, ".cancel", folder);
}

std::optional<std::filesystem::path> TransferLog::hiddenMarker(
    std::string_view id, const std::filesystem::path& folder) {
  return markerPath(id, ".hidden", folder);
}

bool TransferLog::isCancelRequested(std::string_view id) {
  return isCancelRequested(id, folder());
}

bool TransferLog::isCancelRequested(std::string_view id, const std::filesystem::path& folder) {
  return exists(cancelMarker(id, folder));
}

bool TransferLog::requestCancel(std::string_view id) {
  return requestCancel(id, folder());
}

bool TransferLog::requestCancel(std::string_view id, const std::filesystem::path& folder) {
  return createMarker(cancelMarker(id, folder));
}

bool TransferLog::hide(std::string_view id) {
  return hide(id, folder());
}

bool TransferLog::hide(std::string_view id, const std::filesystem::path& folder) {
  return createMarker(hiddenMarker(id, folder));
}

}  // namespace tarnwick
