// The one pseudo-random sequence of the fixtures and the benchmark: a
// linear congruential generator, the same steps wherever it is used, so
// that every fixture made from it is the same on every platform.  Header
// only, and free of the checker and of the test framework.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fx {

struct lcg {
  uint32_t state;
  // The next state; callers take the bits they need from it (the high ones
  // are the better mixed).
  uint32_t next() {
    state = state * 1103515245u + 12345u;
    return state;
  }
};

// `n` bytes of the sequence started at `seed`, bits 16 to 23 of each step:
// incompressible, so deflate finds only the matches a fixture builds in on
// purpose.
inline std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  lcg g{seed};
  for (auto &x : b) x = uint8_t(g.next() >> 16);
  return b;
}

} // namespace fx
