// The resynchronisation after the damage, on the image's side: the race
// and the count (zcheck/resync.h) over the stream's bytes read back from
// the input (feed/salvage_input.h), where the decoded
// bytes lie in the image, and the rows made from them with a known flag on
// every byte.
#include "feed/salvage_resync.h"
#include "feed/salvage_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arith/image_size.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/salvage_record.h"
#include "zcheck/resync.h"

namespace chunkwarden {

namespace {

// Known filter bytes, each at most 4, that make a decoding whose codes may
// not be the stream's own count as proven: a random one would pass with
// odds of (5/256)^3, on top of ending exactly where the Adler-32 starts.
constexpr uint32_t filters_that_prove = 3;

// ---- the rows ----------------------------------------------------------------

unsigned paeth(unsigned a, unsigned b, unsigned c) {
  const int p = int(a) + int(b) - int(c);
  const int pa = abs(p - int(a)), pb = abs(p - int(b)), pc = abs(p - int(c));
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The filtered bytes of the next row, from where they come: the trusted
// history, nothing (the bytes between it and the meeting point), or the
// decoder.
void gather_row(salvage_resync *rs) {
  salvage_resync_rows *const r = &rs->rows;
  const size_t size = rs->image.rowbytes + 1;
  size_t i = 0;
  r->raw_whole = r->position >= rs->meet_position;
  while (i < size) {
    const uint64_t at = r->position + i;
    if (at < rs->meet_position) {
      const uint64_t history_start = rs->history_end - rs->history_length;
      const bool known = at >= history_start && at < rs->history_end;
      r->raw[i] = known ? rs->history[at - history_start] : 0;
      r->raw_known[i] = known ? 1 : 0;
      ++i;
      continue;
    }
    const unsigned char *bytes, *known;
    size_t n = r->failed ? 0 : resync_decoder_pull(r->decoder, &bytes, &known);
    if (n == 0) {
      // The decoder ended short of the row: nothing more is known.
      r->failed = true;
      r->raw_whole = false;
      memset(r->raw_known + i, 0, size - i);
      break;
    }
    if (n > size - i) n = size - i;
    memcpy(r->raw + i, bytes, n);
    if (known == nullptr) {
      memset(r->raw_known + i, 1, n);
    } else {
      memcpy(r->raw_known + i, known, n);
      r->raw_whole = r->raw_whole && memchr(known, 0, n) == nullptr;
    }
    resync_decoder_consume(r->decoder, n);
    i += n;
  }
  r->position += size;
}

// A row whose bytes and what its filter reads are all known.
void unfilter_known(salvage_resync_rows *r, unsigned filter, size_t n, size_t bpp) {
  const unsigned char *const raw = r->raw + 1, *const up = r->above;
  unsigned char *const out = r->line;
  switch (filter) {
  case 0:
    memcpy(out, raw, n);
    break;
  case 1:
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(raw[i] + (i >= bpp ? out[i - bpp] : 0));
    break;
  case 2:
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(raw[i] + up[i]);
    break;
  case 3:
    for (size_t i = 0; i < n; ++i)
      out[i] = uint8_t(raw[i] + ((unsigned(i >= bpp ? out[i - bpp] : 0) + up[i]) >> 1));
    break;
  default:
    for (size_t i = 0; i < n; ++i)
      out[i] = uint8_t(raw[i] + paeth(i >= bpp ? out[i - bpp] : 0, up[i], i >= bpp ? up[i - bpp] : 0));
    break;
  }
  memset(r->line_known, 1, n);
  r->line_whole = true;
  r->line_none = n == 0;
}

// The row gathered, unfiltered into line / line_known.
void unfilter_row(salvage_resync *rs) {
  salvage_resync_rows *const r = &rs->rows;
  const size_t n = rs->image.rowbytes, bpp = r->bpp;
  const unsigned filter = r->raw[0];
  const unsigned char *const raw = r->raw + 1, *const raw_known = r->raw_known + 1;
  if (r->raw_known[0]) ++rs->known_filters;
  if (r->raw_known[0] && filter > 4) ++rs->bad_filters;
  // A filter that reads the row above, and none of it known: nothing is.
  const bool needs_above = filter >= 2;
  if (!r->raw_known[0] || filter > 4 || (needs_above && r->above_none)) {
    memset(r->line_known, 0, n);
    r->line_whole = n == 0;
    r->line_none = true;
    return;
  }
  // Every byte it reads known: the plain unfilter.
  if (r->raw_whole && (!needs_above || r->above_whole)) {
    unfilter_known(r, filter, n, bpp);
    return;
  }
  bool whole = true, none = true;
  for (size_t i = 0; i < n; ++i) {
    const bool left = i >= bpp;
    const unsigned a = left ? r->line[i - bpp] : 0, b = r->above[i], c = left ? r->above[i - bpp] : 0;
    const bool ka = !left || r->line_known[i - bpp], kb = r->above_known[i] != 0,
               kc = !left || r->above_known[i - bpp];
    unsigned v = raw[i];
    bool k = raw_known[i] != 0;
    switch (filter) {
    case 1: v += a; k = k && ka; break;
    case 2: v += b; k = k && kb; break;
    case 3: v += (a + b) >> 1; k = k && ka && kb; break;
    case 4: v += paeth(a, b, c); k = k && ka && kb && kc; break;
    default: break;
    }
    r->line[i] = uint8_t(v);
    r->line_known[i] = k ? 1 : 0;
    whole = whole && k;
    none = none && !k;
  }
  r->line_whole = whole;
  r->line_none = none;
}

// A pixel of the row just made is known when all its bytes are; a packed
// one when its byte is, and (with a palette) its index has an entry.
bool pixel_known(const salvage_resync *rs, uint32_t x) {
  const salvage_resync_rows *const r = &rs->rows;
  const salvage_resync_image &im = rs->image;
  if (im.depth < 8) {
    const size_t bit = size_t(x) * size_t(im.depth);
    if (!r->line_known[bit / 8]) return false;
    if (im.color != 3) return true;
    const unsigned index = (unsigned(r->line[bit / 8]) >> (8 - size_t(im.depth) - bit % 8)) &
                           ((1u << im.depth) - 1);
    return int(index) < im.palette_entries;
  }
  const size_t from = size_t(x) * r->bpp;
  for (size_t i = 0; i < r->bpp; ++i)
    if (!r->line_known[from + i]) return false;
  return im.color != 3 || int(r->line[from]) < im.palette_entries;
}

// The known pixels of the row just made.
uint32_t known_pixels(const salvage_resync *rs) {
  const salvage_resync_rows *const r = &rs->rows;
  if (r->line_whole && rs->image.color != 3) return rs->image.width;
  if (r->line_none) return 0;
  uint32_t known = 0;
  for (uint32_t x = 0; x < rs->image.width; ++x) known += pixel_known(rs, x) ? 1 : 0;
  return known;
}

void next_above(salvage_resync_rows *r) {
  unsigned char *t = r->above;
  r->above = r->line;
  r->line = t;
  t = r->above_known;
  r->above_known = r->line_known;
  r->line_known = t;
  r->above_whole = r->line_whole;
  r->above_none = r->line_none;
}

// The rows made up to row y, each counted; after the last one, whether the
// decoder gave exactly the image's bytes.
void rows_reach(salvage_resync *rs, uint32_t y) {
  salvage_resync_rows *const r = &rs->rows;
  if (r->decoder == nullptr) return;
  while (r->next_row <= y && r->next_row < rs->image.height) {
    if (r->next_row > rs->image.first_row) next_above(r);
    gather_row(rs);
    unfilter_row(rs);
    ++r->next_row;
    const uint32_t known = known_pixels(rs);
    rs->pixels += known;
    if (known == rs->image.width) ++rs->whole_rows;
    if (r->next_row == rs->image.height) {
      const unsigned char *bytes, *flags;
      rs->complete = !r->failed && !resync_decoder_failed(r->decoder) &&
                     resync_decoder_pull(r->decoder, &bytes, &flags) == 0 &&
                     !resync_decoder_failed(r->decoder) &&
                     resync_decoder_bit(r->decoder) ==
                         reinterpret_cast<const resync_found *>(rs->found)->end_bit;
    }
  }
}

// Starts the rows at first_row; false when memory runs out.
bool rows_start(salvage_resync *rs) {
  salvage_resync_rows *const r = &rs->rows;
  const size_t n = rs->image.rowbytes + 1;
  salvage_input *const stream = salvage_input_new(rs->f);
  r->decoder = stream == nullptr ? nullptr
                                 : resync_decoder_new(&stream->source,
                                                      reinterpret_cast<resync_found *>(rs->found),
                                                      rs->meet_position, rs->history,
                                                      rs->history_length, rs->history_end);
  // The decoder reads through the stream record for as long as it lives:
  // both are freed together.
  rs->found_stream = stream;
  r->above = static_cast<unsigned char *>(calloc(n, 1));
  r->above_known = static_cast<unsigned char *>(malloc(n));
  r->line = static_cast<unsigned char *>(calloc(n, 1));
  r->line_known = static_cast<unsigned char *>(calloc(n, 1));
  r->raw = static_cast<unsigned char *>(malloc(n));
  r->raw_known = static_cast<unsigned char *>(malloc(n));
  if (r->decoder == nullptr || r->above == nullptr || r->above_known == nullptr ||
      r->line == nullptr || r->line_known == nullptr || r->raw == nullptr || r->raw_known == nullptr)
    return false;
  memset(r->above_known, 1, n);
  if (rs->row_above != nullptr) memcpy(r->above, rs->row_above, rs->image.rowbytes);
  r->above_whole = true;
  r->above_none = false;
  rs->pixels = rs->whole_rows = rs->bad_filters = rs->known_filters = 0;
  rs->complete = false;
  r->position = uint64_t(rs->image.first_row) * n;
  r->next_row = rs->image.first_row;
  const int bits = bits_per_pixel(uint8_t(rs->image.color), uint8_t(rs->image.depth));
  r->bpp = bits >= 8 ? size_t(bits / 8) : 1;
  r->failed = false;
  return true;
}

void rows_end(salvage_resync *rs) {
  salvage_resync_rows *const r = &rs->rows;
  resync_decoder_free(r->decoder);
  free(rs->found_stream);
  rs->found_stream = nullptr;
  free(r->above);
  free(r->above_known);
  free(r->line);
  free(r->line_known);
  free(r->raw);
  free(r->raw_known);
  memset(r, 0, sizeof *r);
}

// The pass that counts: every row made, its known pixels counted.
void count_rows(salvage_resync *rs) {
  rows_end(rs);
  if (rows_start(rs)) rows_reach(rs, rs->image.height - 1);
  rows_end(rs);
}

// What a pass over every row says: a known filter byte past 4 says the
// decoding is not the stream's own, and so does a decoder that does not
// give exactly the image's bytes; where the codes may not be the stream's
// own, too few known filter bytes leave it unproven.
void settle(salvage_resync *rs) {
  rs->counted = true;
  if (rs->bad_filters > 0 || !rs->complete) {
    rs->state = rs->failure;
    rs->pixels = rs->whole_rows = 0;
  } else if (!rs->sure && rs->known_filters < filters_that_prove) {
    rs->state = SALVAGE_RESYNC_UNVERIFIED;
  }
}

} // namespace

void salvage_resync_init(salvage_resync *rs) {
  memset(rs, 0, sizeof *rs);
  rs->state = SALVAGE_RESYNC_NONE;
  rs->offset = -1;
}

namespace {

// The bytes of the image's rows, filter bytes included.
uint64_t image_bytes_of(const salvage_resync_image &im) {
  return image_bytes_through(im.width, im.height,
                             uint16_t(bits_per_pixel(uint8_t(im.color), uint8_t(im.depth))), -1,
                             im.height - 1);
}

// The record of a search, in place of the last one's (rs->found); null
// when memory runs out.
resync_found *fresh_found(salvage_resync *rs) {
  resync_found *const found = static_cast<resync_found *>(calloc(1, sizeof(resync_found)));
  if (found == nullptr) return nullptr;
  free(rs->found);
  rs->found = reinterpret_cast<unsigned char *>(found);
  return found;
}

// One try, from the header at `block_bit` and the 64 starts from `start`:
// true when it took hold, to be settled by a pass over the rows.  `sure`:
// that header's codes are the stream's own where the starts lie.
// *header_end, unless null: where the header ended (0: it did not decode).
bool try_resync(salvage_resync *rs, uint64_t block_bit, uint64_t start, bool sure,
                uint64_t boundary_bit, uint64_t *header_end) {
  file *const f = rs->f;
  const salvage_state *const ss = f->salvage;
  if (header_end != nullptr) *header_end = 0;
  salvage_input *const stream = salvage_input_new(f);
  resync_found *const found = stream != nullptr ? fresh_found(rs) : nullptr;
  if (found == nullptr) {
    free(stream);
    return false;
  }
  resync_find(&stream->source, block_bit, start * 8, found);
  free(stream);
  if (header_end != nullptr && found->outcome != RESYNC_NO_CODES) *header_end = found->header_end;
  if (found->header_end > boundary_bit) sure = false;
  // Fixed codes decode noise as readily as data: not where they may not
  // be the stream's own.
  if (found->outcome != RESYNC_HELD || (!sure && found->fixed)) return false;
  // The end: the final block ends exactly where the Adler-32 starts (a
  // stream with bytes after its check value is not resynchronised: a parse
  // that ran on past the true end would place them), and the bytes from
  // the meeting point fit after the trusted ones.
  const uint64_t end_byte = (found->end_bit + 7) / 8;
  const uint64_t length = ss->layout.length;
  const uint64_t image_bytes = image_bytes_of(rs->image);
  if (end_byte + 4 != length || found->produced > image_bytes) return false;
  rs->meet_position = image_bytes - found->produced;
  if (rs->meet_position < rs->history_end || rs->meet_position < found->reach) return false;
  rs->offset = salvage_input_offset(f, found->meet.bit / 8);
  rs->bit = int(found->meet.bit % 8);
  // The pass over the rows that writes the copy (or one of its own)
  // counts them and settles it.
  rs->state = SALVAGE_RESYNC_PROVEN;
  rs->sure = sure;
  rs->counted = false;
  return true;
}

// With --salvage=all, where the damaged block cannot be passed: a later
// block start from `start` on, taken only where the stream decodes from it
// to its end exactly, into bytes that fit after the trusted ones; what it
// gives is unverified at best.
bool try_block_start(salvage_resync *rs, uint64_t start) {
  file *const f = rs->f;
  salvage_input *const stream = salvage_input_new(f);
  resync_found *const found = stream != nullptr ? fresh_found(rs) : nullptr;
  if (found == nullptr) {
    free(stream);
    return false;
  }
  const uint64_t image_bytes = image_bytes_of(rs->image);
  resync_find_block(&stream->source, start * 8, image_bytes, rs->history_end, found);
  free(stream);
  if (found->outcome != RESYNC_HELD) return false;
  rs->meet_position = image_bytes - found->produced;
  rs->offset = salvage_input_offset(f, found->meet.bit / 8);
  rs->bit = int(found->meet.bit % 8);
  rs->state = SALVAGE_RESYNC_UNVERIFIED;
  rs->sure = false;
  rs->block_start = true;
  rs->counted = false;
  return true;
}

} // namespace

void salvage_resync_prepare(salvage_resync *rs, file *f, const salvage_resync_image *image) {
  rs->prepared = true;
  rs->f = f;
  rs->image = *image;
  rs->image.row_above = nullptr;
  const salvage_state *const ss = f->salvage;
  const salvage_stream *const st = &ss->stream;
  const salvage_damage *const dm = &st->damage;
  // Only past an IDAT chunk whose CRC failed, with the bytes before it
  // inflated to its start, and the stream's layout at hand.
  if (ss->first_bad_crc < 0 || st->fault_checked || !st->checked_closed ||
      ss->layout.data_offset < 0 || ss->layout.runs == nullptr)
    return;
  const uint64_t boundary = uint64_t(ss->first_bad_crc);
  // From the chunk after the last bad one (the bytes of every chunk whose
  // CRC failed are damage), or from where the inflater failed.
  const uint64_t after = uint64_t(ss->last_bad_crc_end);
  uint64_t start = after;
  if (dm->fault_at > 0 && uint64_t(dm->fault_at) > start) start = uint64_t(dm->fault_at);
  rs->state = SALVAGE_RESYNC_FAILED;
  if (start >= ss->layout.length) return;
  // What the rows after the damage start from: the bytes inflated before
  // it, and the last row decoded whole from them.
  rs->history_end = st->checked_bytes;
  rs->history_length = dm->history_length;
  if (rs->history_length > rs->history_end) rs->history_length = uint32_t(rs->history_end);
  rs->history = static_cast<unsigned char *>(malloc(rs->history_length > 0 ? rs->history_length : 1));
  const size_t rowbytes = image->rowbytes;
  if (image->row_above != nullptr)
    rs->row_above = static_cast<unsigned char *>(malloc(rowbytes > 0 ? rowbytes : 1));
  if (rs->history == nullptr || (image->row_above != nullptr && rs->row_above == nullptr)) return;
  memcpy(rs->history, st->history + (dm->history_length - rs->history_length), rs->history_length);
  if (rs->row_above != nullptr) memcpy(rs->row_above, image->row_above, rowbytes);

  // The block the damage fell in: its codes are the stream's own when its
  // header lies before the bad chunk and the inflater met no block end
  // between it and the start.  A header that runs into the bad chunk may
  // be damaged itself.
  uint64_t header_end;
  const bool held = try_resync(rs, dm->open_block_bit, start, dm->end_after_bit >= start * 8,
                               boundary * 8, &header_end);
  const bool header_in_chunk = header_end == 0 || header_end > boundary * 8;
  rs->failure = header_in_chunk ? SALVAGE_RESYNC_HEADER : SALVAGE_RESYNC_FAILED;
  if (held) return;
  // The block the inflater opened after the damage, before the start: its
  // header came from the bad chunk's bytes, or after them.
  const uint64_t later = uint64_t(dm->fault_at) > after ? dm->last_end_bit : dm->end_in_chunk_bit;
  if (later != UINT64_MAX && later > dm->open_block_bit && later < start * 8 &&
      try_resync(rs, later, start, false, boundary * 8, nullptr))
    return;
  if (f->global->opt.salvage == salvage_all && try_block_start(rs, start)) return;
  rs->state = rs->failure;
  rs->pixels = rs->whole_rows = 0;
  rs->counted = true;
}

bool salvage_resync_pending(const salvage_resync *rs) {
  return rs->prepared && !rs->counted &&
         (rs->state == SALVAGE_RESYNC_PROVEN || rs->state == SALVAGE_RESYNC_UNVERIFIED);
}

void salvage_resync_count(salvage_resync *rs) {
  if (!salvage_resync_pending(rs)) return;
  count_rows(rs);
  settle(rs);
}

void salvage_resync_settle(salvage_resync *rs) {
  if (!salvage_resync_pending(rs)) return;
  salvage_resync_rows *const r = &rs->rows;
  if (r->decoder == nullptr && !r->failed && !rows_start(rs)) r->failed = true;
  rows_reach(rs, rs->image.height - 1);
  rows_end(rs);
  settle(rs);
}

bool salvage_resync_shown(const salvage_resync *rs, bool all) {
  return rs->pixels > 0 && (rs->state == SALVAGE_RESYNC_PROVEN || (all && rs->state == SALVAGE_RESYNC_UNVERIFIED));
}

bool salvage_resync_row(salvage_resync *rs, uint32_t y, unsigned char *row) {
  if (y < rs->image.first_row) return false;
  salvage_resync_rows *const r = &rs->rows;
  if (r->decoder == nullptr && !r->failed) {
    if (!rows_start(rs)) {
      rows_end(rs);
      r->failed = true;
      return false;
    }
  }
  if (r->decoder == nullptr) return false;
  rows_reach(rs, y);
  if (r->next_row != y + 1 || r->line_none) return false;
  const salvage_resync_image &im = rs->image;
  // Every byte known, whole bytes a pixel and no index to check: the row
  // as it was made.
  if (r->line_whole && im.depth >= 8 && im.color != 3) {
    memcpy(row, r->line, im.rowbytes);
    return im.width > 0;
  }
  bool any = false;
  for (uint32_t x = 0; x < im.width; ++x) {
    if (!pixel_known(rs, x)) continue;
    any = true;
    if (im.depth < 8) {
      const size_t bit = size_t(x) * size_t(im.depth);
      const unsigned shift = unsigned(8 - size_t(im.depth) - bit % 8);
      const unsigned mask = ((1u << im.depth) - 1) << shift;
      row[bit / 8] = uint8_t((row[bit / 8] & ~mask) | (r->line[bit / 8] & mask));
    } else {
      memcpy(row + size_t(x) * r->bpp, r->line + size_t(x) * r->bpp, r->bpp);
    }
  }
  return any;
}

void salvage_resync_end(salvage_resync *rs) {
  rows_end(rs);
  free(rs->history);
  free(rs->row_above);
  free(rs->found);
  salvage_resync_init(rs);
}

} // namespace chunkwarden
