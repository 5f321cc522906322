/*
 * Compares, searches, lower-cases and counts UTF-8 text with ICU. The two comparisons share
 * collators cached per thread and differ just in how they treat digits, while the search sets up
 * its own collator at the same strength. Where ICU reports an error, the comparisons, the search
 * and the count fall back to simpler byte-based results.
 */
#include "Platform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stsearch.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace tarnwick::platform {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// The user's locale; the POSIX locale ("C") has no language, so it takes the root order
// (ICU's POSIX order puts every capital letter before every small one).
icu::Locale userLocale() {
  const icu::Locale& locale = icu::Locale::getDefault();
  if (std::string_view(locale.getName()) == "en_US_POSIX" || *locale.getLanguage() == 0)
    return icu::Locale::getRoot();
  return locale;
}

// ICU collators are not safe for concurrent use; each thread keeps its own.
icu::Collator* collator(bool numeric) {
  thread_local std::unique_ptr<icu::Collator> plain, withNumbers;
  auto& slot = numeric ? withNumbers : plain;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(icu::Collator::createInstance(userLocale(), status));
    if (U_FAILURE(status) || !slot) {
      // ICU calls do nothing when handed a status that already holds an error, so it is cleared
      // before the second try.
      status = U_ZERO_ERROR;
      slot.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (slot) {
      // Case is a tertiary difference and accents a secondary one, so "a" equals "A" but not "á".
      slot->setStrength(icu::Collator::SECONDARY);
      // Puts "file2" before "file10".
      if (numeric) slot->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
  }
  return slot.get();
}

int compareWith(icu::Collator* with, std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  auto result =
      with->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

}  // namespace

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view needle) {
  if (needle.empty() || text.empty()) return false;
  auto pattern = fromUTF8(needle);
  auto target = fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringSearch search(pattern, target, userLocale(), nullptr, status);
  if (U_FAILURE(status)) return lowercased(text).find(lowercased(needle)) != std::string::npos;
  search.getCollator()->setStrength(icu::Collator::SECONDARY);
  // The search has already prepared its pattern with the old strength; reset() makes it take up
  // the new one.
  search.reset();
  int32_t at = search.first(status);
  return U_SUCCESS(status) && at != USEARCH_DONE;
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
  return compareWith(collator(true), a, b);
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
  return compareWith(collator(false), a, b);
}

std::string lowercased(std::string_view text) {
  std::string result;
  fromUTF8(text).toLower().toUTF8String(result);
  return result;
}

size_t characterCount(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without an iterator the result is the number of bytes, which exceeds the character count for
  // non-ASCII text.
  if (U_FAILURE(status)) return text.size();
  auto unicode = fromUTF8(text);
  iterator->setText(unicode);
  size_t count = 0;
  // Each next() moves to the following boundary, so one step is one character: "e" with a
  // combining accent counts 1, and empty text ends at once with 0.
  for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next())
    ++count;
  return count;
}

}  // namespace tarnwick::platform
