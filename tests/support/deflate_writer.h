// Deflate data written bit by bit with the fixed Huffman codes, so that
// every literal, match and block boundary is exactly the one asked for:
// streams no compressor would make (a distance beyond the data, a match
// at a chosen window edge, stored blocks between coded ones).
#pragma once
#include <cstdint>
#include <vector>

#include <zlib.h>

namespace fx {

struct deflate_writer {
  std::vector<uint8_t> out;
  std::vector<uint8_t> produced; // what the data decodes to
  uint32_t acc = 0;
  unsigned n = 0;

  void bits(uint32_t value, unsigned count) { // LSB first
    for (unsigned i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(uint32_t value, unsigned count) { // Huffman code, MSB first
    for (unsigned i = count; i-- > 0;) put((value >> i) & 1);
  }
  void put(uint32_t bit) {
    acc |= bit << n;
    if (++n == 8) flush_byte();
  }
  // The bits so far padded to a whole byte.
  void flush_byte() {
    if (n == 0) return;
    out.push_back(uint8_t(acc));
    acc = 0;
    n = 0;
  }

  // The header of a block with the fixed codes.
  void fixed_block(bool final) {
    bits(final ? 1 : 0, 1);
    bits(1, 2);
  }
  void symbol(unsigned s) {
    if (s < 144)
      code(0x30 + s, 8);
    else if (s < 256)
      code(0x190 + s - 144, 9);
    else if (s < 280)
      code(s - 256, 7);
    else
      code(0xc0 + s - 280, 8);
  }
  void literal(uint8_t v) {
    symbol(v);
    produced.push_back(v);
  }
  void end_block() { symbol(256); }

  // A match of `length` bytes `distance` back; a distance beyond what has
  // been produced is written as asked (and decodes, in `produced`, as 0).
  void match(unsigned length, unsigned distance) {
    static const unsigned lbase[] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const unsigned lextra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const unsigned dbase[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                     33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const unsigned dextra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    unsigned l = 28;
    while (lbase[l] > length) --l;
    symbol(257 + l);
    bits(length - lbase[l], lextra[l]);
    unsigned d = 29;
    while (dbase[d] > distance) --d;
    code(d, 5);
    bits(distance - dbase[d], dextra[d]);
    for (unsigned i = 0; i < length; ++i)
      produced.push_back(distance <= produced.size() ? produced[produced.size() - distance] : 0);
  }

  // A stored block of `data` (at most 65535 bytes).
  void stored(const std::vector<uint8_t> &data, bool final) {
    bits(final ? 1 : 0, 1);
    bits(0, 2);
    flush_byte();
    const unsigned len = unsigned(data.size());
    for (unsigned v : {len & 0xff, len >> 8, ~len & 0xff, (~len >> 8) & 0xff})
      out.push_back(uint8_t(v));
    out.insert(out.end(), data.begin(), data.end());
    produced.insert(produced.end(), data.begin(), data.end());
  }

  // The zlib stream: a header declaring `window_bits` (FLEVEL 2, FCHECK
  // made right), the data, and the Adler-32 of what it decodes to.
  std::vector<uint8_t> zlib_stream(int window_bits) {
    flush_byte();
    const unsigned cmf = 0x08u | unsigned((window_bits - 8) << 4), flevel = 0x80u;
    std::vector<uint8_t> s;
    s.reserve(2 + out.size() + 4);
    s.push_back(uint8_t(cmf));
    s.push_back(uint8_t(flevel + 31 - ((cmf * 256u + flevel) % 31)));
    for (uint8_t byte : out) s.push_back(byte);
    const uint32_t adler =
        uint32_t(adler32(adler32(0, nullptr, 0), produced.data(), uInt(produced.size())));
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(uint8_t(adler >> shift));
    return s;
  }
};

} // namespace fx
