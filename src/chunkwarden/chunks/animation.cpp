// The sequence numbers of an animation.  fcTL and fdAT chunks carry one
// each, in their first four data bytes: 0 for the first such chunk, and
// one more with each chunk after it in file order.  A decoder that finds
// them out of order may refuse the whole animation and show the static
// image alone, so the user is told; renumbering would hide the damage
// (a frame lost or repeated) rather than repair it.
#include "chunks/animation.h"

#include <cinttypes>
#include <cstdio>

#include "chunks/idat.h"
#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "zcheck/search.h"

namespace {

// Reads 4 bytes as a big-endian number, straight from the input.
bool raw_4(FILE *in, uint32_t *value) {
  unsigned char b[4];
  if (fread(b, 1, 4, in) != 4) return false;
  *value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  return true;
}

// Records the stream pieces of the fdAT chunks after the first one of a
// frame: every chunk that follows, as long as it is an fdAT chunk that can
// hold a sequence number and the input holds all of it by its length
// field.  The walk starts at the data of the chunk whose header is in the
// window, and leaves the input anywhere.
//
// Nothing here is reported and no CRC is taken: the chunks are read again,
// with their CRCs and everything else, when they are handed out.  A length
// field that is wrong takes this walk to bytes that are not the frame's,
// and the stream then fails its check and is kept as it came: only a
// stream that decodes to its end, Adler-32 included, has its header
// rewritten.
void record_later_chunks(file *f, IDAT *frame) {
  uint32_t length = f->window.length;
  uint32_t type = f->window.type;
  file_setpos(f, &f->window.data_pos);
  while (type == png_fdAT && length >= 4 && length <= chunk_length_max) {
    // Only a chunk whose data and CRC are all there: the stream is read
    // again from them, and a cut file has no bytes to give there.  Its
    // last byte, then the next header.
    if (fseeko(f->in, off_t(length) + 3, SEEK_CUR) != 0 || getc(f->in) == EOF) break;
    record_length(frame, length - 4);
    if (!raw_4(f->in, &length) || !raw_4(f->in, &type)) break;
  }
}

// Puts as much of the frame's pending header rewrite as f's current fdAT
// chunk holds into the chunk, after its sequence number.
void place_rewrite(file *f) {
  animation_state *const a = &f->animation;
  chunk *const c = f->feed.chunk;
  if (a->pending_length == 0 || c->chunk_length <= 4) return;

  const uint32_t room = c->chunk_length - 4;
  const int32_t n = room < uint32_t(a->pending_length) ? int32_t(room) : a->pending_length;
  c->rewrite_offset = 4;
  c->rewrite_length = n;
  c->rewrite_buffer[0] = a->pending[0];
  c->rewrite_buffer[1] = a->pending[1];
  a->pending[0] = a->pending[n == 1 ? 1 : 0];
  a->pending_length -= n;
}

} // namespace

void check_sequence(file *f) {
  chunk *const c = f->feed.chunk;
  if (c->chunk_length < 4) {
    chunk_message(c, "too short for a sequence number");
    return;
  }

  setpos(c);
  const uint32_t number = reread_4(f);
  const uint32_t expected = f->animation.next_sequence;
  if (number != expected) {
    char message[80];
    snprintf(message, sizeof message, "sequence number %" PRIu32 " (expected %" PRIu32 ")",
             number, expected);
    chunk_message(c, message);
  }
  // The count goes on from the number found, so that one lost chunk is
  // reported once, not at every chunk after it.
  f->animation.next_sequence = number + 1;
}

void check_frame(file *f) {
  chunk *const c = f->feed.chunk;
  f->animation.pending_length = 0;
  // No stream starts in a chunk too short for its sequence number.
  if (c->chunk_length < 4) return;

  f->feed.alloc(f, 2);
  IDAT *const frame = f->feed.idat;
  record_length(frame, c->chunk_length - 4);
  record_later_chunks(f, frame);

  // From the first stream byte, after this chunk's sequence number.
  setpos(c);
  (void)reread_4(f);
  // A frame keeps every byte it came with: what follows the end of its
  // stream is reported like any extra data, but not cut off.
  const unsigned trimmed = f->findings & FOUND_TRIMMED;
  const zlib_verdict verdict = zlib_check(f, 0);
  f->findings = (f->findings & ~FOUND_TRIMMED) | trimmed;
  frame_end(&f->feed.idat);

  // The header goes after the sequence number, in this chunk, or in the
  // next ones when this one holds less than both bytes of it.
  if (verdict.decoded && verdict.rewrite_length > 0) {
    f->animation.pending[0] = verdict.header[0];
    f->animation.pending[1] = verdict.header[1];
    f->animation.pending_length = verdict.rewrite_length;
    place_rewrite(f);
  }
  // Back to the next chunk's data, whose header is in the window.
  file_setpos(f, &f->window.data_pos);
}

void continue_frame(file *f) { place_rewrite(f); }
