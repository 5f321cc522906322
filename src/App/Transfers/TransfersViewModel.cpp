#include "App/Transfers/TransfersViewModel.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr const char* separator = " \u00B7 ";

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU's formatters are dear to make and the window formats thousands of sizes a second, so
// each thread keeps one per fraction-digit count for the locale it last saw.
icu::NumberFormat* numberFormat(int fractionDigits) {
  thread_local std::string locale;
  thread_local std::array<std::unique_ptr<icu::NumberFormat>, 3> formats;
  std::string current = icu::Locale::getDefault().getName();
  if (current != locale) {
    for (auto& format : formats) format.reset();
    locale = current;
  }
  auto& slot = formats[fractionDigits];
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !slot) return nullptr;
    slot->setMinimumFractionDigits(0);
    slot->setMaximumFractionDigits(fractionDigits);
  }
  return slot.get();
}

std::string numberText(double value, int fractionDigits) {
  if (auto* format = numberFormat(fractionDigits)) {
    icu::UnicodeString text;
    format->format(value, text);
    return utf8(text);
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", fractionDigits, value);
  return buffer;
}

}  // namespace

std::string fileSizeText(std::int64_t bytes) {
  if (bytes == 0) return localized("Zero KB");
  double magnitude = std::abs(static_cast<double>(bytes));
  if (magnitude < 1000) {
    auto count = numberText(static_cast<double>(bytes), 0);
    return magnitude == 1 ? localized("%@ byte", count) : localized("%@ bytes", count);
  }
  // Kilobytes in whole numbers, megabytes to one place, larger units to two, as file sizes
  // are shown on the desktop; a figure that rounds up to 1000 moves to the next unit.
  static constexpr std::array<const char*, 6> units{"%@ KB", "%@ MB", "%@ GB",
                                                    "%@ TB", "%@ PB", "%@ EB"};
  static constexpr std::array<int, 6> places{0, 1, 2, 2, 2, 2};
  double value = magnitude / 1000;
  size_t unit = 0;
  while (unit + 1 < units.size()) {
    double scale = std::pow(10, places[unit]);
    if (std::round(value * scale) / scale < 1000) break;
    value /= 1000;
    ++unit;
  }
  return localized(units[unit], numberText(bytes < 0 ? -value : value, places[unit]));
}

