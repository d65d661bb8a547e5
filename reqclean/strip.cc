/*
 * Decodes form text in one pass over one buffer, with a write position that never gets ahead of
 * the read position.
 */
#include "reqclean/strip.h"

#include "reqclean/hex.h"

extern "C" int strip(char *text) {
  if (text == nullptr) return 0;
  char *out = text;
  for (const char *in = text; *in != '\0'; ++in) {
    if (*in == '+') {
      *out++ = ' ';
      continue;
    }
    if (*in == '%') {
      int hi = hex_value(in[1]);
      // in[2] is read only after a valid first digit, so an escape cut off by the NUL is not read
      // past it.
      int lo = hi < 0 ? -1 : hex_value(in[2]);
      if (lo >= 0) {
        int byte = hi * 16 + lo;
        if (byte != '&' && byte != '%' && byte != 0) {
          *out++ = static_cast<char>(byte);
          in += 2;
          continue;
        }
      }
    }
    *out++ = *in;
  }
  *out = '\0';
  return static_cast<int>(out - text);
}
