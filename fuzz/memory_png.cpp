#include "memory_png.h"

#include <cstdlib>


FILE *open_bytes(const uint8_t *data, size_t size) {
  // fmemopen refuses a buffer of size 0 on some C libraries.
  if (size == 0) return fopen("/dev/null", "rb");
  return fmemopen(const_cast<uint8_t *>(data), size, "rb");
}

std::string text_of(char *data, size_t size) {
  std::string s(data != nullptr ? data : "", data != nullptr ? size : 0);
  free(data);
  return s;
}
