#include "staged_output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

bool staged_open(staged_output *s, const char *name) {
  s->stream = nullptr;
  s->temp[0] = '\0';
  struct stat st;
  bool exists = lstat(name, &st) == 0;
  char resolved[PATH_MAX];
  if (exists && S_ISLNK(st.st_mode) && realpath(name, resolved) != nullptr) {
    if (!copy_name(s->target, resolved)) return false;
  } else if (!copy_name(s->target, name)) {
    return false;
  }
  exists = stat(s->target, &st) == 0;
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
  (void)fchmod(fd, mode_for(&st, exists));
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
