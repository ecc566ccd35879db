// The options of the command line: what each one changes in the run
// record, the names of the outputs, and the messages of the arguments that
// cannot be used.
#include "cli/options.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/lines.h"
#include "ground/report.h"

namespace chunkwarden {

namespace {

// Re-sizing the IDAT chunks invalidates chunks that depend on the old
// layout, so "--max" strips unsafe-to-copy chunks unless a stronger strip
// level is already set.
void set_idat_max(global *g, uint32_t idat_max) {
  g->opt.idat_max = idat_max;
  if (g->opt.strip_level < STRIP_UNSAFE) g->opt.strip_level = STRIP_UNSAFE;
}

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

} // namespace

bool starts_with(const char *arg, const char *head) {
  return strncmp(arg, head, strlen(head)) == 0;
}

bool is(const char *arg, const char *option) { return strcmp(arg, option) == 0; }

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
  run_tally_add(&g->tally, WRITE_ERROR, 0);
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
// What is wrong with a list of chunk types for --strip= or --keep=.
enum type_list_fault {
  list_ok,
  list_not_a_type,    // not four letters
  list_critical,      // a critical chunk: never dropped
  list_animation,     // acTL, fcTL, fdAT: the animation is never dropped
  list_too_many,      // more than named_types_max in all
};

// Adds the comma-separated chunk types of `value` to types[*count]; for
// --strip (`dropping`), only ancillary types other than the animation's.
// *bad is where the fault is.
static type_list_fault add_type_list(const char *value, bool dropping, uint32_t *types, uint8_t *count,
                              const char **bad) {
  const char *word = value;
  for (;;) {
    *bad = word;
    const char *end = strchr(word, ',');
    const size_t length = end != nullptr ? size_t(end - word) : strlen(word);
    if (length != 4) return list_not_a_type;
    const uint32_t type = (uint32_t(uint8_t(word[0])) << 24) | (uint32_t(uint8_t(word[1])) << 16) |
                          (uint32_t(uint8_t(word[2])) << 8) | uint32_t(uint8_t(word[3]));
    for (int i = 0; i < 4; ++i)
      if (!isalpha(static_cast<unsigned char>(word[i]))) return list_not_a_type;
    if (dropping && (type & ancillary_bit) == 0) return list_critical;
    if (dropping && (type == png_acTL || type == png_fcTL || type == png_fdAT)) return list_animation;
    if (*count == named_types_max) return list_too_many;
    types[(*count)++] = type;
    if (end == nullptr) return list_ok;
    word = end + 1;
  }
}

// The --strip= value: a level word, or else a list of chunk types.
static bool apply_strip(global *g, const char *value, type_list_fault *fault, const char **bad) {
  for (const strip_level_name &l : strip_levels) {
    if (is(value, l.name)) {
      g->opt.strip_level = l.level & 7;
      return true;
    }
  }
  *fault = add_type_list(value, true, g->opt.strip_types, &g->opt.strip_type_count, bad);
  return *fault == list_ok;
}

option_value value_of(const char *arg, const char *name, const char *next, bool *consumed) {
  const size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0) return {false, nullptr};
  if (arg[n] == '=') return {true, arg + n + 1};
  if (arg[n] != '\0') return {false, nullptr};
  *consumed = next != nullptr;
  return {true, next};
}

bool takes_next(const char *arg) {
  if (is(arg, "-j")) return true;
  for (const char *name : valued_names)
    if (is(arg, name)) return true;
  return false;
}

