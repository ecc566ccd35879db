/*
 * Builds damaged copies of a fixture and runs programs on them under a time limit. The mutant
 * builders return whole copies in a fixed order, so an index means the same case in every run, and
 * parallel_for hands such indices to threads. Both run_limited forms go through spawn_limited,
 * which connects the standard streams to files, starts the program and waits for it. One int
 * carries the outcome: an exit code, 128 plus a signal number, 127 when the spawn fails, or
 * timed_out_code. shell uses the unwrapped form and reads its output files back.
 */
#include "sweep.h"

#include "run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <zlib.h>

// POSIX leaves this declaration to the program; passing it on gives the child the test's own
// environment.
extern char **environ;

namespace fx {

// What a byte holding `was` is changed to: x^0x01, x^0x80, 0x00 and 0xff,
// each once and none equal to `was`.
static std::vector<uint8_t> values_for(uint8_t was) {
  std::vector<uint8_t> values;
  // For 0x41 this gives 0x40, 0xc1, 0x00 and 0xff. For 0x01 it gives only 0x00, 0x81 and 0xff,
  // because the flipped low bit already made 0x00.
  for (uint8_t v : {uint8_t(was ^ 0x01), uint8_t(was ^ 0x80), uint8_t(0x00), uint8_t(0xff)})
    if (v != was && std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
  return values;
}

// Each mutant owns a full copy, so memory grows with the square of the fixture's size. The bytes
// 0x41 0x01 with a step of 4 give 15 mutants: 4 + 3 changes, 2 cuts, 2 deletions and 2 values
// inserted at each of the spots 0 and 2.
std::vector<mutant> mutants_of(const bytes &base, size_t insert_step) {
  std::vector<mutant> out;
  char what[64];
  for (size_t at = 0; at < base.size(); ++at) {
    for (uint8_t value : values_for(base[at])) {
      bytes b = base;
      b[at] = value;
      std::snprintf(what, sizeof what, "byte %zu 0x%.2x -> 0x%.2x", at, unsigned(base[at]),
                    unsigned(value));
      out.push_back({what, b});
    }
  }
  for (size_t keep = 0; keep < base.size(); ++keep) {
    std::snprintf(what, sizeof what, "cut to %zu bytes", keep);
    out.push_back({what, bytes(base.begin(), base.begin() + long(keep))});
  }
  for (size_t at = 0; at < base.size(); ++at) {
    bytes b = base;
    b.erase(b.begin() + long(at));
    std::snprintf(what, sizeof what, "byte %zu deleted", at);
    out.push_back({what, b});
  }
  // A step of 0 would keep the loop below at offset 0 for ever.
  if (insert_step == 0) insert_step = 1;
  std::vector<size_t> spots;
  for (size_t at = 0; at < base.size(); at += insert_step) spots.push_back(at);
  // The loop stops short of the end, so this adds no duplicate: size 10 and step 4 give 0, 4, 8
  // and 10.
  spots.push_back(base.size());
  for (size_t at : spots) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0x41)}) {
      bytes b = base;
      b.insert(b.begin() + long(at), value);
      std::snprintf(what, sizeof what, "0x%.2x inserted at %zu", unsigned(value), at);
      out.push_back({what, b});
    }
  }
  return out;
}

std::vector<mutant> crc_kept_mutants_of(const bytes &base) {
  std::vector<mutant> out;
  char what[64];
  // The 12 bytes are length, type and CRC, 4 each. A chunk at 8 with length 13 has its type at 12,
  // data from 16 to 28 and CRC at 29, and the next chunk starts at 33.
  for (size_t at = 8; at + 12 <= base.size();) {
    const size_t length = get32(base, at);
    // The loop condition keeps this subtraction from wrapping. A length that runs past the end
    // stops the walk, and the mutants made so far are kept.
    if (length > base.size() - at - 12) break;
    // Type and data: bytes at+4 to at+8+length, the CRC just after them.
    for (size_t i = at + 4; i < at + 8 + length; ++i) {
      for (uint8_t value : values_for(base[i])) {
        bytes b = base;
        b[i] = value;
        // A PNG chunk's CRC covers type and data but not the length field, hence 4 + length from
        // at + 4; it is stored high byte first.
        const uLong crc = crc32(0, b.data() + at + 4, uInt(4 + length));
        for (size_t k = 0; k < 4; ++k) b[at + 8 + length + k] = uint8_t(crc >> (24 - 8 * k));
        std::snprintf(what, sizeof what, "byte %zu 0x%.2x -> 0x%.2x, CRC kept right", i,
                      unsigned(base[i]), unsigned(value));
        out.push_back({what, b});
      }
    }
    at += 12 + length;
  }
  return out;
}

std::string program_file(const std::string &program) {
  const char *substitute = std::getenv("CW_TEST_SUBSTITUTE");
  if (substitute == nullptr) return program;
  const std::string rule = substitute;
  const size_t eq = rule.find('=');
  // FROM must equal the whole of `program` as the caller spelled it. Only the first '=' splits the
  // rule, so TO may contain others.
  if (eq == std::string::npos || rule.compare(0, eq, program) != 0 || eq != program.size())
    return program;
  return rule.substr(eq + 1);
}

