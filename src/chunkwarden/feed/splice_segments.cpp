// The appended deflate data, a segment at a time (see splice_segments.h).
//
// A slot goes FREE -> FILLING (the caller copies bytes meant into it) ->
// QUEUED -> WORKING (a worker deflates and checks it) -> DONE (the caller
// hands it out) -> FREE.  Slots are used in turn, segment n in slot
// n % slot_count, so that the workers take them, and the caller hands
// them out, in the stream's order.  Made in line, a slot goes from
// FILLING to DONE at once.
#include "feed/splice_segments.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "io/threads.h"

namespace chunkwarden {

namespace {

// What one maker of segments needs, on the heap: its deflate and inflate
// streams, made once and reset for each segment, and the buffer the check
// inflates into.
struct segment_streams {
  z_stream deflater;
  z_stream inflater;
  bool deflate_live;
  bool inflate_live;
  unsigned char out[65536];
};

// The thread's stack: the buffers are on the heap.
constexpr size_t worker_stack_bytes = 256 * 1024;

segment_streams *streams_make(int strategy) {
  segment_streams *z = static_cast<segment_streams *>(calloc(1, sizeof(segment_streams)));
  if (z == nullptr) return nullptr;
  z->deflate_live = deflateInit2(&z->deflater, 1, Z_DEFLATED, -15, 8, strategy) == Z_OK;
  z->inflate_live = inflateInit2(&z->inflater, -15) == Z_OK;
  return z;
}

void streams_free(segment_streams *z) {
  if (z == nullptr) return;
  if (z->deflate_live) deflateEnd(&z->deflater);
  if (z->inflate_live) inflateEnd(&z->inflater);
  free(z);
}

// Room for `more` bytes of deflate data after what the segment has.
bool out_room(splice_segment *g, size_t more) {
  if (g->out_length + more <= g->out_room) return true;
  size_t room = g->out_room > 0 ? g->out_room : 65536;
  while (room < g->out_length + more) room *= 2;
  unsigned char *bigger = static_cast<unsigned char *>(realloc(g->out, room));
  if (bigger == nullptr) return false;
  g->out = bigger;
  g->out_room = room;
  return true;
}

// The segment's bytes deflated from its dictionary; the first begins in
// the file's last byte, the last ends the deflate data.
bool segment_deflate(const splice_begin *b, splice_segment *g, z_stream *d) {
  g->out_length = 0;
  if (deflateReset(d) != Z_OK) return false;
  if (g->dictionary_length > 0 &&
      deflateSetDictionary(d, g->dictionary, uInt(g->dictionary_length)) != Z_OK)
    return false;
  if (g->number == 0 && b->unused > 0) {
    const int kept_bits = 8 - b->unused;
    if (deflatePrime(d, kept_bits, b->last & ((1 << kept_bits) - 1)) != Z_OK) return false;
  }
  const int flush = g->last ? Z_FINISH : Z_SYNC_FLUSH;
  d->next_in = g->bytes;
  d->avail_in = uInt(g->length);
  for (;;) {
    if (!out_room(g, 16384)) return false;
    d->next_out = g->out + g->out_length;
    d->avail_out = uInt(g->out_room - g->out_length);
    const uInt room = d->avail_out;
    const int rc = deflate(d, flush);
    if (rc == Z_STREAM_ERROR) return false;
    g->out_length += room - d->avail_out;
    if (flush == Z_FINISH ? rc == Z_STREAM_END : d->avail_out > 0 && d->avail_in == 0) return true;
  }
}

// Whether the segment's deflate data inflates, from its dictionary, to
// exactly its bytes meant, and ends where it should: the last at the end
// of the deflate data, every other on a byte boundary where the next
// block's header comes, with nothing left over.  In the stream as a whole
// an inflate reaches that segment in that same state (the window the
// bytes meant before it), so it inflates there to the same bytes.
bool segment_inflates_to_meant(const splice_begin *b, const splice_segment *g, segment_streams *z) {
  z_stream *v = &z->inflater;
  if (inflateReset2(v, -15) != Z_OK) return false;
  if (g->dictionary_length > 0 &&
      inflateSetDictionary(v, g->dictionary, uInt(g->dictionary_length)) != Z_OK)
    return false;
  size_t from = 0;
  if (g->number == 0 && b->unused > 0 && g->out_length > 0) {
    // The first byte's high bits are the new blocks' first.
    if (inflatePrime(v, b->unused, g->out[0] >> (8 - b->unused)) != Z_OK) return false;
    from = 1;
  }
  v->next_in = g->out + from;
  v->avail_in = uInt(g->out_length - from);
  size_t seen = 0;
  int rc;
  for (;;) {
    v->next_out = z->out;
    v->avail_out = sizeof z->out;
    // Z_BLOCK: inflate stops at each block boundary, where data_type says
    // so (128, and 64 more in the last block, plus the bits of a byte
    // still held).
    rc = inflate(v, Z_BLOCK);
    const size_t got = sizeof z->out - v->avail_out;
    if (got > g->length - seen || memcmp(z->out, g->bytes + seen, got) != 0) return false;
    seen += got;
    if (rc != Z_OK) break;
    // Every byte taken, at a block boundary on a byte, in no last block:
    // where the next segment begins.  Otherwise inflate goes on, to the
    // stream's end or until it can do nothing more (Z_BUF_ERROR).
    if (v->avail_in == 0 && v->data_type == 128) break;
  }
  if (seen != g->length || v->avail_in != 0) return false;
  return g->last ? rc == Z_STREAM_END : rc == Z_OK && v->data_type == 128;
}

void segment_make(const splice_begin *b, splice_segment *g, segment_streams *z) {
  g->ok = z != nullptr && z->deflate_live && z->inflate_live &&
          segment_deflate(b, g, &z->deflater) && segment_inflates_to_meant(b, g, z) &&
          g->number + 1 != b->fault_segment;
  g->adler = uint32_t(adler32(adler32(0, nullptr, 0), g->bytes, uInt(g->length)));
}

// A slot's state, which the workers read under the lock.
void set_state(splice_segments *p, splice_segment *g, splice_slot_state state) {
  if (p->workers > 0) pthread_mutex_lock(&p->lock);
  g->state = state;
  if (p->workers > 0) {
    if (state == SLOT_QUEUED) pthread_cond_signal(&p->queued);
    pthread_mutex_unlock(&p->lock);
  }
}

void *worker(void *context) {
  splice_segments *p = static_cast<splice_segments *>(context);
  segment_streams *z = streams_make(p->begin.strategy);
  pthread_mutex_lock(&p->lock);
  for (;;) {
    splice_segment *g = &p->slots[p->next_taken % uint64_t(p->slot_count)];
    if (g->state == SLOT_QUEUED && g->number == p->next_taken) {
      ++p->next_taken;
      g->state = SLOT_WORKING;
      pthread_mutex_unlock(&p->lock);
      segment_make(&p->begin, g, z);
      pthread_mutex_lock(&p->lock);
      g->state = SLOT_DONE;
      pthread_cond_signal(&p->finished);
      continue;
    }
    if (p->quit) break;
    pthread_cond_wait(&p->queued, &p->lock);
  }
  pthread_mutex_unlock(&p->lock);
  streams_free(z);
  return nullptr;
}

// The oldest segment not yet handed out, once made (waiting for it when
// `wait`): its deflate data handed out and its Adler-32 taken in.  False
// when there is none, it is not made yet, or the segments have failed.
bool emit_oldest(splice_segments *p, bool wait) {
  if (p->next_emitted == p->next_made || p->refused || p->lost) return false;
  splice_segment *g = &p->slots[p->next_emitted % uint64_t(p->slot_count)];
  if (p->workers > 0) {
    pthread_mutex_lock(&p->lock);
    while (wait && g->state != SLOT_DONE) pthread_cond_wait(&p->finished, &p->lock);
    const bool done = g->state == SLOT_DONE;
    pthread_mutex_unlock(&p->lock);
    if (!done) return false;
  }
  set_state(p, g, SLOT_FREE);
  ++p->next_emitted;
  if (!g->ok) {
    p->refused = true;
    return false;
  }
  p->adler = uint32_t(adler32_combine(p->adler, g->adler, z_off_t(g->length)));
  if (g->out_length > 0 && !p->emit(p->context, g->out, g->out_length)) p->lost = true;
  return !p->lost;
}

// The slot of the segment being filled, made free first.
splice_segment *filling(splice_segments *p) {
  splice_segment *g = &p->slots[p->next_made % uint64_t(p->slot_count)];
  if (p->open) return g;
  // The slot is free once every segment before it has been handed out.
  while (p->next_made - p->next_emitted >= uint64_t(p->slot_count))
    if (!emit_oldest(p, true)) return nullptr;
  p->open = true;
  g->number = p->next_made;
  set_state(p, g, SLOT_FILLING);
  g->length = 0;
  memcpy(g->dictionary, p->window, p->window_length);
  g->dictionary_length = p->window_length;
  return g;
}

// The segment being filled goes to be made; the window moves past it.
void submit(splice_segments *p, splice_segment *g, bool last) {
  g->last = last;
  p->open = false;
  if (g->length >= splice_window_bytes) {
    memcpy(p->window, g->bytes + g->length - splice_window_bytes, splice_window_bytes);
    p->window_length = splice_window_bytes;
  } else {
    const size_t keep = p->window_length + g->length > splice_window_bytes
                            ? splice_window_bytes - g->length
                            : p->window_length;
    memmove(p->window, p->window + p->window_length - keep, keep);
    memcpy(p->window + keep, g->bytes, g->length);
    p->window_length = keep + g->length;
  }
  ++p->next_made;
  if (p->workers == 0) {
    segment_make(&p->begin, g, static_cast<segment_streams *>(p->inline_streams));
    g->state = SLOT_DONE;
    emit_oldest(p, false);
    return;
  }
  set_state(p, g, SLOT_QUEUED);
  // What is made already goes out, and its memory with it.
  while (emit_oldest(p, false)) {
  }
}

int start_workers(splice_segments *p, int wanted) {
  int started = 0;
  while (started < wanted && start_thread(&p->threads[started], worker_stack_bytes, worker, p))
    ++started;
  return started;
}

} // namespace

bool splice_segments_init(splice_segments *p, const splice_begin *begin, int workers,
                          bool (*emit)(void *, const unsigned char *, size_t), void *context) {
  memset(static_cast<void *>(p), 0, sizeof *p);
  p->begin = *begin;
  p->emit = emit;
  p->context = context;
  p->adler = begin->adler;
  p->window_length = begin->dictionary_length < splice_window_bytes ? begin->dictionary_length
                                                                    : splice_window_bytes;
  memcpy(p->window, begin->dictionary + begin->dictionary_length - p->window_length,
         p->window_length);
  if (workers > splice_workers_max) workers = splice_workers_max;
  p->slot_count = workers > 0 ? workers + 2 : 1;
  pthread_mutex_init(&p->lock, nullptr);
  pthread_cond_init(&p->queued, nullptr);
  pthread_cond_init(&p->finished, nullptr);
  bool ok = true;
  for (int i = 0; i < p->slot_count; ++i) {
    p->slots[i].bytes = static_cast<unsigned char *>(malloc(splice_segment_bytes));
    ok = ok && p->slots[i].bytes != nullptr;
  }
  if (ok && workers > 0) p->workers = start_workers(p, workers);
  // No thread to be had: every segment in line, in the one slot used.
  if (p->workers == 0) {
    p->inline_streams = streams_make(begin->strategy);
    ok = ok && p->inline_streams != nullptr;
    for (int i = 1; i < p->slot_count; ++i) {
      free(p->slots[i].bytes);
      p->slots[i].bytes = nullptr;
    }
    p->slot_count = 1;
  }
  p->refused = !ok;
  return ok;
}

bool splice_segments_put(splice_segments *p, const unsigned char *bytes, size_t length) {
  while (length > 0 && !p->refused && !p->lost) {
    splice_segment *g = filling(p);
    if (g == nullptr) break;
    const size_t room = splice_segment_bytes - g->length;
    const size_t n = length < room ? length : room;
    memcpy(g->bytes + g->length, bytes, n);
    g->length += n;
    bytes += n;
    length -= n;
    // A full segment goes only once more bytes come: the last one, however
    // long, is the one that ends the stream.
    if (g->length == splice_segment_bytes && length > 0) submit(p, g, false);
  }
  return !p->refused && !p->lost;
}

bool splice_segments_finish(splice_segments *p, uint32_t *adler) {
  if (p->refused || p->lost) return false;
  splice_segment *g = filling(p);
  if (g == nullptr) return false;
  submit(p, g, true);
  while (emit_oldest(p, true)) {
  }
  *adler = p->adler;
  return !p->refused && !p->lost && p->next_emitted == p->next_made;
}

void splice_segments_end(splice_segments *p) {
  if (p->workers > 0) {
    pthread_mutex_lock(&p->lock);
    p->quit = true;
    pthread_cond_broadcast(&p->queued);
    pthread_mutex_unlock(&p->lock);
    for (int i = 0; i < p->workers; ++i) pthread_join(p->threads[i], nullptr);
    p->workers = 0;
  }
  for (int i = 0; i < p->slot_count; ++i) {
    free(p->slots[i].bytes);
    free(p->slots[i].out);
  }
  streams_free(static_cast<segment_streams *>(p->inline_streams));
  pthread_cond_destroy(&p->finished);
  pthread_cond_destroy(&p->queued);
  pthread_mutex_destroy(&p->lock);
  memset(static_cast<void *>(p), 0, sizeof *p);
}

} // namespace chunkwarden
