// The options of the command line: what each one changes in the run
// record, the names of the outputs, and the messages of the arguments that
// cannot be used.
#include "cli/options.h"

#include "cli/option_table.h"
#include "arith/ascii.h"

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

// A "--max=" value: an optional sign and at least one digit, nothing else.
bool is_number(const char *text) {
  if (*text == '+' || *text == '-') ++text;
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

} // namespace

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
      if (!ascii_is_alpha(static_cast<unsigned char>(word[i]))) return list_not_a_type;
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

option_match match_option(const char *arg) {
  for (const option_entry &o : option_table) {
    if (o.short_form != '\0' && arg[0] == '-' && arg[1] == o.short_form && arg[2] == '\0')
      return {&o, true, nullptr};
    const size_t n = strlen(o.name);
    if (strncmp(arg, o.name, n) != 0) continue;
    if (arg[n] == '\0') return {&o, false, nullptr};
    if (arg[n] == '=' && o.value != value_form::none) return {&o, false, arg + n + 1};
  }
  return {nullptr, false, nullptr};
}

namespace {

// The name of a matched option as the user wrote it: "-j" or "--jobs".
const char *written_name(const option_match &m, char (&letter)[3]) {
  letter[0] = '-';
  letter[1] = m.option->short_form;
  letter[2] = '\0';
  return m.by_short_form ? letter : m.option->name;
}

// The value an option of the table is given, from "=" or from the next
// argument: null when it takes one and none is there.
const char *value_given(const option_match &m, const char *next, bool *consumed) {
  if (!takes_next(m)) return m.inline_value;
  *consumed = next != nullptr;
  return next;
}

} // namespace

void report_bad_argument(const char *program, const char *arg, const char *next,
                         arg_kind kind) {
  if (kind == arg_unknown) {
    fprintf(stderr, "%s: unknown option: %s\n", program, arg);
    return;
  }
  const option_match m = match_option(arg);
  if (m.option == nullptr) return;
  char letter[3];
  const char *const name = written_name(m, letter);
  bool consumed;
  const char *const value = value_given(m, next, &consumed);
  // A bare name that takes its value from the next argument, last.
  if (m.option->value == value_form::required && value == nullptr) {
    if (m.option->action == option_action::jobs && m.by_short_form)
      fprintf(stderr, "%s: %s: a number of jobs must follow\n", program, name);
    else
      fprintf(stderr, "%s: %s: a value must follow\n", program, name);
    return;
  }
  switch (m.option->action) {
  case option_action::jobs:
    fprintf(stderr, "%s: %s: not a number of jobs (0 to %ld): %s\n", program, name, jobs_max,
            value);
    break;
  case option_action::files_from:
    fprintf(stderr, "%s: %s: no file name\n", program, name);
    break;
  case option_action::max:
    fprintf(stderr, "%s: %s: not a number: %s\n", program, name, value);
    break;
  case option_action::salvage:
    fprintf(stderr, "%s: %s: not a salvage mode (all): %s\n", program, name, value);
    break;
  case option_action::strip: {
    // Read again on a scratch record, for the fault.
    global scratch{};
    type_list_fault fault = list_ok;
    const char *bad = value;
    apply_strip(&scratch, value, &fault, &bad);
    const size_t length = strcspn(bad, ",");
    if (fault == list_critical)
      fprintf(stderr, "%s: %s: a critical chunk cannot be dropped: %.*s\n", program, name,
              int(length), bad);
    else if (fault == list_animation)
      fprintf(stderr, "%s: %s: the animation cannot be dropped: %.*s\n", program, name,
              int(length), bad);
    else if (fault == list_too_many)
      fprintf(stderr, "%s: %s: more than %zu chunk types\n", program, name, named_types_max);
    else
      fprintf(stderr, "%s: %s: not a strip level: %s\n", program, name, value);
    break;
  }
  case option_action::keep:
    fprintf(stderr, "%s: %s: not a list of chunk types: %s\n", program, name, value);
    break;
  case option_action::fail_on:
    fprintf(stderr, "%s: %s: not a finding: %s\n", program, name, value);
    break;
  case option_action::backup:
    if (value[0] == '\0')
      fprintf(stderr, "%s: %s: empty suffix\n", program, name);
    else
      fprintf(stderr, "%s: %s: suffix too long: %s\n", program, name, value);
    break;
  default:
    // The other options take any value, or none.
    fprintf(stderr, "%s: %s: bad value: %s\n", program, name, value != nullptr ? value : "");
    break;
  }
}

// Each single-letter option of a bundle ("-qe"), in turn.  False when a
// letter is none of the options that may be bundled.
static bool apply_bundle(global *g, out_name_state *s, run_options *run, const char *arg) {
  if (arg[0] != '-' || arg[1] == '-' || arg[1] == '\0' || arg[2] == '\0') return false;
  for (const char *letter = arg + 1; *letter != '\0'; ++letter) {
    const char one[3] = {'-', *letter, '\0'};
    const option_match m = match_option(one);
    if (m.option == nullptr || !bundles(*m.option)) return false;
  }
  for (const char *letter = arg + 1; *letter != '\0'; ++letter) {
    const char one[3] = {'-', *letter, '\0'};
    bool consumed;
    apply_option(g, s, run, one, nullptr, &consumed);
  }
  return true;
}

