// The chunk layer's part of the salvage read.
#include "chunks/salvage_read.h"

#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/corrected.h"
#include "ground/file.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"

namespace chunkwarden {

void salvage_note_IDAT(file *f, uint32_t length, bool crc_matches) {
  salvage_state *const s = f->salvage;
  if (s->next_uncovered && s->first_uncovered < 0) s->first_uncovered = int64_t(s->stream_bytes);
  s->next_uncovered = false;
  if (!crc_matches && s->first_bad_crc < 0) {
    s->first_bad_crc = int64_t(s->stream_bytes);
    // The input stands at the data of the next chunk: its header, this
    // chunk's CRC and data, and this chunk's own header lie before.
    const int64_t at = read_offset(f);
    if (at >= 0) s->bad_crc_offset = input_offset(f, at - 8 - 4 - int64_t{length} - 8);
  }
  if (!crc_matches) s->last_bad_crc_end = int64_t(s->stream_bytes + length);
  s->stream_bytes += length;
}

int64_t salvage_boundary(const salvage_state *s) {
  return s->first_bad_crc >= 0 ? s->first_bad_crc : s->first_uncovered;
}

void salvage_keep_chunk(file *f, const chunk *c) {
  salvage_state *const s = f->salvage;
  const uint32_t type = c->chunk_type;
  if (type == chunk_type_code("PLTE")) s->seen_PLTE = true;
  if (type == png_acTL) s->animated = true;
  // The header, the palette and its transparency go through libpng's own
  // records; the animation is left out, and nothing from the image data on
  // is kept.
  if ((type & ancillary_bit) == 0 || type == chunk_type_code("tRNS") || type == png_acTL ||
      type == png_fcTL || type == png_fdAT || f->feed.idat_passed || f->feed.idat != nullptr)
    return;
  if (s->chunk_count == salvage_chunks_max) return; // the copy goes without it
  salvage_chunk *const kept = &s->chunks[s->chunk_count++];
  kept->type = type;
  kept->length = c->chunk_length;
  kept->data_pos = c->chunk_data_pos;
  kept->rewrite_offset = c->rewrite_offset;
  kept->rewrite_length = c->rewrite_length;
  kept->rewrite[0] = c->rewrite_buffer[0];
  kept->rewrite[1] = c->rewrite_buffer[1];
  kept->before_PLTE = !s->seen_PLTE;
}

} // namespace chunkwarden
