// The argument loop and the per-file driver.
//
// Options change the run record at the moment they are met, so each file
// name is processed with the options that stand before it.
#include "cli/run.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "feed/control.h"
#include "feed/read_png.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/report.h"
#include "io/stage.h"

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
  if (g->strip_level < STRIP_UNSAFE) g->strip_level = STRIP_UNSAFE;
}

struct out_name_state {
  const char *program;
  const char *prefix; // null until "--prefix=" is met
  const char *suffix; // null until "--suffix=" is met
  const char *pending; // "--out=" value, for the next file name only
  char buffer[out_name_max + 1];
};

enum out_name_result { name_made, prefix_too_long, suffix_too_long };

// The output name for one file name in s->buffer, or null when nothing is
// written.  A name that would exceed the buffer is refused before anything
// is copied.
out_name_result make_out_name(out_name_state *s, const char *name, const char **out_name) {
  *out_name = nullptr;
  if (s->pending != nullptr) {
    *out_name = s->pending;
    return name_made;
  }
  if (s->prefix == nullptr && s->suffix == nullptr) return name_made;

  const size_t name_length = strlen(name);
  size_t length = 0;
  if (s->prefix != nullptr) {
    const size_t prefix_length = strlen(s->prefix);
    if (prefix_length + name_length > out_name_max) return prefix_too_long;
    memcpy(s->buffer, s->prefix, prefix_length);
    length = prefix_length;
  }
  if (s->suffix != nullptr) {
    const size_t suffix_length = strlen(s->suffix);
    if (length + name_length + suffix_length > out_name_max) return suffix_too_long;
    memcpy(s->buffer + length, name, name_length);
    memcpy(s->buffer + length + name_length, s->suffix, suffix_length);
    length += name_length + suffix_length;
  } else {
    memcpy(s->buffer + length, name, name_length);
    length += name_length;
  }
  s->buffer[length] = '\0';
  *out_name = s->buffer;
  return name_made;
}

// The message for a name make_out_name refused; the file is then skipped.
void report_too_long(const out_name_state *s, global *g, const char *name, out_name_result r) {
  if (r == prefix_too_long)
    fprintf(stderr, "%s: output file name too long: %s%s%s\n", s->program, s->prefix, name,
            s->suffix != nullptr ? s->suffix : "");
  else
    fprintf(stderr, "%s: output file name too long: %s%s\n", s->program, name, s->suffix);
  g->status_code |= WRITE_ERROR;
  report_file(g, name, WRITE_ERROR, 0);
}

// What an argument is to the argument loop.
enum arg_kind {
  arg_option,    // an option, now applied
  arg_file,      // a file name
  arg_end,       // "--": every later argument is a file name
  arg_help,      // --help, -h
  arg_version,   // --version, -V
  arg_unknown,   // begins with "-" and is no option
  arg_bad_value, // a known option with a value it cannot take
};

// The strip levels by name, in --strip= order.
struct strip_level_name {
  const char *name;
  unsigned level;
};
constexpr strip_level_name strip_levels[] = {
    {"none", STRIP_NONE},           {"crc", STRIP_BAD_CRC}, {"unsafe", STRIP_UNSAFE},
    {"unused", STRIP_UNUSED},       {"transform", STRIP_TRANSFORM}, {"color", STRIP_COLOR},
    {"all", STRIP_ALL},
};

