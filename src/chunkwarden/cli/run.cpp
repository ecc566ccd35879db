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

#include "cli/jobs.h"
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
    fprintf(g->sink.messages, "%s: output file name too long: %s%s%s\n", s->program, s->prefix,
            name, s->suffix != nullptr ? s->suffix : "");
  else
    fprintf(g->sink.messages, "%s: output file name too long: %s%s\n", s->program, name,
            s->suffix);
  g->status_code |= WRITE_ERROR;
  report_file(g, name, WRITE_ERROR, 0);
}

// The options that are about the whole run, not the files after them:
// they are read by the plan, before the first file.
struct run_options {
  long jobs;       // --jobs: files checked at once, 0 for one per CPU
  bool progress;   // --progress
  bool null_lists; // --null: the lists that follow are separated by NUL bytes
  bool has_list;   // a --files-from is met
};

// The most files one run checks at once.
constexpr long jobs_max = 1024;

// What an argument is to the argument loop.
enum arg_kind {
  arg_option,    // an option, now applied
  arg_file,      // a file name
  arg_list,      // --files-from=: a list of file names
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

// A "--jobs" value: digits only, at most jobs_max; -1 for anything else.
long jobs_value(const char *text) {
  if (text == nullptr || *text == '\0') return -1;
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return -1;
    value = value * 10 + (*text - '0');
    if (value > jobs_max) return -1;
  }
  return value;
}

