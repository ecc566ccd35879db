// lensmith's command line: everything main() does after the process is set
// up, the streams of the named files opened and closed here.
#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "filter.h"
#include "staged_output.h"

namespace lensmith {

namespace {

// Exit statuses.
constexpr int EXIT_STREAM = 1;  // a stream failed, or the output is a terminal
constexpr int EXIT_USAGE = 2;   // the command line cannot be used

constexpr const char *usage_line = "Usage: lensmith [-v] [INPUT [OUTPUT]]";

// One entry per line.
constexpr const char *help_text[] = {
    "  Copies a PNG stream from INPUT to OUTPUT and repairs each iTXt chunk",
    "  whose length field is smaller than its data, by the CRC that follows",
    "  the data.  No other byte is changed, and nothing after IEND is copied.",
    "  INPUT and OUTPUT are standard input and output when not given or when",
    "  given as -.  A PNG stream is never written to a terminal.",
    "",
    "  When it is needed: chunkwarden finds most short iTXt lengths itself,",
    "  by its own CRC search, but it reads files only.  lensmith repairs a",
    "  stream in a pipe (gzip -dc a.png.gz | lensmith > a.png), and the",
    "  iTXt chunks whose lengths chunkwarden's search cannot settle.",
    "",
    "OPTIONS",
    "  -v, --verbose  One line on standard error for each repaired chunk: its",
    "                 offset in the stream, the old and the new length.",
    "  -h, --help     Print this text on standard output and exit with 0.",
    "  -V, --version  Print the name and version and exit with 0.",
    "  --             End the options: a later argument is a file name.",
    "",
    "EXIT STATUS",
    "  0  The stream was copied, whatever its state.",
    "  1  INPUT could not be read or OUTPUT written, or OUTPUT is a terminal.",
    "  2  The command line cannot be used.",
};

// The exit status after the help text or the version.
int after_output(const lensmith_streams &io) {
  if (fflush(io.out) != 0 || ferror(io.out)) {
    fprintf(io.err, "lensmith: write error: %s\n", strerror(errno != 0 ? errno : EIO));
    return EXIT_STREAM;
  }
  return 0;
}

int print_help(const lensmith_streams &io) {
  fprintf(io.out, "%s\n", usage_line);
  for (const char *line : help_text) fprintf(io.out, "%s\n", line);
  return after_output(io);
}

int print_version(const lensmith_streams &io) {
  fprintf(io.out, "lensmith %s\n", LENSMITH_VERSION);
  return after_output(io);
}

// The message naming what cannot be used, then the usage line.
int bad_command_line(const lensmith_streams &io, const char *what, const char *arg) {
  fprintf(io.err, "lensmith: %s: %s\n%s\n", what, arg, usage_line);
  return EXIT_USAGE;
}

int stream_failure(const lensmith_streams &io, const char *name, const char *reason) {
  fprintf(io.err, "lensmith: %s: %s\n", name, reason);
  return EXIT_STREAM;
}

bool is(const char *arg, const char *option) { return strcmp(arg, option) == 0; }

bool is_standard(const char *name) { return name == nullptr || is(name, "-"); }

// True when the two descriptors are one regular file: a copy written there
// would grow the very file it is read from (lensmith < f.png >> f.png).
bool same_regular_file(int a, int b) {
  struct stat sa;
  struct stat sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct command_line {
  const char *input = nullptr;  // null: standard input
  const char *output = nullptr; // null: standard output
  bool verbose = false;
  int exit_code = -1; // the run ends with it when set (help, version, usage)
};

command_line parse(const lensmith_streams &io, int argc, char **argv) {
  command_line c;
  int names = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!options_ended && arg[0] == '-' && arg[1] != '\0') {
      if (is(arg, "--"))
        options_ended = true;
      else if (is(arg, "-v") || is(arg, "--verbose"))
        c.verbose = true;
      else if (is(arg, "-h") || is(arg, "--help"))
        c.exit_code = print_help(io);
      else if (is(arg, "-V") || is(arg, "--version"))
        c.exit_code = print_version(io);
      else
        c.exit_code = bad_command_line(io, "unknown option", arg);
      if (c.exit_code >= 0) return c;
      continue;
    }
    if (names == 2) {
      c.exit_code = bad_command_line(io, "extra file name", arg);
      return c;
    }
    (names == 0 ? c.input : c.output) = arg;
    ++names;
  }
  return c;
}

} // namespace

int lensmith_main(int argc, char **argv) {
  return lensmith_run(argc, argv, lensmith_streams{stdin, stdout, stderr});
}

int lensmith_run(int argc, char **argv, const lensmith_streams &io) {
  const command_line c = parse(io, argc, argv);
  if (c.exit_code >= 0) return c.exit_code;

  FILE *from = io.in;
  if (!is_standard(c.input)) {
    from = fopen(c.input, "rb");
    if (from == nullptr) return stream_failure(io, c.input, strerror(errno));
  }
  FILE *to = io.out;
  staged_output staged;
  const char *out_name = is_standard(c.output) ? "standard output" : c.output;
  if (!is_standard(c.output)) {
    // The input named as the output: refused, as a copy of a file in its
    // own place is not what a filter is for.
    struct stat in_stat;
    struct stat out_stat;
    if (stat(c.output, &out_stat) == 0 && fstat(fileno(from), &in_stat) == 0 &&
        in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino &&
        S_ISREG(out_stat.st_mode)) {
      if (from != io.in) fclose(from);
      return stream_failure(io, c.output, "output file is the input file");
    }
    // Whole or absent: what stood at the name stays until the copy is.
    if (!staged_open(&staged, c.output)) {
      const int error = errno;
      if (from != io.in) fclose(from);
      return stream_failure(io, c.output, staged.refusal != nullptr ? staged.refusal : strerror(error));
    }
    to = staged.stream;
  } else if (same_regular_file(fileno(from), fileno(to))) {
    if (from != io.in) fclose(from);
    return stream_failure(io, out_name, "output file is the input file");
  }
  // A PNG stream on a terminal is noise at best, and control sequences at
  // worst.
  if (isatty(fileno(to))) {
    if (from != io.in) fclose(from);
    if (to != io.out) staged_close(&staged, false);
    return stream_failure(io, out_name, "is a terminal; a PNG stream is not written there");
  }

  const filter_result r = lensmith_filter(from, to, c.verbose ? io.err : nullptr);
  if (from != io.in) fclose(from);
  // Copied all the same, and the exit code scripts expect; but said.
  if (r.not_png)
    fprintf(io.err, "lensmith: %s: no PNG signature: not a PNG stream, or a damaged one\n",
            is_standard(c.input) ? "standard input" : c.input);
  // A copy cut short by a read error must not pass for a whole one.
  if (r.read_error != 0) fprintf(io.err, "lensmith: read error: %s\n", strerror(r.read_error));
  int write_error = r.write_error;
  // A named copy goes into place only when the input was read to its end
  // without an error and every write succeeded.
  if (to != io.out) {
    const int close_error = staged_close(&staged, r.read_error == 0 && write_error == 0);
    if (write_error == 0 && close_error != 0 && staged.failed[0] != '\0') {
      // A step of the copy's own, not a write: named with its reason.
      fprintf(io.err, "lensmith: %s: %s: %s\n", c.output, staged.failed, strerror(close_error));
      return EXIT_STREAM;
    }
    if (write_error == 0) write_error = close_error;
  }
  if (write_error != 0) fprintf(io.err, "lensmith: write error: %s\n", strerror(write_error));
  return r.read_error != 0 || write_error != 0 ? EXIT_STREAM : 0;
}

} // namespace lensmith