bool wrapped_run() {
  const char *wrapper = std::getenv("CW_TEST_WRAPPER");
  // An empty value counts as unset, in line with spawn_limited, which gets no words from it.
  return wrapper && *wrapper;
}

static int spawn_limited(const std::vector<std::string> &argv, const std::string &stdin_path,
                         const std::string &stdout_path, const std::string &stderr_path,
                         unsigned timeout_seconds, bool wrapped) {
  std::vector<std::string> words;
  if (const char *wrapper = wrapped ? std::getenv("CW_TEST_WRAPPER") : nullptr) {
    std::string word;
    // Splits at spaces only, with no quoting, and repeated spaces give no empty words. The final
    // NUL is handled as a separator first, so that the last word is stored too.
    for (const char *p = wrapper;; ++p) {
      if (*p == ' ' || *p == '\0') {
        if (!word.empty()) words.push_back(word);
        word.clear();
        if (*p == '\0') break;
      } else {
        word += *p;
      }
    }
  }
  words.insert(words.end(), argv.begin(), argv.end());
  if (words.empty()) throw std::invalid_argument("run_limited: no program");
  std::vector<char *> args;
  // These pointers go into the strings of `words`, which must not change or grow until the spawn
  // is done.
  for (std::string &a : words) args.push_back(&a[0]);
  args.push_back(nullptr);

  // posix_spawn rather than fork: copying the test process with its threads
  // and case data for every run costs several times the run itself.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int create = O_WRONLY | O_CREAT | O_TRUNC;
  const char *in = stdin_path.empty() ? "/dev/null" : stdin_path.c_str();
  posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), create, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), create, 0644);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Files other threads have open for their own cases stay out of this run.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = 0;
  const std::string file = program_file(words[0]);
  int rc = words[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, file.c_str(), &actions, nullptr, args.data(), environ)
               : posix_spawn(&pid, file.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127; // as a shell reports a program it cannot run

  // Wait for the exit or the time limit: poll a process descriptor where the
  // kernel has them, else look every millisecond.
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
#ifdef SYS_pidfd_open
  // On a kernel without this call the result is -1, which selects the waitpid loop below.
  long pidfd = syscall(SYS_pidfd_open, pid, 0);
#else
  long pidfd = -1;
#endif
  if (pidfd >= 0) {
    struct pollfd p = {int(pidfd), POLLIN, 0};
    for (;;) {
      // The time left is worked out anew each round, so that interrupted polls do not extend the
      // limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) { timed_out = true; break; }
      int n = poll(&p, 1, int(left.count()));
      // The descriptor turns readable when the process ends, but that does not reap it; the status
      // is still there for waitpid below.
      if (n > 0) break;
      if (n < 0 && errno != EINTR) throw std::runtime_error("poll");
    }
    close(int(pidfd));
  } else {
    for (;;) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      // This waitpid has reaped the child, so the function must return here: a second wait would
      // find no such child and throw.
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid");
      if (std::chrono::steady_clock::now() >= deadline) { timed_out = true; break; }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The child is not reaped yet, so `pid` cannot have passed to another process. The wait below
  // then collects it, killed or not.
  if (timed_out) kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid");
  // Tested before the status, which would otherwise report the kill as 137 (128 + 9).
  if (timed_out) return timed_out_code;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_limited(const std::vector<std::string> &argv, const std::string &stdin_path,
                const std::string &stdout_path, const std::string &stderr_path,
                unsigned timeout_seconds) {
  return spawn_limited(argv, stdin_path, stdout_path, stderr_path, timeout_seconds, true);
}

int run_limited_unwrapped(const std::vector<std::string> &argv, const std::string &stdin_path,
                          const std::string &stdout_path, const std::string &stderr_path,
                          unsigned timeout_seconds) {
  return spawn_limited(argv, stdin_path, stdout_path, stderr_path, timeout_seconds, false);
}

unsigned sweep_workers() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown, which becomes 1; 16 becomes 6.
  return std::max(1u, std::min(n, 6u));
}

void parallel_for(size_t count, unsigned workers,
                  const std::function<void(size_t index, unsigned worker)> &work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_lock;
  auto loop = [&](unsigned worker) {
    // The atomic increment gives each index to one thread only. After a failure no thread starts
    // another index, but calls already running finish.
    for (size_t i; !failed && (i = next++) < count;) {
      try {
        work(i, worker);
      } catch (...) {
        std::lock_guard<std::mutex> hold(error_lock);
        // Only the first exception is kept; later ones from other threads are dropped.
        if (!first_error) first_error = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < std::max(1u, workers); ++w) threads.emplace_back(loop, w);
  // The threads use this function's locals by reference, so all must end before it returns or
  // throws; after that first_error needs no lock.
  for (std::thread &t : threads) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

std::string hex(const bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

std::set<std::string> listing(const std::string &dir) {
  std::set<std::string> names;
  // The set is sorted, so two listings compare equal whatever order readdir gives.
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

result shell(const std::string &script) {
  // A directory for each call keeps the output files of concurrent calls apart.
  const std::string dir = temp_dir();
  result r;
  r.code = run_limited_unwrapped({"sh", "-c", script}, "", dir + "/out", dir + "/err", 120);
  const bytes out = read_file(dir + "/out"), err = read_file(dir + "/err");
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  return r;
}

} // namespace fx
