// Deflate streams that fail in every way inflate can fail, written bit by
// bit (deflate_writer.h), with the failure at a chosen byte: for the tests
// that compare the bulk zlib check with the one-byte step.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "deflate_writer.h"
#include "noise.h"

namespace fx {

// Every way a stream can fail, written bit by bit after a prefix: empty
// stored blocks (bytes that put nothing out), a stored block of data and a
// fixed block with a match 300 bytes back (too far for 256 bytes).
enum failure {
  BLOCK_TYPE,         // "invalid block type"
  STORED_LENGTHS,     // "invalid stored block lengths"
  CODE_LENGTHS_SET,   // "invalid code lengths set"
  TOO_MANY_LENGTHS,   // "too many length or distance symbols"
  TOO_MANY_DISTANCES, // the same, for 31 distance codes
  REPEAT_FIRST,       // "invalid bit length repeat": nothing to repeat
  REPEAT_PAST,        // the same: a repeat past the last length
  NO_END_CODE,        // "invalid code -- missing end-of-block"
  LENGTHS_SET,        // "invalid literal/lengths set"
  DISTANCES_SET,      // "invalid distances set"
  LENGTH_CODE,        // "invalid literal/length code"
  DISTANCE_CODE,      // "invalid distance code"
  FAR_AT_15,          // "invalid distance too far back" for every window
  DATA_CHECK,         // "incorrect data check"
  RAN_OUT,            // the data ends early
  EXTRA_BYTES,        // bytes after the end
  FAILURES_END
};

// zlib's message for each, as inflate gives it.
inline const char *const failure_messages[FAILURES_END] = {
    "invalid block type",
    "invalid stored block lengths",
    "invalid code lengths set",
    "too many length or distance symbols",
    "too many length or distance symbols",
    "invalid bit length repeat",
    "invalid bit length repeat",
    "invalid code -- missing end-of-block",
    "invalid literal/lengths set",
    "invalid distances set",
    "invalid literal/length code",
    "invalid distance code",
    "invalid distance too far back",
    "incorrect data check",
    nullptr,
    nullptr,
};

// A failing stream and what the data before its failure decodes to.
struct failing {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> produced;
};

// A dynamic block header up to its code length code: HLIT, HDIST, and the
// code length code lengths 2 for 0, 1, 16 and 18 (codes 00, 01, 10, 11).
inline void dynamic_header(deflate_writer &w, unsigned hlit, unsigned hdist) {
  w.bits(1, 1);
  w.bits(2, 2);
  w.bits(hlit, 5);
  w.bits(hdist, 5);
  w.bits(15, 4); // all 19 code length code lengths
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int symbol : order) w.bits(symbol == 0 || symbol == 1 || symbol == 16 || symbol == 18 ? 2 : 0, 3);
}
inline void length_one(deflate_writer &w) { w.code(1, 2); }
inline void zeros(deflate_writer &w, unsigned count) { // 11..138
  w.code(3, 2);
  w.bits(count - 11, 7);
}

// The stream, whose failure (or end, or cut) lies at about byte `at`.
inline failing failing_stream(failure f, size_t at, int label) {
  deflate_writer w;
  const size_t room = at - 2 - 10 - 300; // header, the stored block's own 5, the fixed block
  for (size_t i = 0; i < room / 5; ++i) w.stored({}, false);
  std::vector<uint8_t> data = noise(300 + room % 5, uint32_t(at));
  data[0] = 0; // a filter byte, for image data of one row
  w.stored(data, false);
  w.fixed_block(false);
  w.match(10, 300);
  w.end_block();
  switch (f) {
  case BLOCK_TYPE:
    w.bits(1, 1);
    w.bits(3, 2);
    break;
  case STORED_LENGTHS:
    w.bits(1, 1);
    w.bits(0, 2);
    w.flush_byte();
    for (uint8_t b : {0x10, 0x00, 0xef, 0xef}) w.out.push_back(b);
    break;
  case CODE_LENGTHS_SET:
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 14);
    for (int i = 0; i < 19; ++i) w.bits(1, 3);
    break;
  case TOO_MANY_LENGTHS: dynamic_header(w, 30, 0); break;
  case TOO_MANY_DISTANCES: dynamic_header(w, 0, 30); break;
  case REPEAT_FIRST:
    dynamic_header(w, 0, 0);
    w.code(2, 2);
    w.bits(0, 2);
    break;
  case REPEAT_PAST:
    dynamic_header(w, 0, 0);
    zeros(w, 138);
    zeros(w, 138);
    break;
  case NO_END_CODE:
    dynamic_header(w, 0, 0);
    zeros(w, 138);
    zeros(w, 120);
    break;
  case LENGTHS_SET:
    dynamic_header(w, 0, 0);
    for (int i = 0; i < 258; ++i) length_one(w);
    break;
  case DISTANCES_SET:
    dynamic_header(w, 0, 2);
    length_one(w); // literal 0
    zeros(w, 138);
    zeros(w, 117);
    length_one(w); // the end code
    for (int i = 0; i < 3; ++i) length_one(w);
    break;
  case LENGTH_CODE:
    w.fixed_block(true);
    w.symbol(286);
    break;
  case DISTANCE_CODE:
    w.fixed_block(true);
    w.symbol(257);
    w.code(30, 5);
    break;
  case FAR_AT_15:
    w.fixed_block(true);
    w.match(3, unsigned(w.produced.size()) + 1);
    w.end_block();
    break;
  default:
    w.fixed_block(true);
    w.literal('z');
    w.end_block();
    break;
  }
  std::vector<uint8_t> stream = w.zlib_stream(label);
  if (f == DATA_CHECK) stream.back() ^= 0x01;
  if (f == RAN_OUT) stream.resize(std::min(at, stream.size() - 1));
  if (f == EXTRA_BYTES) stream.insert(stream.end(), {0x55, 0x66});
  return {stream, w.produced};
}

} // namespace fx
