// The library's contexts and its entry points: each call sets the run
// record's openers for where the file comes from and where its copy goes,
// and hands the file to the per-file driver, one_file, the command's own.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/buffer.h"
#include "api/chunkwarden.h"
#include "api/result.h"
#include "drive/one_file.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/global.h"
#include "io/byteio.h"
#include "io/file.h"
#include "io/spool.h"
#include "system_config.h"

static_assert(CW_STATUS_TOO_FAR_BACK == chunkwarden::TOO_FAR_BACK &&
                  CW_STATUS_CRC_ERROR == chunkwarden::CRC_ERROR &&
                  CW_STATUS_BAD_LENGTH == chunkwarden::BAD_LENGTH &&
                  CW_STATUS_TRUNCATED == chunkwarden::TRUNCATED &&
                  CW_STATUS_FILE_ERROR == chunkwarden::FILE_ERROR &&
                  CW_STATUS_WRITE_ERROR == chunkwarden::WRITE_ERROR &&
                  CW_STATUS_UNEXPECTED_ERROR == chunkwarden::UNEXPECTED_ERROR,
              "the status bits are the command's");
static_assert(CW_STRIP_ALL == int(chunkwarden::STRIP_ALL) &&
                  CW_STRIP_UNSAFE == int(chunkwarden::STRIP_UNSAFE),
              "the strip levels are the command's");
static_assert(CW_SALVAGE_TRUSTED == int(chunkwarden::salvage_trusted) &&
                  CW_SALVAGE_ALL == int(chunkwarden::salvage_all),
              "the salvage modes are the command's");

// The context: a run record of its own, and the streams its sinks and its
// observer write to.  Nothing in it is shared with another context.
struct cw_context {
  chunkwarden::global g;
  bool text;
  chunkwarden::byte_buffer records; // the observer's: one record at a time
  chunkwarden::byte_buffer lines;
  chunkwarden::byte_buffer messages;
  FILE *records_stream;
  FILE *lines_stream;
  FILE *messages_stream;
  // While a file is checked: its source, its target, and its result.
  const cw_source *source;
  const cw_target *target;
  chunkwarden::result_block *result;
};