std::string shortTimeText(platform::Date date) {
  thread_local std::string locale;
  thread_local std::unique_ptr<icu::DateFormat> format;
  std::string current = icu::Locale::getDefault().getName();
  if (!format || current != locale) {
    format.reset(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
    locale = current;
  }
  if (!format) return {};
  icu::UnicodeString text;
  format->format(date.secondsSince1970 * 1000.0, text);
  return utf8(text);
}

bool isRemovable(const Transfer& transfer, const platform::Clock& clock) {
  return transfer.state != Transfer::State::running || transfer.isStalled(clock);
}

std::string transferStatusText(const Transfer& transfer, const platform::Clock& clock) {
  using State = Transfer::State;
  switch (transfer.state) {
    case State::finished:
      return transfer.connection + separator + fileSizeText(transfer.total) + separator +
             shortTimeText(transfer.started);
    case State::failed:
      if (transfer.error) return transfer.connection + separator + *transfer.error;
      return localized("%@ \u00B7 Failed", transfer.connection);
    case State::cancelled:
      return localized("%@ \u00B7 Cancelled", transfer.connection) +
             (transfer.error ? separator + *transfer.error : std::string());
    case State::running: break;
  }
  if (transfer.isStalled(clock)) {
    return localized("%@ \u00B7 %@ of %@ \u00B7 Waiting for the server…", transfer.connection,
                     fileSizeText(transfer.bytes), fileSizeText(transfer.total));
  }
  auto text = transfer.connection + separator +
              localized("%1$@ of %2$@", fileSizeText(transfer.bytes), fileSizeText(transfer.total));
  if (transfer.speed > 1024) {
    // A speed that no integer holds is no speed worth showing exactly; clamp it.
    double whole = std::min(std::trunc(transfer.speed), 9.0e18);
    text += separator + localized("%@/s", fileSizeText(static_cast<std::int64_t>(whole)));
  }
  return text;
}

TransferRow makeTransferRow(const Transfer& transfer, const platform::Clock& clock) {
  TransferRow row;
  row.transfer = transfer;
  // A failure shows as one at a glance, not as the direction it went.
  row.symbol = transfer.state == Transfer::State::failed ? "exclamationmark.triangle"
               : transfer.isUpload                       ? "arrow.up.circle"
                                                         : "arrow.down.circle";
  row.statusText = transferStatusText(transfer, clock);
  row.running = transfer.state == Transfer::State::running;
  if (row.running && transfer.total >= 1) {
    row.progress = static_cast<double>(std::min(transfer.bytes, transfer.total)) /
                   static_cast<double>(transfer.total);
    row.progress = std::max(0.0, *row.progress);
  }
  row.stalled = transfer.isStalled(clock);
  row.removable = isRemovable(transfer, clock);
  return row;
}

// MARK: - TransfersViewModel

std::shared_ptr<TransfersViewModel> TransfersViewModel::create(Options options) {
  return std::make_shared<TransfersViewModel>(Token{}, std::move(options));
}

TransfersViewModel::TransfersViewModel(Token, Options options)
    : folder_(options.folder.empty() ? TransferLog::folder() : std::move(options.folder)),
      clock_(options.clock ? std::move(options.clock) : platform::Clock::system()) {}

TransfersViewModel::~TransfersViewModel() {
  ticker_.reset();
}

void TransfersViewModel::appear() {
  reload();
  if (ticker_) return;
  std::weak_ptr<TransfersViewModel> weak = weak_from_this();
  tickQueued_->store(false);
  ticker_ = std::make_unique<std::jthread>(
      [weak, clock = clock_, queued = tickQueued_](std::stop_token stop) {
        try {
          for (;;) {
            clock->sleep(std::chrono::seconds(1), stop);
            if (queued->exchange(true)) continue;
            platform::MainQueue::shared().post([weak, queued] {
              queued->store(false);
              if (auto self = weak.lock()) self->tick();
            });
          }
        } catch (const platform::CancellationError&) {
        }
      });
}

void TransfersViewModel::disappear() {
  // The ticker wakes from its wait as soon as it is asked to stop.
  ticker_.reset();
  if (rows_.empty()) return;
  rows_.clear();
  observers_.notify();
}

void TransfersViewModel::tick() {
  // A re-read queued before the window went away finds nothing to do.
  if (ticker_) reload();
}

void TransfersViewModel::reload() {
  auto transfers = TransferLog::loadAll(folder_);
  // A row depends only on its transfer and on whether it is stalled: most rows are as they
  // were a second ago and keep their texts rather than formatting sizes and times again.
  std::unordered_map<std::string_view, const TransferRow*> previous;
  previous.reserve(rows_.size());
  for (const auto& row : rows_) previous.emplace(row.transfer.id, &row);
  std::vector<TransferRow> rows;
  rows.reserve(transfers.size());
  for (const auto& transfer : transfers) {
    auto found = previous.find(transfer.id);
    if (found != previous.end() && found->second->transfer == transfer &&
        found->second->stalled == transfer.isStalled(*clock_)) {
      rows.push_back(*found->second);
    } else {
      rows.push_back(makeTransferRow(transfer, *clock_));
    }
  }
  // Most seconds nothing moved: no redraw then.
  if (rows == rows_) return;
  rows_ = std::move(rows);
  observers_.notify();
}

const TransferRow* TransfersViewModel::row(const std::string& id) const {
  auto found = std::find_if(rows_.begin(), rows_.end(),
                            [&](const TransferRow& row) { return row.transfer.id == id; });
  return found == rows_.end() ? nullptr : &*found;
}

bool TransfersViewModel::canClear() const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [](const TransferRow& row) { return row.removable; });
}

void TransfersViewModel::writeMarkerFolder() const {
  // A failure shows when the marker cannot be written, which is not reported either.
  platform::createDirectories(folder_);
}

void TransfersViewModel::hide(const std::string& id) {
  writeMarkerFolder();
  TransferLog::hide(id, folder_);
  reload();
}

void TransfersViewModel::clear() {
  std::vector<std::string> removable;
  for (const auto& row : rows_)
    if (row.removable) removable.push_back(row.transfer.id);
  writeMarkerFolder();
  for (const auto& id : removable) TransferLog::hide(id, folder_);
  TransferLog::removeOrphanMarkers(folder_);
  reload();
}

void TransfersViewModel::cancel(const std::string& id) {
  const auto* shown = row(id);
  bool stalled = shown && shown->transfer.isStalled(*clock_);
  writeMarkerFolder();
  TransferLog::requestCancel(id, folder_);
  if (stalled) hide(id);
}

}  // namespace tarnwick
