#include "staged_output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lensmith {

namespace {

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The temporary file the handler removes, published once it exists and
// withdrawn before it is renamed or removed.
std::atomic<const char *> armed_temp{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free,
              "the signal handler may only read a lock-free pointer");

void on_cleanup_signal(int signal_number) {
  // Async-signal-safe calls only.  The default action is put back here,
  // not by SA_RESETHAND: the kernel would reset it as it delivers the
  // signal, before the handler's mask blocks a second one, which would then
  // end the process before the temporary file is gone.  The signal raised
  // again waits, blocked, and takes the default action on return.
  const char *temp = armed_temp.load();
  if (temp != nullptr) unlink(temp);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

void install_handlers() {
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

bool copy_name(char *to, const char *from) {
  const size_t length = strlen(from);
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(to, from, length + 1);
  return true;
}

void remove_temp(staged_output *s) {
  // Once temp is cleared a further call does nothing, so no path is unlinked twice.
  if (s->temp[0] == '\0') return;
  armed_temp.store(nullptr);
  unlink(s->temp);
  s->temp[0] = '\0';
}

// A new copy takes the mode of the file it replaces, or the default mode
// less the umask.
mode_t mode_for(const struct stat *old, bool exists) {
  if (exists) return old->st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

constexpr const char *shared_link_refusal =
    "a symbolic link in a sticky world-writable folder that belongs to another user, not followed";

// The kernel's protected_symlinks rule: in a sticky world-writable folder
// (/tmp, a drop folder) a link is followed only when it belongs to the user
// running the program or to the folder's owner.  The kernel applies it
// where it follows a link itself; the output's links are read here, by
// readlink, so the rule is applied here, to each of them.
bool may_follow(const char *folder, uid_t link_owner) {
  struct stat f;
  if (stat(folder, &f) != 0) return false;
  const bool shared = (f.st_mode & S_ISVTX) != 0 && (f.st_mode & S_IWOTH) != 0;
  return !shared || link_owner == geteuid() || link_owner == f.st_uid;
}

// Appends `length` bytes of `part` to the path `to` as one more part.
bool append_part(char to[PATH_MAX], const char *part, size_t length) {
  const size_t have = strlen(to);
  const size_t slash = to[have - 1] == '/' ? 0 : 1;
  if (have + slash + length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (slash != 0) to[have] = '/';
  memcpy(to + have + slash, part, length);
  to[have + slash + length] = '\0';
  return true;
}

// `name` resolved into `real`, an absolute path, one part at a time, every
// link on the way held to the rule above; the first part that is not there
// (a new output) and whatever follows it are taken as they stand.  False
// with errno set, or with *refusal set when a link may not be followed.
bool resolve(const char *name, char real[PATH_MAX], const char **refusal) {
  // What is still to walk: the name, then a link's target and the rest.
  char rest[PATH_MAX];
  if (!copy_name(rest, name)) return false;
  if (name[0] == '/')
    strcpy(real, "/");
  else if (getcwd(real, PATH_MAX) == nullptr)
    return false;
  int links = 0;
  for (const char *at = rest;;) {
    while (*at == '/') ++at;
    if (*at == '\0') return true;
    const char *end = at + strcspn(at, "/");
    const size_t length = size_t(end - at);
    if (length == 1 && at[0] == '.') {
      at = end;
      continue;
    }
    if (length == 2 && at[0] == '.' && at[1] == '.') {
      char *slash = strrchr(real, '/');
      slash[slash == real ? 1 : 0] = '\0';
      at = end;
      continue;
    }
    char folder[PATH_MAX];
    strcpy(folder, real);
    if (!append_part(real, at, length)) return false;
    struct stat st;
    if (lstat(real, &st) != 0) {
      const char *tail = end;
      while (*tail == '/') ++tail;
      return *tail == '\0' || append_part(real, tail, strlen(tail));
    }
    if (!S_ISLNK(st.st_mode)) {
      at = end;
      continue;
    }
    if (!may_follow(folder, st.st_uid)) {
      *refusal = shared_link_refusal;
      return false;
    }
    if (++links > 40) {
      errno = ELOOP;
      return false;
    }
    char target[PATH_MAX];
    const ssize_t got = readlink(real, target, sizeof target - 1);
    if (got < 0) return false;
    target[got] = '\0';
    // The target, then what came after the link, walked from the root or
    // from the folder that holds the link.
    char joined[PATH_MAX];
    const int made = snprintf(joined, sizeof joined, "%s%s", target, end);
    if (made < 0 || size_t(made) >= sizeof joined) {
      errno = ENAMETOOLONG;
      return false;
    }
    strcpy(real, target[0] == '/' ? "/" : folder);
    strcpy(rest, joined);
    at = rest;
  }
}

} // namespace

bool staged_open(staged_output *s, const char *name) {
  s->stream = nullptr;
  s->temp[0] = '\0';
  s->refusal = nullptr;
  s->failed[0] = '\0';
  char real[PATH_MAX];
  if (!resolve(name, real, &s->refusal)) return false;
  // A link to a file gives its target the copy; a dangling one is replaced
  // itself, as a name with nothing behind it.
  struct stat st;
  const bool through_link = lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && stat(real, &st) == 0;
  if (!copy_name(s->target, through_link ? real : name)) return false;
  const bool exists = stat(s->target, &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    s->stream = fopen(s->target, "wb");
    return s->stream != nullptr;
  }

  const char *slash = strrchr(s->target, '/');
  const int folder_length = slash == nullptr ? 0 : int(slash - s->target) + 1;
  const int length = snprintf(s->temp, sizeof s->temp, "%.*s.%.200s.XXXXXX", folder_length,
                              s->target, s->target + folder_length);
  if (length < 0 || size_t(length) >= sizeof s->temp) {
    s->temp[0] = '\0';
    errno = ENAMETOOLONG;
    return false;
  }
  install_handlers();
  const int fd = mkstemp(s->temp);
  if (fd < 0) {
    s->temp[0] = '\0';
    return false;
  }
  armed_temp.store(s->temp);
  // Set at the close, once the bytes are written: a write by a user
  // without CAP_FSETID would clear the set-id bits.
  s->mode = mode_for(&st, exists);
  s->stream = fdopen(fd, "wb");
  if (s->stream == nullptr) {
    const int error = errno;
    close(fd);
    remove_temp(s);
    errno = error;
    return false;
  }
  return true;
}

int staged_close(staged_output *s, bool keep) {
  int error = 0;
  if (fflush(s->stream) != 0 || ferror(s->stream)) error = errno != 0 ? errno : EIO;
  if (s->temp[0] == '\0') {
    if (fclose(s->stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    return error;
  }
  // A mode that cannot be set is a copy not put in place: it would stand
  // at the name with mkstemp's 0600 instead of the mode it replaces.
  if (keep && error == 0 && fchmod(fileno(s->stream), s->mode) != 0) {
    error = errno;
    snprintf(s->failed, sizeof s->failed, "mode %04o not set, not written", unsigned(s->mode));
  }
  if (keep && error == 0 && fsync(fileno(s->stream)) != 0) error = errno;
  if (fclose(s->stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (keep && error == 0) {
    // Renamed and withdrawn from the handler with the signals blocked, so
    // that a signal never removes a copy already in place.
    sigset_t set, saved;
    sigemptyset(&set);
    for (int signal_number : cleanup_signals) sigaddset(&set, signal_number);
    sigprocmask(SIG_BLOCK, &set, &saved);
    const bool renamed = rename(s->temp, s->target) == 0;
    error = renamed ? 0 : errno;
    if (renamed) {
      armed_temp.store(nullptr);
      s->temp[0] = '\0';
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (renamed) return 0;
  }
  remove_temp(s);
  return error;
}

} // namespace lensmith