// A "--max=" value: an optional sign and at least one digit, nothing else.
bool is_number(const char *text) {
  if (*text == '+' || *text == '-') ++text;
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// The message of an argument the loop cannot use, on standard error; the
// help text follows it.
void report_bad_argument(const char *program, const char *arg, arg_kind kind) {
  if (kind == arg_unknown) {
    fprintf(stderr, "%s: unknown option: %s\n", program, arg);
  } else if (starts_with(arg, "--max=")) {
    fprintf(stderr, "%s: --max: not a number: %s\n", program, arg + 6);
  } else if (starts_with(arg, "--strip=")) {
    fprintf(stderr, "%s: --strip: not a strip level: %s\n", program, arg + 8);
  } else {
    // "--backup=" with nothing after it.
    fprintf(stderr, "%s: --backup: empty suffix\n", program);
  }
}

// Applies one option to the run record and says what the argument was; an
// argument that is no option changes nothing.
arg_kind apply_option(global *g, out_name_state *s, const char *arg) {
  if (is(arg, "--debug")) {
    g->warnings = 1;
    g->errors = 1;
    g->quiet = 0;
    g->verbose = 7;
  } else if (starts_with(arg, "--max=")) {
    if (!is_number(arg + 6)) return arg_bad_value;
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
  } else if (starts_with(arg, "--strip=")) {
    for (const strip_level_name &l : strip_levels) {
      if (is(arg + 8, l.name)) {
        g->strip_level = l.level & 7;
        return arg_option;
      }
    }
    return arg_bad_value;
  } else if (is(arg, "--errors") || is(arg, "-e")) {
    g->errors = 1;
  } else if (is(arg, "--warnings") || is(arg, "-w")) {
    g->warnings = 1;
  } else if (is(arg, "--quiet") || is(arg, "-q")) {
    g->quiet = g->quiet == 0 ? 1 : 2;
  } else if (is(arg, "--verbose") || is(arg, "-v")) {
    g->verbose = (g->verbose + 1) & 7;
  } else if (is(arg, "--report")) {
    g->report = 1;
  } else if (is(arg, "--json")) {
    g->json = 1;
  } else if (is(arg, "--in-place")) {
    g->in_place = 1;
  } else if (starts_with(arg, "--backup=")) {
    // An empty suffix would name the original itself.
    if (arg[9] == '\0') return arg_bad_value;
    g->backup = arg + 9;
  } else if (is(arg, "--keep-partial")) {
    g->keep_partial = 1;
  } else if (is(arg, "--no-clobber")) {
    g->no_clobber = 1;
  } else if (is(arg, "--mkdir")) {
    g->make_dirs = 1;
  } else if (is(arg, "--")) {
    return arg_end;
  } else if (is(arg, "--help") || is(arg, "-h")) {
    return arg_help;
  } else if (is(arg, "--version") || is(arg, "-V")) {
    return arg_version;
  } else {
    return arg[0] == '-' ? arg_unknown : arg_file;
  }
  return arg_option;
}

// ---- The plan of the run: every input and output name, before any file is
// read, so that no output can replace an input, earlier or later.  Plain
// arrays and the C library only: the program needs nothing of the C++
// library, whose loading alone would add a megabyte to its peak memory.

// Who a name is: its device and inode when it exists, and the real path of
// its folder followed by its last part (null when the folder cannot be
// resolved).  Two names are the same file when either agrees.
struct name_identity {
  bool exists;
  dev_t dev;
  ino_t ino;
  char *path; // malloc'd
};

void identify(name_identity *id, const char *name) {
  struct stat st;
  id->exists = stat(name, &st) == 0;
  id->dev = id->exists ? st.st_dev : 0;
  id->ino = id->exists ? st.st_ino : 0;
  id->path = nullptr;
  char folder[PATH_MAX];
  const char *base;
  if (!split_path(name, folder, &base)) return;
  char resolved[PATH_MAX];
  if (realpath(folder, resolved) == nullptr) return;
  const size_t length = strlen(resolved) + 1 + strlen(base) + 1;
  id->path = static_cast<char *>(malloc(length));
  if (id->path != nullptr) snprintf(id->path, length, "%s/%s", resolved, base);
}

bool same_file(const name_identity *a, const name_identity *b) {
  if (a->exists && b->exists && a->dev == b->dev && a->ino == b->ino) return true;
  return a->path != nullptr && b->path != nullptr && strcmp(a->path, b->path) == 0;
}

// One file name of the command line as the argument loop will meet it.
struct planned_file {
  const char *name;
  char *out; // the output name (malloc'd), null when there is none
  bool in_place;
  const char *conflict; // the input the output names, or null
};

struct run_plan {
  planned_file *files;
  size_t count;
  size_t room;
};

void run_plan_add(run_plan *plan, const planned_file &file) {
  if (plan->count == plan->room) {
    const size_t room = plan->room == 0 ? 16 : plan->room * 2;
    void *grown = realloc(plan->files, room * sizeof *plan->files);
    if (grown == nullptr) {
      perror("chunkwarden");
      exit(UNEXPECTED_ERROR);
    }
    plan->files = static_cast<planned_file *>(grown);
    plan->room = room;
  }
  plan->files[plan->count++] = file;
}

void run_plan_end(run_plan *plan) {
  for (size_t i = 0; i < plan->count; ++i) free(plan->files[i].out);
  free(plan->files);
  plan->files = nullptr;
  plan->count = 0;
  plan->room = 0;
}

// The file names up to the first argument the loop cannot use (where it
// stops with the help text), with their outputs.  --help and --version
// before that are answered here, before any file is read: the text on
// standard output, and exit 0.  Exits with 255 when a file is to be
// repaired in place and written elsewhere as well.
void plan_files(run_plan *plan, int argc, char **argv, const char *program) {
  global g{};
  out_name_state names{};
  names.program = program;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!options_ended) {
      const arg_kind kind = apply_option(&g, &names, arg);
      if (kind == arg_help) print_help(program);
      if (kind == arg_version) print_version();
      if (kind == arg_end) options_ended = true;
      if (kind == arg_unknown || kind == arg_bad_value) break;
      if (kind != arg_file) continue;
    }
    planned_file p{arg, nullptr, g.in_place != 0, nullptr};
    if (p.in_place && (names.pending != nullptr || names.prefix != nullptr ||
                       names.suffix != nullptr)) {
      fprintf(stderr, "%s: --in-place cannot be used with --out, --prefix or --suffix: %s\n",
              program, arg);
      exit(255);
    }
    const char *out_name = nullptr;
    if (make_out_name(&names, arg, &out_name) == name_made && out_name != nullptr)
      p.out = strdup(out_name);
    run_plan_add(plan, p);
    names.pending = nullptr;
  }
}