// Words of the FILE line, comma-separated, for --fail-on; they add up.
static bool apply_fail_on(global *g, const char *value) {
  const char *word = value;
  do {
    const char *end = strchr(word, ',');
    const size_t length = end != nullptr ? size_t(end - word) : strlen(word);
    int32_t status_bits;
    uint32_t found_bits;
    if (!finding_bits(word, length, &status_bits, &found_bits)) return false;
    g->opt.fail_status |= status_bits;
    g->opt.fail_found |= found_bits;
    word = end != nullptr ? end + 1 : nullptr;
  } while (word != nullptr);
  return true;
}

// Sets what the option of the table does.  `value` is what it was given:
// for a required value never null; for an optional one null when absent.
static arg_kind apply_action(global *g, out_name_state *s, run_options *run, option_action action,
                             const char *value) {
  switch (action) {
  case option_action::jobs:
    run->jobs = jobs_value(value);
    if (run->jobs < 0) return arg_bad_value;
    break;
  case option_action::progress: run->progress = true; break;
  case option_action::summary: run->summary = true; break;
  case option_action::null_lists: run->null_lists = true; break;
  case option_action::files_from:
    if (value[0] == '\0') return arg_bad_value;
    run->has_list = true;
    run->list_path = value;
    return arg_list;
  case option_action::debug:
    g->opt.warnings = 1;
    g->opt.errors = 1;
    g->opt.quiet = 0;
    g->opt.verbose = 7;
    break;
  case option_action::max:
    // The bare name asks for the largest chunks there are.
    if (value == nullptr) {
      set_idat_max(g, png_uint_31_max);
      break;
    }
    if (!is_number(value)) return arg_bad_value;
    set_idat_max(g, parse_idat_max(value));
    break;
  case option_action::optimize: g->opt.optimize_zlib = 1; break;
  case option_action::out: s->pending = value; break;
  case option_action::suffix: s->suffix = value; break;
  case option_action::prefix: s->prefix = value; break;
  case option_action::strip: {
    // The last level given wins; lists of types add up.
    type_list_fault fault;
    const char *bad;
    if (!apply_strip(g, value, &fault, &bad)) return arg_bad_value;
    break;
  }
  case option_action::keep: {
    const char *bad;
    if (add_type_list(value, false, g->opt.keep_types, &g->opt.keep_type_count, &bad) != list_ok)
      return arg_bad_value;
    break;
  }
  case option_action::errors: g->opt.errors = 1; break;
  case option_action::warnings: g->opt.warnings = 1; break;
  case option_action::quiet: g->opt.quiet = g->opt.quiet == 0 ? 1 : 2; break;
  case option_action::verbose: g->opt.verbose = (g->opt.verbose + 1) & 7; break;
  case option_action::report: g->opt.report = 1; break;
  case option_action::no_report: g->opt.report = 0; break;
  case option_action::json: g->opt.json = 1; break;
  case option_action::list: g->opt.list = 1; break;
  case option_action::in_place: g->opt.in_place = 1; break;
  case option_action::backup: {
    // An empty suffix would name the original itself; one longer than a
    // file name can be makes no name at all.
    const size_t length = strlen(value);
    if (length == 0 || length > backup_suffix_max) return arg_bad_value;
    memcpy(g->opt.backup, value, length + 1);
    break;
  }
  case option_action::fail_on:
    if (!apply_fail_on(g, value)) return arg_bad_value;
    break;
  case option_action::keep_partial: g->opt.keep_partial = 1; break;
  case option_action::salvage:
    if (value == nullptr)
      g->opt.salvage = salvage_trusted;
    else if (strcmp(value, "all") == 0)
      g->opt.salvage = salvage_all;
    else
      return arg_bad_value;
    break;
  case option_action::correct: g->opt.correct = 1; break;
  case option_action::no_clobber: g->opt.no_clobber = 1; break;
  case option_action::make_dirs: g->opt.make_dirs = 1; break;
  case option_action::preserve: g->opt.preserve = 1; break;
  case option_action::recursive: g->opt.recursive = 1; break;
  case option_action::all_files: g->opt.all_files = 1; break;
  case option_action::follow: g->opt.follow = 1; break;
  case option_action::end_of_options: return arg_end;
  case option_action::help: return arg_help;
  case option_action::version: return arg_version;
  }
  return arg_option;
}

// Applies one option to the run record and says what the argument was; an
// argument that is no option changes nothing.  `next` is the argument after
// it (null for none): *consumed is set when the option takes it as its
// value ("-j N", "--out f.png").
arg_kind apply_option(global *g, out_name_state *s, run_options *run, const char *arg,
                      const char *next, bool *consumed) {
  *consumed = false;
  // Every option starts with '-' and is more than that ("-" alone names
  // standard input): a name goes by at once, without a look at the table.
  if (arg[0] != '-' || arg[1] == '\0') return arg_file;
  if (apply_bundle(g, s, run, arg)) return arg_option;
  const option_match m = match_option(arg);
  if (m.option == nullptr) return arg_unknown;
  const char *const value = value_given(m, next, consumed);
  if (m.option->value == value_form::required && value == nullptr) return arg_bad_value;
  return apply_action(g, s, run, m.option->action, value);
}

uint32_t parse_idat_max(const char *text) {
  // The text as atol reads it: white space, an optional sign, digits.  The
  // magnitude is held exactly while it can still fit a long; beyond that
  // the value is out of range whatever digits follow.
  const char *p = text;
  while (ascii_is_space(static_cast<unsigned char>(*p))) ++p;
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
