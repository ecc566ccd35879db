// The salvage record and the test every layer asks.
#include "ground/salvage_record.h"

#include <cstdlib>

#include "ground/file.h"

namespace chunkwarden {

void salvage_state_init(salvage_state *s) {
  s->stream_unusable = false;
  s->layout.runs = nullptr;
  salvage_read_begin(s);
}

void salvage_layout_end(salvage_layout *l) {
  free(l->runs);
  l->runs = nullptr;
  l->run_count = 0;
  l->data_offset = -1;
  l->length = 0;
}

void salvage_read_begin(salvage_state *s) {
  s->active = false;
  s->stream_bytes = 0;
  s->first_bad_crc = -1;
  s->last_bad_crc_end = -1;
  salvage_layout_end(&s->layout);
  s->first_uncovered = -1;
  s->next_uncovered = false;
  s->bad_crc_offset = -1;
  s->seen_PLTE = false;
  s->animated = false;
  s->chunk_count = 0;
  // The image data's own state starts with the first IDAT chunk; a file
  // that stops before has none.
  s->stream.inflater = nullptr;
  s->stream.deflater_live = false;
  s->stream.handing_out = false;
  for (salvage_block_end &e : s->stream.ends) e.live = e.held = false;
  s->stream.latest_count = 0;
  s->stream.latest_next = 0;
  s->stream.input_at = -1;
  s->stream.checked_bytes = 0;
  s->stream.failure_offset = -1;
  s->stream.damage.open_block_bit = 16;
  s->stream.damage.end_after_bit = UINT64_MAX;
  s->stream.damage.last_end_bit = UINT64_MAX;
  s->stream.damage.end_in_chunk_bit = UINT64_MAX;
  s->stream.damage.chunk_end_bit = 0;
  s->stream.damage.fault_at = -1;
  s->stream.damage.history_length = 0;
  // What the counts of a read that ends before the image data ask.
  s->stream.input_done = false;
  s->stream.ended = false;
  s->stream.fault = false;
  s->stream.fault_checked = false;
}

bool salvaging(const file *f) { return f->salvage != nullptr && f->salvage->active; }

} // namespace chunkwarden
