// Byte buffers and their streams (fopencookie).
#include "api/buffer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "io/spool.h"
#include "system_config.h"

namespace chunkwarden {

namespace {

#if CHUNKWARDEN_HAVE_FOPENCOOKIE || CHUNKWARDEN_HAVE_FUNOPEN
// A cookie write function reports failure by returning 0, not a negative number; errno tells the
// stream's user why.
ssize_t write_cookie(void *cookie, const char *bytes, size_t size) {
  byte_buffer *b = static_cast<byte_buffer *>(cookie);
  if (!byte_buffer_append(b, bytes, size)) {
    errno = ENOMEM;
    return 0;
  }
  return ssize_t(size);
}

#endif
#if !CHUNKWARDEN_HAVE_FOPENCOOKIE && CHUNKWARDEN_HAVE_FUNOPEN
int write_funopen(void *cookie, const char *bytes, int size) {
  return int(write_cookie(cookie, bytes, size_t(size)));
}
#endif

} // namespace

void byte_buffer_init(byte_buffer *b, bool discard) {
  b->data = nullptr;
  b->size = 0;
  b->capacity = 0;
  b->failed = false;
  b->discard = discard;
  b->spool = -1;
}

// Frees the bytes and clears failed, but keeps discard, so the buffer can be used again in the
// same mode.
void byte_buffer_end(byte_buffer *b) {
  free(b->data);
  byte_buffer_init(b, b->discard);
}

bool byte_buffer_append(byte_buffer *b, const void *bytes, size_t size) {
  if (b->discard || size == 0) return true;
  // With capacity 256 and size 250, five more bytes fit and leave one for the NUL; six make the
  // buffer grow to 512.
  if (b->capacity - b->size <= size) { // room for the NUL byte_buffer_take adds
    size_t capacity = b->capacity == 0 ? 256 : b->capacity;
    while (capacity - b->size <= size) {
      // Another doubling would overflow size_t, and the loop might then never end.
      if (capacity > SIZE_MAX / 2) {
        b->failed = true;
        return false;
      }
      capacity *= 2;
    }
    // On failure realloc leaves the old block alone, so b->data still owns the bytes gathered so
    // far.
    char *grown = static_cast<char *>(realloc(b->data, capacity));
    if (grown == nullptr) {
      b->failed = true;
      return false;
    }
    b->data = grown;
    b->capacity = capacity;
  }
  memcpy(b->data + b->size, bytes, size);
  b->size += size;
  return true;
}

FILE *byte_buffer_stream(byte_buffer *b) {
#if CHUNKWARDEN_HAVE_FOPENCOOKIE
  cookie_io_functions_t functions;
  memset(&functions, 0, sizeof functions);
  functions.write = write_cookie;
  return fopencookie(b, "w", functions);
#elif CHUNKWARDEN_HAVE_FUNOPEN
  return funopen(b, nullptr, write_funopen, nullptr, nullptr);
#else
  // A file of its own, read back at each sync and emptied; the stream
  // holds the descriptor, which closes with it.
  const int fd = spool_temporary();
  FILE *const stream = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  // A successful fdopen makes the stream the descriptor's owner; only when it fails is the close
  // due here.
  if (stream == nullptr && fd >= 0) close(fd);
  b->spool = stream != nullptr ? fd : -1;
  return stream;
#endif
}

// Does nothing for streams that write straight into the buffer. For a spool file, only bytes
// already flushed from the stream are found by pread.
void byte_buffer_sync(byte_buffer *b, FILE *stream) {
  if (b->spool < 0) return;
  char block[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(b->spool, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) b->failed = true;
      break;
    }
    // The result needs no check, because a failed append sets b->failed itself.
    byte_buffer_append(b, block, size_t(n));
    at += n;
  }
  // Both steps are needed: without going back to offset 0, the next write would leave a gap of
  // zero bytes at the start of the emptied file.
  if (ftruncate(b->spool, 0) != 0 || fseeko(stream, 0, SEEK_SET) != 0) b->failed = true;
}

// Passes ownership to the caller, who frees the bytes; the buffer starts again empty, with failed,
// discard and spool unchanged.
char *byte_buffer_take(byte_buffer *b, size_t *size) {
  *size = 0;
  if (b->data == nullptr) return nullptr;
  char *const bytes = b->data;
  // Within bounds, because append always keeps capacity above size.
  bytes[b->size] = '\0';
  *size = b->size;
  b->data = nullptr;
  b->size = 0;
  b->capacity = 0;
  return bytes;
}

} // namespace chunkwarden
