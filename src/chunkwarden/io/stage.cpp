// Outputs written beside their names and renamed into place when whole.
#include "io/stage.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The signals that remove the copy in progress before they end the process.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The temporary file the handler removes: a path prepared in full before it
// is published here, and withdrawn before it is renamed or removed, each
// time with the signals blocked, so that the handler never sees a path in
// the making and never removes a file that is already in place.
std::atomic<const char *> armed_temp{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free,
              "the signal handler may only read a lock-free pointer");

// The worker processes of a run that checks several files at once: the
// handler passes its signal on to each and waits for it to end, so that
// no worker's temporary file outlives the process that was signalled.
// Entries change with the signals blocked; 0 is a free entry.
std::atomic<pid_t> children[stage_children_max];
static_assert(std::atomic<pid_t>::is_always_lock_free,
              "the signal handler may only read lock-free process ids");

void on_cleanup_signal(int signal_number) {
  // Only async-signal-safe calls: unlink, kill and waitpid, then the
  // signal again with the default action (SA_RESETHAND restored it),
  // delivered on return.
  const char *temp = armed_temp.load();
  if (temp != nullptr) unlink(temp);
  for (const std::atomic<pid_t> &child : children)
    if (const pid_t pid = child.load(); pid > 0) kill(pid, signal_number);
  for (const std::atomic<pid_t> &child : children)
    if (const pid_t pid = child.load(); pid > 0) waitpid(pid, nullptr, 0);
  raise(signal_number);
}

struct blocked_signals {
  sigset_t saved;
};

void block_signals(blocked_signals *b) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : cleanup_signals) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, &b->saved);
}

void unblock_signals(const blocked_signals *b) { sigprocmask(SIG_SETMASK, &b->saved, nullptr); }

// The umask: reading it means setting it, so it is set back at once.
mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool copy_name(char *to, const char *from) {
  const size_t length = strlen(from);
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(to, from, length + 1);
  return true;
}

