// Counted reads, uncounted re-reads, positioning and counted writes.  Single
// bytes go through one stdio call each; runs of bytes go through fread and
// fwrite, with the CRC taken over the whole run, and give the same results
// as the single-byte calls would, failures included.  The program has one
// thread, so the unlocked stdio calls are used.
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/chunk_types.h"
#include "ground/global.h"
#include "io/byteio.h"
#include "io/crc.h"
#include "system_config.h"

#if CHUNKWARDEN_HAVE_STDIO_EXT_BUFFER || CHUNKWARDEN_HAVE_STDIO_WRITE_PTR
#include <stdio_ext.h>
#endif

namespace chunkwarden {

namespace {

// A read of the input came back short.  1: it was interrupted and is to be
// tried again; 0: the input has ended, TRUNCATED is set and read_errno is
// 0 (EDOM where the stream says neither end nor error).  A read error is
// no end of the input: it stops the file, with its error number, and sets
// no bit of a finding it did not make.
int read_again(file *f) {
  if (errno == EINTR) {
    // The stream's error indicator, set by the interrupted read, would
    // otherwise make the end of the input later look like an error.
    clearerr(f->in);
    errno = 0;
    return 1;
  }
  if (ferror(f->in)) {
    f->read_errno = errno != 0 ? errno : EIO;
    // A salvage read takes a read error in the image data as its end:
    // what came before it is what can be saved.
    if (salvaging(f) && f->window.type == png_IDAT) {
      f->status_code |= TRUNCATED;
      return 0;
    }
    stop(f, READ, STOP_FILE_READ);
  }
  f->read_errno = feof(f->in) ? 0 : EDOM;
  f->status_code |= TRUNCATED;
  return 0;
}

// Bytes that still fit in the output's stdio buffer: fwrite puts that many
// there without a flush, exactly as that many putc calls would.  0 when the
// next byte is to go through putc: the buffer is full, or holds nothing
// (before the first byte the stream is not yet set up for writing, and
// fwrite would then write straight through), or the stream is
// line-buffered or unbuffered, which flush at other points.  Where stdio
// does not show its buffer (no stdio_ext.h), always 0: every byte goes
// through putc, which is slower and gives the same results.
size_t output_room(FILE *out) {
#if CHUNKWARDEN_HAVE_STDIO_EXT_BUFFER
  const size_t size = __fbufsize(out);
  if (size <= 1 || __flbf(out) != 0)
    return 0;
  const size_t pending = __fpending(out);
  return pending > 0 && pending < size ? size - pending : 0;
#else
  (void)out;
  return 0;
#endif
}

// A write to the copy failed (a full disk, a file-size limit): the copy is
// lost, the file is not.  Reported once, here; nothing more is written,
// and the check of the file goes on to its own findings.
void write_failed(file *f) {
  // The cause first: settling a check running beside the read may itself
  // write, and change errno.
  const int error = errno;
  if (f->unwind.settle != nullptr) f->unwind.settle(f);
  f->write_errno = error;
  f->status_code |= WRITE_ERROR;
  f->out_failed = true;
  name_error(f, f->out_name, f->write_errno);
  emit_error(f, WRITE, STOP_OUTPUT_WRITE);
}

} // namespace

int read_byte(file *f) {
  for (;;) {
    const int ch = getc_unlocked(f->in);

    if (ch >= 0 && ch <= 255) {
      ++f->counts.read_count;
      return ch;
    }

    if (ch == EOF) {
      if (read_again(f))
        continue;
      return EOF;
    }

    // getc can only return a byte or EOF.
    f->status_code |= UNEXPECTED_ERROR;
    f->read_errno = ERANGE;
    emit_error(f, UNEXPECTED, STOP_FILE_READ);
    f->status_code |= TRUNCATED;
    return EOF;
  }
}

unsigned read_4(file *f, uint32_t *value) {
  uint32_t v = 0;
  for (unsigned n = 0; n < 4; ++n) {
    const int ch = read_byte(f);
    if (ch == EOF)
      return n;
    v = (v << 8) | static_cast<uint32_t>(ch);
  }
  *value = v;
  return 4;
}

bool crc_read_many(file *f, uint32_t length) {
  unsigned char block[crc_block_size];
  uint32_t crc = f->counts.crc;

  while (length > 0) {
    const size_t want = length < sizeof block ? length : sizeof block;
    const size_t got = fread(block, 1, want, f->in);
    // Every byte that came counts, as it would one at a time.
    f->counts.read_count += static_cast<uint32_t>(got);
    length -= static_cast<uint32_t>(got);
    crc = crc_many(crc, block, got);
    if (got < want && !read_again(f))
      return false; // the partial register is dropped
  }

  f->counts.crc = crc;
  return true;
}

namespace {

// `length` bytes where `go` puts the input, the input put back where it
// stood, with its flags as they were (the read of the file may be under
// way): how many came, or -1 when the input cannot be put there or back.
template <typename Go>
long read_elsewhere(file *f, Go go, unsigned char *buffer, size_t length) {
  FILE *const in = f->in;
  const bool had_flags = ferror(in) != 0 || feof(in) != 0;
  fpos_t here;
  if (fgetpos(in, &here) != 0) return -1;
  const bool there = go(in);
  const size_t got = there ? fread(buffer, 1, length, in) : 0;
  const bool back = fsetpos(in, &here) == 0;
  if (!had_flags) clearerr(in);
  return there && back ? long(got) : -1;
}

} // namespace

long read_at_pos(file *f, const fpos_t *pos, unsigned char *buffer, size_t length) {
  return read_elsewhere(f, [pos](FILE *in) { return fsetpos(in, pos) == 0; }, buffer, length);
}

long read_at_offset(file *f, int64_t offset, unsigned char *buffer, size_t length) {
  return read_elsewhere(
      f, [offset](FILE *in) { return fseeko(in, off_t(offset), SEEK_SET) == 0; }, buffer, length);
}

long peek_ahead(file *f, uint32_t ahead, unsigned char *buffer, size_t length) {
  // errno is left as it was: the reads that follow judge a short read by it.
  const int saved_errno = errno;
  if (f->in_copy != nullptr) {
    // The copy the input reads, which is what every other read sees.
    const off_t at = ftello(f->in);
    errno = saved_errno;
    if (at < 0) return -1;
    const int64_t from = int64_t{at} + ahead;
    const int64_t left = from < f->in_copy_size ? f->in_copy_size - from : 0;
    const size_t got = left < int64_t(length) ? size_t(left) : length;
    if (got != 0) memcpy(buffer, f->in_copy + from, got);
    return long(got);
  }
  const int fd = fileno(f->in);
  // The position stdio hands out next, its buffered bytes allowed for.
  const off_t at = fd < 0 ? -1 : ftello(f->in);
  long got = at < 0 ? -1 : 0;
  while (got >= 0 && static_cast<size_t>(got) < length) {
    const ssize_t n = pread(fd, buffer + got, length - static_cast<size_t>(got),
                            at + off_t{ahead} + got);
    if (n == 0)
      break; // the input ends here
    if (n > 0)
      got += static_cast<long>(n);
    else if (errno != EINTR)
      got = -1;
  }
  errno = saved_errno;
  return got;
}

void name_error(const file *f, const char *name, int error) {
  fprintf(f->global->sink.messages, "%s: %s\n", name, strerror(error));
}

int64_t read_offset(file *f) {
  const int saved_errno = errno;
  const off_t at = ftello(f->in);
  errno = saved_errno;
  return at;
}

int input_descriptor(const file *f) {
  if (f->in_fd >= 0) return f->in_fd;
  return fileno(f->in_raw != nullptr ? f->in_raw : f->in);
}

int64_t input_size(file *f) {
  // The copy is the file as it is read.
  if (f->in_copy != nullptr) return f->in_copy_size;
  struct stat st;
  const int saved_errno = errno;
  const int fd = fileno(f->in);
  const bool known = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  errno = saved_errno;
  return known ? int64_t{st.st_size} : -1;
}

void read_ended(file *f) {
  f->read_errno = 0;
  f->status_code |= TRUNCATED;
}

int reread_byte(file *f) {
  errno = 0; // a number left by an earlier call is not this failure's cause
  const int ch = getc_unlocked(f->in);
  if (ch < 0 || ch > 255)
    reread_failed(f, errno);
  return ch;
}

size_t reread_part(file *f, unsigned char *buffer, size_t length, int *error) {
  errno = 0;
  const size_t got = fread(buffer, 1, length, f->in);
  *error = got < length ? errno : 0;
  return got;
}

void reread_failed(file *f, int error) {
  // These bytes were read once already: a read error now is a read error,
  // and an end of the input where they stood is unexpected.
  if (error != 0) {
    f->read_errno = error;
    stop(f, READ, STOP_REREAD);
  }
  stop(f, UNEXPECTED, STOP_REREAD);
}

void reread_many(file *f, unsigned char *buffer, size_t length) {
  int error;
  if (reread_part(f, buffer, length, &error) != length)
    reread_failed(f, error);
}

uint32_t reread_4(file *f) {
  uint32_t v = 0;
  for (int n = 0; n < 4; ++n)
    v = (v << 8) | static_cast<uint32_t>(reread_byte(f));
  return v;
}

void skip_12(file *f) {
  // The CRC of one IDAT chunk, then the length and type of the next.
  skip_between(f, 12);
}

bool skip_12_or_end(file *f) {
  unsigned char passed[12];
  return fread(passed, 1, sizeof passed, f->in) == sizeof passed;
}

void skip_between(file *f, uint32_t count) {
  // The bytes are read past rather than sought over when they are there: a
  // seek costs a system call even inside stdio's buffer.  Where fewer come,
  // the seek takes the rest of the way and decides, as before.
  unsigned char passed[16];
  assert(count <= sizeof passed && "count <= 16");
  const size_t got = fread(passed, 1, count, f->in);
  if (got == count)
    return;
  errno = 0;
  if (fseek(f->in, static_cast<long>(count - got), SEEK_CUR) != 0) {
    if (errno != 0)
      f->read_errno = errno;
    stop(f, UNEXPECTED, STOP_RESKIP);
  }
}

void write_byte(file *f, int byte) {
  if (f->out != NULL && !f->out_failed && putc_unlocked(byte, f->out) != byte)
    write_failed(f);
  ++f->counts.write_count;
}

void write_many(file *f, const unsigned char *bytes, size_t length) {
  // Every byte handed out counts, whether the copy takes it or not.
  if (f->out == NULL || f->out_failed) {
    f->counts.write_count += static_cast<uint32_t>(length);
    return;
  }

  // The stream sees the same sequence of buffer fills and flushes as with
  // one putc per byte: the bytes that fit go in with fwrite, and the byte
  // that finds the buffer full goes through write_byte, so a flush that
  // fails does so on the same byte, which is not counted.
  while (length > 0) {
    size_t room = output_room(f->out);
    if (room == 0) {
      write_byte(f, *bytes++);
      --length;
      continue;
    }
    if (room > length)
      room = length;
    const size_t put = fwrite(bytes, 1, room, f->out);
    if (put != room) {
      // Every byte counts, the failing one and the rest too, as write_byte
      // counts them.
      write_failed(f);
      f->counts.write_count += static_cast<uint32_t>(length);
      return;
    }
    f->counts.write_count += static_cast<uint32_t>(put);
    bytes += room;
    length -= room;
  }
}

int64_t output_offset(file *f) {
  if (f->out == nullptr || f->out_failed) return -1;
  const int saved_errno = errno;
  const off_t at = ftello(f->out);
  errno = saved_errno;
  return at;
}

bool output_take_back_available() { return CHUNKWARDEN_HAVE_STDIO_WRITE_PTR != 0; }

void output_take_back(file *f, int64_t to) {
  FILE *const out = f->out;
  if (out == nullptr || f->out_failed || to < 0) return;
#if CHUNKWARDEN_HAVE_STDIO_WRITE_PTR
  const int saved_errno = errno;
  const off_t at = ftello(out);
  const size_t pending = __fpending(out);
  if (at > to) {
    const uint64_t extra = uint64_t(at - to);
    if (at - off_t(pending) >= to) {
      // What lies before `to` is in the file already: the buffer and the
      // file beyond it go.
      // Should the file keep its length, the copy is still only ever
      // removed: it is that of a file that stops.
      __fpurge(out);
      const int cut = ftruncate(fileno(out), to);
      (void)cut;
      (void)fseeko(out, to, SEEK_SET);
    } else {
      // Nothing after `to` has left the buffer, which ends with those
      // bytes: they are taken off its end.
      assert(extra <= pending && "extra <= pending");
      out->_IO_write_ptr -= extra;
    }
  }
  // A failed write that has not been reported yet is one of those taken
  // back: the stream forgets it.
  clearerr(out);
  errno = saved_errno;
#else
  assert(!output_take_back_available() && false && "output_take_back_available() with a copy");
#endif
}

bool output_restart(FILE *out) {
  if (fflush(out) != 0 || fseeko(out, 0, SEEK_SET) != 0) return false;
  const int fd = fileno(out);
  struct stat st;
  if (fd < 0) return true;
  return fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
}

void getpos(file *f) { file_getpos(f, &f->window.data_pos); }

void setpos(chunk *c) {
  file *f = c->file;
  f->counts.read_count = 8; // the chunk's length and type are in the window
  file_setpos(f, &c->chunk_data_pos);
}

void file_getpos(file *f, fpos_t *pos) {
  if (fgetpos(f->in, pos) != 0) {
    // The ERR line's read-errno field gives the cause, as perror does.
    f->read_errno = errno;
    name_error(f, f->file_name, f->read_errno);
    stop(f, READ, STOP_FGETPOS);
  }
}

void file_setpos(file *f, const fpos_t *pos) {
  if (fsetpos(f->in, pos) != 0) {
    // The ERR line's read-errno field gives the cause, as perror does.
    f->read_errno = errno;
    name_error(f, f->file_name, f->read_errno);
    stop(f, READ, STOP_FSETPOS);
  }
}

} // namespace chunkwarden
