// Runs a command several times and reports its median wall time and the
// largest peak resident set of any run.  Each run is forked and exec'd with
// standard output and error sent to /dev/null (or to a log file), waited for
// with wait4, whose rusage is the child's own, so ru_maxrss is that run's
// peak and not the largest of everything this process ever waited for.
//
//   cw_time RUNS LOG -- command args...
//
// LOG is a file that takes the first run's standard output and error, or
// "-" for none.  Prints one line:
//   median_seconds max_rss_kib exit_status min_seconds max_seconds median_cpu_seconds
// where the CPU time of a run is its user and system time together (every
// thread of it): beside the wall time, it shows work moved to a second core
// rather than removed.
// exit_status is that of the first run (128+signal when killed), and the
// others must agree with it or this program fails.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct run_result {
  double seconds;
  double cpu_seconds;
  long max_rss_kib;
  int status;
};

run_result run_once(char **command, const char *log) {
  const int out = log != nullptr ? open(log, O_WRONLY | O_CREAT | O_TRUNC, 0666)
                                 : open("/dev/null", O_WRONLY);
  if (out < 0) {
    std::perror(log != nullptr ? log : "/dev/null");
    std::exit(2);
  }
  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    execvp(command[0], command);
    std::fprintf(stderr, "exec %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }
  close(out);
  int status = 0;
  rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      std::exit(2);
    }
  }
  const double seconds = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto secs = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return {seconds, secs(usage.ru_utime) + secs(usage.ru_stime), usage.ru_maxrss, code};
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: cw_time RUNS LOG -- command args...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  if (runs < 1) {
    std::fprintf(stderr, "cw_time: RUNS must be at least 1\n");
    return 2;
  }
  const char *log = std::strcmp(argv[2], "-") == 0 ? nullptr : argv[2];
  char **command = argv + 4;

  std::vector<double> times, cpu;
  long max_rss = 0;
  int status = -1;
  for (int i = 0; i < runs; ++i) {
    const run_result r = run_once(command, i == 0 ? log : nullptr);
    if (i == 0) status = r.status;
    else if (r.status != status) {
      std::fprintf(stderr, "cw_time: %s exited %d, then %d\n", command[0], status, r.status);
      return 2;
    }
    times.push_back(r.seconds);
    cpu.push_back(r.cpu_seconds);
    max_rss = std::max(max_rss, r.max_rss_kib);
  }
  const auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  std::sort(times.begin(), times.end());
  std::printf("%.4f %ld %d %.4f %.4f %.4f\n", median_of(times), max_rss, status, times.front(),
              times.back(), median_of(cpu));
  return 0;
}