// The two orders of the inputs, for the binary searches below: by inode,
// the names that do not exist last, and by path, the unresolved ones last.
int inode_order_of(const name_identity *x, const name_identity *y) {
  if (x->exists != y->exists) return x->exists ? -1 : 1;
  if (x->dev != y->dev) return x->dev < y->dev ? -1 : 1;
  if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
  return 0;
}
int path_order_of(const name_identity *x, const name_identity *y) {
  if (x->path == nullptr || y->path == nullptr) return (x->path == nullptr) - (y->path == nullptr);
  return strcmp(x->path, y->path);
}
using identity_order = int (*)(const name_identity *, const name_identity *);

// qsort over indexes into sort_inputs; equal keys keep the command-line
// order, so that the search below finds the first of them.
const name_identity *sort_inputs;
identity_order sort_order;
int by_sort_order(const void *a, const void *b) {
  const size_t i = *static_cast<const size_t *>(a), j = *static_cast<const size_t *>(b);
  if (int c = sort_order(&sort_inputs[i], &sort_inputs[j])) return c;
  return i < j ? -1 : 1;
}

void sort_by(size_t *order, const name_identity *inputs, size_t count, identity_order compare) {
  sort_inputs = inputs;
  sort_order = compare;
  qsort(order, count, sizeof *order, by_sort_order);
  sort_inputs = nullptr;
  sort_order = nullptr;
}

// The first input, in `order` (sorted by `compare`), whose key equals the
// output's; -1 when none does.  `out` has the key: it exists, or its path
// is resolved.
long find_input(const name_identity *inputs, const size_t *order, size_t count,
                const name_identity *out, identity_order compare) {
  size_t low = 0, high = count;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (compare(&inputs[order[mid]], out) < 0)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == count || compare(&inputs[order[low]], out) != 0) return -1;
  return long(order[low]);
}

