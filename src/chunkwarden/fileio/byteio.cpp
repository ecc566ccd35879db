// Counted reads, uncounted re-reads, positioning and counted writes.  Every
// byte goes through one stdio call; there is no buffer of our own.
#include <cerrno>
#include <cstdio>

#include "driver/codes.h"
#include "driver/diag.h"
#include "fileio/byteio.h"
#include "fileio/crc.h"
#include "fileio/file.h"

int read_byte(file *f) {
  for (;;) {
    const int ch = getc(f->in);

    if (ch >= 0 && ch <= 255) {
      ++f->read_count;
      return ch;
    }

    if (ch == EOF) {
      if (errno == EINTR) {
        errno = 0;
        continue;
      }
      if (ferror(f->in))
        f->read_errno = errno;
      else if (feof(f->in))
        f->read_errno = 0;
      else
        f->read_errno = EDOM; // EOF with neither indicator set
    } else {
      // getc can only return a byte or EOF.
      f->status_code |= UNEXPECTED_ERROR;
      f->read_errno = ERANGE;
      emit_error(f, UNEXPECTED, "file read");
    }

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

int crc_read_many(file *f, uint32_t length) {
  if (length == 0)
    return 1;

  uint32_t crc = f->crc;
  do {
    const int ch = read_byte(f);
    if (ch == EOF)
      return 0; // the partial register is dropped
    crc = crc_one_byte(crc, ch);
  } while (--length > 0);

  f->crc = crc;
  return 1;
}

int reread_byte(file *f) {
  errno = 0; // a number left by an earlier call is not this failure's cause
  const int ch = getc(f->in);
  if (ch < 0 || ch > 255) {
    // These bytes were read once already; failing now is not a short file.
    if (errno != 0)
      f->read_errno = errno;
    stop(f, UNEXPECTED, "reread");
  }
  return ch;
}

void reread_many(file *f, unsigned char *buffer, size_t length) {
  errno = 0;
  if (fread(buffer, 1, length, f->in) != length) {
    // As for a single byte: these bytes were read once already.
    if (errno != 0)
      f->read_errno = errno;
    stop(f, UNEXPECTED, "reread");
  }
}

uint32_t reread_4(file *f) {
  uint32_t v = 0;
  for (int n = 0; n < 4; ++n)
    v = (v << 8) | static_cast<uint32_t>(reread_byte(f));
  return v;
}

void skip_12(file *f) {
  // The CRC of one IDAT chunk, then the length and type of the next.
  errno = 0;
  if (fseek(f->in, 12, SEEK_CUR) != 0) {
    if (errno != 0)
      f->read_errno = errno;
    stop(f, UNEXPECTED, "reskip");
  }
}

void write_byte(file *f, int byte) {
  if (f->out != NULL && putc(byte, f->out) != byte) {
    f->write_errno = errno;
    f->status_code |= WRITE_ERROR;
    stop(f, WRITE, "write byte");
  }
  ++f->write_count;
}

void getpos(file *f) { file_getpos(f, &f->data_pos); }

void setpos(chunk *c) {
  file *f = c->file;
  f->read_count = 8; // the chunk's length and type are in the window
  file_setpos(f, &c->chunk_data_pos);
}

void file_getpos(file *f, fpos_t *pos) {
  if (fgetpos(f->in, pos) != 0) {
    // The ERR line's read-errno field gives the cause, as perror does.
    f->read_errno = errno;
    perror(f->file_name);
    stop(f, READ, "fgetpos");
  }
}

void file_setpos(file *f, const fpos_t *pos) {
  if (fsetpos(f->in, pos) != 0) {
    // The ERR line's read-errno field gives the cause, as perror does.
    f->read_errno = errno;
    perror(f->file_name);
    stop(f, READ, "fsetpos");
  }
}
