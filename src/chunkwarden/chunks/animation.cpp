// The sequence numbers of an animation.  fcTL and fdAT chunks carry one
// each, in their first four data bytes: 0 for the first such chunk, and
// one more with each chunk after it in file order.  A decoder that finds
// them out of order may refuse the whole animation and show the static
// image alone, so the user is told; renumbering would hide the damage
// (a frame lost or repeated) rather than repair it.
#include "chunks/animation.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "chunks/chunk_end.h"
#include "chunks/idat.h"
#include "chunks/stream.h"
#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "zcheck/search.h"

namespace chunkwarden {

namespace {

uint32_t big_endian_32(const unsigned char *b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// Reads 4 bytes as a big-endian number, straight from the input.
bool raw_4(FILE *in, uint32_t *value) {
  unsigned char b[4];
  if (fread(b, 1, 4, in) != 4) return false;
  *value = big_endian_32(b);
  return true;
}

// Records the stream pieces of the fdAT chunks after the first one of a
// frame: every chunk that follows, as long as it is an fdAT chunk that can
// hold a sequence number and the input holds all of it.  Each one's length
// is the one the reader will find when it reads the chunk: the stated one,
// or the real one where the CRC says so.  The walk starts
// at the data of the chunk whose header is in the window, and leaves the
// input anywhere.
//
// Nothing here is reported: the chunks are read again, with their CRCs and
// everything else, when they are handed out.  Where the walk is misled all
// the same, it takes bytes that are not the frame's, and the stream then
// fails its check and is kept as it came: only a stream that decodes to
// its end, Adler-32 included, has its header rewritten.
void record_later_chunks(file *f, IDAT *frame) {
  uint32_t length = f->window.length;
  uint32_t type = f->window.type;
  file_setpos(f, &f->window.data_pos);
  while (type == png_fdAT && length >= 4) {
    // Only a chunk whose data and CRC are all there: the stream is read
    // again from them, and a cut file has no bytes to give there.
    uint32_t real;
    if (!chunk_real_length(f, png_fdAT, length, &real) || real < 4) break;
    record_length(frame, real - 4);
    // Past the data and the CRC to the next header.
    if (fseeko(f->in, off_t(real) + 4, SEEK_CUR) != 0) break;
    if (!raw_4(f->in, &length) || !raw_4(f->in, &type)) break;
  }
}

// The 12 bytes of an IEND chunk, with which every PNG stream ends.
constexpr unsigned char iend_chunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};

// True when the input ends with an IEND chunk, or when that cannot be told.
bool input_ends_with_IEND(file *f) {
  const int64_t size = input_size(f);
  const int64_t at = read_offset(f);
  if (size < 12 || at < 0 || size - 12 < at || size - 12 - at > int64_t{UINT32_MAX}) return true;
  unsigned char tail[12];
  if (peek_ahead(f, uint32_t(size - 12 - at), tail, sizeof tail) != 12) return true;
  return memcmp(tail, iend_chunk, sizeof tail) == 0;
}

// Walks the chunks from the one whose header is in the window, whose data
// the input stands at, by their length fields: true when the input ends
// before IEND and inside the animation of `frames` frames.
bool walk_meets_the_end(file *f, uint32_t frames) {
  uint32_t length = f->window.length;
  uint32_t type = f->window.type;
  uint64_t ahead = 0; // where the data of that chunk starts
  uint32_t frames_passed = 0;
  for (;;) {
    if (type == png_IEND || length > chunk_length_max) return false;
    // The chunk's CRC, then the next header.
    const uint64_t crc_at = ahead + length;
    if (crc_at > UINT32_MAX - 12) return false;
    unsigned char after[12];
    const long got = peek_ahead(f, uint32_t(crc_at), after, sizeof after);
    if (got < 0) return false;
    // A frame chunk that the input cuts short, or an end before the
    // control chunk of every frame.  An end at a chunk boundary inside the
    // last frame's data looks like the end of the frames: the check of that
    // frame's stream tells.
    if (got < 4) return type == png_fcTL || type == png_fdAT || frames_passed < frames;
    if (type == png_fcTL) ++frames_passed;
    if (got < 12) return frames_passed < frames;
    length = big_endian_32(after + 4);
    type = big_endian_32(after + 8);
    if (!chunk_type_letters(type)) return false;
    ahead = crc_at + 12;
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

  f->feed.alloc(f, ALLOC_FRAME);
  IDAT *const frame = f->feed.idat;
  record_length(frame, c->chunk_length - 4);
  record_later_chunks(f, frame);

  // From the first stream byte, after this chunk's sequence number.
  setpos(c);
  (void)reread_4(f);
  // A frame keeps every byte it came with: what follows the end of its
  // stream is reported like any extra data, but not cut off.
  const unsigned trimmed = f->findings & FOUND_TRIMMED;
  const zlib_verdict verdict = zlib_check(f, 0, nullptr);
  f->findings = (f->findings & ~FOUND_TRIMMED) | trimmed;
  frame_end(&f->feed.idat);
  report_header_rewrite(f, c, &verdict);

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

bool animation_cut_short(file *f) {
  animation_state *const a = &f->animation;
  chunk *const c = f->feed.chunk;
  if (!a->looked_ahead && c->chunk_length >= 8) {
    a->looked_ahead = true;
    setpos(c);
    const uint32_t frames = reread_4(f); // num_frames, then num_plays
    file_setpos(f, &f->window.data_pos);
    a->cut_short = walk_meets_the_end(f, frames) && !input_ends_with_IEND(f);
    if (a->cut_short) chunk_message(c, "skipped: the input ends inside the animation");
  }
  return a->cut_short;
}

} // namespace chunkwarden
