// Growing byte buffers behind stdio streams: where the library's sinks and
// the observer's stream write.  Plain records: the observer and the
// streams run on frames a stop may cross.  Where the system has streams
// over functions of the program's own (fopencookie, funopen), the stream
// appends to the buffer as it is flushed; elsewhere it is an anonymous
// temporary file, whose bytes byte_buffer_sync moves into the buffer.
#pragma once
#include <cstddef>
#include <cstdio>
#include <type_traits>

namespace chunkwarden {

struct byte_buffer {
  char *data; // malloc'd, null while empty
  size_t size;
  size_t capacity;
  bool failed;  // memory ran short: bytes were lost
  bool discard; // a sink that keeps nothing
  int spool;    // without streams over functions: the stream's file, else -1
};
static_assert(std::is_trivially_destructible_v<byte_buffer>);

// An empty buffer, keeping what it takes or (discard) nothing.
void byte_buffer_init(byte_buffer *b, bool discard);
void byte_buffer_end(byte_buffer *b);
// Appends; false (b->failed set) when memory is short.
bool byte_buffer_append(byte_buffer *b, const void *bytes, size_t size);
// A stream whose writes append to `b`; null when none can be made.
FILE *byte_buffer_stream(byte_buffer *b);
// After `stream` (b's) is flushed: everything written to it is in b.
void byte_buffer_sync(byte_buffer *b, FILE *stream);
// The bytes taken, with a NUL after them, now the caller's (free); the
// buffer is left empty.  Null when there are none or memory is short.
char *byte_buffer_take(byte_buffer *b, size_t *size);

} // namespace chunkwarden