namespace chunkwarden {

namespace {

void observe(void *context, record_kind kind, const void *line) {
  cw_context *c = static_cast<cw_context *>(context);
  byte_buffer &b = c->records;
  byte_buffer_sync(&b, c->records_stream);
  if (c->result != nullptr) {
    if (b.failed) c->result->pub.incomplete = 1;
    size_t length = b.size;
    if (length > 0 && b.data[length - 1] == '\n') --length;
    if (b.data != nullptr && !b.failed) result_add(c->result, kind, b.data, length, line);
  }
  b.size = 0;
  b.failed = false;
  clearerr(c->records_stream);
}

// A descriptor of an empty file, in memory where the system can make one,
// else an anonymous temporary file: where a copy to memory or to a
// descriptor is held until it is kept.
int empty_file() {
#if defined(MFD_CLOEXEC) && !CHUNKWARDEN_PORTABLE_BUILD
  const int memory = memfd_create("chunkwarden", MFD_CLOEXEC);
  if (memory >= 0) return memory;
#endif
  return spool_temporary();
}

// A descriptor that is no regular file (a pipe, a socket): read to its
// end into an anonymous temporary file, which the check may read more than
// once, as the command spools its standard input.
FILE *spool_descriptor(int fd) {
  const int spool = spool_temporary();
  if (spool < 0) return nullptr;
  char block[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    for (ssize_t put = 0; put < n && error == 0;) {
      const ssize_t w = write(spool, block + put, size_t(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) error = w < 0 ? errno : EIO;
      else put += w;
    }
    if (error != 0) break;
  }
  FILE *const in = error == 0 && lseek(spool, 0, SEEK_SET) == 0 ? fdopen(spool, "rb") : nullptr;
  if (in == nullptr) {
    if (error == 0) error = errno;
    close(spool);
    errno = error;
  }
  return in;
}

// The input from the caller's descriptor.  A regular file is opened again
// through /proc, so that its reads neither move nor follow the caller's
// offset, and the command's own opener reads it as it reads a named file;
// where /proc is not there, a duplicate is read from its start.  Anything
// else is spooled.
FILE *open_fd_input(file *f) {
  const cw_source *s = static_cast<cw_context *>(f->global->hooks.context)->source;
  struct stat st;
  if (fstat(s->fd, &st) != 0) return nullptr;
  f->in_opened_atime = st.st_atim;
  if (!S_ISREG(st.st_mode)) return spool_descriptor(s->fd);
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", s->fd);
  if (access(path, F_OK) == 0) {
    const char *const name = f->file_name;
    f->file_name = path;
    FILE *const in = default_open_input(f);
    f->file_name = name;
    return in;
  }
  const int fd = fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  FILE *const in = fdopen(fd, "rb");
  if (in == nullptr) {
    close(fd);
    return nullptr;
  }
  fseeko(in, 0, SEEK_SET);
  return in;
}

// A copy to memory or to a descriptor is written to a file in memory (so
// that a salvage can start it again), and handed over whole once kept.
FILE *open_held_output(file *) {
  const int fd = empty_file();
  if (fd < 0) return nullptr;
  FILE *const out = fdopen(fd, "w+b");
  if (out == nullptr) close(fd);
  return out;
}

// The held copy's bytes to the result or to the caller's descriptor.
int hand_over(cw_context *c, FILE *out) {
  const int fd = fileno(out);
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) return errno;
  if (c->target->kind == CW_TO_MEMORY) {
    char *bytes = static_cast<char *>(malloc(size_t(size) + 1));
    if (bytes == nullptr) return ENOMEM;
    off_t got = 0;
    while (got < size) {
      const ssize_t n = pread(fd, bytes + got, size_t(size - got), got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        free(bytes);
        return error;
      }
      got += n;
    }
    if (!result_own(c->result, bytes)) return ENOMEM;
    c->result->pub.output = reinterpret_cast<unsigned char *>(bytes);
    c->result->pub.output_size = size_t(size);
    c->result->pub.output_written = 1;
    return 0;
  }
  if (const int error = spool_copy_out(out, c->target->fd)) return error;
  c->result->pub.output_written = 1;
  return 0;
}

int close_held_output(file *f, bool keep) {
  cw_context *c = static_cast<cw_context *>(f->global->hooks.context);
  int error = 0;
  if (keep && fflush(f->out) != 0) error = errno;
  if (keep && error == 0) error = hand_over(c, f->out);
  if (fclose(f->out) != 0 && error == 0 && keep) error = errno;
  f->out = nullptr;
  return error;
}

// The check on a second thread reads the input as the file record holds
// it: the copy in memory, or its descriptor.
ssize_t read_input_at(void *, const file *f, void *buffer, size_t length, int64_t offset) {
  if (f->in_copy != nullptr) {
    if (offset < 0 || offset >= f->in_copy_size) return 0;
    const int64_t left = f->in_copy_size - offset;
    const size_t n = left < int64_t(length) ? size_t(left) : length;
    memcpy(buffer, f->in_copy + offset, n);
    return ssize_t(n);
  }
  return pread(input_descriptor(f), buffer, length, off_t(offset));
}

// A chunk type named by the host, into `types`: four ASCII letters; with
// `dropping`, an ancillary type other than the animation's, which the
// command never drops.
bool add_types(const char *const *names, size_t count, bool dropping, uint32_t *types,
               uint8_t *stored) {
  if (count > named_types_max || (count > 0 && names == nullptr)) return false;
  for (size_t i = 0; i < count; ++i) {
    const char *name = names[i];
    if (name == nullptr || strlen(name) != 4) return false;
    uint32_t type = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char ch = static_cast<unsigned char>(name[k]);
      const bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
      if (!letter) return false;
      type = (type << 8) | ch;
    }
    if (dropping && ((type & 0x20000000u) == 0 || type == png_acTL || type == png_fcTL ||
                     type == png_fdAT))
      return false;
    types[i] = type;
  }
  *stored = static_cast<uint8_t>(count);
  return true;
}

bool set_options(global *g, const cw_options *o) {
  options &opt = g->opt;
  if (o->strip < CW_STRIP_NONE || o->strip > CW_STRIP_ALL || o->salvage < CW_SALVAGE_NONE ||
      o->salvage > CW_SALVAGE_ALL || o->concurrent < CW_CONCURRENT_AUTO ||
      o->concurrent > CW_CONCURRENT_ALWAYS || o->max > CW_MAX_LARGEST)
    return false;
  opt.errors = o->errors != 0;
  opt.strip_level = static_cast<unsigned>(o->strip) & 7;
  // As the command's --max: the copy's layout changes, so the chunks
  // unsafe to copy go too, unless a stronger strip is asked.
  opt.idat_max = o->max;
  if (o->max != 0 && opt.strip_level < STRIP_UNSAFE) opt.strip_level = STRIP_UNSAFE;
  opt.optimize_zlib = o->optimize != 0;
  opt.correct = o->correct != 0;
  opt.salvage = static_cast<unsigned>(o->salvage) & 3;
  opt.list = o->list != 0;
  opt.no_clobber = o->no_clobber != 0;
  opt.make_dirs = o->make_dirs != 0;
  opt.keep_partial = o->keep_partial != 0;
  opt.preserve = o->preserve != 0;
  if (o->backup != nullptr) {
    const size_t length = strlen(o->backup);
    if (length == 0 || length > backup_suffix_max || strchr(o->backup, '/') != nullptr)
      return false;
    memcpy(opt.backup, o->backup, length + 1);
  }
  if (!add_types(o->strip_types, o->strip_type_count, true, opt.strip_types,
                 &opt.strip_type_count) ||
      !add_types(o->keep_types, o->keep_type_count, false, opt.keep_types, &opt.keep_type_count))
    return false;
  g->concurrent_cpu = o->concurrent == CW_CONCURRENT_AUTO && sysconf(_SC_NPROCESSORS_ONLN) > 1;
  g->hooks.force_concurrent = o->concurrent == CW_CONCURRENT_ALWAYS;
  return true;
}

} // namespace

} // namespace chunkwarden

