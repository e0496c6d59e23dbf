/*
 * Checks one multi-byte UTF-8 sequence by its lead byte, narrowing the second byte's range to
 * reject overlong forms, surrogates and code points above U+10FFFF, and builds the code point as
 * it goes.
 */
#include "json/utf8.h"

namespace varnodel::json::detail {

int utf8Sequence(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  const unsigned char lead = p[0];
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;       // overlong
    else if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;       // overlong
    else if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // Returns -i, the bytes read so far: E0 41 gives -1, and E2 82 at the end of input gives -2.
    if (p + i >= end) return -i;
    const unsigned char c = p[i];
    if (c < lo || c > hi) return -i;
    cp = (cp << 6) | (c & 0x3F);
    // Only the second byte has a narrowed range; later bytes accept 80..BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace varnodel::json::detail
