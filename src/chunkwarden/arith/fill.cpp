// The fill generator: a 64-bit shift register that feeds each output byte
// back in at the bottom.  Records are filled from it instead of zeroed so
// that a field read before it is written shows recognisable noise, and the
// same run over the same files always produces the same noise.
#include "arith/fill.h"

// Memcheck's client requests, where valgrind's headers are installed; a
// request costs a few instructions and does nothing outside valgrind.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define FILL_MARK_UNDEFINED(pointer, count) VALGRIND_MAKE_MEM_UNDEFINED(pointer, count)
#else
#define FILL_MARK_UNDEFINED(pointer, count) ((void)(pointer), (void)(count))
#endif

uint32_t fill_state[2] = {0x12345678u, 0x9abcdef0u};

void make_random_bytes(uint32_t generator[2], void *bytes, size_t count) {
  uint64_t s = (uint64_t(generator[1]) << 32) | generator[0];
  unsigned char *out = static_cast<unsigned char *>(bytes);

  for (size_t i = 0; i < count; ++i) {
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

void clear(void *pointer, size_t count) {
  make_random_bytes(fill_state, pointer, count);
  // The noise stands in for zeroes, not for values: under valgrind a read
  // of a field before it is written is still reported.
  FILL_MARK_UNDEFINED(pointer, count);
}
