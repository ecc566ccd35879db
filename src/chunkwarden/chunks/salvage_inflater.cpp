// The salvage read's inflater (see salvage_inflater.h).  Nothing here stops
// the file: a read error or a fault of the stream is where it ends.
#include "chunks/salvage_inflater.h"

#include <cassert>
#include <cstring>

#include "chunks/idat_stream.h"
#include "chunks/salvage_read.h"
#include "ground/file.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"
#include "io/threads.h"
#include "zcheck/zlib_header.h"

namespace chunkwarden {

namespace {

// The thread's stack: its frames hold no buffers of their own.
constexpr size_t thread_stack_bytes = 256 * 1024;

// Up to `want` bytes of the file's stream, across its IDAT chunks (as many
// of them as inf->runs notes), into inf->in; while the bytes before the
// first IDAT chunk with a bad CRC are going in, never past its start.  0 at
// the stream's end or at a read error, which is then its end.
uint32_t read_stream(salvage_inflater *inf, uint32_t want) {
  file *const f = inf->f;
  salvage_state *const ss = f->salvage;
  salvage_progress *const g = &inf->progress;
  if (!g->checked_closed) {
    const uint64_t before = uint64_t(salvage_boundary(ss)) - g->consumed;
    if (want > before) want = uint32_t(before);
  }
  uint32_t got = 0;
  inf->run_count = 0;
  while (got < want && inf->run_count < int(sizeof inf->runs / sizeof inf->runs[0])) {
    const uint32_t run = IDAT_take_run_or_end(f, want - got);
    if (run == 0) break;
    inf->runs[inf->run_count].at = got;
    inf->runs[inf->run_count].offset = read_offset(f);
    ++inf->run_count;
    int error;
    const size_t came = reread_part(f, inf->in + got, run, &error);
    got += uint32_t(came);
    if (came < run) {
      g->input_done = true;
      break;
    }
  }
  g->input_at = read_offset(f);
  inf->in_length = got;
  return got;
}

// The input offset of the first stream byte the inflater has not taken.
int64_t untaken_offset(const salvage_inflater *inf) {
  const uint32_t at = inf->in_length - inf->z.avail_in;
  if (inf->z.avail_in == 0 || inf->run_count == 0) return inf->progress.input_at;
  int i = inf->run_count - 1;
  while (i > 0 && inf->runs[i].at > at) --i;
  return inf->runs[i].offset + int64_t(at - inf->runs[i].at);
}

// A free slot among the stream's block ends, taken.
int take_end_slot(salvage_inflater *inf) {
  salvage_stream *const s = &inf->f->salvage->stream;
  if (inf->threaded) pthread_mutex_lock(&inf->lock);
  int slot = -1;
  for (int i = 0; i < salvage_block_end_slots && slot < 0; ++i)
    if (!s->ends[i].held) slot = i;
  assert(slot >= 0 && "a block end slot is free");
  s->ends[slot].held = true;
  s->ends[slot].live = false;
  if (inf->threaded) pthread_mutex_unlock(&inf->lock);
  return slot;
}

void free_end_slot(salvage_inflater *inf, salvage_block_end *e) {
  if (inf->threaded) pthread_mutex_lock(&inf->lock);
  e->held = false;
  e->live = false;
  if (inf->threaded) pthread_mutex_unlock(&inf->lock);
}

// A block has just ended: where, and inflate's state there, go with the
// piece.  Before the boundary the next block is the one the damage may
// fall in; past it, the first end is noted.
void note_block_end(salvage_inflater *inf, salvage_piece *p, uint32_t produced) {
  salvage_progress *const g = &inf->progress;
  const z_stream *const z = &inf->z;
  const uint64_t bit = (g->consumed - z->avail_in) * 8 - uint64_t(z->data_type & 7);
  salvage_damage *const d = &g->damage;
  if (!g->checked_closed) {
    d->open_block_bit = bit;
  } else {
    if (d->end_after_bit == UINT64_MAX) d->end_after_bit = bit;
    d->last_end_bit = bit;
    if (bit <= d->chunk_end_bit) d->end_in_chunk_bit = bit;
  }
  const int slot = take_end_slot(inf);
  salvage_block_end *const e = &inf->f->salvage->stream.ends[slot];
  if (inflateCopy(&e->state, const_cast<z_stream *>(z)) != Z_OK) {
    free_end_slot(inf, e);
    return;
  }
  e->stream_at = g->consumed - z->avail_in;
  e->unused = z->data_type & 7;
  e->inflated = g->inflated + produced;
  p->end_slot = slot;
}

// The next piece: one call of inflate, after more input when it has used
// what it had.
void make_piece(salvage_inflater *inf, salvage_piece *p) {
  file *const f = inf->f;
  salvage_state *const ss = f->salvage;
  salvage_progress *const g = &inf->progress;
  z_stream *const z = &inf->z;
  p->end_slot = -1;
  // Where the checked bytes end, the inflater gives all it can from the
  // bytes before, and that much is checked, before more goes in.
  const int64_t boundary = salvage_boundary(ss);
  const bool at_bad_chunk = !g->checked_closed && g->consumed == uint64_t(boundary);
  if (z->avail_in == 0 && !g->input_done && !at_bad_chunk) {
    const uint32_t got = read_stream(inf, sizeof inf->in);
    if (got == 0) g->input_done = true;
    // The file's header, whatever window it declares; a stream that is
    // no deflate data, or needs a preset dictionary, gives nothing.
    uint32_t skip = 0;
    while (g->consumed + skip < 2 && skip < got) {
      const unsigned byte = inf->in[skip];
      const bool cmf = g->consumed + skip == 0;
      if (cmf ? (byte & CMF_CM_MASK) != CM_DEFLATE : (byte & FLG_FDICT) != 0) g->over = true;
      ++skip;
    }
    g->consumed += got;
    z->next_in = inf->in + skip;
    z->avail_in = got - skip;
  }
  uint32_t produced = 0;
  bool stalled = true;
  if (!g->over) {
    z->next_out = p->bytes;
    z->avail_out = sizeof p->bytes;
    // Block by block, so that where each ends is known.
    const int rc = inflate(z, Z_BLOCK);
    produced = uint32_t(sizeof p->bytes - z->avail_out);
    // A call that stops at a block's end may give nothing and yet not be
    // stalled: it goes on.
    stalled = rc != Z_OK;
    // The end of the stream's last block is no place to go on from: new
    // blocks after it would come after the end.
    if (rc == Z_OK && (z->data_type & (128 | 64)) == 128) note_block_end(inf, p, produced);
    // The end of the stream, or a fault in it: nothing after it counts.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      g->over = true;
      g->ended = rc == Z_STREAM_END;
      g->fault = !g->ended;
      // Bytes before the boundary, every one of them when there is none,
      // are those the CRCs check.
      g->fault_checked = g->fault && (boundary < 0 || !g->checked_closed);
      g->failure_offset = untaken_offset(inf);
      if (g->fault) g->damage.fault_at = int64_t(g->consumed - z->avail_in);
    }
  }
  g->inflated += produced;
  if (!g->checked_closed || boundary < 0) g->checked_bytes = g->inflated;
  if (at_bad_chunk && produced == 0 && stalled) {
    g->checked_closed = true;
    // The window of what came before the damage: the history of the
    // bytes a resynchronisation finds after it.
    salvage_stream *const s = &ss->stream;
    uInt kept = sizeof s->history;
    if (inflateGetDictionary(z, s->history, &kept) != Z_OK) kept = 0;
    g->damage.history_length = kept;
  }
  p->length = produced;
  p->last = produced == 0 && stalled && (g->over || (g->input_done && z->avail_in == 0));
  if (p->last && g->failure_offset < 0) g->failure_offset = g->input_at;
  p->progress = *g;
}

void *inflater_thread(void *context) {
  salvage_inflater *const inf = static_cast<salvage_inflater *>(context);
  pthread_mutex_lock(&inf->lock);
  while (!inf->halt && !inf->done) {
    if (inf->count == salvage_pieces) {
      inf->maker_waits = true;
      pthread_cond_wait(&inf->moved, &inf->lock);
      inf->maker_waits = false;
      continue;
    }
    salvage_piece *const p = &inf->pieces[(inf->head + inf->count) % salvage_pieces];
    pthread_mutex_unlock(&inf->lock);
    make_piece(inf, p);
    pthread_mutex_lock(&inf->lock);
    ++inf->count;
    if (p->last) inf->done = true;
    if (inf->taker_waits) pthread_cond_signal(&inf->moved);
  }
  pthread_mutex_unlock(&inf->lock);
  return nullptr;
}

} // namespace

