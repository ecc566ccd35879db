// Outputs written beside their names and renamed into place when whole.
#include "io/stage.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arith/ascii.h"
#include "io/spool.h"
#include "system_config.h"

#if CHUNKWARDEN_HAVE_LINUX_XATTR
#include <sys/xattr.h>
#endif

namespace chunkwarden {

namespace {

// The signals that remove the copy in progress before they end the process.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The temporary files the handler removes, one slot for each copy being
// written at the same time (the command writes one at a time; a process
// that runs several checks on threads of its own, one each): a path
// prepared in full before it is published in a free slot, and withdrawn
// before it is renamed or removed, each time with the signals blocked, so
// that the handler never sees a path in the making and never removes a
// file that is already in place.  A copy that finds every slot taken is
// written all the same, unpublished: a signal then leaves it behind as
// SIGKILL would, for stage_name_stale to name later.
constexpr size_t armed_temps_max = 64;
std::atomic<const char *> armed_temps[armed_temps_max];
static_assert(std::atomic<const char *>::is_always_lock_free,
              "the signal handler may only read lock-free pointers");

// The worker processes of a run that checks several files at once: the
// handler passes its signal on to each and waits for it to end, so that
// no worker's temporary file outlives the process that was signalled.
// Entries change with the signals blocked; 0 is a free entry.
std::atomic<pid_t> children[stage_children_max];
static_assert(std::atomic<pid_t>::is_always_lock_free,
              "the signal handler may only read lock-free process ids");

// The default action back for one signal.  Not SA_RESETHAND: the kernel
// resets the action as it delivers the signal, before the handler's mask
// takes effect, and a second signal in between (the one to the process
// group and the one a parent passes on to its workers, say) then ends the
// process with the default action before the handler has run, and its
// temporary file stays.  Reset here, the second one waits, blocked, until
// the handler is done.
void restore_default(int signal_number) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

void on_cleanup_signal(int signal_number) {
  // Only async-signal-safe calls: unlink, kill and waitpid, then the
  // signal again with the default action, delivered on return (the
  // handler's mask blocks it until then).
  for (const std::atomic<const char *> &slot : armed_temps)
    if (const char *temp = slot.load(); temp != nullptr) unlink(temp);
  for (const std::atomic<pid_t> &child : children)
    if (const pid_t pid = child.load(); pid > 0) kill(pid, signal_number);
  for (const std::atomic<pid_t> &child : children)
    if (const pid_t pid = child.load(); pid > 0) waitpid(pid, nullptr, 0);
  restore_default(signal_number);
  raise(signal_number);
}

struct blocked_signals {
  sigset_t saved;
};

void block_signals(blocked_signals *b) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : cleanup_signals) sigaddset(&set, s);
  // The calling thread's mask: the process may have threads.
  pthread_sigmask(SIG_BLOCK, &set, &b->saved);
}

void unblock_signals(const blocked_signals *b) { pthread_sigmask(SIG_SETMASK, &b->saved, nullptr); }

// s->temp published for the handler in a free slot, if there is one.
void arm_temp(stage *s) {
  s->armed = -1;
  for (size_t i = 0; i < armed_temps_max; ++i) {
    const char *free_slot = nullptr;
    if (armed_temps[i].compare_exchange_strong(free_slot, s->temp)) {
      s->armed = int32_t(i);
      return;
    }
  }
}

// s->temp withdrawn from the handler.
void disarm_temp(stage *s) {
  if (s->armed >= 0) armed_temps[s->armed].store(nullptr);
  s->armed = -1;
}

