// Runs of the checker on threads of one process, each with a run record
// of its own, as a program that embeds it runs them: every run gives what
// the same run gives alone.  The ThreadSanitizer build runs these (with
// the image data's check on a second thread inside each run too), and any
// state two runs share shows there as a race.  Also the temporary files of
// two copies written at once, each removed by the signal handler.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "embedded.h"
#include "run.h"

#include "io/stage.h"

using embedded::copy_sink;
using embedded::outcome;
using fx::bytes;

namespace {

// The run of one thread: where its copies go.
struct lane {
  copy_sink sink;
  std::string out; // a file of its own when sink is copy_sink::file
};

outcome check(const chunkwarden::options &opt, const embedded::fixture &f, const lane &l) {
  return embedded::check_in_memory(opt, f.name, f.data,
                                   l.sink == copy_sink::file ? l.out.c_str() : nullptr, l.sink);
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> names_in(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent *e = readdir(d))
    if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

} // namespace

TEST(Concurrent, RunsOnThreadsOfTheirOwnGiveWhatEachGivesAlone) {
  const std::string dir = fx::temp_dir();
  chunkwarden::options opt{};
  opt.errors = 1;
  opt.report = 1;
  opt.correct = 1;
  opt.salvage = chunkwarden::salvage_trusted;
  // The inputs that salvage (fill rows included), correct and check on a
  // second thread, and a few small ones.
  std::vector<embedded::fixture> inputs;
  for (const char *name : {"large-cut.png", "bad-filter-stored.png", "large-flipped.png",
                           "large.png", "too-far-back.png", "crlf.png"})
    inputs.push_back(embedded::fixture_named(name));
  const lane lanes[] = {{copy_sink::file, dir + "/first.png"},
                        {copy_sink::file, dir + "/second.png"},
                        {copy_sink::memstream, ""}};
  constexpr size_t lane_count = sizeof lanes / sizeof lanes[0];

  std::vector<outcome> alone[lane_count];
  for (size_t l = 0; l < lane_count; ++l)
    for (const embedded::fixture &f : inputs) alone[l].push_back(check(opt, f, lanes[l]));
  bool salvaged = false;
  for (const outcome &o : alone[0])
    salvaged = salvaged || o.lines.find(",salvaged") != std::string::npos;
  EXPECT_TRUE(salvaged);

  // Each lane runs the inputs over and over, each from a different one.
  constexpr int rounds = 3;
  std::vector<std::pair<size_t, outcome>> together[lane_count];
  std::vector<std::thread> threads;
  for (size_t l = 0; l < lane_count; ++l)
    threads.emplace_back([&, l] {
      for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < inputs.size(); ++i) {
          const size_t which = (i + l) % inputs.size();
          together[l].emplace_back(which, check(opt, inputs[which], lanes[l]));
        }
    });
  for (std::thread &t : threads) t.join();

  for (size_t l = 0; l < lane_count; ++l) {
    ASSERT_EQ(together[l].size(), rounds * inputs.size()) << "lane " << l;
    for (const auto &[which, got] : together[l]) {
      SCOPED_TRACE(inputs[which].name + ", lane " + std::to_string(l));
      const outcome &want = alone[l][which];
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.lines, want.lines);
      EXPECT_EQ(got.messages, want.messages);
      EXPECT_EQ(got.copy_kept, want.copy_kept);
      EXPECT_TRUE(got.copy == want.copy);
    }
  }
}

// Two copies being written at once, and a signal: the handler removes the
// temporary file of each before the process ends.
TEST(Concurrent, TheSignalHandlerRemovesEveryCopyInProgress) {
  const std::string dir = fx::temp_dir();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    chunkwarden::stage_signals_install();
    chunkwarden::stage first, second;
    const chunkwarden::stage_options options{false, false, false, nullptr, false, false, nullptr,
                                             022};
    FILE *a = chunkwarden::stage_open(&first, (dir + "/a.png").c_str(), -1, &options);
    FILE *b = chunkwarden::stage_open(&second, (dir + "/b.png").c_str(), -1, &options);
    if (a == nullptr || b == nullptr) _exit(3);
    fputs("partial", a);
    fputs("partial", b);
    fflush(a);
    fflush(b);
    if (names_in(dir, ".").size() != 4) _exit(4); // ".", "..", and the two copies
    raise(SIGTERM);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(names_in(dir, ".a.png.").empty());
  EXPECT_TRUE(names_in(dir, ".b.png.").empty());
  EXPECT_TRUE(names_in(dir, "a.png").empty());
  EXPECT_TRUE(names_in(dir, "b.png").empty());
}
