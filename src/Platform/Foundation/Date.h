#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// A moment as seconds since 1 January 1970 (UTC). File formats that count from
// 1 January 2001 convert with sinceReferenceDate / fromReferenceDate.
struct Date {
  static constexpr double referenceOffset = 978307200.0;  // 2001-01-01 minus 1970-01-01

  double secondsSince1970 = 0;

  static Date now();
  static Date fromReferenceDate(double seconds) { return Date{seconds + referenceOffset}; }
  double sinceReferenceDate() const { return secondsSince1970 - referenceOffset; }

  Date operator+(double seconds) const { return Date{secondsSince1970 + seconds}; }
  double operator-(const Date& other) const { return secondsSince1970 - other.secondsSince1970; }
  auto operator<=>(const Date&) const = default;
};

// "2024-05-01T12:30:00Z": whole seconds, UTC, the form every file of ours stores.
std::string formatISO8601(Date date);

// Reads the internet date-time form with whole seconds and a "Z" or "+hh:mm" zone;
// anything else (fractional seconds, missing zone, out-of-range fields) is rejected.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace tarnwick::platform
