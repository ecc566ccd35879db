// The sequence numbers of an animation.  fcTL and fdAT chunks carry one
// each, in their first four data bytes: 0 for the first such chunk, and
// one more with each chunk after it in file order.  A decoder that finds
// them out of order may refuse the whole animation and show the static
// image alone, so the user is told; renumbering would hide the damage
// (a frame lost or repeated) rather than repair it.
#include "chunks/animation.h"

#include <cinttypes>
#include <cstdio>

#include "ground/chunk.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "io/byteio.h"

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
