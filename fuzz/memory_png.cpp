#include "memory_png.h"

FILE *open_bytes(const uint8_t *data, size_t size) {
  // fmemopen refuses a buffer of size 0 on some C libraries.
  if (size == 0) return fopen("/dev/null", "rb");
  return fmemopen(const_cast<uint8_t *>(data), size, "rb");
}
