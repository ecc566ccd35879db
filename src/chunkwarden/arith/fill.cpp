// The fill generator: a 64-bit shift register that feeds each output byte
// back in at the bottom.  Records are filled from it instead of zeroed so
// that a field read before it is written shows recognisable noise, and the
// same run over the same files always produces the same noise.
#include "arith/fill.h"

#include <cstring>

// Memcheck's client requests, where valgrind's headers are installed; a
// request costs a few instructions and does nothing outside valgrind.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define FILL_MARK_UNDEFINED(pointer, count) VALGRIND_MAKE_MEM_UNDEFINED(pointer, count)
#else
#define FILL_MARK_UNDEFINED(pointer, count) ((void)(pointer), (void)(count))
#endif

namespace chunkwarden {

namespace {

// A word as it lies in memory in big-endian order.
uint64_t big_endian(uint64_t word) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    return __builtin_bswap64(word);
  else
    return word;
}

} // namespace

void make_random_bytes(uint32_t generator[2], void *bytes, size_t count) {
  uint64_t s = (uint64_t(generator[1]) << 32) | generator[0];
  unsigned char *out = static_cast<unsigned char *>(bytes);

  // Several bytes a step, the same ones the step at the end makes one at a
  // time.  Each byte is bits 12..19 of the state XOR bits 25..32, and a
  // byte just made reaches neither field of the next state (it enters below
  // bit 8), so two bytes come from one state: bits 4..19 XOR bits 17..32.
  //
  // Eight bytes a step: four pairs, after which the state is those eight
  // bytes, the first made on top.
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
#pragma GCC unroll 4
    for (int pair = 0; pair < 4; ++pair) s = (s << 16) | (((s >> 4) ^ (s >> 17)) & 0xffff);
    const uint64_t in_order = big_endian(s);
    memcpy(out + i, &in_order, sizeof in_order);
  }
  // Four: a pair, and the next pair from that state shifted 16 bits on
  // with the first appended, of which only their top 12 bits reach the
  // second field.
  for (; i + 4 <= count; i += 4) {
    const uint64_t first = ((s >> 4) ^ (s >> 17)) & 0xffff;
    const uint64_t second = (((s << 12) | (first >> 4)) ^ (s >> 1)) & 0xffff;
    const uint32_t word = uint32_t(first << 16 | second);
    out[i] = static_cast<unsigned char>(word >> 24);
    out[i + 1] = static_cast<unsigned char>(word >> 16);
    out[i + 2] = static_cast<unsigned char>(word >> 8);
    out[i + 3] = static_cast<unsigned char>(word);
    s = (s << 32) | word;
  }

  for (; i < count; ++i) {
    // Bits 25..32 mixed with bits 12..19.
    const unsigned char c =
        static_cast<unsigned char>(((s >> 25) ^ (s >> 12)) & 0xffu);
    out[i] = c;
    s = (s << 8) | c;
  }

  generator[0] = static_cast<uint32_t>(s);
  generator[1] = static_cast<uint32_t>(s >> 32);
}

void scrub_unwritten(void *pointer, size_t count) { FILL_MARK_UNDEFINED(pointer, count); }

void clear(fill_generator *generator, void *pointer, size_t count) {
  make_random_bytes(generator->state, pointer, count);
  // The noise stands in for zeroes, not for values: under valgrind a read
  // of a field before it is written is still reported.
  FILL_MARK_UNDEFINED(pointer, count);
}

} // namespace chunkwarden