bool salvage_inflater_start(file *f, salvage_inflater *inf, bool threaded) {
  inf->f = f;
  inf->head = inf->count = 0;
  inf->done = false;
  inf->threaded = false;
  inf->halt = inf->taker_waits = inf->maker_waits = false;
  inf->progress = f->salvage->stream;
  inf->in_length = 0;
  inf->run_count = 0;
  inf->progress.input_at = read_offset(f);
  memset(&inf->z, 0, sizeof inf->z);
  // Raw deflate data after the two header bytes, whatever window they
  // declare: inflate with the largest one.
  inf->z_live = inflateInit2(&inf->z, -15) == Z_OK;
  if (!inf->z_live) return false;
  if (!threaded) return true;
  if (pthread_mutex_init(&inf->lock, nullptr) != 0) return true;
  if (pthread_cond_init(&inf->moved, nullptr) != 0) {
    pthread_mutex_destroy(&inf->lock);
    return true;
  }
  // Set before the thread runs: it reads it at every block end.
  inf->threaded = true;
  if (!start_thread(&inf->thread, thread_stack_bytes, inflater_thread, inf)) {
    inf->threaded = false;
    pthread_cond_destroy(&inf->moved);
    pthread_mutex_destroy(&inf->lock);
  }
  return true;
}

