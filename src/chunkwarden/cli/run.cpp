// The argument loop and the per-file driver.
//
// Options change the run record at the moment they are met, so each file
// name is processed with the options that stand before it.
#include "cli/run.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/jobs.h"
#include "cli/names.h"
#include "cli/option_table.h"
#include "cli/options.h"
#include "cli/plan.h"
#include "cli/walk.h"
#include "drive/one_file.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/lines.h"
#include "ground/report.h"
#include "io/spool.h"
#include "io/stage.h"

namespace chunkwarden {

namespace {

// Options after the last file name reach no file.  Each is named, so that
// "file.png -o" is not taken for an optimized check.  The options of the
// whole run have their effect wherever they stand.
void warn_trailing_options(const char *program, const output_sink *sink, int argc, char **argv,
                           int last_file) {
  for (int i = last_file + 1; i < argc; ++i) {
    const char *arg = argv[i];
    const option_match m = match_option(arg);
    if (takes_next(m)) ++i;
    if (m.option != nullptr && m.option->scope == option_scope::run) continue;
    fprintf(sink->messages, "%s: warning: no file name follows, so this option has no effect: %s\n",
            program, arg);
  }
}

bool lines_on_terminal(FILE *lines) {
  const int fd = fileno(lines);
  return fd >= 0 && isatty(fd);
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
  // A list is being read from standard input, which "-" cannot then name.
  bool stdin_list;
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

// A name "-" in a list that standard input cannot stand for: the list is
// standard input itself, or there is no name to build an output from.
struct refused_stdin_lines {
  global *g;
  const char *program;
};

void write_refused_stdin(void *context) {
  const refused_stdin_lines *r = static_cast<const refused_stdin_lines *>(context);
  fprintf(r->g->sink.messages,
          "%s: -: standard input cannot be checked here (it is the list, or --in-place, "
          "--prefix or --suffix would need a name)\n",
          r->program);
  r->g->status_code |= FILE_ERROR;
  run_tally_add(&r->g->tally, FILE_ERROR, 0);
}

// Lines written by the loop itself, in their place among the files' lines:
// through the jobs, which write each file's lines in command-line order.
void in_order(run_loop *l, void (*write)(void *), void *context) {
  if (l->parallel)
    jobs_local(&l->j, &l->g, write, context);
  else
    write(context);
}

// One file name, with the options now in force; `conflict` is the input
// its output names, as the plan found it.
void handle_name(run_loop *l, const char *name, const char *conflict) {
  if (is_standard_stream_name(name) &&
      (l->stdin_list || l->g.opt.in_place || l->names.prefix != nullptr ||
       l->names.suffix != nullptr)) {
    refused_stdin_lines r = {&l->g, l->names.program};
    in_order(l, write_refused_stdin, &r);
    l->names.pending = nullptr;
    ++l->files;
    return;
  }
  const char *out_name = nullptr;
  const out_name_result made = make_out_name(&l->names, name, &out_name);
  l->names.pending = nullptr;
  if (made != name_made) {
    too_long_lines t = {l, name, made};
    in_order(l, write_too_long, &t);
    ++l->files;
    return;
  }
  // In place, the file is its own output.
  if (l->g.opt.in_place) out_name = name;
  if (l->parallel) {
    jobs_submit(&l->j, &l->g, name, out_name, conflict);
  } else {
    l->process(&l->g, name, out_name, conflict);
  }
  ++l->files;
}

// A folder that a walk could not read: a file of the run that cannot be
// read, with the reason.
struct walk_error_lines {
  global *g;
  const char *name;
  int error;
};

void write_walk_error(void *context) {
  const walk_error_lines *w = static_cast<const walk_error_lines *>(context);
  fprintf(w->g->sink.messages, "%s: %s\n", w->name, strerror(w->error));
  w->g->status_code |= FILE_ERROR;
  report_file(w->g, w->name, FILE_ERROR, 0);
  run_tally_add(&w->g->tally, FILE_ERROR, 0);
}

// A folder walked that holds no file to check, named so that a run that
// checks nothing says why.
struct empty_folder_lines {
  global *g;
  const char *program;
  const char *name;
};

void write_empty_folder(void *context) {
  const empty_folder_lines *e = static_cast<const empty_folder_lines *>(context);
  fprintf(e->g->sink.messages, "%s: warning: no %s in this folder: %s\n", e->program,
          e->g->opt.all_files ? "file" : "PNG file (.png or .apng)", e->name);
}


// A name found by a walk: its folders are made for its output, as --mkdir
// makes them, since the tree below a --prefix does not exist yet.
void handle_walked(run_loop *l, const char *name, const char *conflict) {
  const unsigned make_dirs = l->g.opt.make_dirs;
  l->g.opt.make_dirs = 1;
  handle_name(l, name, conflict);
  l->g.opt.make_dirs = make_dirs;
}

// A folder of the command line, walked by the plan: the names it found, in
// turn.  The folder counts as a name met, files found or not.
void handle_planned_folder(run_loop *l, const run_plan *plan, size_t *planned) {
  const planned_file &folder = plan->files[(*planned)++];
  for (; *planned < plan->count; ++*planned) {
    const planned_file &p = plan->files[*planned];
    if (p.kind == planned_walked) {
      handle_walked(l, p.name, p.conflict);
    } else if (p.kind == planned_walk_failed) {
      walk_error_lines w = {&l->g, p.name, p.error};
      in_order(l, write_walk_error, &w);
    } else {
      break;
    }
  }
  if (folder.found == 0) {
    empty_folder_lines e = {&l->g, l->names.program, folder.name};
    in_order(l, write_empty_folder, &e);
  }
  ++l->files;
}

// A folder named in a list, walked as the list is read: its names are
// handled as they are found.
void visit_listed(void *context, const char *name, int error) {
  run_loop *l = static_cast<run_loop *>(context);
  if (error != 0) {
    walk_error_lines w = {&l->g, name, error};
    in_order(l, write_walk_error, &w);
    return;
  }
  handle_walked(l, name, nullptr);
}

void handle_listed_folder(run_loop *l, const char *name) {
  const walk_options o = {l->g.opt.all_files != 0, l->g.opt.follow != 0};
  if (walk_folder(name, &o, visit_listed, l) == 0) {
    empty_folder_lines e = {&l->g, l->names.program, name};
    in_order(l, write_empty_folder, &e);
  }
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
  run_tally_add(&e->g->tally, FILE_ERROR, 0);
}

// Every name of the list at `path`; false (errno set) when it cannot be
// opened.  A list that cannot be read to its end is a file of the run that
// cannot be read: its message stands where the reading stopped.
bool handle_list(run_loop *l, const char *path, bool null_separated) {
  name_list list;
  if (!name_list_open(&list, path, null_separated)) return false;
  l->stdin_list = is_standard_stream_name(path);
  errno = 0;
  while (const char *name = name_list_next(&list)) {
    if (l->g.opt.recursive && !is_standard_stream_name(name) && is_folder(name))
      handle_listed_folder(l, name);
    else
      handle_name(l, name, nullptr);
    errno = 0;
  }
  l->stdin_list = false;
  const int error = name_list_close(&list);
  if (error != 0) {
    list_error_lines e = {l->names.program, path, error, &l->g};
    in_order(l, write_list_error, &e);
  }
  return true;
}

// Before the help text of a bad argument: every file before it written
// out, as a serial run would have.
void end_jobs(run_loop *l) {
  if (!l->parallel) return;
  bool failed_on = false;
  l->g.status_code |= jobs_end(&l->j, &failed_on, &l->g.tally);
  if (failed_on) l->g.failed_on = true;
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
  l.stdin_list = false;
  run_options run = {1, false, false, false, false, false, nullptr};
  run_plan plan = {nullptr, 0, 0};
  plan_files(&plan, &run, argc, argv, names.program);
  find_conflicts(&plan);
  const run_options whole = run; // the options of the whole run
  run = {1, false, false, false, false, false, nullptr}; // again, as the loop meets them
  size_t planned = 0;              // index in the plan of the next file name
  global &g = l.g;
  global_init(&g);
  if (hooks != nullptr) {
    g.hooks = *hooks;
    g.sink = hooks->sink;
  }
  // A copy on standard output is all that standard output holds: the
  // lines go to standard error with the messages.
  if (whole.copy_to_stdout) g.sink.lines = g.sink.messages;
  // A person at a terminal sees a verdict for each file (its FILE line),
  // since a summary line reads "OK" for a stream whatever its chunks'
  // CRCs said.  Lines read by a program keep their format: a pipe or a
  // file gets no FILE line unless asked.  --no-report turns it off.
  if (!whole.copy_to_stdout && lines_on_terminal(g.sink.lines)) g.opt.report = 1;
  // The plan compares every output with every input, which a list read
  // one name at a time cannot give before its first file: a run that
  // reads a list writes no output over an existing file instead (as with
  // --no-clobber; in place, a file is still its own output), so that no
  // output can replace an input, wherever it stands in the lists.
  const bool has_list = whole.has_list;
  if (has_list) g.opt.no_clobber = 1;

  const size_t job_count = whole.jobs == 0 ? jobs_online_cpus() : size_t(whole.jobs);
  l.parallel = job_count > 1 || whole.progress;
  // Each file's check of its image data may take a CPU of its own while
  // libpng decodes, unless the jobs already take every CPU.
  const size_t cpus = jobs_online_cpus();
  g.concurrent_cpu = cpus > 1 && job_count < cpus;
  if (l.parallel)
    jobs_init(&l.j, names.program, process, &g, job_count, whole.progress,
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
        if (!handle_list(&l, run.list_path, run.null_lists)) {
          const int error = errno;
          end_jobs(&l);
          fprintf(stderr, "%s: --files-from: %s: %s\n", names.program, run.list_path,
                  strerror(error));
          run_plan_end(&plan);
          usage(names.program);
        }
        last_file = i;
      }
      if (kind != arg_file) continue;
    }
    last_file = i;
    if (planned < plan.count && plan.files[planned].kind == planned_folder) {
      handle_planned_folder(&l, &plan, &planned);
      continue;
    }
    const char *conflict = planned < plan.count ? plan.files[planned].conflict : nullptr;
    ++planned;
    handle_name(&l, arg, conflict);
  }
  end_jobs(&l);
  run_plan_end(&plan);
  if (l.files == 0 && !has_list) usage(names.program);
  if (whole.summary) write_run_summary(&g, names.program);
  const output_sink sink = g.sink;
  const bool failed_on = g.failed_on;
  warn_trailing_options(names.program, &sink, argc, argv, last_file);
  const int status = check_standard_output(names.program, &sink, global_end(&g));
  // A finding --fail-on names makes the run fail with a code of its own,
  // unless a file could not be read or written, which says more.
  return failed_on && status < FILE_ERROR ? exit_failed_on : status;
}

int run_program(int argc, char **argv, const run_hooks *hooks) {
  // Before any file is opened: no output may take a closed standard
  // descriptor, and a signal must find the temporary file to remove.
  stage_standard_descriptors();
  // Read while this is the only thread: reading the umask means setting it.
  stage_umask_capture();
  stage_signals_install();
  return run_command_line(argc, argv, one_file, hooks);
}

} // namespace chunkwarden
