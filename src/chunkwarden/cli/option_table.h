// The options of the command line, each stated once.  The parser, the
// value lookup, the messages of bad arguments, the warning about options
// after the last file name and the shell completions all walk this table.
// The help text and the manual page are written by hand; a test holds
// them to the table.
#pragma once
#include <cstddef>

#include "ground/global.h"

namespace chunkwarden {

// What an option does: one case each in the parser.
enum class option_action : unsigned char {
  jobs, progress, summary, null_lists, files_from, debug, max, optimize, out, suffix, prefix,
  strip, keep, errors, warnings, quiet, verbose, report, json, list, in_place, backup,
  fail_on, keep_partial, salvage, correct, no_clobber, make_dirs, preserve, recursive,
  all_files, follow, no_report, end_of_options, help, version,
};

// How an option takes its value.
enum class value_form : unsigned char {
  none,     // a switch: "--report"
  required, // after "=" or as the next argument: "--out=f.png", "--out f.png"
  optional, // only after "=", so that the next file name is never taken:
            // "--max" or "--max=N", "--salvage" or "--salvage=all"
};

// Where an option has its effect.
enum class option_scope : unsigned char {
  following, // the file names and lists after it: named when none follows
  run,       // the whole run, wherever it stands
};

// What a shell completion offers as an option's value.
enum class value_words : unsigned char {
  none,     // nothing: the value is the user's (a suffix, a size)
  strip,    // the strip levels and the ancillary chunk types
  types,    // the ancillary chunk types
  findings, // the findings of the FILE line
  salvage,  // the salvage modes
  file,     // a file name
  count,    // a few numbers of jobs
};

struct option_entry {
  const char *name;  // the long form, "--jobs"
  char short_form;   // the letter of "-j", '\0' for none
  value_form value;
  option_scope scope;
  option_action action;
  // Not in the help text, nor offered by the completions: tracing for
  // those who work on the program.
  bool internal;
  value_words words;
  const char *summary; // a few words, for the zsh completion
};

constexpr option_entry option_table[] = {
    {"--optimize", 'o', value_form::none, option_scope::following, option_action::optimize, false,
     value_words::none, "find the smallest window"},
    {"--strip", '\0', value_form::required, option_scope::following, option_action::strip, false,
     value_words::strip, "drop ancillary chunks"},
    {"--keep", '\0', value_form::required, option_scope::following, option_action::keep, false,
     value_words::types, "keep these chunk types"},
    {"--max", '\0', value_form::optional, option_scope::following, option_action::max, false,
     value_words::none, "IDAT chunk size"},
    {"--quiet", 'q', value_form::none, option_scope::following, option_action::quiet, false,
     value_words::none, "fewer lines"},
    {"--errors", 'e', value_form::none, option_scope::following, option_action::errors, false,
     value_words::none, "error messages and repair records"},
    {"--warnings", 'w', value_form::none, option_scope::following, option_action::warnings, false,
     value_words::none, "libpng warnings"},
    {"--verbose", 'v', value_form::none, option_scope::following, option_action::verbose, true,
     value_words::none, "trace the run"},
    {"--debug", '\0', value_form::none, option_scope::following, option_action::debug, true,
     value_words::none, "every message and the fullest trace"},
    {"--report", '\0', value_form::none, option_scope::following, option_action::report, false,
     value_words::none, "a FILE line for each file"},
    {"--no-report", '\0', value_form::none, option_scope::following, option_action::no_report,
     false, value_words::none, "no FILE line, also on a terminal"},
    {"--fail-on", '\0', value_form::required, option_scope::following, option_action::fail_on,
     false, value_words::findings, "findings that fail the run"},
    {"--json", '\0', value_form::none, option_scope::following, option_action::json, false,
     value_words::none, "JSON records"},
    {"--list", '\0', value_form::none, option_scope::following, option_action::list, false,
     value_words::none, "a line for every chunk"},
    {"--out", '\0', value_form::required, option_scope::following, option_action::out, false,
     value_words::file, "output of the next file"},
    {"--suffix", '\0', value_form::required, option_scope::following, option_action::suffix, false,
     value_words::none, "output name suffix"},
    {"--prefix", '\0', value_form::required, option_scope::following, option_action::prefix, false,
     value_words::none, "output name prefix"},
    {"--in-place", '\0', value_form::none, option_scope::following, option_action::in_place, false,
     value_words::none, "replace each file"},
    {"--backup", '\0', value_form::required, option_scope::following, option_action::backup, false,
     value_words::none, "keep originals with this suffix"},
    {"--keep-partial", '\0', value_form::none, option_scope::following,
     option_action::keep_partial, false, value_words::none, "keep partial copies"},
    {"--correct", '\0', value_form::none, option_scope::following, option_action::correct, false,
     value_words::none, "give changed bytes back their values"},
    {"--salvage", '\0', value_form::optional, option_scope::following, option_action::salvage,
     false, value_words::salvage, "write the rows that can be saved"},
    {"--no-clobber", '\0', value_form::none, option_scope::following, option_action::no_clobber,
     false, value_words::none, "refuse existing outputs"},
    {"--mkdir", '\0', value_form::none, option_scope::following, option_action::make_dirs, false,
     value_words::none, "make missing folders"},
    {"--preserve", '\0', value_form::none, option_scope::following, option_action::preserve, false,
     value_words::none, "keep the times of each file"},
    {"--recursive", 'r', value_form::none, option_scope::following, option_action::recursive,
     false, value_words::none, "walk the folders named"},
    {"--all-files", '\0', value_form::none, option_scope::following, option_action::all_files,
     false, value_words::none, "every file of a folder walked"},
    {"--follow", '\0', value_form::none, option_scope::following, option_action::follow, false,
     value_words::none, "follow links to folders"},
    {"--jobs", 'j', value_form::required, option_scope::run, option_action::jobs, false,
     value_words::count, "files at once"},
    {"--files-from", '\0', value_form::required, option_scope::following,
     option_action::files_from, false, value_words::file, "file names from a list"},
    {"--null", '\0', value_form::none, option_scope::following, option_action::null_lists, false,
     value_words::none, "NUL-separated lists"},
    {"--progress", '\0', value_form::none, option_scope::run, option_action::progress, false,
     value_words::none, "a progress line"},
    {"--summary", '\0', value_form::none, option_scope::run, option_action::summary, false,
     value_words::none, "a count at the end"},
    {"--help", 'h', value_form::none, option_scope::run, option_action::help, false,
     value_words::none, "help"},
    {"--version", 'V', value_form::none, option_scope::run, option_action::version, false,
     value_words::none, "version"},
    {"--", '\0', value_form::none, option_scope::run, option_action::end_of_options, false,
     value_words::none, "end of the options"},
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

// Single letters that may be bundled ("-qe"): the switches that apply to
// the files after them.  -h and -V end the run, and -j takes a value.
constexpr bool bundles(const option_entry &o) {
  return o.short_form != '\0' && o.value == value_form::none &&
         o.scope == option_scope::following;
}

constexpr bool same_text(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// Every name, long or short, stands once in the table.
constexpr bool names_are_unique() {
  constexpr size_t count = sizeof option_table / sizeof option_table[0];
  for (size_t i = 0; i < count; ++i)
    for (size_t j = i + 1; j < count; ++j)
      if (same_text(option_table[i].name, option_table[j].name) ||
          (option_table[i].short_form != '\0' &&
           option_table[i].short_form == option_table[j].short_form))
        return false;
  return true;
}
static_assert(names_are_unique(), "option_table: a name or short_form stands twice");

// The summaries stand inside the quotes and brackets of a zsh completion.
constexpr bool summaries_are_plain() {
  for (const option_entry &o : option_table)
    for (const char *c = o.summary; *c != '\0'; ++c)
      if (*c == '\'' || *c == '[' || *c == ']' || *c == ':' || *c == '\\') return false;
  return true;
}
static_assert(summaries_are_plain(), "option_table: a summary holds a quote, a bracket or a colon");

// An argument matched against the table.
struct option_match {
  const option_entry *option; // null: no option of the table
  bool by_short_form;         // "-j", not "--jobs"
  // The value after "=", when the argument holds one; null otherwise.
  const char *inline_value;
};
option_match match_option(const char *arg);

// Whether the argument is a bare name whose value is the next argument
// ("-j 4", "--out f.png").
constexpr bool takes_next(const option_match &m) {
  return m.option != nullptr && m.option->value == value_form::required &&
         m.inline_value == nullptr;
}

} // namespace chunkwarden