// Sets each planned file's conflict: the input its output names (its own
// name when it is its own input), or null.  A file repaired in place is its
// own output by design; every other output is compared with every input.
void find_conflicts(run_plan *plan) {
  const size_t n = plan->count;
  if (n == 0) return;
  name_identity *inputs = static_cast<name_identity *>(calloc(n, sizeof *inputs));
  size_t *inode_order = static_cast<size_t *>(calloc(n, sizeof *inode_order));
  size_t *path_order = static_cast<size_t *>(calloc(n, sizeof *path_order));
  if (inputs == nullptr || inode_order == nullptr || path_order == nullptr) {
    perror("chunkwarden");
    exit(UNEXPECTED_ERROR);
  }
  for (size_t i = 0; i < n; ++i) {
    identify(&inputs[i], plan->files[i].name);
    inode_order[i] = path_order[i] = i;
  }
  sort_by(inode_order, inputs, n, inode_order_of);
  sort_by(path_order, inputs, n, path_order_of);

  for (size_t i = 0; i < n; ++i) {
    planned_file *p = &plan->files[i];
    if (p->out == nullptr || p->in_place) continue;
    name_identity out;
    identify(&out, p->out);
    long found = -1;
    if (same_file(&out, &inputs[i]))
      found = long(i);
    else if (out.exists)
      found = find_input(inputs, inode_order, n, &out, inode_order_of);
    if (found < 0 && out.path != nullptr)
      found = find_input(inputs, path_order, n, &out, path_order_of);
    if (found >= 0) p->conflict = plan->files[found].name;
    free(out.path);
  }
  for (size_t i = 0; i < n; ++i) free(inputs[i].path);
  free(inputs);
  free(inode_order);
  free(path_order);
}

// Options after the last file name reach no file.  Each is named, so that
// "file.png -o" is not taken for an optimized check.
void warn_trailing_options(const char *program, int argc, char **argv, int last_file) {
  for (int i = last_file + 1; i < argc; ++i)
    if (!is(argv[i], "--"))
      fprintf(stderr, "%s: warning: no file name follows, so this option has no effect: %s\n",
              program, argv[i]);
}

// Summary lines that cannot be written are a failure of the run: the
// message, and the output bit in the exit code.
int check_standard_output(const char *program, int status) {
  errno = 0;
  const int flush_failed = fflush(stdout);
  const int error = errno;
  if (flush_failed == 0 && !ferror(stdout)) return status;
  fprintf(stderr, "%s: standard output: %s\n", program, strerror(error != 0 ? error : EIO));
  return status | WRITE_ERROR;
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
  // Everything read_png can abandon by a stop lives in this block.  A file
  // whose output cannot be made is still checked.
  control c;
  if (control_init(&c, g, file_name, out_name) != FILE_ERROR) read_png(&c);
  control_end(&c);
}

int run_command_line(int argc, char **argv, file_processor process, const run_hooks *hooks) {
  global g;
  out_name_state names;
  names.program = argc > 0 && argv[0] != nullptr ? argv[0] : "chunkwarden";
  names.prefix = nullptr;
  names.suffix = nullptr;
  names.pending = nullptr;
  int32_t files = 0;
  run_plan plan = {nullptr, 0, 0};
  plan_files(&plan, argc, argv, names.program);
  find_conflicts(&plan);
  size_t planned = 0; // index in the plan of the next file name
  global_init(&g);
  if (hooks != nullptr) g.hooks = *hooks;

  bool options_ended = false;
  int last_file = 0; // index of the last file name met
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!options_ended) {
      const arg_kind kind = apply_option(&g, &names, arg);
      if (kind == arg_unknown || kind == arg_bad_value) {
        report_bad_argument(names.program, arg, kind);
        run_plan_end(&plan);
        usage(names.program);
      }
      if (kind == arg_end) options_ended = true;
      if (kind != arg_file) continue;
    }
    last_file = i;

    const char *conflict = planned < plan.count ? plan.files[planned].conflict : nullptr;
    ++planned;
    const char *out_name = nullptr;
    const out_name_result made = make_out_name(&names, arg, &out_name);
    names.pending = nullptr;
    if (made != name_made) {
      report_too_long(&names, &g, arg, made);
      continue;
    }
    // In place, the file is its own output.
    if (g.in_place) out_name = arg;
    g.out_conflict = conflict;
    process(&g, arg, out_name);
    g.out_conflict = nullptr;
    ++files;
  }

  run_plan_end(&plan);
  if (files == 0) usage(names.program);
  warn_trailing_options(names.program, argc, argv, last_file);
  return check_standard_output(names.program, global_end(&g));
}

int run_program(int argc, char **argv, const run_hooks *hooks) {
  // Before any file is opened: no output may take a closed standard
  // descriptor, and a signal must find the temporary file to remove.
  stage_standard_descriptors();
  stage_signals_install();
  return run_command_line(argc, argv, one_file, hooks);
}