void report_bad_argument(const char *program, const char *arg, const char *next,
                         arg_kind kind) {
  bool consumed;
  option_value v{};
  if (kind == arg_unknown) {
    fprintf(stderr, "%s: unknown option: %s\n", program, arg);
    return;
  }
  // A bare name that takes its value from the next argument, last.
  if (takes_next(arg) && next == nullptr) {
    if (is(arg, "-j"))
      fprintf(stderr, "%s: -j: a number of jobs must follow\n", program);
    else
      fprintf(stderr, "%s: %s: a value must follow\n", program, arg);
    return;
  }
  if ((v = value_of(arg, "--jobs", next, &consumed)).matched) {
    fprintf(stderr, "%s: --jobs: not a number of jobs (0 to %ld): %s\n", program, jobs_max,
            v.value);
  } else if (is(arg, "-j")) {
    fprintf(stderr, "%s: -j: not a number of jobs (0 to %ld): %s\n", program, jobs_max, next);
  } else if (value_of(arg, "--files-from", next, &consumed).matched) {
    fprintf(stderr, "%s: --files-from: no file name\n", program);
  } else if (starts_with(arg, "--max=")) {
    fprintf(stderr, "%s: --max: not a number: %s\n", program, arg + 6);
  } else if (starts_with(arg, "--salvage=")) {
    fprintf(stderr, "%s: --salvage: not a salvage mode (all): %s\n", program, arg + 10);
  } else if ((v = value_of(arg, "--strip", next, &consumed)).matched) {
    // Read again on a scratch record, for the fault.
    global scratch{};
    type_list_fault fault = list_ok;
    const char *bad = v.value;
    apply_strip(&scratch, v.value, &fault, &bad);
    const size_t length = strcspn(bad, ",");
    if (fault == list_critical)
      fprintf(stderr, "%s: --strip: a critical chunk cannot be dropped: %.*s\n", program,
              int(length), bad);
    else if (fault == list_animation)
      fprintf(stderr, "%s: --strip: the animation cannot be dropped: %.*s\n", program,
              int(length), bad);
    else if (fault == list_too_many)
      fprintf(stderr, "%s: --strip: more than %zu chunk types\n", program, named_types_max);
    else
      fprintf(stderr, "%s: --strip: not a strip level: %s\n", program, v.value);
  } else if ((v = value_of(arg, "--keep", next, &consumed)).matched) {
    fprintf(stderr, "%s: --keep: not a list of chunk types: %s\n", program, v.value);
  } else if ((v = value_of(arg, "--fail-on", next, &consumed)).matched) {
    fprintf(stderr, "%s: --fail-on: not a finding: %s\n", program, v.value);
  } else if ((v = value_of(arg, "--backup", next, &consumed)).value[0] == '\0') {
    // "--backup=" with nothing after it.
    fprintf(stderr, "%s: --backup: empty suffix\n", program);
  } else {
    fprintf(stderr, "%s: --backup: suffix too long: %s\n", program, v.value);
  }
}

// Each single-letter option of a bundle ("-qe"), in turn.  False when a
// letter is none of the options that take no value.
static bool apply_bundle(global *g, out_name_state *s, run_options *run, const char *arg) {
  if (arg[0] != '-' || arg[1] == '-' || arg[1] == '\0' || arg[2] == '\0') return false;
  if (strspn(arg + 1, "oqewv") != strlen(arg + 1)) return false;
  for (const char *letter = arg + 1; *letter != '\0'; ++letter) {
    const char one[3] = {'-', *letter, '\0'};
    bool consumed;
    apply_option(g, s, run, one, nullptr, &consumed);
  }
  return true;
}