// The message of an argument the loop cannot use, on standard error; the
// help text follows it.
void report_bad_argument(const char *program, const char *arg, const char *next,
                         arg_kind kind) {
  if (kind == arg_unknown) {
    fprintf(stderr, "%s: unknown option: %s\n", program, arg);
  } else if (starts_with(arg, "--jobs=")) {
    fprintf(stderr, "%s: --jobs: not a number of jobs (0 to %ld): %s\n", program, jobs_max,
            arg + 7);
  } else if (is(arg, "-j") && next == nullptr) {
    fprintf(stderr, "%s: -j: a number of jobs must follow\n", program);
  } else if (is(arg, "-j")) {
    fprintf(stderr, "%s: -j: not a number of jobs (0 to %ld): %s\n", program, jobs_max, next);
  } else if (starts_with(arg, "--files-from=")) {
    fprintf(stderr, "%s: --files-from: no file name\n", program);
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
// argument that is no option changes nothing.  `next` is the argument after
// it (null for none): *consumed is set when the option takes it as its
// value ("-j N").
arg_kind apply_option(global *g, out_name_state *s, run_options *run, const char *arg,
                      const char *next, bool *consumed) {
  *consumed = false;
  if (starts_with(arg, "--jobs=")) {
    run->jobs = jobs_value(arg + 7);
    if (run->jobs < 0) return arg_bad_value;
  } else if (is(arg, "-j")) {
    run->jobs = jobs_value(next);
    if (run->jobs < 0) return arg_bad_value;
    *consumed = true;
  } else if (is(arg, "--progress")) {
    run->progress = true;
  } else if (is(arg, "--null")) {
    run->null_lists = true;
  } else if (starts_with(arg, "--files-from=")) {
    if (arg[13] == '\0') return arg_bad_value;
    run->has_list = true;
    return arg_list;
  } else if (is(arg, "--debug")) {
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
void plan_files(run_plan *plan, run_options *run, int argc, char **argv, const char *program) {
  global g{};
  out_name_state names{};
  names.program = program;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!options_ended) {
      bool consumed;
      const arg_kind kind = apply_option(&g, &names, run, arg, i + 1 < argc ? argv[i + 1] : nullptr,
                                         &consumed);
      if (consumed) ++i;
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
      run_plan_end(plan);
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
  // A run that writes nothing (or only in place) has nothing to compare:
  // its inputs are not looked up at all.
  bool any_output = false;
  for (size_t i = 0; i < n && !any_output; ++i)
    any_output = plan->files[i].out != nullptr && !plan->files[i].in_place;
  if (!any_output) return;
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
// "file.png -o" is not taken for an optimized check.  The options of the
// whole run have their effect wherever they stand.
void warn_trailing_options(const char *program, const output_sink *sink, int argc, char **argv,
                           int last_file) {
  for (int i = last_file + 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (is(arg, "-j")) ++i;
    if (is(arg, "--") || is(arg, "-j") || starts_with(arg, "--jobs=") || is(arg, "--progress"))
      continue;
    fprintf(sink->messages, "%s: warning: no file name follows, so this option has no effect: %s\n",
            program, arg);
  }
}

// ---- Lists of file names (--files-from): read one name at a time, each
// handled before the next is read, so that a list of millions of names
// never stands in memory; only the window of files being checked does.
struct name_list {
  FILE *in;
  const char *path;
  int separator; // '\n' or '\0'
  char *name;    // getdelim's buffer
  size_t room;
};

// Opens the list; false with errno set.
bool name_list_open(name_list *l, const char *path, bool null_separated) {
  l->path = path;
  l->separator = null_separated ? '\0' : '\n';
  l->name = nullptr;
  l->room = 0;
  l->in = is(path, "-") ? stdin : fopen(path, "r");
  return l->in != nullptr;
}

// The next name, without its separator; null at the end of the list.
// Empty names are passed over: no file has one.
const char *name_list_next(name_list *l) {
  for (;;) {
    ssize_t length = getdelim(&l->name, &l->room, l->separator, l->in);
    if (length < 0) return nullptr;
    if (length > 0 && l->name[length - 1] == char(l->separator)) l->name[--length] = '\0';
    if (length > 0) return l->name;
  }
}

// Closes the list; 0, or the error number of a failed read.
int name_list_close(name_list *l) {
  const int error = ferror(l->in) ? (errno != 0 ? errno : EIO) : 0;
  if (l->in != stdin) fclose(l->in);
  free(l->name);
  l->name = nullptr;
  return error;
}

// Summary lines that cannot be written are a failure of the run: the
// message, and the output bit in the exit code.
int check_standard_output(const char *program, const output_sink *sink, int status) {
  errno = 0;
  const int flush_failed = fflush(sink->lines);
  const int error = errno;
  if (flush_failed == 0 && !ferror(sink->lines)) return status;
  fprintf(sink->messages, "%s: standard output: %s\n", program,
          strerror(error != 0 ? error : EIO));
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
    fprintf(g->sink.messages, "FILE %s -> %s\n", file_name,
            out_name != nullptr ? out_name : "<none>");
  // Everything read_png can abandon by a stop lives in this block.  A file
  // whose output cannot be made is still checked.
  control c;
  if (control_init(&c, g, file_name, out_name) != FILE_ERROR) read_png(&c);
  control_end(&c);
}

namespace {

// The argument loop's state: the run record, the names of the outputs,
// and, when several files are checked at once, the jobs.
struct run_loop {
  global g;
  out_name_state names;
  file_processor process;
  jobs j;
  bool parallel;
  // File names met, those skipped for a too long output name included: a
  // run whose every name is skipped had files, and exits with their bits.
  int32_t files;
};

struct too_long_lines {
  run_loop *loop;
  const char *name;
  out_name_result made;
};

void write_too_long(void *context) {
  const too_long_lines *t = static_cast<const too_long_lines *>(context);
  report_too_long(&t->loop->names, &t->loop->g, t->name, t->made);
}

// One file name, with the options now in force; `conflict` is the input
// its output names, as the plan found it.
void handle_name(run_loop *l, const char *name, const char *conflict) {
  const char *out_name = nullptr;
  const out_name_result made = make_out_name(&l->names, name, &out_name);
  l->names.pending = nullptr;
  if (made != name_made) {
    too_long_lines t = {l, name, made};
    if (l->parallel)
      jobs_local(&l->j, &l->g, write_too_long, &t);
    else
      write_too_long(&t);
    ++l->files;
    return;
  }
  // In place, the file is its own output.
  if (l->g.in_place) out_name = name;
  if (l->parallel) {
    jobs_submit(&l->j, &l->g, name, out_name, conflict);
  } else {
    l->g.out_conflict = conflict;
    l->process(&l->g, name, out_name);
    l->g.out_conflict = nullptr;
  }
  ++l->files;
}

struct list_error_lines {
  const char *program;
  const char *path;
  int error;
  global *g;
};

void write_list_error(void *context) {
  const list_error_lines *e = static_cast<const list_error_lines *>(context);
  fprintf(e->g->sink.messages, "%s: --files-from: %s: %s\n", e->program, e->path,
          strerror(e->error));
  e->g->status_code |= FILE_ERROR;
}

// Every name of the list at `path`; false (errno set) when it cannot be
// opened.  A list that cannot be read to its end is a file of the run that
// cannot be read: its message stands where the reading stopped.
bool handle_list(run_loop *l, const char *path, bool null_separated) {
  name_list list;
  if (!name_list_open(&list, path, null_separated)) return false;
  errno = 0;
  while (const char *name = name_list_next(&list)) {
    handle_name(l, name, nullptr);
    errno = 0;
  }
  const int error = name_list_close(&list);
  if (error != 0) {
    list_error_lines e = {l->names.program, path, error, &l->g};
    if (l->parallel)
      jobs_local(&l->j, &l->g, write_list_error, &e);
    else
      write_list_error(&e);
  }
  return true;
}

// Before the help text of a bad argument: every file before it written
// out, as a serial run would have.
void end_jobs(run_loop *l) {
  if (!l->parallel) return;
  l->g.status_code |= jobs_end(&l->j);
  l->parallel = false;
}

} // namespace

int run_command_line(int argc, char **argv, file_processor process, const run_hooks *hooks) {
  run_loop l;
  out_name_state &names = l.names;
  names.program = argc > 0 && argv[0] != nullptr ? argv[0] : "chunkwarden";
  names.prefix = nullptr;
  names.suffix = nullptr;
  names.pending = nullptr;
  l.process = process;
  l.files = 0;
  run_options run = {1, false, false, false};
  run_plan plan = {nullptr, 0, 0};
  plan_files(&plan, &run, argc, argv, names.program);
  find_conflicts(&plan);
  const run_options whole = run; // the options of the whole run
  run = {1, false, false, false};  // again, as the loop meets them
  size_t planned = 0;              // index in the plan of the next file name
  global &g = l.g;
  global_init(&g);
  if (hooks != nullptr) {
    g.hooks = *hooks;
    g.sink = hooks->sink;
  }
  // The plan compares every output with every input, which a list read
  // one name at a time cannot give before its first file: a run that
  // reads a list writes no output over an existing file instead (as with
  // --no-clobber; in place, a file is still its own output), so that no
  // output can replace an input, wherever it stands in the lists.
  const bool has_list = whole.has_list;
  if (has_list) g.no_clobber = 1;

  const size_t job_count = whole.jobs == 0 ? jobs_online_cpus() : size_t(whole.jobs);
  l.parallel = job_count > 1 || whole.progress;
  if (l.parallel)
    jobs_init(&l.j, names.program, process, &g.sink, job_count, whole.progress,
              has_list ? -1 : static_cast<long long>(plan.count));

  bool options_ended = false;
  int last_file = 0; // index of the last file name met
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!options_ended) {
      bool consumed;
      const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
      const arg_kind kind = apply_option(&g, &names, &run, arg, next, &consumed);
      if (kind == arg_unknown || kind == arg_bad_value) {
        end_jobs(&l);
        report_bad_argument(names.program, arg, next, kind);
        run_plan_end(&plan);
        usage(names.program);
      }
      if (consumed) ++i;
      if (kind == arg_end) options_ended = true;
      if (kind == arg_list) {
        if (!handle_list(&l, arg + 13, run.null_lists)) {
          const int error = errno;
          end_jobs(&l);
          fprintf(stderr, "%s: --files-from: %s: %s\n", names.program, arg + 13, strerror(error));
          run_plan_end(&plan);
          usage(names.program);
        }
        last_file = i;
      }
      if (kind != arg_file) continue;
    }
    last_file = i;
    const char *conflict = planned < plan.count ? plan.files[planned].conflict : nullptr;
    ++planned;
    handle_name(&l, arg, conflict);
  }
  end_jobs(&l);
  run_plan_end(&plan);
  if (l.files == 0 && !has_list) usage(names.program);
  const output_sink sink = g.sink;
  warn_trailing_options(names.program, &sink, argc, argv, last_file);
  return check_standard_output(names.program, &sink, global_end(&g));
}

int run_program(int argc, char **argv, const run_hooks *hooks) {
  // Before any file is opened: no output may take a closed standard
  // descriptor, and a signal must find the temporary file to remove.
  stage_standard_descriptors();
  stage_signals_install();
  return run_command_line(argc, argv, one_file, hooks);
}
