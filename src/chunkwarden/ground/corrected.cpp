// Lookups in the lists that the corrections leave in the file record.
#include "ground/corrected.h"

#include "ground/file.h"

namespace chunkwarden {

bool chunk_corrected(const file *f, int64_t offset) {
  int32_t lo = 0;
  int32_t hi = f->corrected_count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (f->corrected_chunks[mid] < offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < f->corrected_count && f->corrected_chunks[lo] == offset;
}

int64_t offset_through_sites(const int64_t *sites, size_t count, bool inserted, int64_t offset) {
  size_t lo = 0, hi = count;
  if (!inserted) {
    // A removed site j has sites[j] - j bytes of the stream as read before
    // it: the sites before the byte are those with at most `offset`.
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (sites[mid] - static_cast<int64_t>(mid) <= offset) lo = mid + 1;
      else hi = mid;
    }
    return offset + static_cast<int64_t>(lo);
  }
  // The CR inserted at site j stands at sites[j] + j in the stream as read.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (sites[mid] + static_cast<int64_t>(mid) < offset) lo = mid + 1;
    else hi = mid;
  }
  if (lo < count && sites[lo] + static_cast<int64_t>(lo) == offset) return sites[lo];
  return offset - static_cast<int64_t>(lo);
}

int64_t input_offset(const file *f, int64_t offset) {
  if (offset < 0 || f->transfer_site_count == 0) return offset;
  return offset_through_sites(f->transfer_sites, size_t(f->transfer_site_count),
                              f->transfer_inserted, offset);
}

} // namespace chunkwarden
