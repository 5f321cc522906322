#include "Shared/DateText.h"

#include <unicode/datefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

#include "Shared/Localization.h"

namespace tarnwick {

namespace {

// The script a locale is written in, filled in where the locale leaves it implied ("zh_TW"
// is Traditional, "zh" Simplified).
std::string likelyScript(const icu::Locale& locale) {
  icu::Locale full(locale);
  UErrorCode status = U_ZERO_ERROR;
  full.addLikelySubtags(status);
  return U_SUCCESS(status) ? full.getScript() : locale.getScript();
}

}  // namespace

icu::Locale textLocale() {
  auto desktop = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  auto chosen = icu::Locale::forLanguageTag(textLanguage(), status);
  if (U_FAILURE(status) || chosen.isBogus() || *chosen.getLanguage() == '\0') return desktop;
  if (std::string(chosen.getLanguage()) == desktop.getLanguage() &&
      likelyScript(chosen) == likelyScript(desktop))
    return desktop;
  return chosen;
}

std::string dateTimeText(platform::Date date) {
  // One format per thread, made again when the locale or the time zone changes: a folder
  // lists many dates.
  thread_local std::string madeFor;
  thread_local std::unique_ptr<icu::DateFormat> format;
  auto locale = textLocale();
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString zoneID;
  std::string key = locale.getName();
  if (zone) zone->getID(zoneID).toUTF8String(key += '|');
  if (!format || madeFor != key) {
    format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium,
                                                         icu::DateFormat::kShort, locale));
    madeFor = key;
  }
  if (!format) return platform::formatISO8601(date);
  icu::UnicodeString text;
  format->format(date.secondsSince1970 * 1000.0, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

}  // namespace tarnwick
