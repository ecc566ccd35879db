// A 32-bit big-endian value as PNG stores its lengths, types and CRCs.
#pragma once
#include <cstdint>

namespace chunkwarden {

inline uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

} // namespace chunkwarden
