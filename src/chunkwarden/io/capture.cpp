// The events of a capture: one byte 'o' (standard output), 'e' (standard
// error) or 'f' (a flush of standard output), a length in 4 bytes (host
// order: the events never leave the machine), and that many bytes.  Bytes
// of one stream that follow each other are one event.
#include "io/capture.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "io/spool.h"
#include "system_config.h"

namespace chunkwarden {

namespace {

constexpr size_t header_size = 5;

// The buffer of the capture's standard output.  Its write function is
// called with a whole buffer when the buffer fills and with what is held at
// an explicit flush: a call with less than a whole number of buffers is a
// flush.  (A flush that finds exactly a full buffer is taken for a fill;
// its only effect would be on the order of lines across the two streams
// when they share one file, past 256 KiB of output of one file.)
constexpr size_t out_buffer_size = 256 * 1024;

bool grow(capture *c, size_t more) {
  if (c->length + more <= c->room) return true;
  size_t room = c->room == 0 ? 4096 : c->room;
  while (room < c->length + more) room *= 2;
  void *grown = realloc(c->events, room);
  if (grown == nullptr) return false;
  c->events = static_cast<unsigned char *>(grown);
  c->room = room;
  return true;
}

void add(capture *c, unsigned char tag, const char *bytes, size_t size) {
  if (c->failed) return;
  if (c->last < c->length && c->events[c->last] == tag && tag != 'f') {
    if (!grow(c, size)) {
      c->failed = true;
      return;
    }
    uint32_t held;
    memcpy(&held, c->events + c->last + 1, 4);
    held += uint32_t(size);
    memcpy(c->events + c->last + 1, &held, 4);
  } else {
    if (tag == 'f' && c->last < c->length && c->events[c->last] == 'f') return;
    if (!grow(c, header_size + size)) {
      c->failed = true;
      return;
    }
    c->last = c->length;
    c->events[c->length] = tag;
    const uint32_t held = uint32_t(size);
    memcpy(c->events + c->length + 1, &held, 4);
    c->length += header_size;
  }
  if (size > 0) memcpy(c->events + c->length, bytes, size);
  c->length += size;
}

#if CHUNKWARDEN_HAVE_FOPENCOOKIE || CHUNKWARDEN_HAVE_FUNOPEN
// The streams are the system's over the two functions below, which see
// every write as it reaches them (glibc's fopencookie, the BSDs' and
// macOS's funopen).

ssize_t write_out(void *cookie, const char *bytes, size_t size) {
  capture *c = static_cast<capture *>(cookie);
  const size_t whole = size;
  const bool flush = !c->ending && size % out_buffer_size != 0;
  if (c->marker && size > 0) {
    c->marker = false;
    ++bytes;
    --size;
  }
  if (size > 0) add(c, 'o', bytes, size);
  if (flush) add(c, 'f', nullptr, 0);
  return ssize_t(whole);
}

ssize_t write_err(void *cookie, const char *bytes, size_t size) {
  add(static_cast<capture *>(cookie), 'e', bytes, size);
  return ssize_t(size);
}

#endif

#if CHUNKWARDEN_HAVE_FOPENCOOKIE
FILE *open_stream(capture *c, cookie_write_function_t *write) {
  cookie_io_functions_t functions;
  memset(&functions, 0, sizeof functions);
  functions.write = write;
  return fopencookie(c, "w", functions);
}
FILE *open_out(capture *c) { return open_stream(c, write_out); }
FILE *open_err(capture *c) { return open_stream(c, write_err); }
#elif CHUNKWARDEN_HAVE_FUNOPEN
int funopen_out(void *cookie, const char *bytes, int size) {
  return int(write_out(cookie, bytes, size_t(size)));
}
int funopen_err(void *cookie, const char *bytes, int size) {
  return int(write_err(cookie, bytes, size_t(size)));
}
FILE *open_out(capture *c) { return funopen(c, nullptr, funopen_out, nullptr, nullptr); }
FILE *open_err(capture *c) { return funopen(c, nullptr, funopen_err, nullptr, nullptr); }
#else
// Neither: each stream is an anonymous temporary file, read back into
// events when the file's output ends (capture_end).  The bytes of each
// stream are the same, and the marker (capture_begin) shows whether the
// lines were flushed; what the files cannot tell is where the messages
// fell among the flushes, so the events give the messages first, then
// the lines that had been flushed, a flush, and the rest of the lines:
// the order of a file whose lines are flushed at most once, at its stop
// (after its error line) or not at all.  It differs from a run of one job
// only where the two streams share one file.

FILE *open_file() {
  const int fd = spool_temporary();
  FILE *stream = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (stream == nullptr && fd >= 0) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}
FILE *open_out(capture *) { return open_file(); }
FILE *open_err(capture *) { return open_file(); }

// The bytes [from, to) of the temporary file `stream` as one event.
void add_from_file(capture *c, unsigned char tag, FILE *stream, off_t from, off_t to) {
  char block[65536];
  for (off_t at = from; at < to;) {
    const size_t want = size_t(to - at) < sizeof block ? size_t(to - at) : sizeof block;
    const ssize_t got = pread(fileno(stream), block, want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      c->failed = true;
      return;
    }
    add(c, tag, block, size_t(got));
    at += got;
  }
}

// The size of the temporary file `stream` now, or -1.
off_t file_size(FILE *stream) {
  struct stat st;
  return fstat(fileno(stream), &st) == 0 ? st.st_size : -1;
}

void events_from_files(capture *c) {
  // The lines' file holds the marker, at its first byte, once they have
  // been flushed.
  const off_t flushed = file_size(c->out);
  fflush(c->out);
  fflush(c->err);
  const off_t lines = file_size(c->out);
  const off_t messages = file_size(c->err);
  if (flushed < 0 || lines < 1 || messages < 0) {
    c->failed = true;
    return;
  }
  add_from_file(c, 'e', c->err, 0, messages);
  if (flushed > 0) {
    add_from_file(c, 'o', c->out, 1, flushed);
    add(c, 'f', nullptr, 0);
  }
  add_from_file(c, 'o', c->out, flushed > 0 ? flushed : 1, lines);
}

// Empties both files for the next file's output.
void rewind_files(capture *c) {
  FILE *const streams[] = {c->out, c->err};
  for (FILE *stream : streams) {
    fflush(stream);
    if (ftruncate(fileno(stream), 0) != 0 || fseeko(stream, 0, SEEK_SET) != 0) c->failed = true;
    clearerr(stream);
  }
}
#endif

} // namespace

bool capture_init(capture *c) {
  memset(static_cast<void *>(c), 0, sizeof *c);
  c->out_buffer = static_cast<char *>(malloc(out_buffer_size));
  c->out = open_out(c);
  c->err = open_err(c);
  if (c->out_buffer == nullptr || c->out == nullptr || c->err == nullptr) {
    const int error = c->out_buffer == nullptr ? ENOMEM : errno;
    capture_end_streams(c);
    errno = error;
    return false;
  }
  setvbuf(c->out, c->out_buffer, _IOFBF, out_buffer_size);
  setvbuf(c->err, nullptr, _IONBF, 0);
  return true;
}

void capture_end_streams(capture *c) {
  c->ending = true;
  if (c->out != nullptr) fclose(c->out);
  if (c->err != nullptr) fclose(c->err);
  free(c->out_buffer);
  free(c->events);
  memset(static_cast<void *>(c), 0, sizeof *c);
}

void capture_begin(capture *c, output_sink *sink) {
  c->length = 0;
  c->last = 0;
  c->failed = false;
  c->ending = false;
#if !(CHUNKWARDEN_HAVE_FOPENCOOKIE || CHUNKWARDEN_HAVE_FUNOPEN)
  rewind_files(c);
#endif
  // A flush that finds the buffer empty calls no write function, yet it
  // still writes out what earlier files left in the real stdout's buffer.
  // One byte held from the start makes the first flush of the file seen;
  // after it, a flush of an empty buffer is one of nothing here and
  // nothing there.
  fputc(0, c->out);
  c->marker = true;
  c->saved = *sink;
  *sink = output_sink{c->out, c->err};
}

void capture_end(capture *c, output_sink *sink) {
  c->ending = true;
#if CHUNKWARDEN_HAVE_FOPENCOOKIE || CHUNKWARDEN_HAVE_FUNOPEN
  fflush(c->out);
#else
  events_from_files(c);
#endif
  c->ending = false;
  clearerr(c->out);
  clearerr(c->err);
  *sink = c->saved;
}

unsigned char *capture_take(capture *c, size_t *length) {
  unsigned char *events = c->events;
  *length = c->length;
  if (c->length == 0) {
    *length = 0;
    return nullptr;
  }
  c->events = nullptr;
  c->length = 0;
  c->room = 0;
  c->last = 0;
  return events;
}

void capture_replay(const unsigned char *events, size_t length, const output_sink *to) {
  for (size_t at = 0; at + header_size <= length;) {
    const unsigned char tag = events[at];
    uint32_t size;
    memcpy(&size, events + at + 1, 4);
    at += header_size;
    const char *bytes = reinterpret_cast<const char *>(events + at);
    if (tag == 'o')
      fwrite(bytes, 1, size, to->lines);
    else if (tag == 'e')
      fwrite(bytes, 1, size, to->messages);
    else
      fflush(to->lines);
    at += size;
  }
}

} // namespace chunkwarden
