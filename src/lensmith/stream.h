// Byte streams of the filter: an input with room to read again the
// bytes a failed length hunt took in, and an output with its first
// failure kept for the exit status.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace lensmith {

// The filter's chunk buffer and the input's put-back area, one size by
// design: what a failed length hunt puts back are the bytes it took into
// the chunk buffer beyond the chunk's stated end, always fewer than the
// buffer holds, so a put-back area as large as the buffer always has room.
constexpr uint32_t CHUNK_BUFFER_SIZE = 500000;

// Put-back bytes sit at the end of `pushed`, from `first` on, in input order.
struct input {
  FILE *stream;
  unsigned char pushed[CHUNK_BUFFER_SIZE];
  size_t first;
  bool ended; // the stream has given EOF (end or read error)
  int error;  // errno of the read error that ended it, 0 at a plain end
};

void input_init(input *in, FILE *stream);
// Next byte: put-back bytes first, then the stream; EOF when both are used
// up, or when the stream fails (`error` says so: a failure is no end).
int input_byte(input *in);
// True while bytes put back are still to be read.
bool input_has_unread(const input *in);
// Places `count` bytes, the ones most recently taken, in front of what is still to be read.
void input_unread(input *in, const unsigned char *bytes, size_t count);

struct output {
  FILE *stream;
  int error;     // errno of the first failed write, 0 while none failed
  uint64_t count; // bytes handed to the stream so far
};

void output_init(output *out, FILE *stream);
void output_byte(output *out, unsigned char byte);
void output_bytes(output *out, const unsigned char *bytes, size_t count);
// Flushes the stream; the error number of the first failure, or 0.
int output_end(output *out);

} // namespace lensmith
