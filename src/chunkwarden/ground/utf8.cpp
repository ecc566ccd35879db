// Valid UTF-8 sequences.
#include "ground/utf8.h"

namespace chunkwarden {

int utf8_length(const unsigned char *p, size_t left) {
  const unsigned b = p[0];
  // The bound is tested before p[i] is read, so a sequence cut short gives 0 and nothing past the
  // end is touched.
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xc0) == 0x80; };
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    const unsigned lo = b == 0xe0 ? 0xa0 : 0x80; // no overlong forms
    const unsigned hi = b == 0xed ? 0x9f : 0xbf; // no surrogates
    // cont(1) comes first because it guards the reads of p[1]. The bytes e0 9f bf give 0, since 9f
    // is below a0.
    return cont(1) && p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    const unsigned lo = b == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = b == 0xf4 ? 0x8f : 0xbf; // nothing above U+10FFFF
    return cont(1) && p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

} // namespace chunkwarden
