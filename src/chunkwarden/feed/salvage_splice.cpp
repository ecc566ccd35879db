// Splicing new deflate blocks onto the file's own: at a block end, inflate's
// state (kept by the salvage stream) gives the 32 KiB window before it and
// the bits of the last byte taken that belong to the file; deflatePrime puts
// those bits first, so that the new blocks start where the file's end.
#include "feed/salvage_splice.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <zlib.h>

#include "ground/salvage_record.h"

namespace chunkwarden {

namespace {

// A zlib header that declares a 32 KiB window, the one the file's bytes
// were inflated with whatever theirs said: CMF 0x78, FLG 0x01 (0x7801 is a
// multiple of 31).
constexpr unsigned char zlib_header[2] = {0x78, 0x01};

// The bytes appended, as they grow.
struct growing {
  unsigned char *bytes;
  size_t length;
  size_t capacity;
  bool failed;
};

void grow_put(growing *g, const unsigned char *bytes, size_t length) {
  if (g->failed || length == 0) return;
  if (g->length + length > g->capacity) {
    size_t capacity = g->capacity > 0 ? g->capacity : 4096;
    while (capacity < g->length + length) capacity *= 2;
    unsigned char *more = static_cast<unsigned char *>(realloc(g->bytes, capacity));
    if (more == nullptr) {
      g->failed = true;
      return;
    }
    g->bytes = more;
    g->capacity = capacity;
  }
  memcpy(g->bytes + g->length, bytes, length);
  g->length += length;
}

// `length` bytes of the spool from `at`; false when they do not all come.
bool spool_read(int fd, uint64_t at, unsigned char *bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = pread(fd, bytes, length, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    at += uint64_t(n);
    length -= size_t(n);
  }
  return true;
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
// from a copy of the state there over the spooled stream bytes.
bool inflate_from(const salvage_stream *s, const salvage_block_end *e, uint64_t want,
                  unsigned char *out) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateCopy(&z, const_cast<z_stream *>(&e->state)) != Z_OK) return false;
  // The copy's input pointed into the stream's buffer of then: it goes on
  // from the spool, at the first byte it had not taken.
  z.next_in = nullptr;
  z.avail_in = 0;
  unsigned char in[16384];
  uint64_t at = e->stream_at;
  uint64_t left = want;
  bool ok = true;
  while (ok && left > 0) {
    if (z.avail_in == 0) {
      const ssize_t n = pread(s->spool_fd, in, sizeof in, off_t(at));
      if (n <= 0) {
        ok = false;
        break;
      }
      at += uint64_t(n);
      z.next_in = in;
      z.avail_in = uInt(n);
    }
    const uInt room = left > (1u << 30) ? (1u << 30) : uInt(left);
    z.next_out = out + (want - left);
    z.avail_out = room;
    const int rc = inflate(&z, Z_NO_FLUSH);
    left -= room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) ok = false;
  }
  inflateEnd(&z);
  return ok && left == 0;
}

// Deflates `length` bytes into `out`; false when zlib fails.
bool deflate_put(z_stream *d, const unsigned char *bytes, size_t length, int flush, growing *out) {
  unsigned char buffer[16384];
  d->next_in = const_cast<unsigned char *>(bytes);
  d->avail_in = uInt(length);
  int rc;
  do {
    d->next_out = buffer;
    d->avail_out = sizeof buffer;
    rc = deflate(d, flush);
    if (rc == Z_STREAM_ERROR) return false;
    grow_put(out, buffer, sizeof buffer - d->avail_out);
  } while (d->avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  return !out->failed;
}

// What the appended rows must inflate to: a row of the fill where `plain`
// says so, and the other rows, in turn, with the CRC-32 `crc`.
struct rows_meant {
  uint32_t count;
  size_t size;
  const bool *plain;
  const unsigned char *fill;
  uint32_t crc;
};

// Inflates what was appended (its first `unused` bits follow the file's
// own) and compares it with the image bytes meant: `kept`, then the rows.
bool tail_inflates_to(const unsigned char *dictionary, uInt dictionary_length, int unused,
                      const unsigned char *tail, size_t deflate_length, const unsigned char *kept,
                      size_t kept_length, const rows_meant *rows) {
  z_stream v;
  memset(&v, 0, sizeof v);
  if (inflateInit2(&v, -15) != Z_OK) return false;
  bool ok = inflateSetDictionary(&v, dictionary, dictionary_length) == Z_OK;
  size_t from = 0;
  if (ok && unused > 0 && deflate_length > 0) {
    // The first byte's high bits are the new blocks' first.
    ok = inflatePrime(&v, unused, tail[0] >> (8 - unused)) == Z_OK;
    from = 1;
  }
  v.next_in = const_cast<unsigned char *>(tail + from);
  v.avail_in = uInt(deflate_length - from);
  unsigned char out[16384];
  uint64_t seen = 0;
  const uint64_t total = uint64_t(kept_length) + uint64_t(rows->size) * rows->count;
  uLong crc = crc32(0, nullptr, 0);
  int rc = Z_OK;
  while (ok && rc == Z_OK) {
    v.next_out = out;
    v.avail_out = sizeof out;
    rc = inflate(&v, Z_NO_FLUSH);
    const size_t got = sizeof out - v.avail_out;
    ok = seen + got <= total;
    // The kept bytes, then the rows, a run at a time.
    for (size_t i = 0; ok && i < got;) {
      size_t run;
      if (seen < kept_length) {
        run = std::min(got - i, size_t(kept_length - seen));
        ok = memcmp(out + i, kept + seen, run) == 0;
      } else {
        const uint64_t at = seen - kept_length;
        const size_t in_row = size_t(at % rows->size);
        run = std::min(got - i, rows->size - in_row);
        if (rows->plain[at / rows->size]) ok = memcmp(out + i, rows->fill + in_row, run) == 0;
        else crc = crc32(crc, out + i, uInt(run));
      }
      i += run;
      seen += run;
    }
    if (rc == Z_BUF_ERROR && got == 0) break;
  }
  inflateEnd(&v);
  return ok && rc == Z_STREAM_END && seen == total && v.avail_in == 0 && uint32_t(crc) == rows->crc;
}

} // namespace