// mkdir -p of `folder`: every missing folder on the way, mode 0777 less the
// umask.  False with errno set when one cannot be made.
bool make_folders(const char *folder) {
  char path[PATH_MAX];
  if (!copy_name(path, folder)) return false;
  for (char *p = path + 1;; ++p) {
    if (*p != '/' && *p != '\0') continue;
    const char saved = *p;
    *p = '\0';
    if (mkdir(path, 0777) != 0 && errno != EEXIST) return false;
    *p = saved;
    if (saved == '\0') break;
  }
  struct stat st;
  if (stat(folder, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// The name the copy goes to: a symbolic link is followed to its target, so
// that the link itself stays (a dangling link is replaced).
bool resolve_target(stage *s, const char *name) {
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(name, resolved) != nullptr) return copy_name(s->target, resolved);
  }
  return copy_name(s->target, name);
}

// Creates the temporary file "FOLDER/.NAME.XXXXXX" and publishes its path to
// the signal handler; the descriptor, or -1 with errno set.
int make_temp(stage *s, const char *folder, const char *base) {
  // Long names are cut so that the temporary name stays within NAME_MAX.
  const int base_room = 200;
  const int length = snprintf(s->temp, sizeof s->temp, "%s/.%.*s.XXXXXX", folder, base_room, base);
  if (length < 0 || size_t(length) >= sizeof s->temp) {
    s->temp[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  blocked_signals b;
  block_signals(&b);
  const int fd = mkstemp(s->temp);
  const int saved_errno = errno;
  if (fd >= 0) armed_temp.store(s->temp);
  unblock_signals(&b);
  if (fd < 0) s->temp[0] = '\0';
  errno = saved_errno;
  return fd;
}

// An output that is not a regular file, opened as it stands.  The open does
// not block, so that a FIFO with no reader fails at once (ENXIO) instead of
// holding the run; once open, writes block as they always do.
FILE *open_directly(const char *name) {
  const int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE *out = fdopen(fd, "wb");
  if (out == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return out;
}

// Withdraws the temporary file from the handler and removes it.
void remove_temp(stage *s) {
  if (s->temp[0] == '\0') return;
  blocked_signals b;
  block_signals(&b);
  armed_temp.store(nullptr);
  unlink(s->temp);
  unblock_signals(&b);
  s->temp[0] = '\0';
}

// The mode of a new copy: the input's, less the umask, so never looser than
// the input; in place the input's own, and its owner where permitted
// (chown first: it may clear the set-id bits that chmod then restores).
void set_mode(const stage *s, int fd) {
  if (!s->have_input) {
    (void)fchmod(fd, 0666 & ~current_umask());
    return;
  }
  if (s->in_place) {
    // Not permitted (the input belongs to someone else): the copy keeps
    // our owner, and its mode is still the input's.
    if (fchown(fd, s->input.st_uid, s->input.st_gid) != 0) errno = 0;
    (void)fchmod(fd, s->input.st_mode & 07777);
  } else {
    (void)fchmod(fd, s->input.st_mode & 0777 & ~current_umask());
  }
}

// Whether the two streams hold the same bytes, both read from the start:
// 1 or 0, or -1 with errno set when either cannot be read to its end.  A
// read error says nothing of the bytes, so it is never taken for a
// difference.
int same_contents(FILE *a, FILE *b) {
  if (fseek(a, 0, SEEK_SET) != 0 || fseek(b, 0, SEEK_SET) != 0) return -1;
  unsigned char block_a[4096];
  unsigned char block_b[4096];
  for (;;) {
    errno = 0;
    const size_t got_a = fread(block_a, 1, sizeof block_a, a);
    const size_t got_b = fread(block_b, 1, sizeof block_b, b);
    if (ferror(a) || ferror(b)) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    if (got_a != got_b || memcmp(block_a, block_b, got_a) != 0) return 0;
    if (got_a < sizeof block_a) return 1;
  }
}

// Keeps the original as target+backup: a second name for the same file,
// made before the copy replaces the first.  An older backup is replaced.
int keep_backup(const stage *s) {
  char name[PATH_MAX];
  const int length = snprintf(name, sizeof name, "%s%s", s->target, s->backup);
  if (length < 0 || size_t(length) >= sizeof name) return ENAMETOOLONG;
  if (unlink(name) != 0 && errno != ENOENT) return errno;
  if (link(s->target, name) != 0) return errno;
  return 0;
}

// Puts the synced, closed temporary file at the target.
int commit(stage *s) {
  blocked_signals b;
  block_signals(&b);
  int error = 0;
  if (s->in_place && s->backup != nullptr) error = keep_backup(s);
  if (error == 0) {
    if (s->no_clobber) {
      // link() refuses an existing name, which rename() would replace: a
      // name made while the file was checked is not clobbered either.
      if (link(s->temp, s->target) != 0) error = errno;
    } else if (rename(s->temp, s->target) != 0) {
      error = errno;
    }
  }
  // After a rename the temporary name is gone, after a link it is a second
  // name of the copy, after a failure it is the copy: either way it goes,
  // before a signal can see it (the signals stay blocked throughout).
  remove_temp(s);
  unblock_signals(&b);
  // The folder is not synced: after a crash the name holds the old file or
  // the new one, each whole, since the copy was synced before the rename.
  return error;
}

} // namespace

bool split_path(const char *path, char folder[PATH_MAX], const char **base) {
  const char *slash = strrchr(path, '/');
  *base = slash == nullptr ? path : slash + 1;
  if (slash == nullptr) {
    strcpy(folder, ".");
  } else if (slash == path) {
    strcpy(folder, "/");
  } else {
    if (size_t(slash - path) >= PATH_MAX) return false;
    memcpy(folder, path, size_t(slash - path));
    folder[slash - path] = '\0';
  }
  return true;
}

FILE *stage_open(stage *s, const char *out_name, FILE *in, const stage_options *options) {
  s->temp[0] = '\0';
  s->refusal = nullptr;
  s->in_place = options->in_place;
  s->no_clobber = options->no_clobber && !options->in_place;
  s->backup = options->in_place ? options->backup : nullptr;
  const int in_fd = in != nullptr ? fileno(in) : -1;
  s->have_input = in_fd >= 0 && fstat(in_fd, &s->input) == 0;

  if (!resolve_target(s, out_name)) return nullptr;
  struct stat st;
  const bool exists = lstat(s->target, &st) == 0;
  if (exists && s->no_clobber) {
    errno = EEXIST;
    return nullptr;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  // A device or a pipe cannot be replaced: it is written as it stands, and
  // never in place, where the rename would put a file in its stead.
  if (exists && !S_ISREG(st.st_mode)) {
    if (!s->in_place) return open_directly(s->target);
    s->refusal = "not a regular file, not replaced in place";
    return nullptr;
  }

  char folder[PATH_MAX];
  const char *base;
  split_path(s->target, folder, &base);
  if (options->make_dirs && !make_folders(folder)) return nullptr;

  const int fd = make_temp(s, folder, base);
  if (fd < 0) return nullptr;
  set_mode(s, fd);
  // Read as well as written: in place, the copy is compared with the input.
  FILE *out = fdopen(fd, "w+b");
  if (out == nullptr) {
    const int saved_errno = errno;
    close(fd);
    remove_temp(s);
    errno = saved_errno;
  }
  return out;
}

int stage_close(stage *s, FILE *out, FILE *in, bool keep) {
  if (s->temp[0] == '\0') // written directly
    return fclose(out) != 0 ? errno : 0;

  int error = 0;
  if (keep && s->in_place && in != nullptr) {
    const int same = same_contents(out, in);
    if (same < 0) error = errno;
    if (same != 0) keep = false;
  }
  if (keep && fsync(fileno(out)) != 0) error = errno;
  if (fclose(out) != 0 && error == 0) error = errno;
  if (keep && error == 0) return commit(s);
  remove_temp(s);
  return error;
}

void stage_signals_install() {
  // Under a file-size limit a write past it would end the process by
  // SIGXFSZ and leave the temporary file behind; ignored, the write fails
  // with EFBIG and goes the way of every write error.
  signal(SIGXFSZ, SIG_IGN);
  for (int s : cleanup_signals) {
    struct sigaction now;
    if (sigaction(s, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_cleanup_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(s, &action, nullptr);
  }
}

void stage_signals_block(sigset_t *saved) {
  blocked_signals b;
  block_signals(&b);
  *saved = b.saved;
}

void stage_signals_unblock(const sigset_t *saved) { sigprocmask(SIG_SETMASK, saved, nullptr); }

void stage_child_set(size_t index, pid_t pid) { children[index].store(pid); }

void stage_children_forget() {
  for (std::atomic<pid_t> &child : children) child.store(0);
}

void stage_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int mode = fd == 1 ? O_RDONLY : O_WRONLY;
    const int opened = open("/dev/null", mode);
    // The lowest free descriptor is the one that was closed.
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}
