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

int64_t input_offset(const file *f, int64_t offset) {
  if (offset < 0 || f->transfer_site_count == 0) return offset;
  const int64_t *sites = f->transfer_sites;
  if (!f->transfer_inserted) {
    // A CR removed at input offset s moves every later byte one back.
    int64_t at = offset;
    for (int64_t i = 0; i < f->transfer_site_count && sites[i] <= at; ++i) ++at;
    return at;
  }
  // A CR inserted before input offset s: in the stream as read it stands
  // at s plus the CRs inserted before it.
  int64_t inserted = 0;
  while (inserted < f->transfer_site_count && sites[inserted] + inserted < offset) ++inserted;
  return offset - inserted;
}

} // namespace chunkwarden
