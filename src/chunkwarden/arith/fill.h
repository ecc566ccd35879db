// The deterministic fill generator that scrubs every record.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

// Two words: [0] the low half, [1] the high half of the 64-bit state.
extern uint32_t fill_state[2];

void make_random_bytes(uint32_t generator[2], void *bytes, size_t count);
// Fills memory from the process-wide generator (used in place of zeroing);
// under valgrind the memory is then marked as never written.
void clear(void *pointer, size_t count);
// Marks memory as never written, as clear does, without filling it: for
// buffers that are always written before they are read, where the fill
// would cost more than the rest of the record's work.  Outside valgrind
// they keep what they held.
void scrub_unwritten(void *pointer, size_t count);

} // namespace chunkwarden
