#include "stream.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lensmith {

void input_init(input *in, FILE *stream) {
  in->stream = stream;
  in->first = CHUNK_BUFFER_SIZE;
  in->ended = false;
  in->error = 0;
}

int input_byte(input *in) {
  if (in->first < CHUNK_BUFFER_SIZE) return in->pushed[in->first++];
  if (in->ended) return EOF;
  for (;;) {
    errno = 0;
    const int byte = getc(in->stream);
    if (byte != EOF) return byte;
    if (ferror(in->stream)) {
      // A signal that interrupts the read is not the end of the stream.
      if (errno == EINTR) {
        clearerr(in->stream);
        continue;
      }
      in->error = errno != 0 ? errno : EIO;
    }
    in->ended = true;
    return EOF;
  }
}

bool input_has_unread(const input *in) { return in->first < CHUNK_BUFFER_SIZE; }

void input_unread(input *in, const unsigned char *bytes, size_t count) {
  // Either all of them came from the put-back area, just before `first`, or
  // the area was used up and is empty: there is always room.
  assert(in->first >= count && "in->first >= count");
  in->first -= count;
  std::memmove(in->pushed + in->first, bytes, count);
}

void output_init(output *out, FILE *stream) {
  out->stream = stream;
  out->error = 0;
  out->count = 0;
}

void output_byte(output *out, unsigned char byte) {
  // After the first failed write nothing more is written: the copy is lost.
  if (out->error != 0) return;
  ++out->count;
  if (putc(byte, out->stream) == EOF) out->error = errno ? errno : EIO;
}

void output_bytes(output *out, const unsigned char *bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) output_byte(out, bytes[i]);
}

int output_end(output *out) {
  errno = 0;
  if (fflush(out->stream) != 0 && out->error == 0) out->error = errno ? errno : EIO;
  if (ferror(out->stream) && out->error == 0) out->error = EIO;
  return out->error;
}

} // namespace lensmith
