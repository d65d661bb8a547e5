/*
 * Puts UTF-8 text in capitals through ICU and cuts text already in capitals into runs that other
 * case tables cannot alter. The two steps are meant to follow one another: to_capitals checks and
 * converts a value, then plain_runs splits the result. The splitting relies on a set of characters
 * built from ICU's data on first use and shared, read-only, by later calls.
 */
#include "kit/letters.h"

#include <algorithm>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>


namespace {

bool well_formed(const std::string &value) {
  const auto *text = reinterpret_cast<const uint8_t *>(value.data());
  // The cast cannot wrap, since to_capitals checks the size against INT32_MAX first.
  int32_t length = static_cast<int32_t>(value.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(text, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool ascii(const std::string &value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool to_capitals(std::string *value) {
  // ASCII needs no tables: the mapping is "a" to "z" alone.
  if (ascii(*value)) {
    for (char &c : *value) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return true;
  }
  // ICU would pass ill-formed bytes through: refuse them first.
  if (value->size() > INT32_MAX || !well_formed(*value)) return false;
  // ICU writes to a separate string, so a failure leaves *value untouched.
  std::string capitals;
  capitals.reserve(value->size());
  icu::StringByteSink<std::string> sink(&capitals);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(value->data(), static_cast<int32_t>(value->size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return false;
  *value = std::move(capitals);
  return true;
}

namespace {

// Every character that is among the capitals of another character.
const icu::UnicodeSet &capitals_of_others() {
  static const icu::UnicodeSet set = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet changing(icu::UnicodeString(u"[:Changes_When_Uppercased:]"), status);
    icu::UnicodeSet capitals;
    for (int32_t r = 0; U_SUCCESS(status) && r < changing.getRangeCount(); ++r) {
      for (UChar32 c = changing.getRangeStart(r); c <= changing.getRangeEnd(r); ++c) {
        icu::UnicodeString upper(c);
        upper.toUpper(icu::Locale::getRoot());
        // Adds each character of the mapping: "ß" gives "SS", so "S" enters the set.
        capitals.addAll(upper);
      }
    }
    // Without ICU's tables nothing is plain beyond ASCII.
    if (U_FAILURE(status)) capitals.add(0x80, 0x10FFFF);
    // Freezing makes the set immutable, so threads can read it together without a lock.
    capitals.freeze();
    return capitals;
  }();
  return set;
}

}  // namespace

// "JOSÉ ANA" gives "JOS" and " ANA": É is the capital of é and is dropped.
std::vector<std::string> plain_runs(const std::string &capitals) {
  const icu::UnicodeSet &others = capitals_of_others();
  const auto *text = reinterpret_cast<const uint8_t *>(capitals.data());
  int32_t length = static_cast<int32_t>(std::min<size_t>(capitals.size(), INT32_MAX));
  std::vector<std::string> runs;
  std::string run;
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(text, i, length, c);
    // ASCII is tested apart because the set holds ASCII capitals too; a negative c, an ill-formed
    // sequence, ends the run.
    if (c >= 0 && (c < 0x80 || !others.contains(c))) {
      run.append(capitals, static_cast<size_t>(start), static_cast<size_t>(i - start));
      continue;
    }
    if (!run.empty()) runs.push_back(std::move(run));
    // A moved-from string has unspecified content, so it is emptied before reuse.
    run.clear();
  }
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}
