// Worker processes, the files handed to them, and their output written
// out in the order of the command line.  See jobs.h for why processes.
#include "cli/jobs.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ground/codes.h"
#include "ground/report.h"
#include "io/spool.h"
#include "io/stage.h"
#include "system_config.h"

#if CHUNKWARDEN_HAVE___FPURGE
#include <stdio_ext.h>
#endif

namespace chunkwarden {

namespace {

// What goes to a worker for one file: this header, with the options as
// one value, then the names it gives the sizes of (each with its NUL; 0
// for none), in this order.
struct task_header {
  int64_t number;
  uint32_t name_size;
  uint32_t out_size;
  uint32_t conflict_size;
  uint32_t unused;
  options opt;
};

// Bits of result_header::flags.
constexpr uint32_t result_failed_on = 1; // the file had a finding --fail-on names
// The bits above the first byte: the FOUND_* bits of its FILE line.
constexpr int result_found_shift = 8;

// What comes back: this header, then `length` bytes of events.
struct result_header {
  int64_t number;
  int32_t status;
  uint32_t flags; // result_failed_on, and the findings above result_found_shift
  uint64_t length;
};
static_assert(sizeof(result_header) == sizeof jobs_worker::header);

[[noreturn]] void out_of_memory() {
  perror("chunkwarden");
  exit(UNEXPECTED_ERROR);
}

void *allocate(size_t size) {
  void *p = malloc(size != 0 ? size : 1);
  if (p == nullptr) out_of_memory();
  return p;
}

// A socket, not a pipe: a peer that has gone gives EPIPE here, not the
// SIGPIPE that would end the process (MSG_NOSIGNAL, or where the system
// lacks it the socket's SO_NOSIGPIPE, set by make_socket_pair).
#if CHUNKWARDEN_HAVE_MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif
bool send_all(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, send_flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Exactly `size` bytes; false at the end of the stream or on an error.
bool read_all(int fd, void *data, size_t size) {
  char *p = static_cast<char *>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// The options of the run record, with its hooks and sink, into a record of
// zeros.  The options go byte for byte: global_init writes every one of
// their bytes.
void copy_options(global *to, const global *from) {
  memset(static_cast<void *>(to), 0, sizeof *to);
  memcpy(&to->opt, &from->opt, sizeof to->opt);
  to->hooks = from->hooks;
  to->sink = from->sink;
}

uint32_t size_of(const char *text) { return text != nullptr ? uint32_t(strlen(text) + 1) : 0; }

const char *text_at(const char *texts, size_t at, uint32_t size) {
  return size != 0 ? texts + at : nullptr;
}

// ---- The worker: one file after another until its socket ends.  It
// keeps its own run record, whose IDAT length list carries from one of its
// files to the next as in a serial run; the list is only a place for the
// lengths, so which files a worker had before changes no result.
[[noreturn]] void worker_main(int fd, file_processor process, const jobs *parent) {
  capture c;
  if (!capture_init(&c)) _exit(UNEXPECTED_ERROR);
  // The worker's run record: the parent's hooks and sink, and for each
  // file the options it comes with; its IDAT length list goes on from file
  // to file.
  global own;
  global_init(&own);
  own.hooks = parent->hooks;
  own.sink = parent->sink;
  for (;;) {
    task_header h;
    if (!read_all(fd, &h, sizeof h)) break;
    const size_t sizes = size_t(h.name_size) + h.out_size + h.conflict_size;
    char *texts = static_cast<char *>(malloc(sizes != 0 ? sizes : 1));
    if (texts == nullptr || !read_all(fd, texts, sizes)) {
      free(texts);
      break;
    }
    const char *name = texts;
    const char *out_name = text_at(texts, h.name_size, h.out_size);
    memcpy(&own.opt, &h.opt, sizeof own.opt);
    own.status_code = 0;
    const char *conflict = text_at(texts, size_t(h.name_size) + h.out_size, h.conflict_size);

    capture_begin(&c, &own.sink);
    process(&own, name, out_name, conflict);
    capture_end(&c, &own.sink);

    result_header r{};
    r.number = h.number;
    r.status = own.status_code | (c.failed ? UNEXPECTED_ERROR : 0);
    r.flags = (own.failed_on ? result_failed_on : 0) | (own.last_found << result_found_shift);
    own.failed_on = false;
    own.last_found = 0;
    size_t length;
    unsigned char *events = capture_take(&c, &length);
    r.length = length;
    const bool sent = send_all(fd, &r, sizeof r) && (length == 0 || send_all(fd, events, length));
    free(events);
    free(texts);
    if (!sent) break;
  }
  global_end(&own);
  capture_end_streams(&c);
  close(fd);
  // Not exit(): the stdio buffers are copies of the parent's, which the
  // parent writes itself.
  _exit(0);
}

// ---- The parent.

// The two ends of a worker's socket, each close-on-exec, and each without
// SIGPIPE where send cannot ask for that; false (errno set) when they
// cannot be made.
bool make_socket_pair(int ends[2]) {
#if CHUNKWARDEN_HAVE_SOCK_CLOEXEC
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
#else
  // Close-on-exec a moment later: the program starts no other program,
  // and this thread alone forks.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return false;
  for (int i = 0; i < 2; ++i) (void)fcntl(ends[i], F_SETFD, FD_CLOEXEC);
#endif
#if !CHUNKWARDEN_HAVE_MSG_NOSIGNAL
  const int on = 1;
  for (int i = 0; i < 2; ++i) (void)setsockopt(ends[i], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return true;
}

// What the parent holds in a stream's buffer, dropped from a worker's copy
// of it.  The worker ends by _exit, which writes no stdio buffer out, but
// a libc clean-up may still run (valgrind's __libc_freeres flushes every
// stream).
void drop_buffered(FILE *stream) {
#if CHUNKWARDEN_HAVE___FPURGE
  __fpurge(stream);
#elif CHUNKWARDEN_HAVE_FPURGE
  fpurge(stream);
#else
  // No call for it: the buffer is flushed into /dev/null, the stream's
  // descriptor pointed there for the while (the worker's own: the parent's
  // is untouched), and then put back.
  const int fd = fileno(stream);
  const int null = fd >= 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  const int saved = null >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (saved >= 0 && dup2(null, fd) >= 0) {
    fflush(stream);
    dup2(saved, fd);
  }
  if (saved >= 0) close(saved);
  if (null >= 0) close(null);
  clearerr(stream);
#endif
}

// Forks the worker of entry `index`; false (errno set) when it cannot.
bool spawn(jobs *j, size_t index) {
  int ends[2];
  if (!make_socket_pair(ends)) return false;
  sigset_t saved;
  stage_signals_block(&saved);
  const pid_t pid = fork();
  if (pid == 0) {
    // What the parent holds in its stdout buffer is the parent's to write:
    // gone from the copy, so that nothing (a libc clean-up at exit, say)
    // writes it twice.
    drop_buffered(j->sink.lines);
    stage_children_forget();
    stage_signals_unblock(&saved);
    close(ends[0]);
    for (size_t i = 0; i < j->worker_count; ++i)
      if (j->workers[i].pid > 0) close(j->workers[i].fd);
    worker_main(ends[1], j->process, j);
  }
  const int error = errno;
  if (pid > 0) stage_child_set(index, pid);
  stage_signals_unblock(&saved);
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    errno = error;
    return false;
  }
  jobs_worker *w = &j->workers[index];
  memset(w, 0, sizeof *w);
  w->pid = pid;
  w->fd = ends[0];
  w->holding = -1;
  return true;
}

jobs_slot *slot_of(jobs *j, long long number) {
  return &j->slots[size_t(number) % j->window];
}

double seconds_between(const timespec &from, const timespec &to) {
  return double(to.tv_sec - from.tv_sec) + double(to.tv_nsec - from.tv_nsec) / 1e9;
}

// ---- The progress line: on a terminal's stderr, redrawn in place, and
// cleared before any line of a file is written and at the end.

void progress_clear(jobs *j) {
  if (!j->line_shown) return;
  fputs("\r\033[K", j->sink.messages);
  j->line_shown = false;
}

void progress_draw(jobs *j, bool now) {
  if (!j->progress) return;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  if (!now && j->line_shown && seconds_between(j->drawn, t) < 0.2) return;
  const double elapsed = seconds_between(j->start, t);
  const long long done = j->next_written;
  const double rate = elapsed > 0 ? double(done) / elapsed : 0;
  char line[160];
  if (j->total >= 0 && rate > 0) {
    const long long left = static_cast<long long>(double(j->total - done) / rate + 0.5);
    snprintf(line, sizeof line, "%lld/%lld files, %.1f files/s, %lld:%02lld left", done, j->total,
             rate, left / 60, left % 60);
  } else if (j->total >= 0) {
    snprintf(line, sizeof line, "%lld/%lld files", done, j->total);
  } else {
    snprintf(line, sizeof line, "%lld files, %.1f files/s", done, rate);
  }
  // Lines on a terminal are line-buffered: they are out already.
  fflush(j->sink.lines);
  fprintf(j->sink.messages, "\r%s\033[K", line);
  j->line_shown = true;
  j->drawn = t;
}

// Writes out, in order, every file that is done from the next one on.
void write_due(jobs *j) {
  for (;;) {
    jobs_slot *s = slot_of(j, j->next_written);
    if (!s->used || !s->done) break;
    const bool cleared = j->line_shown && s->length > 0;
    if (s->length > 0) {
      progress_clear(j);
      capture_replay(s->events, s->length, &j->sink);
    }
    j->status |= s->status;
    free(s->events);
    free(s->name);
    memset(static_cast<void *>(s), 0, sizeof *s);
    ++j->next_written;
    progress_draw(j, cleared);
  }
}

// The lines of a file whose worker ended before it sent its result: what
// the worker had made of them is gone with it.
void report_lost(jobs *j, jobs_slot *s, int wait_status) {
  capture_begin(&j->local, &s->options.sink);
  FILE *const out = s->options.sink.messages;
  if (WIFSIGNALED(wait_status))
    fprintf(out, "%s: %s: the worker process checking it was ended by signal %d (%s)\n",
            j->program, s->name, WTERMSIG(wait_status), strsignal(WTERMSIG(wait_status)));
  else
    fprintf(out, "%s: %s: the worker process checking it ended with exit status %d\n",
            j->program, s->name, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1);
  report_file(&s->options, s->name, UNEXPECTED_ERROR, 0);
  run_tally_add(&j->tally, UNEXPECTED_ERROR, 0);
  capture_end(&j->local, &s->options.sink);
  s->events = capture_take(&j->local, &s->length);
  s->status = UNEXPECTED_ERROR;
  s->done = true;
}

// The worker of entry `index` has closed its socket: it has ended, or is
// ending.  Its file, if it held one, is reported lost; the entry is free
// for a new worker.
void worker_gone(jobs *j, size_t index) {
  jobs_worker *w = &j->workers[index];
  close(w->fd);
  int wait_status = 0;
  while (waitpid(w->pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  sigset_t saved;
  stage_signals_block(&saved);
  stage_child_set(index, 0);
  stage_signals_unblock(&saved);
  if (w->holding >= 0) {
    report_lost(j, slot_of(j, w->holding), wait_status);
  } else if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    void *grown = realloc(j->idle_failures, (j->idle_failure_count + 1) * sizeof(int));
    if (grown == nullptr) out_of_memory();
    j->idle_failures = static_cast<int *>(grown);
    j->idle_failures[j->idle_failure_count++] = wait_status;
  }
  free(w->events);
  memset(w, 0, sizeof *w);
  w->fd = -1;
  w->holding = -1;
}

// Takes in what the worker has sent; false when its socket has ended (or
// it sent what no worker sends).
bool receive(jobs *j, jobs_worker *w) {
  result_header h;
  if (w->header_got < sizeof h) {
    const ssize_t n = read(w->fd, w->header + w->header_got, sizeof h - w->header_got);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    w->header_got += size_t(n);
    if (w->header_got < sizeof h) return true;
    memcpy(&h, w->header, sizeof h);
    if (h.number != w->holding) return false;
    w->events_length = size_t(h.length);
    w->events_got = 0;
    w->events = h.length != 0 ? static_cast<unsigned char *>(allocate(size_t(h.length))) : nullptr;
  } else {
    const ssize_t n = read(w->fd, w->events + w->events_got, w->events_length - w->events_got);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    w->events_got += size_t(n);
  }
  if (w->events_got < w->events_length) return true;
  memcpy(&h, w->header, sizeof h);
  jobs_slot *s = slot_of(j, w->holding);
  s->events = w->events;
  s->length = w->events_length;
  s->status = h.status;
  if ((h.flags & result_failed_on) != 0) j->failed_on = true;
  run_tally_add(&j->tally, h.status, h.flags >> result_found_shift);
  s->done = true;
  w->events = nullptr;
  w->header_got = 0;
  w->holding = -1;
  return true;
}

// Waits up to wait_ms (-1: as long as it takes) for the workers, takes in
// what they sent, and writes out what is due.
void pump(jobs *j, int wait_ms) {
  size_t count = 0;
  for (size_t i = 0; i < j->worker_count; ++i) {
    if (j->workers[i].pid <= 0) continue;
    j->polls[count].fd = j->workers[i].fd;
    j->polls[count].events = POLLIN;
    j->polls[count].revents = 0;
    j->poll_worker[count++] = i;
  }
  if (j->progress && j->line_shown && (wait_ms < 0 || wait_ms > 200)) wait_ms = 200;
  if (count > 0 && poll(j->polls, count, wait_ms) > 0) {
    for (size_t k = 0; k < count; ++k) {
      if (j->polls[k].revents == 0) continue;
      const size_t i = j->poll_worker[k];
      if (!receive(j, &j->workers[i])) worker_gone(j, i);
    }
  }
  write_due(j);
  progress_draw(j, false);
}

// A slot for the next file, once the window has room.
jobs_slot *next_slot(jobs *j) {
  while (j->next_file - j->next_written >= static_cast<long long>(j->window)) pump(j, -1);
  return slot_of(j, j->next_file);
}

// The file checked here, in the parent, when no worker can be forked.
void check_here(jobs *j, jobs_slot *s, global *g, const char *file_name, const char *out_name,
                const char *conflict) {
  const int before = g->status_code;
  g->status_code = 0;
  capture_begin(&j->local, &g->sink);
  j->process(g, file_name, out_name, conflict);
  capture_end(&j->local, &g->sink);
  s->status = g->status_code | (j->local.failed ? UNEXPECTED_ERROR : 0);
  g->status_code = before;
  s->events = capture_take(&j->local, &s->length);
  s->done = true;
}

bool in_this_process(const char *file_name, const char *out_name) {
  return is_standard_stream_name(file_name) || (out_name != nullptr && stage_is_stream(out_name));
}

// Sends the file to the worker; false when the worker has gone.
bool hand_out(jobs *j, jobs_worker *w, const global *g, const char *file_name,
              const char *out_name, const char *conflict) {
  task_header h;
  memset(static_cast<void *>(&h), 0, sizeof h);
  h.number = j->next_file;
  h.name_size = size_of(file_name);
  h.out_size = size_of(out_name);
  h.conflict_size = size_of(conflict);
  memcpy(&h.opt, &g->opt, sizeof h.opt);
  const size_t size = sizeof h + h.name_size + h.out_size + h.conflict_size;
  char *message = static_cast<char *>(allocate(size));
  memcpy(message, &h, sizeof h);
  size_t at = sizeof h;
  const char *const texts[] = {file_name, out_name, conflict};
  for (const char *text : texts) {
    const uint32_t text_size = size_of(text);
    if (text_size != 0) memcpy(message + at, text, text_size);
    at += text_size;
  }
  const bool sent = send_all(w->fd, message, size);
  free(message);
  return sent;
}

} // namespace

size_t jobs_online_cpus() {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? size_t(cpus) : 1;
}

void jobs_init(jobs *j, const char *program, file_processor process, const global *run,
               size_t count, bool progress, long long total) {
  memset(static_cast<void *>(j), 0, sizeof *j);
  j->program = program;
  j->process = process;
  j->sink = run->sink;
  j->hooks = run->hooks;
  j->worker_count = count < 1 ? 1 : count > stage_children_max ? stage_children_max : count;
  // Room for every worker's file and as many again written or waiting to
  // be: a slow file holds back the output of the others, not their checks.
  j->window = 4 * j->worker_count + 4;
  j->workers = static_cast<jobs_worker *>(allocate(j->worker_count * sizeof *j->workers));
  j->polls = static_cast<pollfd *>(allocate(j->worker_count * sizeof *j->polls));
  j->poll_worker = static_cast<size_t *>(allocate(j->worker_count * sizeof *j->poll_worker));
  j->slots = static_cast<jobs_slot *>(calloc(j->window, sizeof *j->slots));
  if (j->slots == nullptr) out_of_memory();
  for (size_t i = 0; i < j->worker_count; ++i) {
    memset(&j->workers[i], 0, sizeof j->workers[i]);
    j->workers[i].fd = -1;
    j->workers[i].holding = -1;
  }
  if (!capture_init(&j->local)) out_of_memory();
  j->progress = progress && isatty(fileno(j->sink.messages));
  j->total = total;
  clock_gettime(CLOCK_MONOTONIC, &j->start);
  progress_draw(j, true);
}

void jobs_submit(jobs *j, global *g, const char *file_name, const char *out_name,
                 const char *conflict) {
  jobs_slot *s = next_slot(j);
  s->used = true;
  s->done = false;
  s->name = strdup(file_name);
  if (s->name == nullptr) out_of_memory();
  copy_options(&s->options, g);
  // Standard input is spooled, and a copy to an output that is no regular
  // file is written, by this process, where the files come in command-line
  // order: a worker would write its copy in its own time.
  bool here = in_this_process(file_name, out_name);
  while (!here) {
    size_t idle = j->worker_count, free_entry = j->worker_count, alive = 0;
    for (size_t i = 0; i < j->worker_count; ++i) {
      const jobs_worker &w = j->workers[i];
      if (w.pid > 0) ++alive;
      if (w.pid > 0 && w.holding < 0 && idle == j->worker_count) idle = i;
      if (w.pid <= 0 && free_entry == j->worker_count) free_entry = i;
    }
    if (idle == j->worker_count && free_entry < j->worker_count && spawn(j, free_entry))
      idle = free_entry;
    if (idle < j->worker_count) {
      jobs_worker *w = &j->workers[idle];
      if (hand_out(j, w, g, file_name, out_name, conflict)) {
        w->holding = j->next_file;
        break;
      }
      worker_gone(j, idle);
      continue;
    }
    if (alive == 0) {
      check_here(j, s, g, file_name, out_name, conflict);
      break;
    }
    pump(j, -1);
  }
  if (here) check_here(j, s, g, file_name, out_name, conflict);
  ++j->next_file;
  write_due(j);
}

void jobs_local(jobs *j, global *g, void (*make)(void *context), void *context) {
  jobs_slot *s = next_slot(j);
  s->used = true;
  capture_begin(&j->local, &g->sink);
  make(context);
  capture_end(&j->local, &g->sink);
  s->events = capture_take(&j->local, &s->length);
  s->status = 0;
  s->done = true;
  ++j->next_file;
  write_due(j);
}

int jobs_end(jobs *j, bool *failed_on, run_tally *tally) {
  while (j->next_written < j->next_file) pump(j, -1);
  for (size_t i = 0; i < j->worker_count; ++i) {
    jobs_worker *w = &j->workers[i];
    if (w->pid <= 0) continue;
    // The end of its socket ends the worker.
    worker_gone(j, i);
  }
  progress_clear(j);
  for (size_t i = 0; i < j->idle_failure_count; ++i) {
    const int wait_status = j->idle_failures[i];
    if (WIFSIGNALED(wait_status))
      fprintf(j->sink.messages, "%s: a worker process was ended by signal %d (%s) between files\n",
              j->program, WTERMSIG(wait_status), strsignal(WTERMSIG(wait_status)));
    else
      fprintf(j->sink.messages, "%s: a worker process ended with exit status %d between files\n",
              j->program, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1);
    j->status |= UNEXPECTED_ERROR;
  }
  free(j->idle_failures);
  capture_end_streams(&j->local);
  free(j->workers);
  free(j->polls);
  free(j->poll_worker);
  free(j->slots);
  const int status = j->status;
  *failed_on = j->failed_on;
  run_tally_join(tally, &j->tally);
  memset(static_cast<void *>(j), 0, sizeof *j);
  return status;
}

} // namespace chunkwarden
