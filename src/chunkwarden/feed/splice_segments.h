// The deflate data appended to a spliced copy, made a segment at a time.
//
// The image bytes meant are cut every splice_segment_bytes of them (a cut
// that depends on the bytes alone).  Each segment is deflated by a stream
// of its own, with the 32 KiB meant before it as its dictionary, and ended
// with a sync flush (an empty stored block, so that it ends on a byte
// boundary at a block boundary); the last one ends the deflate data.  So
// the segments join into one deflate stream whose bytes are the same
// whoever made each segment.  Each segment is inflated again from the same
// dictionary and compared with its bytes meant, byte for byte, and must
// end where a block header would come next: what the copy holds after the
// file's own bytes is proven to inflate to what was meant.
//
// With workers, the segments are deflated and checked on threads of their
// own while the caller makes the next; the caller hands the finished ones
// out, in order, as they come, so that what is held is the segments in
// flight and never the whole.  Without workers each segment is made and
// handed out in line, the same bytes.  Nothing here jumps: the threads are
// joined in splice_segments_end, which every caller reaches.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <pthread.h>

namespace chunkwarden {

// Image bytes meant in one segment (the last may be shorter).
constexpr size_t splice_segment_bytes = size_t(1) << 20;
// The deflate window, and so the dictionary each segment is made with.
constexpr size_t splice_window_bytes = 32768;
// At most this many workers; segments in flight, the workers' and two more.
constexpr int splice_workers_max = 4;
constexpr int splice_slots_max = splice_workers_max + 2;

// How the first segment begins, after the file's own deflate data.
struct splice_begin {
  const unsigned char *dictionary; // the window before the block end
  size_t dictionary_length;
  // The bits of the file's last byte taken that are not its own (0: none,
  // the new blocks start on a byte), and that byte.
  int unused;
  unsigned char last;
  int strategy;   // deflate's, at level 1
  uint32_t adler; // the Adler-32 of the image bytes before the block end
  // For a test: the check of the segment of this number (from 1) fails,
  // as though it inflated to other bytes; 0 for none.
  uint32_t fault_segment;
};

enum splice_slot_state : uint8_t { SLOT_FREE, SLOT_FILLING, SLOT_QUEUED, SLOT_WORKING, SLOT_DONE };

struct splice_segment {
  splice_slot_state state;
  uint64_t number;    // from 0, in the stream's order
  bool last;
  unsigned char *bytes; // the bytes meant, splice_segment_bytes of room
  size_t length;
  unsigned char dictionary[splice_window_bytes];
  size_t dictionary_length;
  unsigned char *out; // the deflate data made of them
  size_t out_length;
  size_t out_room;
  uint32_t adler;     // of the bytes meant, from 1
  bool ok;            // made, and checked
};

struct splice_segments {
  splice_begin begin;
  // Where finished segments go, in order (false: the copy is lost).
  bool (*emit)(void *context, const unsigned char *bytes, size_t length);
  void *context;
  int workers;   // threads started
  int slot_count;
  pthread_t threads[splice_workers_max];
  pthread_mutex_t lock;
  pthread_cond_t queued;   // a segment is there to make, or the workers are to stop
  pthread_cond_t finished; // a segment is made
  bool quit;
  // Under `lock`: the number of the next segment a worker takes.
  uint64_t next_taken;
  // The caller's: the segment being filled, the next to hand out.
  uint64_t next_made;
  uint64_t next_emitted;
  bool open; // the slot of next_made is being filled
  splice_segment slots[splice_slots_max];
  // The bytes meant just before the segment being filled.
  unsigned char window[splice_window_bytes];
  size_t window_length;
  uint32_t adler;  // of every image byte handed out so far
  bool refused;    // a segment failed its check, or memory or zlib failed
  bool lost;       // emit said false
  void *inline_streams; // the deflate and inflate of segments made in line
};
static_assert(std::is_trivially_destructible_v<splice_segments>);

// Ready to take bytes, with `workers` threads (0: every segment in line;
// fewer are started when threads cannot be made, the bytes the same).
// False when memory is short (splice_segments_end is still called).
bool splice_segments_init(splice_segments *p, const splice_begin *begin, int workers,
                          bool (*emit)(void *context, const unsigned char *bytes, size_t length),
                          void *context);
// The next bytes meant; false once the segments failed (refused or lost),
// after which nothing more need be given.
bool splice_segments_put(splice_segments *p, const unsigned char *bytes, size_t length);
// The last segment made and every one handed out: true when all were
// made, checked and handed out, with *adler the Adler-32 of every image
// byte, those before the block end included.
bool splice_segments_finish(splice_segments *p, uint32_t *adler);
// Stops and joins the workers, frees what is held.
void splice_segments_end(splice_segments *p);

} // namespace chunkwarden