using namespace chunkwarden;

extern "C" {

const char *cw_version(void) { return CHUNKWARDEN_VERSION; }

void cw_options_init(cw_options *options) { memset(options, 0, sizeof *options); }

cw_context *cw_open(const cw_options *options) {
  cw_options defaults;
  cw_options_init(&defaults);
  if (options == nullptr) options = &defaults;
  cw_context *c = static_cast<cw_context *>(calloc(1, sizeof(cw_context)));
  if (c == nullptr) return nullptr;
  global_init(&c->g);
  c->text = options->text != 0;
  byte_buffer_init(&c->records, false);
  byte_buffer_init(&c->lines, !c->text);
  byte_buffer_init(&c->messages, !c->text);
  c->records_stream = byte_buffer_stream(&c->records);
  c->lines_stream = byte_buffer_stream(&c->lines);
  c->messages_stream = byte_buffer_stream(&c->messages);
  if (c->records_stream == nullptr || c->lines_stream == nullptr ||
      c->messages_stream == nullptr || !set_options(&c->g, options)) {
    cw_close(c);
    return nullptr;
  }
  c->g.sink = output_sink{c->lines_stream, c->messages_stream};
  c->g.hooks.context = c;
  c->g.hooks.records = record_observer{c->records_stream, observe, c};
  c->g.hooks.input_read_at = read_input_at;
  return c;
}

void cw_close(cw_context *c) {
  if (c == nullptr) return;
  for (FILE *stream : {c->records_stream, c->lines_stream, c->messages_stream})
    if (stream != nullptr) fclose(stream);
  byte_buffer_end(&c->records);
  byte_buffer_end(&c->lines);
  byte_buffer_end(&c->messages);
  global_end(&c->g);
  free(c);
}

int cw_run(cw_context *c, const cw_source *source, const cw_target *target, cw_result **result) {
  if (result != nullptr) *result = nullptr;
  if (c == nullptr || source == nullptr || result == nullptr) return CW_EINVAL;
  const cw_target none = {CW_TO_NONE, -1, nullptr};
  if (target == nullptr) target = &none;
  const char *name = source->name;
  file_openers open = {nullptr, nullptr, nullptr};
  switch (source->kind) {
  case CW_FROM_MEMORY:
    // The bytes are lent to the file record for the call (drive/one_file.h).
    if (source->data == nullptr && source->size > 0) return CW_EINVAL;
    break;
  case CW_FROM_FD:
    if (source->fd < 0) return CW_EINVAL;
    open.input = open_fd_input;
    break;
  case CW_FROM_PATH:
    // The command's own opener opens the file by the name the records
    // give it: a path is its own name.
    if (source->path == nullptr || (name != nullptr && strcmp(name, source->path) != 0))
      return CW_EINVAL;
    name = source->path;
    break;
  default:
    return CW_EINVAL;
  }
  if (name == nullptr) name = "-";
  // "-" stands for the copy held in memory: a name that is never a file.
  const char *out_name = nullptr;
  switch (target->kind) {
  case CW_TO_NONE: break;
  case CW_TO_FD:
    if (target->fd < 0) return CW_EINVAL;
    [[fallthrough]];
  case CW_TO_MEMORY:
    open.output = open_held_output;
    open.close_output = close_held_output;
    out_name = "-";
    break;
  case CW_TO_PATH:
    if (target->path == nullptr) return CW_EINVAL;
    out_name = target->path;
    break;
  case CW_TO_IN_PLACE:
    if (source->kind != CW_FROM_PATH) return CW_EINVAL;
    out_name = name;
    break;
  default:
    return CW_EINVAL;
  }
  result_block *r = result_make();
  if (r == nullptr) return CW_ENOMEM;
  c->source = source;
  c->target = target;
  c->result = r;
  global &g = c->g;
  g.hooks.open = open;
  g.opt.in_place = target->kind == CW_TO_IN_PLACE;
  g.status_code = 0;
  g.failed_on = false;
  if (source->kind == CW_FROM_MEMORY)
    one_file_memory(&g, name, static_cast<const unsigned char *>(source->data), source->size,
                    out_name, nullptr);
  else
    one_file(&g, name, out_name, nullptr);
  fflush(c->lines_stream);
  fflush(c->messages_stream);
  byte_buffer_sync(&c->lines, c->lines_stream);
  byte_buffer_sync(&c->messages, c->messages_stream);
  if (c->text) {
    if (c->lines.failed || c->messages.failed) r->pub.incomplete = 1;
    size_t size = 0;
    char *bytes = byte_buffer_take(&c->lines, &size);
    if (result_own(r, bytes)) {
      r->pub.lines = bytes;
      r->pub.lines_size = size;
    }
    bytes = byte_buffer_take(&c->messages, &size);
    if (result_own(r, bytes)) {
      r->pub.messages = bytes;
      r->pub.messages_size = size;
    }
    c->lines.failed = c->messages.failed = false;
  }
  clearerr(c->lines_stream);
  clearerr(c->messages_stream);
  if (!r->has_file) r->pub.incomplete = 1;
  c->source = nullptr;
  c->target = nullptr;
  c->result = nullptr;
  g.hooks.open = file_openers{nullptr, nullptr, nullptr};
  *result = &r->pub;
  return CW_OK;
}

int cw_check_memory(cw_context *c, const void *data, size_t size, const char *name,
                    cw_result **result) {
  const cw_source s = {CW_FROM_MEMORY, data, size, -1, nullptr, name};
  return cw_run(c, &s, nullptr, result);
}

int cw_check_fd(cw_context *c, int fd, const char *name, cw_result **result) {
  const cw_source s = {CW_FROM_FD, nullptr, 0, fd, nullptr, name};
  return cw_run(c, &s, nullptr, result);
}

int cw_check_path(cw_context *c, const char *path, cw_result **result) {
  const cw_source s = {CW_FROM_PATH, nullptr, 0, -1, path, nullptr};
  return cw_run(c, &s, nullptr, result);
}

int cw_repair_memory(cw_context *c, const void *data, size_t size, const char *name,
                     cw_result **result) {
  const cw_source s = {CW_FROM_MEMORY, data, size, -1, nullptr, name};
  const cw_target t = {CW_TO_MEMORY, -1, nullptr};
  return cw_run(c, &s, &t, result);
}

int cw_repair_fd(cw_context *c, int in_fd, int out_fd, const char *name, cw_result **result) {
  const cw_source s = {CW_FROM_FD, nullptr, 0, in_fd, nullptr, name};
  const cw_target t = {CW_TO_FD, out_fd, nullptr};
  return cw_run(c, &s, &t, result);
}

int cw_repair_path(cw_context *c, const char *path, const char *out_path, cw_result **result) {
  const cw_source s = {CW_FROM_PATH, nullptr, 0, -1, path, nullptr};
  const cw_target t = {out_path != nullptr ? CW_TO_PATH : CW_TO_IN_PLACE, -1, out_path};
  return cw_run(c, &s, &t, result);
}

void cw_result_free(cw_result *result) {
  result_free(reinterpret_cast<result_block *>(result));
}

} // extern "C"
