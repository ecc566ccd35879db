// Inflating the file's image data as far as it goes and deflating it again.
// Nothing here stops the file: a read error or a fault of the stream is
// where it ends.
#include "chunks/salvage_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "chunks/idat.h"
#include "chunks/salvage_read.h"
#include "ground/file.h"
#include "ground/idat_list.h"
#include "ground/idat_record.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"
#include "io/spool.h"
#include "zcheck/zlib_header.h"

namespace chunkwarden {

namespace {

// The stream bytes taken go to the spool too: a copy may keep them.  A
// spool that cannot be written is given up, and the copy made another way.
void spool_bytes(salvage_stream *s, const unsigned char *bytes, size_t length) {
  while (s->spool_fd >= 0 && length > 0) {
    const ssize_t n = write(s->spool_fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(s->spool_fd);
      s->spool_fd = -1;
      return;
    }
    bytes += n;
    length -= size_t(n);
  }
}

// Up to `want` bytes of the file's stream, across its IDAT chunks, into
// s->in; while the bytes before the first IDAT chunk with a bad CRC are
// going in, never past its start.  0 at the stream's end or at a read
// error, which is then its end.
uint32_t read_stream(file *f, uint32_t want) {
  salvage_state *const ss = f->salvage;
  salvage_stream *const s = &ss->stream;
  if (!s->checked_closed) {
    const uint64_t before = uint64_t(salvage_boundary(ss)) - s->consumed;
    if (want > before) want = uint32_t(before);
  }
  uint32_t got = 0;
  while (got < want) {
    const uint32_t run = IDAT_take_run(f, want - got);
    if (run == 0) return got;
    int error;
    const size_t came = reread_part(f, s->in + got, run, &error);
    spool_bytes(s, s->in + got, came);
    got += uint32_t(came);
    if (came < run) {
      s->input_done = true;
      return got;
    }
  }
  return got;
}

// A block has just ended: where, and inflate's state there, go into the
// ring of the latest ones.  Before the boundary the next block is the one
// the damage may fall in; past it, the first end is noted.
void note_block_end(salvage_stream *s, uint32_t produced) {
  const uint64_t bit = (s->consumed - s->inflater.avail_in) * 8 - uint64_t(s->inflater.data_type & 7);
  salvage_damage *const d = &s->damage;
  if (!s->checked_closed) {
    d->open_block_bit = bit;
  } else {
    if (d->end_after_bit == UINT64_MAX) d->end_after_bit = bit;
    d->last_end_bit = bit;
    if (bit <= d->chunk_end_bit) d->end_in_chunk_bit = bit;
  }
  salvage_block_end *const e = &s->ends[s->ends_next];
  if (e->live) inflateEnd(&e->state);
  e->live = inflateCopy(&e->state, &s->inflater) == Z_OK;
  if (!e->live) return;
  e->stream_at = s->consumed - s->inflater.avail_in;
  e->unused = s->inflater.data_type & 7;
  e->inflated = s->inflated + produced;
  e->adler = s->adler;
  s->ends_next = (s->ends_next + 1) % salvage_block_ends;
}

// Deflates the `length` bytes at `bytes` into s->out, or finishes the
// stream; false when zlib fails.
bool deflate_more(salvage_stream *s, const unsigned char *bytes, uint32_t length, bool finish) {
  z_stream *const z = &s->deflater;
  z->next_in = const_cast<unsigned char *>(bytes);
  z->avail_in = length;
  do {
    if (s->out_have == sizeof s->out) return true; // handed out first; the caller comes back
    z->next_out = s->out + s->out_have;
    z->avail_out = uInt(sizeof s->out - s->out_have);
    const int rc = deflate(z, finish ? Z_FINISH : Z_NO_FLUSH);
    s->out_have = uint32_t(sizeof s->out - z->avail_out);
    if (rc == Z_STREAM_END) {
      // The raw data ends; the Adler-32 of the image bytes follows, once
      // there is room for it.
      if (sizeof s->out - s->out_have < 4) return true;
      for (int i = 0; i < 4; ++i) s->out[s->out_have++] = uint8_t(s->adler >> (24 - 8 * i));
      s->finished = true;
      return true;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
  } while (z->avail_in > 0 || (finish && z->avail_out == 0));
  return true;
}

} // namespace

namespace {

// Where the stream's bytes stand in the input, from the IDAT list (read
// whole by now) and the input's position at the first IDAT data.  Only
// where a chunk's CRC failed: a resynchronisation after it reads them.
void note_layout(file *f) {
  salvage_state *const ss = f->salvage;
  salvage_layout *const l = &ss->layout;
  salvage_layout_end(l);
  if (ss->first_bad_crc < 0) return;
  const IDAT *const idat = f->feed.idat;
  size_t runs = 0;
  for (const IDAT_list *node = idat->idat_list_head;; node = node->next) {
    runs += node->count;
    if (node == idat->idat_list_tail) break;
  }
  l->runs = static_cast<salvage_layout_run *>(malloc((runs > 0 ? runs : 1) * sizeof *l->runs));
  if (l->runs == nullptr) return;
  for (const IDAT_list *node = idat->idat_list_head;; node = node->next) {
    IDAT_run *const slots = IDAT_list_runs(const_cast<IDAT_list *>(node));
    for (uint32_t i = 0; i < node->count; ++i) {
      l->runs[l->run_count].length = slots[i].length;
      l->runs[l->run_count].count = slots[i].count;
      l->length += uint64_t(slots[i].length) * slots[i].count;
      ++l->run_count;
    }
    if (node == idat->idat_list_tail) break;
  }
  l->data_offset = read_offset(f);
}

} // namespace

bool salvage_stream_start(file *f) {
  salvage_stream *const s = &f->salvage->stream;
  note_layout(f);
  const salvage_state *const ss = f->salvage;
  if (ss->first_bad_crc >= 0)
    s->damage.chunk_end_bit = uint64_t(ss->last_bad_crc_end) * 8;
  memset(&s->inflater, 0, sizeof s->inflater);
  memset(&s->deflater, 0, sizeof s->deflater);
  s->inflater_live = false;
  s->deflater_live = false;
  // Raw deflate data after the two header bytes, whatever window they
  // declare: inflate with the largest one.
  if (inflateInit2(&s->inflater, -15) != Z_OK) return false;
  s->inflater_live = true;
  // Stored blocks: libpng only copies them, and nothing is spent on them.
  // Raw, behind a header of our own: the Adler-32 at the end is the one
  // the stream keeps anyway, not a second pass over the bytes.
  if (deflateInit2(&s->deflater, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  s->deflater_live = true;
  s->input_done = false;
  s->over = false;
  s->finishing = false;
  s->finished = false;
  s->consumed = 0;
  s->inflated = 0;
  s->checked_bytes = 0;
  s->checked_closed = salvage_boundary(f->salvage) < 0;
  s->ended = false;
  s->fault = false;
  s->fault_checked = false;
  s->failure_offset = -1;
  s->out_at = 0;
  // A zlib header that declares a 32 KiB window (0x7801 is a multiple of 31).
  s->out[0] = 0x78;
  s->out[1] = 0x01;
  s->out_have = 2;
  s->adler = uint32_t(adler32(0, nullptr, 0));
  s->ends_next = 0;
  for (salvage_block_end &e : s->ends) e.live = false;
  s->spool_fd = spool_temporary();
  return true;
}

uint32_t salvage_stream_next(file *f) {
  salvage_state *const ss = f->salvage;
  salvage_stream *const s = &ss->stream;
  z_stream *const z = &s->inflater;
  if (s->out_at == s->out_have) s->out_at = s->out_have = 0;
  while (!s->finished && s->out_have < sizeof s->out) {
    // What a full buffer held back goes first.
    if (s->deflater.avail_in > 0) {
      if (!deflate_more(s, s->deflater.next_in, s->deflater.avail_in, false)) s->finished = true;
      if (s->deflater.avail_in > 0) break;
      continue;
    }
    if (s->finishing) {
      if (!deflate_more(s, nullptr, 0, true)) s->finished = true;
      continue;
    }
    // Where the checked bytes end, the inflater gives all it can from the
    // bytes before, and that much is checked, before more goes in.
    const int64_t boundary = salvage_boundary(ss);
    const bool at_bad_chunk = !s->checked_closed && s->consumed == uint64_t(boundary);
    if (z->avail_in == 0 && !s->input_done && !at_bad_chunk) {
      const uint32_t got = read_stream(f, sizeof s->in);
      if (got == 0) s->input_done = true;
      // The file's header, whatever window it declares; a stream that is
      // no deflate data, or needs a preset dictionary, gives nothing.
      uint32_t skip = 0;
      while (s->consumed + skip < 2 && skip < got) {
        const unsigned byte = s->in[skip];
        const bool cmf = s->consumed + skip == 0;
        if (cmf ? (byte & CMF_CM_MASK) != CM_DEFLATE : (byte & FLG_FDICT) != 0) s->over = true;
        ++skip;
      }
      s->consumed += got;
      z->next_in = s->in + skip;
      z->avail_in = got - skip;
    }
    uint32_t produced = 0;
    bool stalled = true;
    if (!s->over) {
      z->next_out = s->mid;
      z->avail_out = sizeof s->mid;
      // Block by block, so that where each ends is known.
      const int rc = inflate(z, Z_BLOCK);
      produced = uint32_t(sizeof s->mid - z->avail_out);
      s->adler = uint32_t(adler32(s->adler, s->mid, produced));
      // A call that stops at a block's end may give nothing and yet not be
      // stalled: it goes on.
      stalled = rc != Z_OK;
      // The end of the stream's last block is no place to go on from: new
      // blocks after it would come after the end.
      if (rc == Z_OK && (z->data_type & (128 | 64)) == 128) note_block_end(s, produced);
      // The end of the stream, or a fault in it: nothing after it counts.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        s->over = true;
        s->ended = rc == Z_STREAM_END;
        s->fault = !s->ended;
        // Bytes before the boundary, every one of them when there is none,
        // are those the CRCs check.
        s->fault_checked = s->fault && (boundary < 0 || !s->checked_closed);
        s->failure_offset = read_offset(f) - int64_t(z->avail_in);
        if (s->fault) s->damage.fault_at = int64_t(s->consumed - z->avail_in);
      }
    }
    s->inflated += produced;
    if (!s->checked_closed || boundary < 0) s->checked_bytes = s->inflated;
    if (at_bad_chunk && produced == 0 && stalled) {
      s->checked_closed = true;
      // The window of what came before the damage: the history of the
      // bytes a resynchronisation finds after it.
      uInt kept = sizeof s->damage.history;
      if (inflateGetDictionary(z, s->damage.history, &kept) != Z_OK) kept = 0;
      s->damage.history_length = kept;
    }
    if (!deflate_more(s, s->mid, produced, false)) s->finished = true;
    if (produced == 0 && stalled && (s->over || (s->input_done && z->avail_in == 0))) {
      s->finishing = true;
      if (s->failure_offset < 0) s->failure_offset = read_offset(f);
    }
  }
  return s->out_have - s->out_at;
}

const unsigned char *salvage_stream_take(file *f, uint32_t length) {
  salvage_stream *const s = &f->salvage->stream;
  const unsigned char *const at = s->out + s->out_at;
  s->out_at += length;
  return at;
}

void salvage_stream_end(salvage_stream *s) {
  if (s->inflater_live) inflateEnd(&s->inflater);
  if (s->deflater_live) deflateEnd(&s->deflater);
  s->inflater_live = false;
  s->deflater_live = false;
  for (salvage_block_end &e : s->ends) {
    if (e.live) inflateEnd(&e.state);
    e.live = false;
  }
  if (s->spool_fd >= 0) close(s->spool_fd);
  s->spool_fd = -1;
}

} // namespace chunkwarden
