#include "Platform/Foundation/Text.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stsearch.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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
      status = U_ZERO_ERROR;
      slot.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (slot) {
      slot->setStrength(icu::Collator::SECONDARY);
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
  fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(result);
  return result;
}

std::string asciiLowercased(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

bool caseInsensitiveContains(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  auto folded = fromUTF8(needle).foldCase(U_FOLD_CASE_DEFAULT);
  return fromUTF8(text).foldCase(U_FOLD_CASE_DEFAULT).indexOf(folded) >= 0;
}

bool caseInsensitiveContainsAny(std::string_view text,
                                std::initializer_list<std::string_view> needles) {
  if (needles.size() == 0) return false;
  auto folded = fromUTF8(text).foldCase(U_FOLD_CASE_DEFAULT);
  for (auto needle : needles)
    if (!needle.empty() && folded.indexOf(fromUTF8(needle).foldCase(U_FOLD_CASE_DEFAULT)) >= 0)
      return true;
  return false;
}

namespace {

bool isTrimmed(UChar32 c, TrimmedCharacters characters) {
  if (c == '\t') return true;
  auto type = u_charType(c);
  if (type == U_SPACE_SEPARATOR) return true;
  if (characters == TrimmedCharacters::spacesAndTabs) return false;
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || type == U_LINE_SEPARATOR ||
         type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string_view trimmed(std::string_view text, TrimmedCharacters characters) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isTrimmed(c, characters)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !isTrimmed(c, characters)) break;
    end = previous;
  }
  return text.substr(size_t(start), size_t(end - start));
}

std::string_view trimmedOf(std::string_view text, std::string_view characters) {
  auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

namespace {

// The length of the well-formed character at `bytes[i]`, or 0 with `bad` set to the length of
// the maximal ill-formed subsequence there (at least 1).
size_t characterLength(std::string_view bytes, size_t i, size_t& bad) {
  auto byte = static_cast<unsigned char>(bytes[i]);
  if (byte < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (byte >= 0xC2 && byte <= 0xDF) {
    length = 2;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    length = 3;
    if (byte == 0xE0) low = 0xA0;   // no overlong forms
    if (byte == 0xED) high = 0x9F;  // no surrogates
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    length = 4;
    if (byte == 0xF0) low = 0x90;
    if (byte == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  }
  size_t valid = 1;
  while (length > 0 && valid < length && i + valid < bytes.size()) {
    auto next = static_cast<unsigned char>(bytes[i + valid]);
    unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
    if (next < lo || next > hi) break;
    ++valid;
  }
  if (length > 0 && valid == length) return length;
  bad = valid;
  return 0;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  for (size_t i = 0, bad = 0; i < text.size();) {
    auto length = characterLength(text, i, bad);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string validUTF8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0, bad = 0; i < text.size();) {
    if (auto length = characterLength(text, i, bad)) {
      result.append(text.substr(i, length));
      i += length;
    } else {
      result.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return result;
}

size_t characterCount(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return text.size();
  auto unicode = fromUTF8(text);
  iterator->setText(unicode);
  size_t count = 0;
  for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next())
    ++count;
  return count;
}

}  // namespace tarnwick::platform
