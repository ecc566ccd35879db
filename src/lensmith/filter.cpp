// The iTXt length repair: a chunk walk over the input that copies every
// byte it reads, lengthening each iTXt chunk whose stated length is too
// small until the CRC that follows it matches.
#include "filter.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "stream.h"

namespace lensmith {

namespace {

// Smallest iTXt length that does not fit: the chunk and its 12 bytes of
// length, type and CRC must leave at least one byte of the buffer free.
constexpr uint32_t ITXT_LENGTH_LIMIT = CHUNK_BUFFER_SIZE - 12;
constexpr uint32_t TYPE_iTXt = 0x69545874;
constexpr uint32_t TYPE_IEND = 0x49454e44;

// Bytes that hunts may take again from the put-back area over the whole
// run.  A failed hunt hands its bytes back to be walked as the chunks that
// follow, and an iTXt chunk among them hunts over them once more; a stream
// made of many unmatched iTXt chunks would otherwise cost time quadratic in
// its size.  Once this is spent, a hunt stops at the first put-back byte it
// would need and the chunk is copied as it came, so the run stays linear.
constexpr uint64_t REHUNT_BUDGET = 16u << 20;

// Everything one run of the filter holds.
struct filter_state {
  // One iTXt chunk as it lies in the file: length (4), type (4), data,
  // CRC (4).  The 8-byte header of every other chunk passes through here too.
  unsigned char buffer[CHUNK_BUFFER_SIZE];
  input in;
  output out;
  FILE *trace;          // null: repairs are not traced
  uint64_t rehunt_left; // what is left of REHUNT_BUDGET
};
static_assert(sizeof(filter_state::buffer) == sizeof(input::pushed),
              "the chunk buffer and the put-back area are one size");
// A failed hunt puts back at most the bytes from the stated end of a chunk
// of length 0 to the last length it may try, ITXT_LENGTH_LIMIT - 1.
static_assert(ITXT_LENGTH_LIMIT - 1 <= sizeof(input::pushed),
              "a failed hunt always finds room in the put-back area");

// The record of the run: a megabyte, too large for the stack, so one run
// at a time.
filter_state state;

uint32_t get_be32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void put_be32(unsigned char *p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// Reads into buffer[from, to); returns the end of what was read, less than
// `to` when the input ended first.
uint32_t read_into_buffer(filter_state *f, uint32_t from, uint32_t to) {
  for (uint32_t at = from; at < to; ++at) {
    int byte = input_byte(&f->in);
    if (byte == EOF) return at;
    f->buffer[at] = static_cast<unsigned char>(byte);
  }
  return to;
}

// Copies `count` bytes straight through; false when the input ended first.
// 64 bits so that a length field near 2^32 plus its CRC does not wrap.
bool copy_through(filter_state *f, uint64_t count) {
  for (uint64_t i = 0; i < count && f->out.error == 0; ++i) {
    int byte = input_byte(&f->in);
    if (byte == EOF) return false;
    output_byte(&f->out, static_cast<unsigned char>(byte));
  }
  return true;
}

// The 8-byte signature, copied whatever it holds; *is_png says whether it
// is PNG's.  A damaged signature does not stop the walk: the chunks after it
// are still repaired.
bool copy_signature(filter_state *f, bool *is_png) {
  static const unsigned char png_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  const uint32_t got = read_into_buffer(f, 0, 8);
  output_bytes(&f->out, f->buffer, got);
  *is_png = got == 8 && memcmp(f->buffer, png_signature, 8) == 0;
  return got == 8;
}

// Hunts for the length at which the CRC over type and data equals the four
// bytes after the data, starting at the stated `length` (whole chunk in the
// buffer) and taking in one more input byte per step.  `*reached` is the last
// length tried; true when the CRC matched there, false when the input, the
// buffer or the re-hunt budget ended first.
bool hunt_iTXt_length(filter_state *f, uint32_t length, uint32_t *reached) {
  unsigned char *buffer = f->buffer;
  // CRC over the type (bytes 4-7) and the stated data.
  uLong crc = crc32(crc32(0, Z_NULL, 0), buffer + 4, length + 4);
  uint32_t at = length;
  // The presumed CRC is always the last four bytes read, at+8 to at+11.
  for (;;) {
    if (uint32_t(crc) == get_be32(buffer + at + 8)) break;
    if (at + 1 == ITXT_LENGTH_LIMIT) break;
    if (input_has_unread(&f->in)) {
      if (f->rehunt_left == 0) break;
      --f->rehunt_left;
    }
    int byte = input_byte(&f->in);
    if (byte == EOF) break;
    // The first byte of the presumed CRC becomes the last data byte.
    ++at;
    buffer[at + 11] = static_cast<unsigned char>(byte);
    crc = crc32(crc, buffer + at + 7, 1);
  }
  *reached = at;
  return uint32_t(crc) == get_be32(buffer + at + 8);
}

// An iTXt chunk whose header is in bytes 0-7 and whose stated length fits
// the buffer.  Returns false when the input ended inside the chunk.
bool repair_iTXt(filter_state *f, uint32_t length) {
  // Data and presumed CRC: bytes 8 to length+11.
  uint32_t end = read_into_buffer(f, 8, length + 12);
  if (end < length + 12) {
    // Cut short: the bytes read are all there is of it.
    output_bytes(&f->out, f->buffer, end);
    return false;
  }
  uint32_t reached = length;
  if (hunt_iTXt_length(f, length, &reached)) {
    // No byte is added or lost before IEND, so the chunk starts at the same
    // offset in the input as in the copy.
    if (f->trace != nullptr && reached != length)
      fprintf(f->trace, "lensmith: iTXt at offset %llu: length %lu -> %lu\n",
              static_cast<unsigned long long>(f->out.count), static_cast<unsigned long>(length),
              static_cast<unsigned long>(reached));
    put_be32(f->buffer, reached);
    output_bytes(&f->out, f->buffer, reached + 12);
    return true;
  }
  // No length matches: the chunk goes out as it came in, and the bytes the
  // hunt took in beyond its stated end are the chunks that follow it.
  output_bytes(&f->out, f->buffer, length + 12);
  input_unread(&f->in, f->buffer + length + 12, reached - length);
  return true;
}

// Chunk after chunk until IEND or the end of the input.
void walk_chunks(filter_state *f) {
  // The walk stops at the first failed write: the copy is lost anyway.
  while (f->out.error == 0) {
    // Header: 4-byte big-endian length, 4-byte type.  A header cut short by
    // the end of the input is still copied: the output never loses a byte
    // that was read.
    uint32_t got = read_into_buffer(f, 0, 8);
    if (got < 8) {
      output_bytes(&f->out, f->buffer, got);
      return;
    }
    uint32_t length = get_be32(f->buffer);
    uint32_t type = get_be32(f->buffer + 4);
    if (type == TYPE_iTXt && length < ITXT_LENGTH_LIMIT) {
      if (!repair_iTXt(f, length)) return;
      continue;
    }
    // Any other chunk, or an iTXt too large to hunt: header, data and CRC
    // pass through unchanged.
    output_bytes(&f->out, f->buffer, 8);
    if (!copy_through(f, uint64_t(length) + 4)) return;
    // Nothing after IEND is read.
    if (type == TYPE_IEND) return;
  }
}

} // namespace

filter_result lensmith_filter(FILE *from, FILE *to, FILE *trace) {
  // Every run starts afresh, so that one process can filter many streams.
  filter_state *f = &state;
  f->rehunt_left = REHUNT_BUDGET;
  f->trace = trace;
  input_init(&f->in, from);
  output_init(&f->out, to);
  bool is_png = false;
  if (copy_signature(f, &is_png)) walk_chunks(f);
  filter_result result;
  result.not_png = !is_png && f->in.error == 0;
  result.write_error = output_end(&f->out);
  result.read_error = f->in.error;
  return result;
}

} // namespace lensmith
