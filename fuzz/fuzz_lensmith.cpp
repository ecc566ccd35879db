// Fuzz target: the lensmith filter on a stream held in memory.
//
// The output is never longer than the input and is written whenever the
// output can be.  It is the input, byte for byte at the same positions, up
// to where the filter stops, except in the length fields of iTXt chunks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "filter.h"
#include "memory_png.h"

namespace {

uint32_t be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// True when every byte where `out` differs from `in` lies in the length
// field of an iTXt chunk, walking the chunks of `out` after the signature.
bool differs_only_in_iTXt_lengths(const uint8_t *in, const uint8_t *out, size_t size) {
  size_t at = 0;
  uint64_t chunk = 8; // where the next chunk header starts
  while (at < size) {
    if (at == chunk && at + 8 <= size) {
      const bool is_iTXt = memcmp(out + at + 4, "iTXt", 4) == 0;
      if (!is_iTXt && memcmp(in + at, out + at, 4) != 0) return false;
      chunk += 12 + uint64_t(be32(out + at));
      at += 4;
      continue;
    }
    if (in[at] != out[at]) return false;
    ++at;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *in = open_bytes(data, size);
  char *out_data = nullptr;
  size_t out_size = 0;
  FILE *out = open_memstream(&out_data, &out_size);
  if (in == nullptr || out == nullptr) abort();

  const filter_result r = lensmith_filter(in, out);
  fclose(in);
  fclose(out);
  if (r.read_error != 0 || r.write_error != 0) abort();
  if (out_size > size) abort();
  if (!differs_only_in_iTXt_lengths(data, reinterpret_cast<uint8_t *>(out_data), out_size))
    abort();
  free(out_data);
  return 0;
}
