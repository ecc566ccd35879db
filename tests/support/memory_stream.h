// Streams over memory, made with fopencookie: an input whose reads fail (or
// are interrupted once) from a chosen offset on, and an output sink that
// takes bytes up to a chosen count and then fails, as a full disk does.
// Both go through the C library's own buffering, so the program sees the
// same fills and flushes as with a file.  Header only, and free of the
// checker and of the test framework.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <vector>

#include <sys/types.h>

namespace memory {

constexpr size_t never = SIZE_MAX;

struct stream {
  std::vector<uint8_t> data; // input: the bytes to read; output: the bytes taken
  size_t pos = 0;
  // Reads from this offset on fail with fail_errno (0: they find the end
  // of the file); writes fail once this many bytes have been taken.
  size_t fail_at = never;
  int fail_errno = EIO;
  // The first read that starts at or after this offset fails with EINTR;
  // the read before it stops short there.
  size_t interrupt_at = never;
  // Buffering set on the stream when it is opened (none: the library's).
  int buffer_mode = -1;
  size_t buffer_size = 0;
  char buffer[64] = {};
  size_t reads = 0;
};

inline ssize_t read_cookie(void *cookie, char *buf, size_t size) {
  stream *s = static_cast<stream *>(cookie);
  ++s->reads;
  if (s->pos >= s->interrupt_at) {
    s->interrupt_at = never;
    errno = EINTR;
    return -1;
  }
  if (s->pos >= s->fail_at) {
    if (s->fail_errno == 0) return 0;
    errno = s->fail_errno;
    return -1;
  }
  size_t end = s->data.size();
  if (s->fail_at < end) end = s->fail_at;
  if (s->interrupt_at < end) end = s->interrupt_at;
  size_t n = s->pos < end ? end - s->pos : 0;
  if (n > size) n = size;
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return ssize_t(n);
}

inline ssize_t write_cookie(void *cookie, const char *buf, size_t size) {
  stream *s = static_cast<stream *>(cookie);
  size_t n = s->data.size() < s->fail_at ? s->fail_at - s->data.size() : 0;
  if (n > size) n = size;
  s->data.insert(s->data.end(), buf, buf + n);
  if (n < size) errno = ENOSPC;
  return ssize_t(n); // short: the library marks the stream failed
}

inline int seek_cookie(void *cookie, off64_t *offset, int whence) {
  stream *s = static_cast<stream *>(cookie);
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? off64_t(s->pos) : off64_t(s->data.size());
  if (base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  s->pos = size_t(base + *offset);
  *offset = off64_t(s->pos);
  return 0;
}

inline FILE *open(stream *s, const char *mode) {
  cookie_io_functions_t io{};
  io.read = read_cookie;
  io.write = write_cookie;
  io.seek = seek_cookie;
  FILE *f = fopencookie(s, mode, io);
  if (f != nullptr && s->buffer_mode >= 0)
    setvbuf(f, s->buffer_size > 0 ? s->buffer : nullptr, s->buffer_mode, s->buffer_size);
  return f;
}

} // namespace memory