salvage_piece *salvage_inflater_take(salvage_inflater *inf) {
  if (inf->threaded) {
    pthread_mutex_lock(&inf->lock);
    while (inf->count == 0) {
      assert(!inf->done && "a piece is taken only while more may come");
      inf->taker_waits = true;
      pthread_cond_wait(&inf->moved, &inf->lock);
      inf->taker_waits = false;
    }
    pthread_mutex_unlock(&inf->lock);
    return &inf->pieces[inf->head];
  }
  if (inf->count == 0) {
    assert(!inf->done && "a piece is taken only while more may come");
    salvage_piece *const p = &inf->pieces[inf->head];
    make_piece(inf, p);
    inf->count = 1;
    inf->done = p->last;
  }
  return &inf->pieces[inf->head];
}

void salvage_inflater_release(salvage_inflater *inf) {
  if (inf->threaded) pthread_mutex_lock(&inf->lock);
  assert(inf->count > 0 && "a piece is released after it is taken");
  inf->head = (inf->head + 1) % salvage_pieces;
  --inf->count;
  if (inf->threaded) {
    if (inf->maker_waits) pthread_cond_signal(&inf->moved);
    pthread_mutex_unlock(&inf->lock);
  }
}

void salvage_inflater_drop_end(salvage_inflater *inf, salvage_block_end *e) {
  inflateEnd(&e->state);
  free_end_slot(inf, e);
}

void salvage_inflater_halt(salvage_inflater *inf) {
  if (!inf->threaded) return;
  pthread_mutex_lock(&inf->lock);
  inf->halt = true;
  pthread_cond_signal(&inf->moved);
  pthread_mutex_unlock(&inf->lock);
  pthread_join(inf->thread, nullptr);
  inf->threaded = false;
  pthread_cond_destroy(&inf->moved);
  pthread_mutex_destroy(&inf->lock);
}

void salvage_inflater_end(salvage_inflater *inf) {
  salvage_inflater_halt(inf);
  if (inf->z_live) inflateEnd(&inf->z);
  inf->z_live = false;
}

} // namespace chunkwarden
