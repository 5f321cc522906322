/*
 * Converts between moments and their ISO 8601 text. Parsing runs a cursor over the text through
 * two small readers, checks the ranges of the fields, then turns them into UTC seconds and takes
 * off the zone's offset. Failure at any stage gives nothing rather than a partly read date.
 */
#include "Platform/Foundation/Date.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarnwick::platform {

Date Date::now() {
  using namespace std::chrono;
  auto since = duration_cast<duration<double>>(system_clock::now().time_since_epoch());
  return Date{since.count()};
}

std::string formatISO8601(Date date) {
  // Rounds down, not towards zero, so a moment before 1970 falls in its own second: -0.5 becomes
  // -1 and is written 1969-12-31T23:59:59Z.
  auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buffer;
}

namespace {

// Moves `at` only on success. After a failure `value` may hold part of the number, so callers must
// not use it.
bool readDigits(std::string_view text, size_t& at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

bool expect(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// The month must be 1 to 12, as it indexes the table.
int daysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<Date> parseISO8601(std::string_view text) {
  size_t at = 0;
  int year, month, day, hour, minute, second;
  if (!readDigits(text, at, 4, year) || !expect(text, at, '-') || !readDigits(text, at, 2, month) ||
      !expect(text, at, '-') || !readDigits(text, at, 2, day) || !expect(text, at, 'T') ||
      !readDigits(text, at, 2, hour) || !expect(text, at, ':') ||
      !readDigits(text, at, 2, minute) || !expect(text, at, ':') ||
      !readDigits(text, at, 2, second))
    return std::nullopt;
  // The month is tested before daysInMonth is called with it; the order of these conditions keeps
  // month 00 or 13 out of its table.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  int offsetSeconds = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int oh, om;
    if (!readDigits(text, at, 2, oh) || !expect(text, at, ':') || !readDigits(text, at, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Positive east of UTC, hence subtracted below: 12:00:00+02:00 gives 7200 and becomes
    // 10:00:00Z.
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  std::time_t utc = timegm(&parts) - offsetSeconds;
  // Only what formatISO8601 can write back, years 0000 to 9999 in UTC, is read: an offset
  // may carry a date across either end.
  constexpr std::time_t firstWritable = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::time_t lastWritable = 253402300799;   // 9999-12-31T23:59:59Z
  // For example, 9999-12-31T23:30:00-01:00 would be 00:30 on the first day of year 10000, and is
  // rejected.
  if (utc < firstWritable || utc > lastWritable) return std::nullopt;
  return Date{static_cast<double>(utc)};
}

}  // namespace tarnwick::platform
