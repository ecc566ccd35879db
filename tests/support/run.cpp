/*
 * Runs a program to its end and hands back its exit code and what it wrote, and keeps the
 * temporary directories this needs. Standard input, output and error go through files in a fresh
 * directory, not pipes, so the parent can simply wait and read afterwards without a full pipe
 * blocking the child. The directories are listed in one object shared by all threads, which
 * removes them at normal exit.
 */
#include "run.h"
#include "sweep.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fx {

namespace {

// Every directory temp_dir made, removed with its contents when the test
// program exits (a forked child leaves by _exit and removes nothing).
struct made_dirs {
  std::mutex lock;
  std::vector<std::string> paths;
  ~made_dirs() {
    // The error_code form of remove_all does not throw on a file system error, which would end the
    // program from inside a destructor. A directory already gone is no error.
    std::error_code ignored;
    for (const std::string &p : paths) std::filesystem::remove_all(p, ignored);
  }
};

made_dirs &dirs() {
  // Made on first use, so it is ready even for a call made while other static objects are being
  // set up.
  static made_dirs all;
  return all;
}

} // namespace

// A fresh directory under `base`, or "" when none can be made there.
static std::string made_dir_under(const std::string &base) {
  std::string pattern = base + "/cwtest.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  made_dirs &all = dirs();
  std::lock_guard<std::mutex> hold(all.lock);
  if (!mkdtemp(buf.data())) return "";
  all.paths.emplace_back(buf.data());
  // The returned copy is made before the lock is released, so another thread growing the vector
  // cannot disturb it.
  return all.paths.back();
}

std::string temp_dir() {
  const char *base = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  std::string dir = made_dir_under(base && *base ? base : "/tmp");
  if (dir.empty()) throw std::runtime_error("mkdtemp");
  return dir;
}

std::string memory_temp_dir() {
  std::string dir = made_dir_under("/dev/shm");
  return dir.empty() ? temp_dir() : dir;
}

void write_file(const std::string &path, const bytes &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
  if (!f) throw std::runtime_error("write_file " + path);
}

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("read_file " + path);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string &path) {
  struct stat st;
  // True for a directory as well as a file; stat follows links, so a link to nothing gives false.
  return stat(path.c_str(), &st) == 0;
}

static std::string slurp(const std::string &path) {
  bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

static result run_program(const std::vector<std::string> &argv, const bytes *stdin_data,
                          const std::string &stdout_file, bool wrapped) {
  std::string dir = temp_dir();
  std::string in_path = dir + "/stdin", out_path = stdout_file.empty() ? dir + "/stdout" : stdout_file,
              err_path = dir + "/stderr";
  write_file(in_path, stdin_data ? *stdin_data : bytes{});
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves with 127 both here and when execvp fails, so the caller sees a failed start
    // as an exit code and not as an exception.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // CW_TEST_WRAPPER (for example a valgrind command line) runs each
    // program under another one; its words are separated by spaces.
    std::vector<std::string> words;
    const char *wrapper = wrapped ? std::getenv("CW_TEST_WRAPPER") : nullptr;
    if (wrapper != nullptr) {
      std::string w = wrapper, word;
      // The added space ends the last word; empty words are dropped, so "a  b" gives "a" and "b".
      for (char ch : w + " ") {
        if (ch == ' ') { if (!word.empty()) words.push_back(word); word.clear(); }
        else word += ch;
      }
    }
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (const std::string &a : words) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Only the file that is run can be substituted: args[0] keeps the name the caller gave.
    execvp(program_file(words[0]).c_str(), args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result r;
  // A normal exit keeps its code; a child ended by signal 11 gives 128 + 11 = 139.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (stdout_file.empty()) r.out = slurp(out_path); // a named file is the caller's to read
  r.err = slurp(err_path);
  std::remove(in_path.c_str());
  if (stdout_file.empty()) std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  // rmdir needs an empty directory, hence the removals before it. The path stays in the shared
  // list, which does no harm at exit.
  rmdir(dir.c_str());
  return r;
}

result run(const std::vector<std::string> &argv, const bytes *stdin_data,
           const std::string &stdout_file) {
  return run_program(argv, stdin_data, stdout_file, true);
}

result run_tool(const std::vector<std::string> &argv, const bytes *stdin_data) {
  return run_program(argv, stdin_data, "", false);
}

} // namespace fx
