// Outputs that are whole or absent.
//
// A corrected copy is written to a temporary file in the folder of its
// name, flushed to the disk, and renamed over the name only when the caller
// says it is to be kept; otherwise it is removed and whatever stood at the
// name stays as it was.  Two runs writing the same name each rename a whole
// file, so the name always holds one of them.  A name that exists and is
// not a regular file (a device, a pipe such as /dev/stdout) cannot be
// replaced by a rename: the copy is spooled in an anonymous temporary
// file and copied to it only once it is kept, so that a pipe never gets a
// partial copy ("-" names standard output the same way).  With
// keep_partial it is written directly, as it comes.  A terminal gets no
// copy at all.
//
// In place, the copy replaces the input itself (the target of a symbolic
// link, not the link), keeps its mode, its extended attributes (ACLs and
// security labels among them; only where the system has Linux's calls for
// them, elsewhere none is kept) and, where the system lets it, its owner and
// group, and is put in place only when its bytes differ from the input's.
// A mode or an attribute that cannot be set on the copy keeps the original.
// Other hard links to the input keep the original: the rename gives the
// name a new file.  With `preserve` a copy, in place or not, takes the
// input's access and modification times.
//
// SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary file of the copy
// being written before the signal ends the process.
#pragma once
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>

#include <sys/stat.h>
#include <sys/types.h>

#include "ground/stage_record.h"

namespace chunkwarden {

struct stage_options {
  bool in_place;
  bool no_clobber;
  bool make_dirs;     // create the missing folders of the name
  const char *backup; // with in_place: keep the original as name+backup
  bool keep_partial;  // a target that is no regular file is written as the copy comes
  bool preserve;      // the copy takes the input's access and modification times
  // The input's access time as it was opened, before this program's reads
  // moved it; null: the one the input's descriptor has now.
  const struct timespec *input_atime;
  mode_t umask; // the mask the copy's mode is made with, as a umask would
};

// Whether out_name is an output that is not a regular file: "-" (standard
// output), or a name that stands for a device or a FIFO.
bool stage_is_stream(const char *out_name);

// Opens the stream the copy of the input open as `in_fd` (or -1: none) is
// written to, for the name out_name.  Null when it cannot be made, with
// errno set, or with `refusal` set where no error number says why.
FILE *stage_open(stage *s, const char *out_name, int in_fd, const stage_options *options);

// Ends the copy opened by stage_open: `out` has been flushed.  With keep it
// gets its mode (and in place its owner and extended attributes, with
// `preserve` its times), is synced, closed and renamed into place (in
// place, only when it differs from `in`, which is read from its start);
// otherwise it is removed.  Returns 0, or the error number of the step
// that failed (s->failed names a step of the copy's own), after which the
// temporary file is removed and the target left as it was.  A temporary
// file whose removal fails stays, and s->left says what it holds.
int stage_close(stage *s, FILE *out, FILE *in, bool keep);

// Names on `messages`, without removing them, the temporary files of this
// program's own pattern in `folder` (".NAME.XXXXXX", NAME a file that is
// there) that are regular files more than a day old: a run killed before
// it could remove its copy (SIGKILL, a power cut) leaves them.
void stage_name_stale(const char *folder, FILE *messages);

// Splits `path` into its folder ("." when it has none) and its last part;
// false when the folder would not fit PATH_MAX bytes.
bool split_path(const char *path, char folder[PATH_MAX], const char **base);

// The process's file-mode creation mask.  Reading it means setting it and
// setting it back, which only the command does, once, at its start and
// before any thread runs (stage_umask_capture): a thread of a program that
// embeds the checker could make a file under the wrong mask meanwhile.
// Where it was not captured, it is read without changing it, from
// /proc/self/status; where that cannot be read either, it is taken as 077,
// which gives a copy to its owner alone.
void stage_umask_capture();
mode_t stage_process_umask();

// Installs the handlers that remove the temporary file on SIGINT, SIGTERM,
// SIGHUP and SIGPIPE, for each of them that the process does not ignore,
// and ignores SIGXFSZ, so that a write past a file-size limit fails with
// EFBIG like any other write error.
void stage_signals_install();

// The signals above, blocked (the mask before in *saved) and unblocked
// again: what a caller does between the two is never cut by a handler.
void stage_signals_block(sigset_t *saved);
void stage_signals_unblock(const sigset_t *saved);

// Worker processes that the handlers pass their signal on to, and wait
// for, before the process ends: entry `index` (below stage_children_max)
// holds `pid`, 0 for none.  Set with the signals blocked, so that a
// handler never sees a process that is not yet or no longer there.  A
// worker, once forked, forgets them all: it has no workers of its own.
constexpr size_t stage_children_max = 1024;
void stage_child_set(size_t index, pid_t pid);
void stage_children_forget();

// Opens `name` for reading without blocking, so that a FIFO with nobody at
// the other end cannot hold the open (and the run) for ever; reads block
// again on a regular file.  The descriptor, with the file's status in *st;
// -1 with errno set when it cannot be opened or stat'ed.
int stage_open_input(const char *name, struct stat *st);

// The standard descriptors 0, 1 and 2, each opened on /dev/null when it is
// closed, so that no file the program opens takes one of them.  Standard
// input is opened for writing and standard output for reading: a program
// that reads or writes them then fails as it would on the closed descriptor
// (EBADF), instead of passing for an empty input or a kept output.
void stage_standard_descriptors();

} // namespace chunkwarden
