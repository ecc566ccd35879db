// The per-file record and its control block: opening and closing the
// input and output, and the storage of the chunk and IDAT records.
#include "fileio/file.h"

#include <cassert>
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "driver/codes.h"
#include "driver/diag.h"
#include "fileio/fill.h"

namespace {

// True when out_name names the very file open as `in` (same device and
// inode, however the name is spelt or linked).  Opening it with "wb" would
// truncate the input before a byte of it was read.
bool output_is_input(FILE *in, const char *out_name) {
  struct stat out_stat;
  struct stat in_stat;
  if (stat(out_name, &out_stat) != 0)
    return false; // not there yet: it cannot be the input
  if (fstat(fileno(in), &in_stat) != 0)
    return false;
  return out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino;
}

FILE *open_input(const char *name) { return fopen(name, "rb"); }
FILE *open_output(const char *name) { return fopen(name, "wb"); }

} // namespace

file_openers file_open = {open_input, open_output};

int file_init(file *f, global *g, const char *file_name, const char *out_name,
              void *alloc_ptr, void (*alloc)(file *, int)) {
  clear(f, sizeof *f);

  f->global = g;
  f->file_name = file_name;
  f->out_name = out_name;
  f->status_code = 0;
  f->read_errno = 0;
  f->write_errno = 0;
  f->in = NULL;
  f->out = NULL;
  f->read_count = 0;
  f->state = STATE_SIGNATURE;
  // The header window is read from the signature itself.  A file that ends
  // before its first 8 bytes leaves the type word unread; it starts at 0 so
  // that the ERR line of such a file names the head of the stream, "HEAD",
  // rather than whatever the fill bytes would spell.
  f->type = 0;
  f->chunk = NULL;
  f->idat = NULL;
  f->alloc_ptr = alloc_ptr;
  f->alloc = alloc;
  f->live_zlib = nullptr;
  f->idat_passed = false;

  assert(file_name != NULL);

  f->in = file_open.input(file_name);
  if (f->in == NULL) {
    f->read_errno = errno;
    f->status_code |= FILE_ERROR;
    perror(file_name);
    return FILE_ERROR;
  }

  if (out_name != NULL) {
    if (output_is_input(f->in, out_name)) {
      fprintf(stderr, "%s: output file is the input file\n", out_name);
      f->write_errno = 0;
      f->status_code |= WRITE_ERROR;
      return WRITE_ERROR;
    }

    f->out = file_open.output(out_name);
    if (f->out == NULL) {
      f->write_errno = errno;
      f->status_code |= WRITE_ERROR;
      perror(out_name);
      return WRITE_ERROR;
    }
  }

  return 0;
}

int file_end(file *f) {
  if (f->idat != NULL)
    IDAT_end(&f->idat); // also ends the chunk record of the IDAT stream
  if (f->chunk != NULL)
    chunk_end(&f->chunk);

  int result = f->status_code;

  if (f->in != NULL)
    (void)fclose(f->in);

  if (f->out != NULL) {
    // All three always run: an earlier write error, data that cannot be
    // flushed, and a failing close each lose output.
    const int had_error = ferror(f->out);
    const int flush_failed = fflush(f->out);
    const int close_failed = fclose(f->out);
    if (had_error || flush_failed || close_failed) {
      perror(f->out_name);
      emit_error(f, WRITE, "output write error");
      result |= WRITE_ERROR;
    }
  }

  f->global->status_code |= result;

  clear(f, sizeof *f);
  return result;
}

int control_init(control *c, global *g, const char *file_name, const char *out_name) {
  return file_init(&c->file, g, file_name, out_name, c, allocate);
}

int control_end(control *c) { return file_end(&c->file); }

file *get_control(png_const_structrp png) {
  return static_cast<file *>(png_get_error_ptr(png));
}

void allocate(file *f, int which) {
  control *c = static_cast<control *>(f->alloc_ptr);

  if (which) {
    assert(f->idat == NULL && "file->idat == NULL");
    IDAT_init(&c->idat, f);
  } else {
    assert(f->chunk == NULL && "file->chunk == NULL");
    chunk_init(&c->chunk, f);
  }
}
