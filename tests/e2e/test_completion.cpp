// The shell completions: every option of each program's help text, and no
// other, in both the bash and the zsh completion; the findings --fail-on
// takes; and names with spaces completed whole.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "png_builder.h"
#include "run.h"

namespace {

std::string text_of(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// chunkwarden's completions are made by the build from the table of
// options; lensmith's are written by hand.
const std::string completion_dir = std::string(CHUNKWARDEN_COMPLETION_DIR) + "/";
const std::string lensmith_completion_dir = std::string(CHUNKWARDEN_SOURCE_DIR) + "/completion/";

bool name_char(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// Every "--name" in the text (a name of lower-case letters and dashes),
// "--" alone left out.
std::set<std::string> long_options(const std::string &text) {
  std::set<std::string> names;
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    if (at > 0 && (name_char(text[at - 1]) || text[at - 1] == '\\')) continue;
    size_t end = at + 2;
    while (end < text.size() && name_char(text[end])) ++end;
    if (end > at + 2 && text[at + 2] != '-') names.insert(text.substr(at, end - at));
  }
  return names;
}

// The options of a help text: those of its heading lines, where an option
// is described ("    --name..." or "  -x, --name").
std::set<std::string> help_options(const std::string &help) {
  std::string headings;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos && first <= 4 && line[first] == '-') headings += line + "\n";
  }
  return long_options(headings);
}

struct program_completion {
  const char *program;
  std::string bash;
  std::string zsh;
};

TEST(Completion, EveryOptionOfTheHelpTextAndNoOther) {
  const program_completion programs[] = {
      {CHUNKWARDEN_BIN, completion_dir + "chunkwarden.bash", completion_dir + "_chunkwarden"},
      {LENSMITH_BIN, lensmith_completion_dir + "lensmith.bash", lensmith_completion_dir + "_lensmith"}};
  for (const program_completion &p : programs) {
    SCOPED_TRACE(p.program);
    const fx::result help = fx::run({p.program, "--help"});
    ASSERT_EQ(help.code, 0);
    const std::set<std::string> want = help_options(help.out);
    ASSERT_GE(want.size(), 3u) << help.out;
    EXPECT_EQ(long_options(text_of(p.bash)), want);
    EXPECT_EQ(long_options(text_of(p.zsh)), want);
  }
}

// The words offered after --fail-on= are the ones it takes.
TEST(Completion, EveryFindingOfferedIsOneFailOnTakes) {
  const std::string bash = text_of(completion_dir + "chunkwarden.bash");
  const size_t at = bash.find("local findings=\"");
  ASSERT_NE(at, std::string::npos);
  const size_t end = bash.find('"', at + 16);
  std::istringstream words(bash.substr(at + 16, end - at - 16));
  int count = 0;
  const std::string file = fx::temp_dir() + "/a.png";
  fx::write_file(file, fx::simple_png());
  for (std::string word; words >> word; ++count) {
    const fx::result r = fx::run({CHUNKWARDEN_BIN, "-q", "--fail-on=" + word, file});
    EXPECT_NE(r.code, 255) << word << ": " << r.err;
  }
  EXPECT_GE(count, 16);
}

// bash, given the completion and a word, offers what this prints, one
// reply a line.
std::string bash_replies(const std::string &dir, const std::string &script,
                         const std::string &function, const std::string &word) {
  const std::string command = "cd \"$1\" && . \"$2\" && COMP_WORDS=(program \"$3\") && COMP_CWORD=1 && " +
                              function + "; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const fx::result r = fx::run_tool({"bash", "-c", command, "bash", dir, script, word});
  return r.out;
}

TEST(Completion, NamesWithSpacesAreCompletedWhole) {
  const std::string dir = fx::temp_dir();
  fx::write_file(dir + "/a picture.png", fx::simple_png());
  fx::write_file(dir + "/notes.txt", fx::str("text"));
  ASSERT_EQ(fx::run_tool({"mkdir", dir + "/sub dir"}).code, 0);
  for (const auto &[script, function] :
       {std::pair<std::string, std::string>{completion_dir + "chunkwarden.bash", "_chunkwarden"},
        {lensmith_completion_dir + "lensmith.bash", "_lensmith"}}) {
    SCOPED_TRACE(script);
    EXPECT_EQ(bash_replies(dir, script, function, "a"), "a picture.png\n");
    EXPECT_EQ(bash_replies(dir, script, function, "su"), "sub dir\n");
    EXPECT_EQ(bash_replies(dir, script, function, "n"), "\n"); // no PNG file
  }
}

} // namespace
