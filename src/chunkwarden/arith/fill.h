// The deterministic fill generator that scrubs every record.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

// The generator's state: [0] the low half, [1] the high half of the 64-bit
// state.  Each run has its own, in its run record, so that two runs on two
// threads never share one.
struct fill_generator {
  uint32_t state[2];
};

// Where every run's generator starts: the same run over the same files
// always makes the same noise.
constexpr fill_generator fill_start = {{0x12345678u, 0x9abcdef0u}};

void make_random_bytes(uint32_t generator[2], void *bytes, size_t count);
// Fills memory from `generator` (used in place of zeroing); under valgrind
// the memory is then marked as never written.
void clear(fill_generator *generator, void *pointer, size_t count);
// Marks memory as never written, as clear does, without filling it: for
// buffers that are always written before they are read, where the fill
// would cost more than the rest of the record's work.  Outside valgrind
// they keep what they held.
void scrub_unwritten(void *pointer, size_t count);

} // namespace chunkwarden
