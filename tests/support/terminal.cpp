// Running a built program on a pseudo-terminal.
#include "terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "sweep.h"

namespace fx {

// Forks a child onto a raw pseudo-terminal, collects what it writes, then reaps it. Reading comes
// before waiting, because a program that fills the terminal's buffer would block until someone
// reads. A failed fork returns the result's default code, -1.
result run_on_terminal(const std::vector<std::string> &args, const std::string &stdout_file) {
  std::vector<std::string> words = args;
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  result r;
  int master = -1;
  termios raw{};
  cfmakeraw(&raw);
  const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    if (!stdout_file.empty()) {
      const int out = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) _exit(127);
      dup2(out, 1);
    }
    execv(program_file(argv[0]).c_str(), argv.data());
    // Reached only when execv fails; _exit leaves the stdio buffers copied from the test process
    // unflushed, so their text is not written twice.
    _exit(127);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; // EIO once the program has gone
    r.out.append(buffer, size_t(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

} // namespace fx