// The umask stage_umask_capture read, or -1 before it has.
std::atomic<int> captured_umask{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the captured umask is read without a lock");

// The "Umask:" line of /proc/self/status, its octal digits; -1 when there
// is no such file or line (an older kernel, another system).
int umask_from_status() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  size_t have = 0;
  for (ssize_t n; have < sizeof text - 1 && (n = read(fd, text + have, sizeof text - 1 - have)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    have += size_t(n);
  }
  close(fd);
  text[have] = '\0';
  const char *line = strstr(text, "\nUmask:");
  if (line == nullptr) return -1;
  const char *p = line + strlen("\nUmask:");
  while (*p == ' ' || *p == '\t') ++p;
  int mask = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '7' && digits < 4; ++p, ++digits) mask = mask * 8 + (*p - '0');
  return digits > 0 && (*p == '\n' || *p == '\0') ? mask : -1;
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

// The message of a link that the rule below does not follow.
constexpr const char *shared_link_refusal =
    "a symbolic link in a sticky world-writable folder that belongs to another user, not followed";

// Whether a link in `folder` may be followed: not in a sticky world-writable
// folder (/tmp), unless the link belongs to the user running the program or
// to the folder's owner.  This is the kernel's protected_symlinks rule; the
// names are resolved here, by readlink, where the kernel would not apply
// it, so it is applied here to every link on the way.
bool link_may_be_followed(const char *folder, const struct stat *link) {
  struct stat f;
  if (stat(folder, &f) != 0) return false;
  const bool shared = (f.st_mode & S_ISVTX) != 0 && (f.st_mode & S_IWOTH) != 0;
  return !shared || link->st_uid == geteuid() || link->st_uid == f.st_uid;
}

// Resolves `name` into `out` link by link, as realpath does, applying the
// rule above to each link; false with errno set, or with *refusal set when
// a link may not be followed.  A name whose last part is not there (a new
// output) resolves to its folder's real path and that part.
bool resolve_links(const char *name, char out[PATH_MAX], const char **refusal) {
  // `rest` holds the parts still to walk, `out` the real path so far.
  char rest[PATH_MAX];
  if (!copy_name(rest, name)) return false;
  if (name[0] == '/') {
    strcpy(out, "/");
  } else if (getcwd(out, PATH_MAX) == nullptr) {
    return false;
  }
  int links = 0;
  char *part = rest;
  while (*part != '\0') {
    while (*part == '/') ++part;
    if (*part == '\0') break;
    char *end = part;
    while (*end != '\0' && *end != '/') ++end;
    const bool last = *end == '\0';
    const size_t length = size_t(end - part);
    char *next = last ? end : end + 1;
    if (length == 1 && part[0] == '.') {
      part = next;
      continue;
    }
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      char *slash = strrchr(out, '/');
      if (slash != nullptr) slash == out ? (void)(out[1] = '\0') : (void)(*slash = '\0');
      part = next;
      continue;
    }
    const size_t have = strlen(out);
    const bool root = have == 1;
    if (have + length + 2 > PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    char folder[PATH_MAX];
    memcpy(folder, out, have + 1);
    if (!root) out[have] = '/';
    memcpy(out + have + (root ? 0 : 1), part, length);
    out[have + (root ? 0 : 1) + length] = '\0';

    struct stat st;
    if (lstat(out, &st) != 0) {
      // Not there: the rest is taken as it stands, for the open to judge.
      if (strlen(out) + strlen(next) + 2 > PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
      }
      if (*next != '\0') {
        strcat(out, "/");
        strcat(out, next);
      }
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      part = next;
      continue;
    }
    if (!link_may_be_followed(folder, &st)) {
      *refusal = shared_link_refusal;
      return false;
    }
    if (++links > 40) {
      errno = ELOOP;
      return false;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(out, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    // The link's target, then whatever came after the link.
    char joined[PATH_MAX];
    const int made = snprintf(joined, sizeof joined, "%s%s%s", target, *next != '\0' ? "/" : "", next);
    if (made < 0 || size_t(made) >= sizeof joined) {
      errno = ENAMETOOLONG;
      return false;
    }
    // An absolute target starts again at the root, a relative one at the
    // folder that holds the link.
    strcpy(out, target[0] == '/' ? "/" : folder);
    strcpy(rest, joined);
    part = rest;
  }
  return true;
}

// The name the copy goes to: a symbolic link is followed to its target, so
// that the link itself stays (a dangling link is replaced).  Every link on
// the way is held to the rule of shared folders.
bool resolve_target(stage *s, const char *name) {
  char resolved[PATH_MAX];
  if (!resolve_links(name, resolved, &s->refusal)) return false;
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    // A dangling link is replaced itself, as a name with nothing behind it.
    struct stat behind;
    if (stat(resolved, &behind) == 0) return copy_name(s->target, resolved);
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
  if (fd >= 0) arm_temp(s);
  unblock_signals(&b);
  if (fd < 0) s->temp[0] = '\0';
  errno = saved_errno;
  return fd;
}

// With --no-clobber in place: whether the backup name is taken already.
bool backup_exists(const stage *s) {
  char name[PATH_MAX];
  const int length = snprintf(name, sizeof name, "%s%s", s->target, s->backup);
  struct stat st;
  return length > 0 && size_t(length) < sizeof name && lstat(name, &st) == 0;
}

// Withdraws the temporary file from the handler and removes it.  One that
// cannot be removed stays, named by s->temp, and s->left says what it
// holds, so that the user can be told.
void remove_temp(stage *s, stage_left holds = STAGE_LEFT_COPY) {
  if (s->temp[0] == '\0') return;
  blocked_signals b;
  block_signals(&b);
  disarm_temp(s);
  const bool removed = unlink(s->temp) == 0 || errno == ENOENT;
  const int error = errno;
  unblock_signals(&b);
  if (removed) {
    s->temp[0] = '\0';
  } else {
    s->left = holds;
    s->left_errno = error;
  }
}

// The temporary file, renamed into place or kept under its name for the
// user, is withdrawn from the handler.
void withdraw_temp(stage *s) {
  disarm_temp(s);
  s->temp[0] = '\0';
}

#if CHUNKWARDEN_HAVE_LINUX_XATTR
// A buffer for the lists and values of extended attributes, grown to what
// a call says it needs.
struct attr_buffer {
  char *data;
  size_t size;
};

// `call(data, size)` (flistxattr or fgetxattr) into b: the length of what
// it gave, or -1 with errno set.  A size of 0 asks for the length alone; an
// ERANGE says the list or the value grew since, and it is asked again.
template <class Call> ssize_t sized_call(attr_buffer *b, Call call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (b->size > 0) {
      const ssize_t got = call(b->data, b->size);
      if (got >= 0 || errno != ERANGE) return got;
    }
    const ssize_t need = call(nullptr, 0);
    if (need <= 0) return need;
    char *grown = static_cast<char *>(realloc(b->data, size_t(need)));
    if (grown == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    b->data = grown;
    b->size = size_t(need);
  }
  errno = ERANGE;
  return -1;
}

// The access ACL: a copy that inherits one from its folder's default ACL,
// which the input does not have, would let the users it names in.
constexpr const char *access_acl = "system.posix_acl_access";
#endif

// What the step that failed says, for the message: "mode 0644 not kept,
// not replaced".
void say_failed(stage *s, const char *what, const char *name, const char *verb = nullptr) {
  if (verb == nullptr) verb = s->in_place ? "kept" : "set";
  snprintf(s->failed, sizeof s->failed, "%s%s%s not %s, not %s", what, name[0] != '\0' ? " " : "",
           name, verb, s->in_place ? "replaced" : "written");
}

#if CHUNKWARDEN_HAVE_LINUX_XATTR
// In place: the input's extended attributes on the copy (user.*, the ACLs
// in system.posix_acl_*, security labels, trusted.* for root), each set
// only where the copy's own value differs, so that a label the copy was
// created with already is not asked for again; an access ACL that the copy
// inherited and the input lacks goes.  A filesystem with no extended
// attributes at all (ENOTSUP) has none to copy.  0, or the error number of
// the attribute that could not be copied, which s->failed names.
int copy_attributes(stage *s, int from, int to) {
  attr_buffer names = {nullptr, 0};
  attr_buffer value = {nullptr, 0};
  attr_buffer theirs = {nullptr, 0};
  int error = 0;
  ssize_t listed = sized_call(&names, [&](char *data, size_t size) { return flistxattr(from, data, size); });
  if (listed < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
    listed = 0;
  } else if (listed < 0) {
    error = errno;
    say_failed(s, "extended attributes", "");
  }
  bool has_acl = false;
  for (ssize_t at = 0; error == 0 && at < listed;) {
    const char *name = names.data + at;
    at += ssize_t(strnlen(name, size_t(listed - at))) + 1;
    if (strcmp(name, access_acl) == 0) has_acl = true;
    const ssize_t length =
        sized_call(&value, [&](char *data, size_t size) { return fgetxattr(from, name, data, size); });
    // Removed since the list was made: the change time of the input says
    // so, and the check before the replacement refuses it.
    if (length < 0 && errno == ENODATA) continue;
    if (length >= 0) {
      const ssize_t held =
          sized_call(&theirs, [&](char *data, size_t size) { return fgetxattr(to, name, data, size); });
      if (held == length && (length == 0 || memcmp(theirs.data, value.data, size_t(length)) == 0))
        continue;
      if (fsetxattr(to, name, value.data, size_t(length), 0) == 0) continue;
    }
    error = errno;
    say_failed(s, "extended attribute", name);
  }
  if (error == 0 && !has_acl && fgetxattr(to, access_acl, nullptr, 0) >= 0 &&
      fremovexattr(to, access_acl) != 0) {
    error = errno;
    say_failed(s, "inherited attribute", access_acl, "removed");
  }
  free(names.data);
  free(value.data);
  free(theirs.data);
  return error;
}
#else
// Without Linux's calls for extended attributes (macOS's take other
// arguments, the BSDs' are extattr_*), the copy keeps none of them: it has
// what the folder gives a new file.  The user guide says so.
int copy_attributes(stage *, int, int) { return 0; }
#endif

// What the copy keeps of the input, set once its bytes are all written (a
// write by a user without CAP_FSETID clears the set-id bits): its mode,
// the input's less the umask, so never looser than the input; in place the
// input's own, its owner where permitted (chown first: it may clear the
// set-id bits that chmod then restores) and its extended attributes
// (before chmod: an ACL sets the mode's bits, which chmod then gives
// exactly); with `preserve`, its access and modification times, last, as
// nothing after them moves them.  A mode or an attribute asked for and not
// given is a copy not put in place.  0, or the error number of the step
// that failed, which s->failed names.
int finish_copy(stage *s, int fd) {
  mode_t mode = 0666 & ~s->umask;
  if (s->have_input && s->in_place) {
    // Not permitted (the input belongs to someone else): the copy keeps
    // our owner, and its mode is still the input's.
    if (fchown(fd, s->input.st_uid, s->input.st_gid) != 0) errno = 0;
    if (s->input_fd >= 0) {
      const int error = copy_attributes(s, s->input_fd, fd);
      if (error != 0) return error;
    }
    mode = s->input.st_mode & 07777;
  } else if (s->have_input) {
    mode = s->input.st_mode & 0777 & ~s->umask;
  }
  if (fchmod(fd, mode) != 0) {
    const int error = errno;
    char what[16];
    snprintf(what, sizeof what, "mode %04o", unsigned(mode));
    say_failed(s, what, "");
    return error;
  }
  if (s->preserve && s->have_input) {
    const struct timespec times[2] = {CHUNKWARDEN_STAT_TIME(s->input, a),
                                      CHUNKWARDEN_STAT_TIME(s->input, m)};
    if (futimens(fd, times) != 0) {
      const int error = errno;
      say_failed(s, "times", "");
      return error;
    }
  }
  return 0;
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

// Whether `now` is still the file that was read: the same device and inode,
// and the same size, modification and (with `ctime`) change times, since a
// program may save a new version into the same inode.  A rename of the
// file itself changes its change time, so after one it is not compared.
bool same_file(const struct stat *now, const struct stat *read, bool ctime) {
  const struct timespec now_m = CHUNKWARDEN_STAT_TIME(*now, m), read_m = CHUNKWARDEN_STAT_TIME(*read, m);
  const struct timespec now_c = CHUNKWARDEN_STAT_TIME(*now, c), read_c = CHUNKWARDEN_STAT_TIME(*read, c);
  return now->st_dev == read->st_dev && now->st_ino == read->st_ino &&
         now->st_size == read->st_size && now_m.tv_sec == read_m.tv_sec &&
         now_m.tv_nsec == read_m.tv_nsec &&
         (!ctime || (now_c.tv_sec == read_c.tv_sec && now_c.tv_nsec == read_c.tv_nsec));
}

// The refusal of a target that no longer holds the file that was read.
constexpr const char *changed_refusal = "the file changed while it was checked, not replaced";

// Errors of link() that say the filesystem or its rules refuse hard links,
// where a copy can stand in.
bool links_refused(int error) {
  return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP ||
         error == EOPNOTSUPP || error == ENOSYS;
}

// A copy of the file `from` at the new name `to`, flushed to the disk; 0 or
// the error number of the step that failed (then nothing is left at `to`).
int copy_file(const char *from, const char *to, mode_t mode) {
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    const int error = errno;
    close(in);
    return error;
  }
  int error = 0;
  char block[65536];
  for (;;) {
    const ssize_t got = read(in, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) error = errno;
      break;
    }
    for (ssize_t done = 0; done < got && error == 0;) {
      const ssize_t put = write(out, block + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) error = errno;
      else done += put;
    }
    if (error != 0) break;
  }
  if (error == 0 && fsync(out) != 0) error = errno;
  if (close(out) != 0 && error == 0) error = errno;
  close(in);
  if (error != 0) unlink(to);
  return error;
}

// A new name beside `name` that nothing holds yet, made by `make` (a link
// or a copy), which returns 0 or an error number; EEXIST means the name was
// taken meanwhile and another is tried.
template <class Make> int make_beside(const char *name, char temp[PATH_MAX], Make make) {
  // Shared by every thread that makes a name here; atomic, so that two
  // never draw the same tag from it.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned tag = unsigned(getpid()) * 2654435761u ^ unsigned(now.tv_nsec) ^ ((counter.fetch_add(1) + 1) << 20);
    const int length = snprintf(temp, PATH_MAX, "%s.%08x", name, tag);
    if (length < 0 || length >= PATH_MAX) return ENAMETOOLONG;
    const int error = make(temp);
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

// Swaps the files at the two names in one step: 0, or -1 with errno set,
// ENOSYS where the system has no such call (then the caller renames).
int exchange_names(const char *a, const char *b) {
#if CHUNKWARDEN_HAVE_RENAMEAT2_EXCHANGE
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#elif CHUNKWARDEN_HAVE_RENAMEX_NP_SWAP
  return renamex_np(a, b, RENAME_SWAP);
#else
  (void)a;
  (void)b;
  errno = ENOSYS;
  return -1;
#endif
}

// Keeps the original, which `original` names, as target+backup.  The new
// backup is made beside the old one under a name of its own, a second link
// to the original or, where the filesystem refuses hard links, a copy of
// it, flushed; only then does it take the backup's name, by a rename (with
// --no-clobber, by a link that refuses an existing name).  A failure at any
// step leaves the input and the old backup as they were.
int keep_backup(stage *s, const char *original) {
  char name[PATH_MAX];
  const int length = snprintf(name, sizeof name, "%s%s", s->target, s->backup);
  if (length < 0 || size_t(length) >= sizeof name) return ENAMETOOLONG;
  char temp[PATH_MAX];
  const mode_t mode = s->have_input ? s->input.st_mode & 07777 : 0600;
  int error = make_beside(name, temp, [&](const char *candidate) {
    if (link(original, candidate) == 0) return 0;
    const int link_error = errno;
    return links_refused(link_error) ? copy_file(original, candidate, mode) : link_error;
  });
  if (error != 0) return error;
  if (s->no_clobber) {
    if (link(temp, name) != 0) {
      error = errno;
      if (error == EEXIST) s->refusal = "the backup name exists, not replaced with --no-clobber";
    }
    unlink(temp);
  } else if (rename(temp, name) != 0) {
    error = errno;
    unlink(temp);
  }
  return error;
}

// In place: the copy takes the input's name only while the name still holds
// the file that was read.  Where the filesystem can, the two are exchanged
// and what came out is checked, then exchanged back if it is not that file
// (a program saved a new version meanwhile); elsewhere the name is checked
// just before the rename.  Either way a name that no longer holds the file
// read, or no file at all, gets nothing, and the backup is made only after
// the check.  *holds says what the temporary name holds afterwards, for
// the caller to remove: the original after an exchange, the copy after a
// refusal, nothing after a rename.
int commit_in_place(stage *s, stage_left *holds) {
  *holds = STAGE_LEFT_COPY;
  // Checked in full first, change time included; after the exchange, which
  // changes it, the rest is checked again on what came out.
  struct stat now;
  if (s->have_input && (lstat(s->target, &now) != 0 || !same_file(&now, &s->input, true))) {
    s->refusal = changed_refusal;
    return ESTALE;
  }
  if (exchange_names(s->temp, s->target) == 0) {
    *holds = STAGE_LEFT_ORIGINAL;
    struct stat out;
    const bool same =
        !s->have_input || (lstat(s->temp, &out) == 0 && same_file(&out, &s->input, false));
    int error = 0;
    if (!same) {
      s->refusal = changed_refusal;
      error = ESTALE;
    } else if (s->backup != nullptr) {
      error = keep_backup(s, s->temp);
    }
    if (error == 0) return 0;
    if (exchange_names(s->temp, s->target) == 0) {
      *holds = STAGE_LEFT_COPY;
    } else if (rename(s->temp, s->target) == 0) {
      // Not exchanged back: what came out is put back by a rename, over
      // the copy.
      *holds = STAGE_LEFT_NONE;
    } else {
      // Not even that: it keeps the temporary name, which the message
      // gives, and is never removed.
      s->left = same ? STAGE_LEFT_ORIGINAL : STAGE_LEFT_NEWER;
      s->left_errno = errno;
    }
    return error;
  }
  if (errno == ENOENT) {
    // The name is gone: nothing is made in its place.
    s->refusal = changed_refusal;
    return ESTALE;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;

  // No exchange here (the filesystem refuses it, or the system has no such
  // call): the check above is the last look before the rename, and a new
  // version saved between the two is replaced.
  if (s->backup != nullptr) {
    const int error = keep_backup(s, s->target);
    if (error != 0) return error;
  }
  if (rename(s->temp, s->target) != 0) return errno;
  *holds = STAGE_LEFT_NONE;
  return 0;
}

// Puts the synced, closed temporary file at the target.
int commit(stage *s) {
  blocked_signals b;
  block_signals(&b);
  int error = 0;
  // After a rename the temporary name is gone, after a link it is a second
  // name of the copy, after an exchange it is the original, after a failure
  // it is the copy: whatever it holds goes, before a signal can see it (the
  // signals stay blocked throughout).
  stage_left holds = STAGE_LEFT_COPY;
  if (s->in_place) {
    error = commit_in_place(s, &holds);
  } else if (s->no_clobber) {
    // link() refuses an existing name, which rename() would replace: a
    // name made while the file was checked is not clobbered either.
    if (link(s->temp, s->target) != 0) error = errno;
  } else if (rename(s->temp, s->target) != 0) {
    error = errno;
  } else {
    holds = STAGE_LEFT_NONE;
  }
  if (s->left != STAGE_LEFT_NONE)
    disarm_temp(s); // kept on purpose, under the name s->temp gives
  else if (holds == STAGE_LEFT_NONE)
    withdraw_temp(s);
  else
    remove_temp(s, holds);
  unblock_signals(&b);
  // The folder is not synced: after a crash the name holds the old file or
  // the new one, each whole, since the copy was synced before the rename.
  return error;
}

} // namespace

namespace {

// ".NAME.XXXXXX", as make_temp names a copy: *name_length is NAME's.
bool temp_pattern(const char *entry, size_t *name_length) {
  const size_t length = strlen(entry);
  if (length < 1 + 1 + 1 + 6 || entry[0] != '.' || entry[length - 7] != '.') return false;
  for (size_t i = length - 6; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(entry[i]);
    if (!ascii_is_alpha(c) && !ascii_is_digit(c)) return false;
  }
  *name_length = length - 1 - 7;
  return *name_length > 0;
}

} // namespace

void stage_name_stale(const char *folder, FILE *messages) {
  DIR *const d = opendir(folder);
  if (d == nullptr) return;
  const time_t day_ago = time(nullptr) - 24 * 60 * 60;
  for (struct dirent *e; (e = readdir(d)) != nullptr;) {
    size_t name_length;
    if (!temp_pattern(e->d_name, &name_length)) continue;
    struct stat temp;
    struct stat named;
    char name[NAME_MAX + 1];
    memcpy(name, e->d_name + 1, name_length);
    name[name_length] = '\0';
    if (fstatat(dirfd(d), e->d_name, &temp, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(temp.st_mode) ||
        temp.st_mtime >= day_ago || fstatat(dirfd(d), name, &named, 0) != 0)
      continue;
    fprintf(messages,
            "%s/%s: a temporary file more than a day old, left by a run that did not end: "
            "not removed\n",
            folder, e->d_name);
  }
  closedir(d);
}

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

namespace {

// The copy of a target that is not a regular file, already open as `fd`:
// directly with keep_partial, else spooled.  A terminal is refused.
FILE *open_stream_target(stage *s, int fd, const stage_options *options) {
  if (fd < 0) return nullptr;
  if (isatty(fd)) {
    close(fd);
    s->refusal = "is a terminal; a PNG stream is not written there";
    return nullptr;
  }
  if (options->keep_partial) {
    FILE *direct = fdopen(fd, "wb");
    if (direct == nullptr) {
      const int error = errno;
      close(fd);
      errno = error;
    }
    return direct;
  }
  const int spool = spool_temporary();
  FILE *out = spool >= 0 ? fdopen(spool, "w+b") : nullptr;
  if (out == nullptr) {
    const int error = errno;
    if (spool >= 0) close(spool);
    close(fd);
    errno = error;
    return nullptr;
  }
  s->stream_fd = fd;
  s->spooled = true;
  return out;
}

// `name` opened for writing without blocking, so that a FIFO with nobody
// at the other end cannot hold the open, and then blocking again: the
// descriptor, or -1 with errno set.
int open_output_unblocked(const char *name) {
  const int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

} // namespace

bool stage_is_stream(const char *out_name) {
  if (is_standard_stream_name(out_name)) return true;
  struct stat st;
  return stat(out_name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

FILE *stage_open(stage *s, const char *out_name, int in_fd, const stage_options *options) {
  s->temp[0] = '\0';
  s->armed = -1;
  s->refusal = nullptr;
  s->stream_fd = -1;
  s->spooled = false;
  s->in_place = options->in_place;
  s->no_clobber = options->no_clobber;
  s->backup = options->in_place ? options->backup : nullptr;
  s->preserve = options->preserve;
  s->umask = options->umask & 0777;
  s->failed[0] = '\0';
  s->left = STAGE_LEFT_NONE;
  s->left_errno = 0;
  s->have_input = in_fd >= 0 && fstat(in_fd, &s->input) == 0;
  s->input_fd = s->have_input ? in_fd : -1;
  if (s->have_input && options->input_atime != nullptr)
    CHUNKWARDEN_STAT_TIME(s->input, a) = *options->input_atime;

  if (is_standard_stream_name(out_name)) {
    copy_name(s->target, out_name);
    if (s->in_place) {
      s->refusal = "standard output, not replaced in place";
      return nullptr;
    }
    return open_stream_target(s, fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), options);
  }
  if (!resolve_target(s, out_name)) return nullptr;
  struct stat st;
  const bool exists = lstat(s->target, &st) == 0;
  if (s->in_place && s->backup != nullptr && s->no_clobber && backup_exists(s)) {
    s->refusal = "the backup name exists, not replaced with --no-clobber";
    return nullptr;
  }
  if (exists && s->no_clobber && !s->in_place) {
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
    // A FIFO with no reader fails at once (ENXIO); once open, writes block.
    if (!s->in_place) return open_stream_target(s, open_output_unblocked(s->target), options);
    s->refusal = "not a regular file, not replaced in place";
    return nullptr;
  }

  char folder[PATH_MAX];
  const char *base;
  split_path(s->target, folder, &base);
  if (options->make_dirs && !make_folders(folder)) return nullptr;

  const int fd = make_temp(s, folder, base);
  if (fd < 0) return nullptr;
  // The mode and the rest come at the close, once the bytes are written;
  // until then the copy is mkstemp's 0600.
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
  if (s->stream_fd >= 0) {
    // Spooled: the whole copy goes on to the target only now.
    int error = keep ? spool_copy_out(out, s->stream_fd) : 0;
    if (fclose(out) != 0 && error == 0 && keep) error = errno;
    if (close(s->stream_fd) != 0 && error == 0 && keep) error = errno;
    s->stream_fd = -1;
    return error;
  }
  if (s->temp[0] == '\0') // written directly
    return fclose(out) != 0 ? errno : 0;

  int error = 0;
  if (keep && s->in_place && in != nullptr) {
    const int same = same_contents(out, in);
    if (same < 0) error = errno;
    if (same != 0) keep = false;
  }
  if (keep) error = finish_copy(s, fileno(out));
  if (keep && error == 0 && fsync(fileno(out)) != 0) error = errno;
  if (fclose(out) != 0 && error == 0) error = errno;
  if (keep && error == 0) return commit(s);
  remove_temp(s);
  return error;
}

void stage_umask_capture() {
  const mode_t mask = umask(0);
  umask(mask);
  captured_umask.store(int(mask));
}

mode_t stage_process_umask() {
  const int captured = captured_umask.load();
  if (captured >= 0) return mode_t(captured);
  const int read = umask_from_status();
  return read >= 0 ? mode_t(read) : mode_t{077};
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
    // Every cleanup signal waits while the handler runs, its own included.
    sigemptyset(&action.sa_mask);
    for (int other : cleanup_signals) sigaddset(&action.sa_mask, other);
    action.sa_flags = 0;
    sigaction(s, &action, nullptr);
  }
}

void stage_signals_block(sigset_t *saved) {
  blocked_signals b;
  block_signals(&b);
  *saved = b.saved;
}

void stage_signals_unblock(const sigset_t *saved) { pthread_sigmask(SIG_SETMASK, saved, nullptr); }

void stage_child_set(size_t index, pid_t pid) { children[index].store(pid); }

void stage_children_forget() {
  for (std::atomic<pid_t> &child : children) child.store(0);
}

int stage_open_input(const char *name, struct stat *st) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // A regular file blocks again (it was opened with no other status flag
  // to keep); anything else keeps reading without blocking.
  if (S_ISREG(st->st_mode)) (void)fcntl(fd, F_SETFL, 0);
  return fd;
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

} // namespace chunkwarden
