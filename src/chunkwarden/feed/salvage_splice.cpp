// Splicing new deflate blocks onto the file's own: at a block end, inflate's
// state (kept by the salvage stream) gives the 32 KiB window before it and
// the bits of the last byte taken that belong to the file; deflatePrime puts
// those bits first, so that the new blocks start where the file's end.
#include "feed/salvage_splice.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "feed/splice_segments.h"
#include "feed/salvage_input.h"
#include "ground/salvage_record.h"

namespace chunkwarden {

namespace {

// A zlib header that declares a 32 KiB window, the one the file's bytes
// were inflated with whatever theirs said: CMF 0x78, FLG 0x01 (0x7801 is a
// multiple of 31).
constexpr unsigned char zlib_header[2] = {0x78, 0x01};

// `length` bytes of the file's stream from `at`, read back from the input;
// false when they do not all come.
bool stream_read(salvage_input *in, uint64_t at, unsigned char *bytes, size_t length) {
  return in->source.read(in->source.context, at, bytes, length) == length;
}

// The latest block end at or before `keep` image bytes, or null.
const salvage_block_end *end_before(const salvage_stream *s, uint64_t keep) {
  const salvage_block_end *best = nullptr;
  for (const salvage_block_end &e : s->ends)
    if (e.live && e.inflated <= keep && e.stream_at >= 2 && (best == nullptr || e.inflated > best->inflated))
      best = &e;
  return best;
}

// The image bytes from the block end on, to `want` of them, inflated again
// from a copy of the state there over the file's stream bytes, and given
// to the segments as they come.
bool inflate_from(salvage_input *in, const salvage_block_end *e, uint64_t want,
                  splice_segments *segments) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateCopy(&z, const_cast<z_stream *>(&e->state)) != Z_OK) return false;
  // The copy's input pointed into the inflater's buffer of then: it goes
  // on from the file, at the first byte it had not taken.
  z.next_in = nullptr;
  z.avail_in = 0;
  unsigned char taken[16384];
  unsigned char out[65536];
  uint64_t at = e->stream_at;
  uint64_t left = want;
  bool ok = true;
  while (ok && left > 0) {
    if (z.avail_in == 0) {
      const size_t n = in->source.read(in->source.context, at, taken, sizeof taken);
      if (n == 0) {
        ok = false;
        break;
      }
      at += n;
      z.next_in = taken;
      z.avail_in = uInt(n);
    }
    const uInt room = left > sizeof out ? uInt(sizeof out) : uInt(left);
    z.next_out = out;
    z.avail_out = room;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = room - z.avail_out;
    left -= got;
    ok = splice_segments_put(segments, out, got);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) ok = false;
  }
  inflateEnd(&z);
  return ok && left == 0;
}

// The copy's image data on its way out: whole IDAT chunks of a mebibyte,
// whatever pieces it comes in, so that the chunks depend on the bytes
// alone.
struct idat_pieces {
  unsigned char *bytes;
  size_t have;
  bool (*emit)(void *context, const unsigned char *bytes, size_t length);
  void *context;
  bool lost;
};

constexpr size_t idat_piece = size_t(1) << 20;

bool pieces_put(void *context, const unsigned char *bytes, size_t length) {
  idat_pieces *p = static_cast<idat_pieces *>(context);
  while (length > 0 && !p->lost) {
    const size_t n = length < idat_piece - p->have ? length : idat_piece - p->have;
    memcpy(p->bytes + p->have, bytes, n);
    p->have += n;
    bytes += n;
    length -= n;
    if (p->have == idat_piece) {
      p->lost = !p->emit(p->context, p->bytes, p->have);
      p->have = 0;
    }
  }
  return !p->lost;
}

// The file's bytes from after its header to the block end, less a last
// byte that is shared, read back from the input into the pieces.
bool file_bytes_put(salvage_input *in, const splice_source *source, idat_pieces *p) {
  uint64_t at = 2;
  while (at < source->file_bytes && !p->lost) {
    const uint64_t left = source->file_bytes - at;
    const size_t take = left < idat_piece - p->have ? size_t(left) : idat_piece - p->have;
    if (!stream_read(in, at, p->bytes + p->have, take)) return false;
    at += take;
    p->have += take;
    if (p->have == idat_piece) {
      p->lost = !p->emit(p->context, p->bytes, p->have);
      p->have = 0;
    }
  }
  return !p->lost;
}

// The rows after the kept bytes, made in turn and given to the segments.
bool rows_put(const splice_rows *rows, splice_segments *segments) {
  unsigned char *const row = static_cast<unsigned char *>(malloc(rows->size > 0 ? rows->size : 1));
  bool ok = row != nullptr;
  for (uint32_t y = 0; ok && y < rows->count; ++y) {
    rows->make(rows->context, y, row);
    ok = splice_segments_put(segments, row, rows->size);
  }
  free(row);
  return ok;
}

} // namespace

bool salvage_splice_open(const salvage_stream *s, salvage_input *in, uint64_t keep,
                         splice_source *source) {
  if (in == nullptr || in->source.length < 2) return false;
  const salvage_block_end *const e = end_before(s, keep);
  if (e == nullptr) return false;
  source->end = e;
  source->keep = keep;
  uInt length = sizeof source->dictionary;
  if (inflateGetDictionary(const_cast<z_stream *>(&e->state), source->dictionary, &length) != Z_OK)
    return false;
  source->dictionary_length = length;
  // The bits of the file's last byte taken that belong to its block.
  source->last = 0;
  if (e->unused > 0 && !stream_read(in, e->stream_at - 1, &source->last, 1)) return false;
  // The file's bytes up to the block end, less a last byte that is shared.
  source->file_bytes = e->stream_at - (e->unused > 0 ? 1 : 0);
  return true;
}

splice_outcome salvage_splice_write(salvage_input *in, const splice_source *source,
                                    const splice_rows *rows, const splice_run *run,
                                    bool (*emit)(void *, const unsigned char *, size_t),
                                    void *context) {
  const salvage_block_end *const e = source->end;
  idat_pieces pieces = {static_cast<unsigned char *>(malloc(idat_piece)), 0, emit, context, false};
  if (pieces.bytes == nullptr) return SPLICE_REFUSED;
  // The header in place of the file's own, then its deflate data.
  memcpy(pieces.bytes, zlib_header, 2);
  pieces.have = 2;
  bool made = file_bytes_put(in, source, &pieces);

  const splice_begin begin = {source->dictionary, source->dictionary_length, e->unused,
                              source->last,       rows->varied ? Z_RLE : Z_DEFAULT_STRATEGY,
                              e->adler,           run->fault_segment};
  splice_segments segments;
  made = splice_segments_init(&segments, &begin, run->workers, pieces_put, &pieces) && made;
  made = made && inflate_from(in, e, source->keep - e->inflated, &segments);
  made = made && rows_put(rows, &segments);
  uint32_t adler = 0;
  made = made && splice_segments_finish(&segments, &adler);
  splice_segments_end(&segments);

  const unsigned char check[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8),
                                  uint8_t(adler)};
  if (made && pieces_put(&pieces, check, 4) && pieces.have > 0)
    pieces.lost = !emit(context, pieces.bytes, pieces.have);
  free(pieces.bytes);
  return pieces.lost ? SPLICE_LOST : made ? SPLICE_WRITTEN : SPLICE_REFUSED;
}

} // namespace chunkwarden
