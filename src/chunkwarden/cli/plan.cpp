// The plan of the run: every input and output name, compared before the
// first file is read.
#include "cli/plan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/help.h"
#include "cli/walk.h"
#include "ground/codes.h"
#include "io/spool.h"
#include "io/stage.h"

namespace chunkwarden {

namespace {

// An output that is standard output: "-", or a name of the file standard
// output is open on (/dev/stdout, or the file it is redirected to).
bool names_standard_output(const char *out_name) {
  if (is_standard_stream_name(out_name)) return true;
  // A device is left out: /dev/null as both says nothing, and a terminal
  // gets no copy.
  struct stat out, standard;
  return stat(out_name, &out) == 0 && fstat(STDOUT_FILENO, &standard) == 0 &&
         !S_ISCHR(out.st_mode) && out.st_dev == standard.st_dev && out.st_ino == standard.st_ino;
}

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
  // "-" is standard input or output, whatever file of that name the
  // folder may hold.
  if (is_standard_stream_name(name)) {
    *id = name_identity{false, 0, 0, nullptr};
    return;
  }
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

// A folder's walk, adding each name it finds to the plan with its output.
struct walk_into_plan {
  run_plan *plan;
  out_name_state *names;
  run_options *run;
  bool in_place;
};

void plan_walked(void *context, const char *name, int error) {
  walk_into_plan *w = static_cast<walk_into_plan *>(context);
  char *const copy = strdup(name);
  if (copy == nullptr) {
    perror("chunkwarden");
    exit(UNEXPECTED_ERROR);
  }
  planned_file p{copy, nullptr, w->in_place, nullptr, planned_walked, error, 0};
  if (error != 0) {
    p.kind = planned_walk_failed;
  } else {
    const char *out_name = nullptr;
    if (make_out_name(w->names, name, &out_name) == name_made && out_name != nullptr) {
      p.out = strdup(out_name);
      if (names_standard_output(out_name)) w->run->copy_to_stdout = true;
    }
  }
  run_plan_add(w->plan, p);
}

} // namespace

void run_plan_end(run_plan *plan) {
  for (size_t i = 0; i < plan->count; ++i) {
    free(plan->files[i].out);
    if (plan->files[i].kind == planned_walked || plan->files[i].kind == planned_walk_failed)
      free(const_cast<char *>(plan->files[i].name));
  }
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
  bool stdin_named = false; // "-" among the file names
  bool stdin_list = false;  // --files-from=-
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
      if (kind == arg_list) {
        // A list read from standard input; an --out given before it names
        // the output of its first file.
        if (is_standard_stream_name(run->list_path)) stdin_list = true;
        if (names.pending != nullptr && names_standard_output(names.pending))
          run->copy_to_stdout = true;
      }
      if (kind != arg_file) continue;
    }
    planned_file p{arg, nullptr, g.opt.in_place != 0, nullptr, planned_name, 0, 0};
    if (p.in_place && (names.pending != nullptr || names.prefix != nullptr ||
                       names.suffix != nullptr)) {
      fprintf(stderr, "%s: --in-place cannot be used with --out, --prefix or --suffix: %s\n",
              program, arg);
      run_plan_end(plan);
      exit(255);
    }
    // In place, a salvaged copy would replace the damaged original, which
    // still holds bytes that a later tool might use: only with a backup.
    if (p.in_place && g.opt.salvage && g.opt.backup[0] == '\0') {
      fprintf(stderr, "%s: --in-place --salvage needs --backup, so that the damaged original "
                      "stays: %s\n", program, arg);
      run_plan_end(plan);
      exit(255);
    }
    // Standard input has no name to build an output name from, and no
    // file to replace.
    if (is_standard_stream_name(arg)) {
      stdin_named = true;
      if (p.in_place || names.prefix != nullptr || names.suffix != nullptr) {
        fprintf(stderr, "%s: standard input (-) cannot be used with --in-place, --prefix or "
                        "--suffix\n", program);
        run_plan_end(plan);
        exit(255);
      }
    }
    // A folder with -r: the names found in it, each with its output.
    if (g.opt.recursive && !is_standard_stream_name(arg) && is_folder(arg)) {
      if (names.pending != nullptr) {
        fprintf(stderr, "%s: --out names one file, not a folder that -r walks: %s\n", program,
                arg);
        run_plan_end(plan);
        exit(255);
      }
      const size_t at = plan->count;
      p.kind = planned_folder;
      run_plan_add(plan, p);
      walk_into_plan w = {plan, &names, run, p.in_place};
      const walk_options o = {g.opt.all_files != 0, g.opt.follow != 0};
      const size_t found = walk_folder(arg, &o, plan_walked, &w);
      plan->files[at].found = found;
      continue;
    }
    const char *out_name = nullptr;
    if (make_out_name(&names, arg, &out_name) == name_made && out_name != nullptr) {
      p.out = strdup(out_name);
      if (names_standard_output(out_name)) run->copy_to_stdout = true;
    }
    run_plan_add(plan, p);
    names.pending = nullptr;
  }
  if (stdin_named && stdin_list) {
    fprintf(stderr, "%s: standard input cannot be both a file (-) and the list of --files-from=-\n",
            program);
    run_plan_end(plan);
    exit(255);
  }
}

namespace {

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

// Sorts indexes into `inputs`; equal keys keep the command-line order, so
// that the search below finds the first of them.  The plan is made before
// the first file is read: no stop can cross this sort.
void sort_by(size_t *order, const name_identity *inputs, size_t count, identity_order compare) {
  std::sort(order, order + count, [inputs, compare](size_t i, size_t j) {
    const int c = compare(&inputs[i], &inputs[j]);
    return c != 0 ? c < 0 : i < j;
  });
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

} // namespace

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

} // namespace chunkwarden