// Applies one option to the run record and says what the argument was; an
// argument that is no option changes nothing.  `next` is the argument after
// it (null for none): *consumed is set when the option takes it as its
// value ("-j N", "--out f.png").
arg_kind apply_option(global *g, out_name_state *s, run_options *run, const char *arg,
                      const char *next, bool *consumed) {
  *consumed = false;
  // Every option starts with '-' and is more than that: a name goes by at
  // once, without a comparison against each option.
  if (arg[0] != '-' || arg[1] == '\0') return arg_file;
  if (apply_bundle(g, s, run, arg)) return arg_option;
  option_value v{};
  if ((v = value_of(arg, "--jobs", next, consumed)).matched) {
    if (v.value == nullptr) return arg_bad_value;
    run->jobs = jobs_value(v.value);
    if (run->jobs < 0) return arg_bad_value;
  } else if (is(arg, "-j")) {
    run->jobs = jobs_value(next);
    if (run->jobs < 0) return arg_bad_value;
    *consumed = true;
  } else if (is(arg, "--progress")) {
    run->progress = true;
  } else if (is(arg, "--summary")) {
    run->summary = true;
  } else if (is(arg, "--null")) {
    run->null_lists = true;
  } else if ((v = value_of(arg, "--files-from", next, consumed)).matched) {
    if (v.value == nullptr || v.value[0] == '\0') return arg_bad_value;
    run->has_list = true;
    run->list_path = v.value;
    return arg_list;
  } else if (is(arg, "--debug")) {
    g->opt.warnings = 1;
    g->opt.errors = 1;
    g->opt.quiet = 0;
    g->opt.verbose = 7;
  } else if (starts_with(arg, "--max=")) {
    // --max keeps its optional value, which only this form gives.
    if (!is_number(arg + 6)) return arg_bad_value;
    set_idat_max(g, parse_idat_max(arg + 6));
  } else if (is(arg, "--max")) {
    set_idat_max(g, png_uint_31_max);
  } else if (is(arg, "--optimize") || is(arg, "-o")) {
    g->opt.optimize_zlib = 1;
  } else if ((v = value_of(arg, "--out", next, consumed)).matched) {
    if (v.value == nullptr) return arg_bad_value;
    s->pending = v.value;
  } else if ((v = value_of(arg, "--suffix", next, consumed)).matched) {
    if (v.value == nullptr) return arg_bad_value;
    s->suffix = v.value;
  } else if ((v = value_of(arg, "--prefix", next, consumed)).matched) {
    if (v.value == nullptr) return arg_bad_value;
    s->prefix = v.value;
  } else if ((v = value_of(arg, "--strip", next, consumed)).matched) {
    // The last level given wins; lists of types add up.
    type_list_fault fault;
    const char *bad;
    if (v.value == nullptr || !apply_strip(g, v.value, &fault, &bad)) return arg_bad_value;
  } else if ((v = value_of(arg, "--keep", next, consumed)).matched) {
    const char *bad;
    if (v.value == nullptr ||
        add_type_list(v.value, false, g->opt.keep_types, &g->opt.keep_type_count, &bad) != list_ok)
      return arg_bad_value;
  } else if (is(arg, "--errors") || is(arg, "-e")) {
    g->opt.errors = 1;
  } else if (is(arg, "--warnings") || is(arg, "-w")) {
    g->opt.warnings = 1;
  } else if (is(arg, "--quiet") || is(arg, "-q")) {
    g->opt.quiet = g->opt.quiet == 0 ? 1 : 2;
  } else if (is(arg, "--verbose") || is(arg, "-v")) {
    g->opt.verbose = (g->opt.verbose + 1) & 7;
  } else if (is(arg, "--report")) {
    g->opt.report = 1;
  } else if (is(arg, "--json")) {
    g->opt.json = 1;
  } else if (is(arg, "--list")) {
    g->opt.list = 1;
  } else if (is(arg, "--in-place")) {
    g->opt.in_place = 1;
  } else if ((v = value_of(arg, "--backup", next, consumed)).matched) {
    // An empty suffix would name the original itself; one longer than a
    // file name can be makes no name at all.
    if (v.value == nullptr) return arg_bad_value;
    const size_t length = strlen(v.value);
    if (length == 0 || length > backup_suffix_max) return arg_bad_value;
    memcpy(g->opt.backup, v.value, length + 1);
  } else if ((v = value_of(arg, "--fail-on", next, consumed)).matched) {
    // Words of the FILE line, comma-separated; they add up.
    if (v.value == nullptr) return arg_bad_value;
    const char *word = v.value;
    do {
      const char *end = strchr(word, ',');
      const size_t length = end != nullptr ? size_t(end - word) : strlen(word);
      int32_t status_bits;
      uint32_t found_bits;
      if (!finding_bits(word, length, &status_bits, &found_bits)) return arg_bad_value;
      g->opt.fail_status |= status_bits;
      g->opt.fail_found |= found_bits;
      word = end != nullptr ? end + 1 : nullptr;
    } while (word != nullptr);
  } else if (is(arg, "--keep-partial")) {
    g->opt.keep_partial = 1;
  } else if (is(arg, "--salvage")) {
    g->opt.salvage = salvage_trusted;
  } else if (starts_with(arg, "--salvage=")) {
    // The value only after "=", so that --salvage never takes the next
    // file name.
    if (strcmp(arg + 10, "all") != 0) return arg_bad_value;
    g->opt.salvage = salvage_all;
  } else if (is(arg, "--correct")) {
    g->opt.correct = 1;
  } else if (is(arg, "--no-clobber")) {
    g->opt.no_clobber = 1;
  } else if (is(arg, "--mkdir")) {
    g->opt.make_dirs = 1;
  } else if (is(arg, "--preserve")) {
    g->opt.preserve = 1;
  } else if (is(arg, "--")) {
    return arg_end;
  } else if (is(arg, "--help") || is(arg, "-h")) {
    return arg_help;
  } else if (is(arg, "--version") || is(arg, "-V")) {
    return arg_version;
  } else {
    // "-" alone names standard input.
    return arg[0] == '-' && arg[1] != '\0' ? arg_unknown : arg_file;
  }
  return arg_option;
}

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

} // namespace chunkwarden
