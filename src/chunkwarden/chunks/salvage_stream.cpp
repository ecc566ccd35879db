// Inflating the file's image data as far as it goes and deflating it again.
// Nothing here stops the file: a read error or a fault of the stream is
// where it ends.
#include "chunks/salvage_stream.h"

#include <cstdlib>
#include <cstring>

#include "chunks/idat.h"
#include "chunks/salvage_inflater.h"
#include "chunks/salvage_read.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_list.h"
#include "ground/idat_record.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"
#include "zcheck/zlib_header.h"

namespace chunkwarden {

namespace {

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

// Where the stream's bytes stand in the input, from the IDAT list (read
// whole by now) and the input's position at the first IDAT data: the copy
// reads the bytes it keeps back from there, and a resynchronisation after
// a chunk whose CRC failed the bytes it parses.
void note_layout(file *f) {
  salvage_state *const ss = f->salvage;
  salvage_layout *const l = &ss->layout;
  salvage_layout_end(l);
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

namespace {

// Every stop of the read comes here first, and so does every warning: the
// inflater's thread is joined before the read is left, and what is still
// wanted of it is made in line.
void settle_inflater(file *f) {
  salvage_inflater_halt(f->salvage->stream.inflater);
  f->unwind.settle = nullptr;
}

// A block end comes with the bytes handed out: it is one of the latest
// ones now, the oldest of them dropped when there are enough.
void note_block_end(salvage_stream *s, int slot) {
  salvage_block_end *const e = &s->ends[slot];
  e->adler = s->adler;
  if (s->latest_count == salvage_block_ends) {
    salvage_inflater_drop_end(s->inflater, &s->ends[s->latest[s->latest_next]]);
    s->latest[s->latest_next] = slot;
    s->latest_next = (s->latest_next + 1) % salvage_block_ends;
  } else {
    s->latest[s->latest_count++] = slot;
  }
  e->live = true;
}

} // namespace

bool salvage_stream_start(file *f) {
  salvage_stream *const s = &f->salvage->stream;
  note_layout(f);
  const salvage_state *const ss = f->salvage;
  if (ss->first_bad_crc >= 0)
    s->damage.chunk_end_bit = uint64_t(ss->last_bad_crc_end) * 8;
  memset(&s->deflater, 0, sizeof s->deflater);
  s->deflater_live = false;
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
  s->input_at = -1;
  s->out_at = 0;
  // A zlib header that declares a 32 KiB window (0x7801 is a multiple of 31).
  s->out[0] = 0x78;
  s->out[1] = 0x01;
  s->out_have = 2;
  s->adler = uint32_t(adler32(0, nullptr, 0));
  s->latest_count = 0;
  s->latest_next = 0;
  for (salvage_block_end &e : s->ends) e.live = e.held = false;
  // Stored blocks: libpng only copies them, and nothing is spent on them.
  // Raw, behind a header of our own: the Adler-32 at the end is the one
  // the stream keeps anyway, not a second pass over the bytes.
  if (deflateInit2(&s->deflater, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  s->deflater_live = true;
  s->inflater = static_cast<salvage_inflater *>(malloc(sizeof *s->inflater));
  if (s->inflater == nullptr) return false;
  // A thread beside libpng when a CPU is free and no other check settles
  // the read.  Its start costs tens of microseconds, which the second read
  // of a damaged file and its copy dwarf.
  const global *const g = f->global;
  const bool threaded = second_thread_allowed(g) && f->unwind.settle == nullptr;
  if (!salvage_inflater_start(f, s->inflater, threaded)) {
    free(s->inflater);
    s->inflater = nullptr;
    return false;
  }
  if (s->inflater->threaded) f->unwind.settle = settle_inflater;
  s->handing_out = true;
  return true;
}

uint32_t salvage_stream_next(file *f) {
  salvage_state *const ss = f->salvage;
  salvage_stream *const s = &ss->stream;
  salvage_inflater *const inf = s->inflater;
  if (s->out_at == s->out_have) s->out_at = s->out_have = 0;
  while (!s->finished && s->out_have < sizeof s->out) {
    // What a full buffer held back goes first; its piece is then done.
    if (s->deflater.avail_in > 0) {
      if (!deflate_more(s, s->deflater.next_in, s->deflater.avail_in, false)) s->finished = true;
      if (s->deflater.avail_in > 0) break;
      salvage_inflater_release(inf);
      continue;
    }
    if (s->finishing) {
      if (!deflate_more(s, nullptr, 0, true)) s->finished = true;
      continue;
    }
    // The next piece, and where the inflater then stood.
    const salvage_piece *const p = salvage_inflater_take(inf);
    static_cast<salvage_progress &>(*s) = p->progress;
    s->adler = uint32_t(adler32(s->adler, p->bytes, p->length));
    if (p->end_slot >= 0) note_block_end(s, p->end_slot);
    if (p->last) s->finishing = true;
    if (!deflate_more(s, p->bytes, p->length, false)) s->finished = true;
    if (s->deflater.avail_in == 0) salvage_inflater_release(inf);
  }
  if (s->finished && s->out_at == s->out_have) {
    // Handed out whole: the input is the read's again.
    s->handing_out = false;
    if (f->unwind.settle == settle_inflater) settle_inflater(f);
  }
  return s->out_have - s->out_at;
}

const unsigned char *salvage_stream_take(file *f, uint32_t length) {
  salvage_stream *const s = &f->salvage->stream;
  const unsigned char *const at = s->out + s->out_at;
  s->out_at += length;
  return at;
}

void salvage_stream_halt(file *f) {
  if (f->salvage != nullptr && f->unwind.settle == settle_inflater) settle_inflater(f);
}

int64_t salvage_read_offset(file *f) {
  const salvage_stream *const s = &f->salvage->stream;
  if (salvaging(f) && s->handing_out && s->input_at >= 0) return s->input_at;
  return read_offset(f);
}

void salvage_stream_end(salvage_stream *s) {
  if (s->inflater != nullptr) {
    salvage_inflater_end(s->inflater);
    free(s->inflater);
    s->inflater = nullptr;
  }
  if (s->deflater_live) deflateEnd(&s->deflater);
  s->deflater_live = false;
  s->handing_out = false;
  for (salvage_block_end &e : s->ends) {
    if (e.held) inflateEnd(&e.state);
    e.live = e.held = false;
  }
  s->latest_count = 0;
}

} // namespace chunkwarden
