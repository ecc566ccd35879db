// The argument loop and the per-file driver.
//
// Options change the run record at the moment they are met, so each file
// name is processed with the options that stand before it.
#include "driver/run.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "driver/codes.h"
#include "feed/read_png.h"
#include "fileio/file.h"

namespace {

// The largest length a PNG chunk may declare.
constexpr uint32_t png_uint_31_max = 0x7fffffff;

// Room for an output name built from prefix, file name and suffix.
constexpr size_t out_name_max = 1024;

bool starts_with(const char *arg, const char *head) {
  return strncmp(arg, head, strlen(head)) == 0;
}

bool is(const char *arg, const char *option) { return strcmp(arg, option) == 0; }

// Re-sizing the IDAT chunks invalidates chunks that depend on the old
// layout, so "--max" strips unsafe-to-copy chunks unless a stronger strip
// level is already set.
void set_idat_max(global *g, uint32_t idat_max) {
  g->idat_max = idat_max;
  if (g->skip < SKIP_UNSAFE) g->skip = SKIP_UNSAFE;
}

struct out_name_state {
  const char *program;
  const char *prefix; // null until "--prefix=" is met
  const char *suffix; // null until "--suffix=" is met
  const char *pending; // "--out=" value, for the next file name only
  char buffer[out_name_max + 1];
};

// The output name for one file name, or null when nothing is written.  A
// name that would exceed the buffer is refused before anything is copied:
// *skip is set, the message written and WRITE_ERROR recorded.
const char *make_out_name(out_name_state *s, global *g, const char *name, bool *skip) {
  *skip = false;
  if (s->pending != nullptr) return s->pending;
  if (s->prefix == nullptr && s->suffix == nullptr) return nullptr;

  const size_t name_length = strlen(name);
  size_t length = 0;
  if (s->prefix != nullptr) {
    const size_t prefix_length = strlen(s->prefix);
    if (prefix_length + name_length > out_name_max) {
      fprintf(stderr, "%s: output file name too long: %s%s%s\n", s->program, s->prefix, name,
              s->suffix != nullptr ? s->suffix : "");
      g->status_code |= WRITE_ERROR;
      *skip = true;
      return nullptr;
    }
    memcpy(s->buffer, s->prefix, prefix_length);
    length = prefix_length;
  }
  if (s->suffix != nullptr) {
    const size_t suffix_length = strlen(s->suffix);
    if (length + name_length + suffix_length > out_name_max) {
      fprintf(stderr, "%s: output file name too long: %s%s\n", s->program, name, s->suffix);
      g->status_code |= WRITE_ERROR;
      *skip = true;
      return nullptr;
    }
    memcpy(s->buffer + length, name, name_length);
    memcpy(s->buffer + length + name_length, s->suffix, suffix_length);
    length += name_length + suffix_length;
  } else {
    memcpy(s->buffer + length, name, name_length);
    length += name_length;
  }
  s->buffer[length] = '\0';
  return s->buffer;
}

// Applies one option to the run record; false when the argument is no
// option this program knows.
bool apply_option(global *g, out_name_state *s, const char *arg) {
  if (is(arg, "--debug")) {
    g->warnings = 1;
    g->errors = 1;
    g->quiet = 0;
    g->verbose = 7;
  } else if (starts_with(arg, "--max=")) {
    set_idat_max(g, parse_idat_max(arg + 6));
  } else if (is(arg, "--max")) {
    set_idat_max(g, png_uint_31_max);
  } else if (is(arg, "--optimize") || is(arg, "-o")) {
    g->optimize_zlib = 1;
  } else if (starts_with(arg, "--out=")) {
    s->pending = arg + 6;
  } else if (starts_with(arg, "--suffix=")) {
    s->suffix = arg + 9;
  } else if (starts_with(arg, "--prefix=")) {
    s->prefix = arg + 9;
  } else if (is(arg, "--strip=none")) {
    g->skip = SKIP_NONE;
  } else if (is(arg, "--strip=crc")) {
    g->skip = SKIP_BAD_CRC;
  } else if (is(arg, "--strip=unsafe")) {
    g->skip = SKIP_UNSAFE;
  } else if (is(arg, "--strip=unused")) {
    g->skip = SKIP_UNUSED;
  } else if (is(arg, "--strip=transform")) {
    g->skip = SKIP_TRANSFORM;
  } else if (is(arg, "--strip=color")) {
    g->skip = SKIP_COLOR;
  } else if (is(arg, "--strip=all")) {
    g->skip = SKIP_ALL;
  } else if (is(arg, "--errors") || is(arg, "-e")) {
    g->errors = 1;
  } else if (is(arg, "--warnings") || is(arg, "-w")) {
    g->warnings = 1;
  } else if (is(arg, "--quiet") || is(arg, "-q")) {
    g->quiet = g->quiet == 0 ? 1 : 2;
  } else if (is(arg, "--verbose") || is(arg, "-v")) {
    g->verbose = (g->verbose + 1) & 7;
  } else {
    return false;
  }
  return true;
}

} // namespace

uint32_t parse_idat_max(const char *text) {
  // The text as atol reads it: white space, an optional sign, digits.  The
  // magnitude is held exactly while it can still fit a long; beyond that
  // the value is out of range whatever digits follow.
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  const unsigned long limit =
      negative ? static_cast<unsigned long>(LONG_MAX) + 1 : static_cast<unsigned long>(LONG_MAX);
  unsigned long magnitude = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  // A size beyond the PNG chunk limit asks for the largest chunks there
  // are, whatever its low 32 bits would have said.
  if (overflow || (!negative && magnitude > png_uint_31_max)) return png_uint_31_max;
  // Negative values wrap as the low 32 bits of their two's complement.
  const uint32_t low = static_cast<uint32_t>(negative ? 0ul - magnitude : magnitude);
  return low > png_uint_31_max ? png_uint_31_max : low;
}

void one_file(global *g, const char *file_name, const char *out_name) {
  if (g->verbose >= 1)
    fprintf(stderr, "FILE %s -> %s\n", file_name, out_name != nullptr ? out_name : "<none>");
  // Everything read_png can abandon by a stop lives in this block.
  control c;
  if (control_init(&c, g, file_name, out_name) == 0) read_png(&c);
  control_end(&c);
}

int run_command_line(int argc, char **argv, file_processor process) {
  global g;
  out_name_state names;
  names.program = argc > 0 && argv[0] != nullptr ? argv[0] : "chunkwarden";
  names.prefix = nullptr;
  names.suffix = nullptr;
  names.pending = nullptr;
  int32_t files = 0;
  global_init(&g);

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (apply_option(&g, &names, arg)) continue;
    if (arg[0] == '-') usage(names.program);

    bool skip;
    const char *out_name = make_out_name(&names, &g, arg, &skip);
    if (skip) continue;
    process(&g, arg, out_name);
    ++files;
    names.pending = nullptr;
  }

  if (files == 0) usage(names.program);
  return global_end(&g);
}
