// Finding where a chunk really ends: the rolling CRC search over its data,
// and the marks that let a look ahead leave no trace.
#include "chunks/chunk_end.h"

#include <cstdint>
#include <cstdio>

#include "ground/chunk_types.h"
#include "ground/file.h"
#include "io/byteio.h"
#include "io/crc.h"

namespace chunkwarden {

namespace {

// 1 when every byte of `t`, with the case bits in `case_mask` cleared, is an
// upper-case letter.  Each step leaves high bits set in any byte that
// fails; borrows between bytes cannot change the verdict.
bool upper_case_letters(uint32_t type, uint32_t case_mask) {
  const uint32_t t = type & ~case_mask;
  uint32_t x = (t & 0xe0e0e0e0u) ^ 0x40404040u; // top bits not 010
  x |= t - 0x41414141u;                         // below 'A'
  x |= ~(t - 0x5a5a5a5bu);                      // above 'Z'
  return (x & 0xe0e0e0e0u) == 0;
}

} // namespace

bool chunk_type_valid(uint32_t type) {
  // Every byte must be a letter; the third byte's case bit is reserved and
  // must be clear, the other three case bits (ancillary, private,
  // safe-to-copy) are free, so they alone are masked off.
  return upper_case_letters(type, 0x20200020u);
}

bool chunk_type_letters(uint32_t type) { return upper_case_letters(type, 0x20202020u); }

uint32_t ring_get32(const unsigned char ring[8], int index) {
  return (uint32_t(ring[index & 7]) << 24) + (uint32_t(ring[(index + 1) & 7]) << 16) +
         (uint32_t(ring[(index + 2) & 7]) << 8) + ring[(index + 3) & 7];
}

// Fills the look-ahead ring up to 8 bytes past ring_used.  False when the
// input ends first.
static bool sync_fill(file *f, unsigned char sync_ring[8], uint32_t *ring_filled,
              uint32_t ring_used) {
  while (*ring_filled != ring_used + 8) {
    const int byte = read_byte(f);
    if (byte == EOF)
      return false;
    sync_ring[*ring_filled & 7] = static_cast<unsigned char>(byte);
    ++*ring_filled;
  }
  return true;
}

// A rolling test: one CRC step and one window shift per byte.
sync_result sync_search(file *f, uint32_t type, uint32_t last, sync_end *end) {
  uint32_t sync_window; // the candidate CRC: the last four bytes taken
  if (read_4(f, &sync_window) != 4)
    return SYNC_INPUT_ENDED;

  uint32_t crc = crc_init_4(type);
  uint32_t sync_count = 0; // data bytes between the type and the window
  unsigned char sync_ring[8];
  uint32_t ring_filled = 0;
  uint32_t ring_used = 0;

  for (;;) {
    if ((crc ^ 0xffffffff) == sync_window) {
      // Nothing follows IEND, so nothing is read ahead to confirm it.
      if (type == png_IEND) {
        *end = {sync_count, crc, sync_window, 0, 0};
        return SYNC_FOUND;
      }

      if (!sync_fill(f, sync_ring, &ring_filled, ring_used))
        return SYNC_INPUT_ENDED;
      // Keep both counters small; only their difference and their low
      // three bits matter.
      ring_filled -= ring_used & ~7u;
      ring_used &= 7;

      const uint32_t next_length = ring_get32(sync_ring, static_cast<int>(ring_used));
      const uint32_t next_type = ring_get32(sync_ring, static_cast<int>(ring_used) + 4);
      // The window is the chunk's CRC, which confirms this end: the
      // header after it needs only four letters, as after a chunk read
      // with a matching CRC.
      if (chunk_type_letters(next_type)) {
        *end = {sync_count, crc, sync_window, next_length, next_type};
        return SYNC_FOUND;
      }
      // A false match: the search goes on with the byte after the window.
    }

    if (sync_count >= last)
      return SYNC_NONE;

    int byte;
    if (ring_filled > ring_used) {
      byte = sync_ring[ring_used & 7];
      ++ring_used;
    } else {
      byte = read_byte(f);
      if (byte == EOF)
        return SYNC_INPUT_ENDED;
    }

    // The window's first byte becomes data.
    crc = crc_one_byte(crc, static_cast<int>(sync_window >> 24));
    sync_window = (sync_window << 8) + static_cast<uint32_t>(byte);
    ++sync_count;
  }
}

void read_mark_set(file *f, read_mark *mark) {
  file_getpos(f, &mark->pos);
  mark->crc = f->counts.crc;
  mark->read_count = f->counts.read_count;
  mark->status_code = f->status_code;
  mark->read_errno = f->read_errno;
}

void read_mark_return(file *f, const read_mark *mark) {
  file_setpos(f, &mark->pos);
  f->counts.crc = mark->crc;
  f->counts.read_count = mark->read_count;
  f->status_code = mark->status_code;
  f->read_errno = mark->read_errno;
}

bool chunk_crc_matches_at(file *f, uint32_t type, uint32_t length) {
  read_mark mark;
  read_mark_set(f, &mark);
  f->counts.crc = crc_init_4(type);
  uint32_t stored;
  const bool matches = crc_read_many(f, length) && read_4(f, &stored) == 4 &&
                       (f->counts.crc ^ 0xffffffff) == stored;
  read_mark_return(f, &mark);
  return matches;
}

bool look_allowed(const file *f) { return f->counts.look_left > 0; }

void look_spent(file *f, uint64_t bytes) {
  f->counts.look_left = bytes < f->counts.look_left ? f->counts.look_left - bytes : 0;
}

// The same looks as the reader's, in its order: the stated length when its
// CRC matches, then an end a few bytes off, then the stated length when the
// header after it is plausible, then the search to the end of the input.
bool chunk_real_length(file *f, uint32_t type, uint32_t stated, uint32_t *length) {
  read_mark mark;
  read_mark_set(f, &mark);
  *length = stated;
  bool found = false;
  bool whole = false;
  bool plausible = false;
  if (stated <= chunk_length_max) {
    f->counts.crc = crc_init_4(type);
    uint32_t stored;
    whole = crc_read_many(f, stated) && read_4(f, &stored) == 4;
    found = whole && (f->counts.crc ^ 0xffffffff) == stored;
    uint32_t next_length;
    uint32_t next_type;
    plausible = whole && read_4(f, &next_length) == 4 && read_4(f, &next_type) == 4 &&
                chunk_type_letters(next_type);
  }

  sync_end end;
  if (!found && whole && look_allowed(f)) {
    file_setpos(f, &mark.pos);
    const uint32_t before = f->counts.read_count;
    if (sync_search(f, type, stated + 8, &end) == SYNC_FOUND) {
      *length = end.length;
      found = true;
    }
    look_spent(f, f->counts.read_count - before);
  }
  if (!found && whole && plausible)
    found = true;
  if (!found && look_allowed(f)) {
    file_setpos(f, &mark.pos);
    const uint32_t before = f->counts.read_count;
    if (sync_search(f, type, chunk_length_max, &end) == SYNC_FOUND) {
      *length = end.length;
      found = true;
    }
    look_spent(f, f->counts.read_count - before);
  }
  read_mark_return(f, &mark);
  return found;
}

} // namespace chunkwarden
