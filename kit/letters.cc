/*
 * Puts UTF-8 text in capitals, by a plain loop for ASCII and by ICU for the rest. The ICU result
 * is built in a separate string and replaces the value only on success, so a failure leaves the
 * value as it was.
 */
#include "kit/letters.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utf8.h>


namespace {

bool well_formed(const std::string &value) {
  const auto *text = reinterpret_cast<const uint8_t *>(value.data());
  int32_t length = static_cast<int32_t>(value.size());
  for (int32_t i = 0; i < length;) {
    // U8_NEXT moves i past one sequence and makes c negative when it is ill-formed.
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
  std::string capitals;
  capitals.reserve(value->size());
  icu::StringByteSink<std::string> sink(&capitals);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is the root one, so "i" becomes "I" whatever the host's language.
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(value->data(), static_cast<int32_t>(value->size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return false;
  *value = std::move(capitals);
  return true;
}