bool salvage_splice_plan(salvage_stream *s, uint64_t keep, const splice_rows *rows,
                         splice_plan *plan) {
  plan->tail = nullptr;
  plan->tail_length = 0;
  plan->file_bytes = 0;
  if (s->spool_fd < 0) return false;
  const salvage_block_end *const e = end_before(s, keep);
  if (e == nullptr) return false;

  // The window before the block end, and the image bytes kept after it.
  unsigned char dictionary[32768];
  uInt dictionary_length = sizeof dictionary;
  if (inflateGetDictionary(const_cast<z_stream *>(&e->state), dictionary, &dictionary_length) != Z_OK)
    return false;
  const uint64_t more = keep - e->inflated;
  unsigned char *const kept = static_cast<unsigned char *>(malloc(more > 0 ? size_t(more) : 1));
  unsigned char *const row = static_cast<unsigned char *>(malloc(rows->size > 0 ? rows->size : 1));
  unsigned char *const fill = static_cast<unsigned char *>(malloc(rows->size > 0 ? rows->size : 1));
  bool *const plain = static_cast<bool *>(malloc(rows->count > 0 ? rows->count : 1));
  bool ok = kept != nullptr && row != nullptr && fill != nullptr && plain != nullptr &&
            inflate_from(s, e, more, kept);

  // The bits of the file's last byte taken that belong to its block.
  unsigned char last = 0;
  if (ok && e->unused > 0) ok = spool_read(s->spool_fd, e->stream_at - 1, &last, 1);

  z_stream d;
  memset(&d, 0, sizeof d);
  growing tail = {nullptr, 0, 0, false};
  const bool live =
      ok && deflateInit2(&d, 1, Z_DEFLATED, -15, 8, rows->varied ? Z_RLE : Z_DEFAULT_STRATEGY) == Z_OK;
  ok = live && deflateSetDictionary(&d, dictionary, dictionary_length) == Z_OK;
  const int kept_bits = 8 - e->unused;
  if (ok && e->unused > 0) ok = deflatePrime(&d, kept_bits, last & ((1 << kept_bits) - 1)) == Z_OK;
  if (ok) ok = deflate_put(&d, kept, size_t(more), Z_NO_FLUSH, &tail);
  uint32_t adler = uint32_t(adler32(e->adler, kept, uInt(more)));
  // Rows of the fill are one row: its Adler-32, combined once a row.
  uLong crc = crc32(0, nullptr, 0);
  bool have_fill = false;
  uLong fill_adler = 0;
  for (uint32_t y = 0; ok && y < rows->count; ++y) {
    plain[y] = rows->make(rows->context, y, row);
    ok = deflate_put(&d, row, rows->size, Z_NO_FLUSH, &tail);
    if (plain[y] && !have_fill) {
      memcpy(fill, row, rows->size);
      fill_adler = adler32(adler32(0, nullptr, 0), row, uInt(rows->size));
      have_fill = true;
    }
    if (plain[y]) {
      adler = uint32_t(adler32_combine(adler, fill_adler, z_off_t(rows->size)));
    } else {
      adler = uint32_t(adler32(adler, row, uInt(rows->size)));
      crc = crc32(crc, row, uInt(rows->size));
    }
  }
  const rows_meant meant = {rows->count, rows->size, plain, fill, uint32_t(crc)};
  if (ok) ok = deflate_put(&d, nullptr, 0, Z_FINISH, &tail);
  if (live) deflateEnd(&d);

  ok = ok && tail_inflates_to(dictionary, dictionary_length, e->unused, tail.bytes, tail.length,
                              kept, size_t(more), &meant);
  const unsigned char check[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8),
                                  uint8_t(adler)};
  grow_put(&tail, check, 4);
  free(kept);
  free(row);
  free(fill);
  free(plain);
  if (!ok || tail.failed) {
    free(tail.bytes);
    return false;
  }
  // The file's bytes up to the block end, less a last byte that is shared.
  plan->file_bytes = e->stream_at - (e->unused > 0 ? 1 : 0);
  plan->tail = tail.bytes;
  plan->tail_length = tail.length;
  return true;
}

bool salvage_splice_write(const salvage_stream *s, const splice_plan *plan,
                          bool (*emit)(void *, const unsigned char *, size_t), void *context) {
  constexpr size_t piece = size_t(1) << 20;
  unsigned char *const buffer = static_cast<unsigned char *>(malloc(piece));
  if (buffer == nullptr) return false;
  // The header in place of the file's own, then its deflate data.
  memcpy(buffer, zlib_header, 2);
  size_t have = 2;
  uint64_t at = 2;
  bool ok = true;
  while (ok && at < plan->file_bytes) {
    const uint64_t left = plan->file_bytes - at;
    const size_t take = left < piece - have ? size_t(left) : piece - have;
    ok = spool_read(s->spool_fd, at, buffer + have, take);
    at += take;
    have += take;
    if (ok && have == piece) {
      ok = emit(context, buffer, have);
      have = 0;
    }
  }
  if (ok && have > 0) ok = emit(context, buffer, have);
  free(buffer);
  return ok && emit(context, plan->tail, plan->tail_length);
}

void splice_plan_end(splice_plan *plan) {
  free(plan->tail);
  plan->tail = nullptr;
}

} // namespace chunkwarden
