// The lifecycle of the per-file record: opening the input and output, and
// closing them with the copy put in place or removed.
#include "io/file.h"

#include <cassert>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "arith/fill.h"
#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/corrected.h"
#include "ground/diag.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "ground/repair.h"
#include "ground/report.h"
#include "io/byteio.h"
#include "io/spool.h"
#include "io/stage.h"
#include "system_config.h"

namespace chunkwarden {

namespace {

// The repair record of bytes after IEND, which the copy leaves out; `at`
// is where they start (-1: not known).
void report_trailing(file *f, int64_t at) {
  if (!f->global->opt.errors || at < 0) return;
  // Offsets are the input's own; the bytes after IEND are as it holds them.
  const int64_t size = input_size(f);
  const int64_t from = input_offset(f, at);
  char text[128];
  if (size > at)
    snprintf(text, sizeof text, "%lld bytes after IEND, from offset %lld: left out",
             static_cast<long long>(size - at), static_cast<long long>(from));
  else
    snprintf(text, sizeof text, "bytes after IEND, from offset %lld: left out",
             static_cast<long long>(from));
  const repair r = {png_IEND, -1, "trailing", size > at ? size - at : -1, -1, "left-out", text};
  write_repair(f, &r);
}

// True when out_name names the very file open as `in` (same device and
// inode, however the name is spelt or linked).  Opening it with "wb" would
// truncate the input before a byte of it was read.
bool output_is_input(int in_fd, const char *out_name) {
  if (is_standard_stream_name(out_name)) return false; // standard output, never a file's name here
  struct stat out_stat;
  struct stat in_stat;
  if (stat(out_name, &out_stat) != 0)
    return false; // not there yet: it cannot be the input
  if (fstat(in_fd, &in_stat) != 0)
    return false;
  return out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino;
}

FILE *open_output(file *f) {
  const global *g = f->global;
  const stage_options options = {g->opt.in_place != 0, g->opt.no_clobber != 0, g->opt.make_dirs != 0,
                                 g->opt.backup[0] != '\0' ? g->opt.backup : nullptr,
                                 // a copy that salvage may make again from the start is
                                 // never written where it cannot be taken back
                                 g->opt.keep_partial != 0 && g->opt.salvage == 0,
                                 // standard input's times are those of its spool, made now
                                 g->opt.preserve != 0 && !is_standard_stream_name(f->file_name),
                                 f->in_opened_atime.tv_nsec != UTIME_OMIT ? &f->in_opened_atime
                                                                          : nullptr,
                                 g->umask != umask_of_process ? g->umask : stage_process_umask()};
  FILE *const out =
      stage_open(&f->stage, f->out_name, f->in != nullptr ? input_descriptor(f) : -1, &options);
  // In place, once per folder: copies that an earlier run left behind.
  char folder[PATH_MAX];
  const char *base;
  if (out != nullptr && g->opt.in_place && split_path(f->out_name, folder, &base) &&
      strcmp(folder, f->global->stale_folder) != 0 && strlen(folder) < sizeof g->stale_folder) {
    memcpy(f->global->stale_folder, folder, strlen(folder) + 1);
    stage_name_stale(folder, g->sink.messages);
  }
  return out;
}

// In place, the copy is compared with the file itself, not with a
// corrected copy of it.
int close_output(file *f, bool keep) {
  return stage_close(&f->stage, f->out, f->in_raw != nullptr ? f->in_raw : f->in, keep);
}

// The openers of the run, the program's own where none is set.
file_openers openers_of(const global *g) {
  const file_openers &hook = g->hooks.open;
  return {hook.input != nullptr ? hook.input : default_open_input,
          hook.output != nullptr ? hook.output : open_output,
          hook.close_output != nullptr ? hook.close_output : close_output};
}

// The refusal of an output that names an input of the run: its own, or
// another one, which writing the copy would replace before it is read.
void refuse_output(file *f, const char *input) {
  FILE *const out = f->global->sink.messages;
  if (input == f->file_name)
    fprintf(out, "%s: output file is the input file\n", f->out_name);
  else
    fprintf(out, "%s: output file is another input file: %s\n", f->out_name, input);
  f->write_errno = 0;
  f->status_code |= WRITE_ERROR;
}

// The record scrubbed as clear does, but for the two path buffers of its
// output stage, which are only marked as never written: they are 8 KiB of
// a record of about 9, always written before they are read, and filling
// them twice a file cost more than the rest of the check of a small file.
void scrub_file(file *f, fill_generator *fill) {
  static_assert(offsetof(stage, temp) == offsetof(stage, target) + sizeof(stage::target) &&
                    offsetof(stage, input) == offsetof(stage, temp) + sizeof(stage::temp),
                "stage: the two path buffers, then the rest");
  unsigned char *const at = reinterpret_cast<unsigned char *>(f);
  const size_t buffers = offsetof(file, stage) + offsetof(stage, target);
  const size_t after = offsetof(file, stage) + offsetof(stage, input);
  clear(fill, at, buffers);
  scrub_unwritten(at + buffers, after - buffers);
  clear(fill, at + after, sizeof *f - after);
}

// Where the read of a file starts: the signature next, no chunk, nothing
// handed out.
void read_state_init(file *f) {
  f->counts.read_count = 0;
  f->feed.state = STATE_SIGNATURE;
  // The header window is read from the signature itself.  A file that ends
  // before its first 8 bytes leaves the type word unread; it starts at 0 so
  // that the ERR line of such a file names the head of the stream, "HEAD",
  // rather than whatever the fill bytes would spell.
  f->window.type = 0;
  f->window.header_offset = -1;
  f->note.pending = false;
  f->note.handed = false;
  f->feed.chunk = NULL;
  f->feed.idat = NULL;
  f->unwind.live_zlib = nullptr;
  f->unwind.release = nullptr;
  f->unwind.settle = nullptr;
  f->feed.idat_passed = false;
  f->feed.iend_passed = false;
  f->feed.input_ended = false;
  f->feed.end_offset = 0;
  f->animation.next_sequence = 0;
  f->animation.in_frame = false;
  f->animation.pending_length = 0;
  f->animation.looked_ahead = false;
  f->animation.cut_short = false;
}

} // namespace

namespace {

// Files up to this size are read whole at their opening.  A small file's
// check looks at its bytes several times over, and through a stream on the
// descriptor every look costs a seek (stdio makes one at every repositioning,
// even inside its buffer) and often a read again; the copy costs one read.
// Above it the copy would cost memory for little.
constexpr int64_t input_copy_max = 64 * 1024;

// The copy of the regular file open as `fd`, `size` bytes by its status,
// and a stream that reads it; null when the file does not read as exactly
// that many bytes now (it changed, or a read failed): the stream on the
// descriptor then reads it as it comes, and meets the same error, if any,
// where it lies.
FILE *open_copy(file *f, int fd, int64_t size) {
  unsigned char *copy = static_cast<unsigned char *>(malloc(size_t(size) + 1));
  if (copy == nullptr) return nullptr;
  // One byte more than the size: a file that has grown is not taken.  A
  // regular file reads short only where it ends.
  int64_t got = 0;
  while (got <= size) {
    const size_t want = size_t(size + 1 - got);
    const ssize_t n = pread(fd, copy + got, want, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) got += n;
    if (n <= 0 || size_t(n) < want) break;
  }
  FILE *in = got == size ? fmemopen(copy, size_t(size), "rb") : nullptr;
  if (in == nullptr) {
    free(copy);
    errno = 0;
    return nullptr;
  }
  f->in_fd = fd;
  f->in_copy = copy;
  f->in_copy_size = size;
  f->in_copy_owned = true;
  return in;
}

// A stream that reads the `size` bytes at `bytes`, which become the
// record's copy of its input, owned as `owned` says: taken whatever comes
// of the stream, so that file_end frees an owned buffer in every case.
FILE *open_memory(file *f, const unsigned char *bytes, size_t size, bool owned) {
  // An empty input may come as a null pointer; the copy is never null.
  static constexpr unsigned char no_bytes[1] = {0};
  f->in_copy = bytes != nullptr ? bytes : no_bytes;
  f->in_copy_size = int64_t(size);
  f->in_copy_owned = owned && bytes != nullptr;
  // Read only: the stream never writes into the bytes, lent or not.
  return fmemopen(const_cast<unsigned char *>(f->in_copy), size, "rb");
}

// The record as file_init sets it up before the input is opened.
void file_setup(file *f, global *g, const char *file_name, const char *out_name, void *alloc_ptr,
                void (*alloc)(file *, alloc_kind)) {
  scrub_file(f, &g->fill);

  f->global = g;
  f->file_name = file_name;
  f->out_name = out_name;
  f->status_code = 0;
  f->read_errno = 0;
  f->write_errno = 0;
  f->in = NULL;
  f->in_fd = -1;
  f->in_copy = nullptr;
  f->in_copy_size = 0;
  f->in_copy_owned = false;
  f->in_opened_atime.tv_sec = 0;
  f->in_opened_atime.tv_nsec = UTIME_OMIT;
  f->in_raw = nullptr;
  f->in_raw_copy = nullptr;
  f->in_raw_copy_owned = false;
  f->corrected_chunks = nullptr;
  f->corrected_count = 0;
  f->transfer_sites = nullptr;
  f->transfer_site_count = 0;
  f->transfer_inserted = false;
  f->out = NULL;
  f->out_failed = false;
  f->feed.alloc_ptr = alloc_ptr;
  f->feed.alloc = alloc;
  f->salvage = nullptr;
  f->concurrent = nullptr;
  read_state_init(f);
  f->findings = 0;

  assert(file_name != NULL);
}

// Why an input held in memory gets no copy in place.
constexpr const char *memory_in_place_refusal = "the input is bytes in memory, not replaced in place";

// The rest of file_init once f->in has been opened (or has failed to be,
// with errno set): the look-ahead's budget from the input's size, and the
// output, unless `refusal` says why there is none.
int file_opened(file *f, const char *conflict, const char *refusal = nullptr) {
  global *const g = f->global;
  const char *const out_name = f->out_name;
  if (f->in == NULL) {
    f->read_errno = errno;
    f->status_code |= FILE_ERROR;
    name_error(f, f->file_name, f->read_errno);
    return FILE_ERROR;
  }

  // Every chunk of the file may be looked at once more, and as many bytes
  // again go to confirmations; an input of unknown size is not limited.
  const int64_t size = input_size(f);
  f->counts.look_left = size < 0 ? UINT64_MAX : 2 * uint64_t(size) + 65536;

  // An output that cannot be made costs the copy, not the check: the file
  // is still read and reported as it would be without one.
  if (out_name != NULL) {
    if (conflict == NULL && !g->opt.in_place && output_is_input(input_descriptor(f), out_name))
      conflict = f->file_name;
    if (conflict != NULL) {
      refuse_output(f, conflict);
      return WRITE_ERROR;
    }
    if (refusal != NULL) {
      fprintf(g->sink.messages, "%s: %s\n", out_name, refusal);
      f->write_errno = 0;
      f->status_code |= WRITE_ERROR;
      return WRITE_ERROR;
    }

    f->stage.refusal = NULL;
    f->stage.spooled = false;
    f->stage.failed[0] = '\0';
    f->stage.left = STAGE_LEFT_NONE;
    f->out = openers_of(g).output(f);
    if (f->out == NULL) {
      f->write_errno = errno;
      f->status_code |= WRITE_ERROR;
      if (f->stage.refusal != NULL)
        fprintf(g->sink.messages, "%s: %s\n", out_name, f->stage.refusal);
      else
        name_error(f, out_name, f->write_errno);
      return WRITE_ERROR;
    }
  }

  return 0;
}

} // namespace

// Opened without blocking: a FIFO with no writer would otherwise hold the
// open, and the whole run with it, for ever.  A regular file then reads as
// it always does; anything else keeps reading without blocking, and fails
// at once where the reader needs a file (it seeks).
FILE *default_open_input(file *f) {
  if (is_standard_stream_name(f->file_name)) return spool_standard_input(&f->global->stdin_spool);
  struct stat st;
  const int fd = stage_open_input(f->file_name, &st);
  if (fd < 0) return nullptr;
  f->in_opened_atime = CHUNKWARDEN_STAT_TIME(st, a);
  if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= input_copy_max) {
    FILE *const copy = open_copy(f, fd, int64_t{st.st_size});
    if (copy != nullptr) return copy;
  }
  FILE *const in = fdopen(fd, "rb");
  if (in == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return in;
}

int file_init(file *f, global *g, const char *file_name, const char *out_name,
              void *alloc_ptr, void (*alloc)(file *, alloc_kind), const char *conflict) {
  file_setup(f, g, file_name, out_name, alloc_ptr, alloc);
  f->in = openers_of(g).input(f);
  return file_opened(f, conflict);
}

int file_init_memory(file *f, global *g, const char *file_name, const unsigned char *bytes,
                     size_t size, bool owned, const char *out_name, void *alloc_ptr,
                     void (*alloc)(file *, alloc_kind), const char *conflict) {
  file_setup(f, g, file_name, out_name, alloc_ptr, alloc);
  f->in = open_memory(f, bytes, size, owned);
  // In place, the copy would replace the file of that name, which is not
  // the input that was read.
  return file_opened(f, conflict, g->opt.in_place ? memory_in_place_refusal : nullptr);
}

bool input_hold(file *f, int64_t limit, unsigned char **bytes, size_t *size) {
  *bytes = nullptr;
  *size = 0;
  const int64_t known = input_size(f);
  if (known > limit) return false;
  if (f->in_copy != nullptr) {
    unsigned char *copy = static_cast<unsigned char *>(malloc(size_t(f->in_copy_size) + 1));
    if (copy == nullptr) return false;
    memcpy(copy, f->in_copy, size_t(f->in_copy_size));
    *bytes = copy;
    *size = size_t(f->in_copy_size);
    return true;
  }
  // A regular file by its size, standard input's spool as it reads: in
  // blocks that double, to the end of the input.
  if (fseeko(f->in, 0, SEEK_SET) != 0) return false;
  size_t capacity = known > 0 ? size_t(known) + 1 : 65536;
  unsigned char *buffer = static_cast<unsigned char *>(malloc(capacity));
  size_t got = 0;
  while (buffer != nullptr) {
    if (got == capacity) {
      if (int64_t(capacity) > limit) break;
      unsigned char *grown = static_cast<unsigned char *>(realloc(buffer, capacity * 2));
      if (grown == nullptr) break;
      buffer = grown;
      capacity *= 2;
    }
    const size_t n = fread(buffer + got, 1, capacity - got, f->in);
    got += n;
    if (n == 0) break;
  }
  const bool whole = buffer != nullptr && !ferror(f->in) && feof(f->in) && int64_t(got) <= limit;
  clearerr(f->in);
  if (fseeko(f->in, 0, SEEK_SET) != 0 || !whole) {
    free(buffer);
    return false;
  }
  *bytes = buffer;
  *size = got;
  return true;
}

bool input_replace(file *f, unsigned char *bytes, size_t size) {
  // fmemopen takes no empty buffer: an empty input is read as it is.
  FILE *const in = size > 0 ? fmemopen(bytes, size, "rb") : nullptr;
  if (in == nullptr) return false;
  f->in_raw = f->in;
  f->in_raw_copy = f->in_copy;
  f->in_raw_copy_owned = f->in_copy_owned;
  f->in = in;
  f->in_copy = bytes;
  f->in_copy_size = int64_t(size);
  f->in_copy_owned = true;
  return true;
}

bool file_restart(file *f) {
  if (f->feed.idat != NULL)
    IDAT_end(&f->feed.idat);
  if (f->feed.chunk != NULL)
    chunk_end(&f->feed.chunk);
  clearerr(f->in);
  if (fseeko(f->in, 0, SEEK_SET) != 0)
    return false;
  f->status_code = 0;
  f->read_errno = 0;
  read_state_init(f);
  const int64_t size = input_size(f);
  f->counts.look_left = size < 0 ? UINT64_MAX : 2 * uint64_t(size) + 65536;
  return true;
}

int file_end(file *f) {
  if (f->feed.idat != NULL)
    IDAT_end(&f->feed.idat); // also ends the chunk record of the IDAT stream
  if (f->feed.chunk != NULL)
    chunk_end(&f->feed.chunk);

  int result = f->status_code;

  // Bytes after IEND are never read, so never copied: one more byte read
  // here, where the read stopped and before a copy in place is compared
  // with the input, says whether there were any.
  if (f->in != NULL && f->feed.iend_passed && !f->feed.input_ended && result < FILE_ERROR) {
    const int64_t at = f->global->opt.errors ? read_offset(f) : -1;
    if (getc(f->in) != EOF) {
      f->findings |= FOUND_TRIMMED;
      report_trailing(f, at);
    }
  }

  if (f->out != NULL) {
    // The copy goes to its name only when it is whole and the file was
    // read; with --keep-partial, whatever was written goes there too (never
    // in place, where it would replace the input).
    const int had_error = ferror(f->out);
    const int flush_failed = fflush(f->out);
    const int flush_errno = errno;
    const bool whole = !had_error && !flush_failed;
    const bool partial = f->global->opt.keep_partial && !f->global->opt.in_place;
    // A copy whose write failed is never kept, not even as a part: its
    // failure was reported where it happened.
    // A salvaged copy is whole: it goes to its name like a read file's.
    const bool salvaged = (f->findings & (FOUND_SALVAGED | FOUND_SALVAGED_UNVERIFIED)) != 0;
    const bool keep = !f->out_failed && (partial || (whole && (result < FILE_ERROR || salvaged)));
    // All of it always runs: an earlier write error, data that cannot be
    // flushed, and a failing sync, close or rename each lose output.
    const int close_error = openers_of(f->global).close_output(f, keep);
    FILE *const messages = f->global->sink.messages;
    if (!f->out_failed && whole && close_error != 0 && f->stage.refusal != NULL) {
      // Not put in place for a reason of its own (in place, the file
      // changed while it was checked): said as it is.
      fprintf(messages, "%s: %s\n", f->out_name, f->stage.refusal);
      result |= WRITE_ERROR;
    } else if (!f->out_failed && whole && close_error != 0 && f->stage.failed[0] != '\0') {
      // What the copy was to keep of the input and could not (its mode, an
      // extended attribute, its times): the step, and the system's reason.
      fprintf(messages, "%s: %s: %s\n", f->out_name, f->stage.failed, strerror(close_error));
      result |= WRITE_ERROR;
    } else if (!f->out_failed && (!whole || close_error != 0)) {
      const int error = close_error != 0 ? close_error : flush_errno;
      name_error(f, f->out_name, error);
      // A copy spooled for a pipe or a device fails as it is passed on: the
      // error of that write, as a write error that happened as it came.
      if (f->write_errno == 0 && close_error != 0 && f->stage.spooled) f->write_errno = error;
      emit_error(f, WRITE, STOP_OUTPUT_WRITE);
      result |= WRITE_ERROR;
    }
    // A temporary file that could not be removed is named, for the user to
    // remove.  It costs no bit: the output is what its status says.
    static const char *const left_what[] = {"", "the copy", "the original",
                                            "the version saved while it was checked"};
    if (f->stage.left != STAGE_LEFT_NONE)
      fprintf(messages, "%s: %s is left behind as %s: %s\n", f->out_name, left_what[f->stage.left],
              f->stage.temp, strerror(f->stage.left_errno));
  }

  // The input closes last: in place, the copy is compared with it.
  if (f->in != NULL)
    (void)fclose(f->in);
  if (f->in_copy_owned) free(const_cast<unsigned char *>(f->in_copy));
  if (f->in_raw != nullptr) (void)fclose(f->in_raw);
  if (f->in_raw_copy_owned) free(const_cast<unsigned char *>(f->in_raw_copy));
  free(f->corrected_chunks);
  free(f->transfer_sites);
  if (f->in_fd >= 0) close(f->in_fd);

  f->global->status_code |= result;
  const options &o = f->global->opt;
  if ((result & o.fail_status) != 0 || (f->findings & o.fail_found) != 0)
    f->global->failed_on = true;
  f->global->last_found = f->findings;
  run_tally_add(&f->global->tally, result, f->findings);
  report_file(f->global, f->file_name, result, f->findings);

  scrub_file(f, &f->global->fill);
  return result;
}

} // namespace chunkwarden
