// The salvage read's inflater: the file's image data inflated block by
// block into pieces of at most salvage_piece_bytes image bytes, each with
// where the inflater then stood (salvage_progress) and the block end it
// met, if any.  With a CPU free it runs on a thread of its own, a few
// pieces ahead of libpng; otherwise each piece is made in line when it is
// wanted.  Both make the same pieces, so the read and the copy come out
// the same either way.
//
// The thread reads the input through the file's own stream, which nothing
// else reads while the image data is handed out, and never stops the
// file: the input's end or a read error ends the pieces.  Every stop of
// the read first settles (f->unwind.settle), which halts and joins the
// thread; whatever is then still wanted is made in line.
#pragma once
#include <cstdint>
#include <type_traits>

#include <pthread.h>
#include <zlib.h>

#include "ground/salvage_record.h"

namespace chunkwarden {

struct file;

struct salvage_piece {
  uint32_t length;
  bool last;    // the inflater can give nothing more after it
  int end_slot; // the block end it ends at (an index of the stream's ends), -1: none
  salvage_progress progress;
  unsigned char bytes[salvage_piece_bytes];
};

struct salvage_inflater {
  file *f;
  z_stream z;
  bool z_live;
  // The inflater's own progress, as it goes.
  salvage_progress progress;
  // The stream bytes read last, and where in the input each run of them
  // (the part of one chunk) starts.
  unsigned char in[65536];
  uint32_t in_length;
  struct {
    uint32_t at;     // the run's first byte in `in`
    int64_t offset;  // its input offset
  } runs[64];
  int run_count;
  // The pieces made and not yet released, from `head` on: `count` of them.
  salvage_piece pieces[salvage_pieces];
  int head;
  int count;
  bool done; // the last piece is made
  // The thread, when there is one; `lock` guards head, count, done, halt,
  // the waits and which of the stream's block end slots are held.
  bool threaded;
  pthread_t thread;
  pthread_mutex_t lock;
  pthread_cond_t moved;
  bool halt;          // the thread is to make no more
  bool taker_waits;   // the hand-out waits for a piece
  bool maker_waits;   // the thread waits for room
};
static_assert(std::is_trivially_destructible_v<salvage_inflater>);

// Sets up the inflater over the image data, the input at its first byte
// and the stream's progress as the read starts it; starts the thread when
// `threaded`.  False when zlib cannot be set up.
bool salvage_inflater_start(file *f, salvage_inflater *inf, bool threaded);
// The next piece, in order: waited for, or made now.  It stays the
// caller's until salvage_inflater_release.
salvage_piece *salvage_inflater_take(salvage_inflater *inf);
void salvage_inflater_release(salvage_inflater *inf);
// A block end taken out of the latest ones: its state is freed, and its
// slot free for the inflater again.
void salvage_inflater_drop_end(salvage_inflater *inf, salvage_block_end *e);
// Halts the thread and joins it; the pieces it made stay, and the rest are
// made in line.
void salvage_inflater_halt(salvage_inflater *inf);
// Halts it and frees what it holds (not the block ends it gave).
void salvage_inflater_end(salvage_inflater *inf);

} // namespace chunkwarden
