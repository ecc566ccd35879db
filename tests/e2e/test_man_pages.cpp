// The manual pages in man/: they format without a single groff warning, and
// they say what the programs say: the options, summary fields, reasons and
// exit bits of chunkwarden's help text, and the messages of the refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "run.h"

namespace {

const std::string man_dir = MAN_DIR;
const std::string chunkwarden_page = man_dir + "/chunkwarden.1";
const std::string lensmith_page = man_dir + "/lensmith.1";

struct shell_result {
  int code = -1;
  std::string out;
};

// groff is a tool of the test, not a program under test: it runs through
// the shell here and never under CW_TEST_WRAPPER (valgrind), which fx::run
// would apply.
shell_result shell(const std::string &command) {
  shell_result r;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.out.append(buffer, n);
  const int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool have_groff() { return shell("command -v groff >/dev/null 2>&1").code == 0; }

std::string quoted(const std::string &path) { return "'" + path + "'"; }

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The page source as plain text: comment lines dropped, the escapes the
// pages use replaced by the characters they stand for.  Macro lines stay,
// so ".TP" tags can still be found.
std::string page_text(const std::string &path) {
  const fx::bytes raw = fx::read_file(path);
  std::string text;
  for (const std::string &line : lines_of(std::string(raw.begin(), raw.end()))) {
    if (line.rfind(".\\\"", 0) == 0) continue;
    text += line;
    text += '\n';
  }
  static const std::pair<std::regex, std::string> escapes[] = {
      {std::regex(R"(\\f[BIRP])"), ""},       {std::regex(R"(\\-)"), "-"},
      {std::regex(R"(\\\(aq)"), "'"},         {std::regex(R"(\\\((lq|rq))"), "\""},
      {std::regex(R"(\\\(bu)"), "*"},         {std::regex(R"(\\e)"), "\\"},
  };
  for (const auto &[pattern, replacement] : escapes) text = std::regex_replace(text, pattern, replacement);
  return text;
}

// The lines of one ".SH" section, heading excluded.
std::string section(const std::string &text, const std::string &name) {
  std::string body;
  bool inside = false;
  for (const std::string &line : lines_of(text)) {
    if (line.rfind(".SH ", 0) == 0) {
      inside = line == ".SH " + name;
      continue;
    }
    if (inside) body += line + '\n';
  }
  return body;
}

// The tag lines of a section: each line that follows a ".TP".
std::vector<std::string> tags(const std::string &text) {
  std::vector<std::string> found;
  const std::vector<std::string> lines = lines_of(text);
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].rfind(".TP", 0) == 0) found.push_back(lines[i + 1]);
  return found;
}

std::set<std::string> matches(const std::string &text, const std::regex &pattern, int group = 1) {
  std::set<std::string> found;
  for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m)
    found.insert((*m)[group].str());
  return found;
}

// Long option names, "--max=" and "--max" alike giving "max".  A name that
// is another one with an "s" added is a plural in running text ("two
// --quiets"), not an option.
std::set<std::string> long_names(const std::string &text) {
  static const std::regex long_option("(^|[^A-Za-z0-9_-])--([a-z]+)");
  std::set<std::string> names = matches(text, long_option, 2);
  for (auto it = names.begin(); it != names.end();) {
    const std::string &name = *it;
    if (name.back() == 's' && names.count(name.substr(0, name.size() - 1)) != 0)
      it = names.erase(it);
    else
      ++it;
  }
  return names;
}

// Short options as single letters after one dash: "-o".
std::set<std::string> short_options(const std::string &text) {
  static const std::regex short_option(R"((^|[\s,(])(-[a-z])(?![A-Za-z0-9_-]))");
  return matches(text, short_option, 2);
}

std::string join(const std::vector<std::string> &parts) {
  std::string all;
  for (const std::string &p : parts) all += p + '\n';
  return all;
}

// Runs of spaces as one space; newlines kept.
std::string collapse_spaces(const std::string &text) {
  return std::regex_replace(text, std::regex("[ \t]+"), " ");
}

// All white space, newlines too, as one space: running text as one line.
std::string flatten(const std::string &text) {
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The help text of chunkwarden, as it prints it for an empty command line.
std::string help_text() {
  const fx::result r = fx::run({CHUNKWARDEN_BIN});
  EXPECT_EQ(r.code, 255);
  return r.err;
}

// The option heading lines of the help text: "    --name..." at indent 4.
std::string help_headings(const std::string &help) {
  std::vector<std::string> headings;
  for (const std::string &line : lines_of(help))
    if (line.rfind("    --", 0) == 0) headings.push_back(line);
  return join(headings);
}

} // namespace

TEST(ManPages, FormatWithoutWarnings) {
  if (!have_groff()) GTEST_SKIP() << "groff is not installed";
  for (const std::string &page : {chunkwarden_page, lensmith_page}) {
    SCOPED_TRACE(page);
    // -ww: every warning on; -z: no output, so only diagnostics are left.
    const shell_result check = shell("groff -man -ww -z " + quoted(page) + " 2>&1");
    EXPECT_EQ(check.code, 0);
    EXPECT_EQ(check.out, "");
    // As a terminal shows it: every section there, and still no warning on
    // standard error.
    const shell_result text =
        shell("groff -man -ww -Tascii -P-c -P-b -P-u " + quoted(page) + " 2>&1 >/dev/null");
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, "");
    const shell_result shown = shell("groff -man -Tascii -P-c -P-b -P-u " + quoted(page));
    for (const char *heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES",
                                "SEE ALSO"})
      EXPECT_NE(shown.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
  }
}

// Plain man macros, not mdoc: a .TH line naming the page, its section and
// the version of the project.
TEST(ManPages, AreManMacroPagesOfThisVersion) {
  const std::pair<std::string, std::string> pages[] = {{chunkwarden_page, "CHUNKWARDEN"},
                                                       {lensmith_page, "LENSMITH"}};
  for (const auto &[page, title] : pages) {
    SCOPED_TRACE(page);
    const std::string text = page_text(page);
    EXPECT_EQ(text.rfind(".TH " + title + " 1 ", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(lines_of(text)[0].find("\"chunkwarden " CHUNKWARDEN_VERSION "\""), std::string::npos);
    EXPECT_EQ(text.find("\n.Dd "), std::string::npos);
    EXPECT_EQ(text.find("\n.Nm "), std::string::npos);
    EXPECT_NE(text.find("\n.SH NAME\n"), std::string::npos);
  }
}

// Every option of the help text has an entry of its own under OPTIONS, and
// the page names no option the help text does not know.
TEST(ManPages, ChunkwardenOptionsAgreeWithTheHelpText) {
  const std::string help = help_text();
  const std::string page = page_text(chunkwarden_page);
  const std::string options = section(page, "OPTIONS");
  const std::string tag_lines = join(tags(options));

  const std::set<std::string> help_names = long_names(help);
  const std::set<std::string> heading_names = long_names(help_headings(help));
  ASSERT_GE(heading_names.size(), 9u) << help_headings(help);
  EXPECT_EQ(long_names(tag_lines), heading_names) << tag_lines;
  EXPECT_EQ(long_names(page), help_names);

  const std::set<std::string> help_shorts = short_options(help_headings(help));
  ASSERT_EQ(help_shorts.size(), 4u);
  EXPECT_EQ(short_options(tag_lines), help_shorts);
  EXPECT_EQ(short_options(options), help_shorts);

  // The strip levels: the list in the help heading, one entry each here.
  std::smatch list;
  ASSERT_TRUE(std::regex_search(help, list, std::regex(R"(--strip=\[([a-z|]+)\])")));
  std::set<std::string> levels;
  std::istringstream words(list[1].str());
  for (std::string level; std::getline(words, level, '|');) levels.insert(level);
  EXPECT_EQ(levels.size(), 7u);
  const std::regex strip_level("--strip=([a-z]+)");
  EXPECT_EQ(matches(tag_lines, strip_level), levels);
  EXPECT_EQ(matches(page, strip_level), levels);
}

// The summary-line formats word for word, the same field names and the
// same reasons.
TEST(ManPages, ChunkwardenSummaryLinesAgreeWithTheHelpText) {
  const std::string help = help_text();
  const std::string page = page_text(chunkwarden_page);
  const std::string summary = section(page, "SUMMARY LINES");
  const std::string flat = collapse_spaces(summary);

  size_t formats = 0;
  for (const std::string &line : lines_of(help)) {
    if (line.rfind("     chunk ", 0) != 0) continue;
    ++formats;
    const std::string format = collapse_spaces(line.substr(5));
    EXPECT_NE(flat.find("\n" + format + "\n"), std::string::npos) << format;
  }
  EXPECT_EQ(formats, 4u);

  // "$1 chunk:" ... "$8 file:" and the alternatives under them, "   ok-bits:".
  const std::set<std::string> help_fields =
      matches(help, std::regex(R"((^|\n)(\$[0-9] |   )([a-z][a-z-]*):)"), 3);
  EXPECT_EQ(help_fields.size(), 14u);
  const std::set<std::string> help_reasons =
      matches(help, std::regex(R"(\n {10}([A-Z]{2,3}) ?:)"));
  EXPECT_EQ(help_reasons, (std::set<std::string>{"CHK", "TFB", "OK", "OPT", "SKP", "ERR"}));

  std::set<std::string> page_fields, page_reasons;
  static const std::regex tag_word(R"(^\.B ([A-Za-z][A-Za-z-]*)$)");
  for (const std::string &tag : tags(summary)) {
    std::smatch m;
    if (!std::regex_match(tag, m, tag_word)) continue;
    const std::string word = m[1];
    (std::isupper(static_cast<unsigned char>(word[0])) ? page_reasons : page_fields).insert(word);
  }
  EXPECT_EQ(page_fields, help_fields);
  EXPECT_EQ(page_reasons, help_reasons);
}

// The same exit bits, each with an entry, and 255 for a bad command line.
TEST(ManPages, ChunkwardenExitBitsAgreeWithTheHelpText) {
  const std::string help = help_text();
  const std::string exit_status = section(page_text(chunkwarden_page), "EXIT STATUS");

  const std::set<std::string> help_bits = matches(help, std::regex(R"(\n    (0x[0-9a-f]{2}): )"));
  EXPECT_EQ(help_bits, (std::set<std::string>{"0x01", "0x02", "0x04", "0x08", "0x10", "0x20",
                                              "0x40"}));
  const std::regex bit("(0x[0-9a-f]{2})");
  EXPECT_EQ(matches(join(tags(exit_status)), bit), help_bits);
  EXPECT_EQ(matches(exit_status, bit), help_bits);
  EXPECT_NE(help.find(" 255."), std::string::npos);
  EXPECT_NE(exit_status.find(" 255."), std::string::npos);
}

// The refusal of an output that is the input: the page quotes the message
// the program prints and names the bit it sets.
TEST(ManPages, ChunkwardenRefusalMessageIsTheProgramsOwn) {
  const std::string dir = fx::temp_dir();
  const std::string file = dir + "/same.png";
  const fx::bytes png = fx::simple_png();
  fx::write_file(file, png);
  const fx::result r = fx::run({CHUNKWARDEN_BIN, "--out=" + file, file});
  EXPECT_EQ(r.code, 0x20);
  EXPECT_EQ(fx::read_file(file), png);
  ASSERT_EQ(r.err.rfind(file, 0), 0u) << r.err;
  const std::string message = r.err.substr(file.size()); // ": output file is ..."
  ASSERT_FALSE(message.empty());
  const std::string page = flatten(page_text(chunkwarden_page));
  const std::string quoted_message = message.substr(0, message.size() - 1);
  const size_t at = page.find(quoted_message);
  EXPECT_NE(at, std::string::npos) << quoted_message;
  EXPECT_NE(page.find("0x20", at), std::string::npos);
  std::remove(file.c_str());
  std::remove(dir.c_str());
}

// lensmith's one message, on a standard output that cannot be written: the
// page gives its fixed part and the exit status 1.
TEST(ManPages, LensmithWriteErrorIsTheProgramsOwn) {
  const fx::bytes png = fx::simple_png();
  const fx::result r = fx::run({LENSMITH_BIN}, &png, "/dev/full");
  EXPECT_EQ(r.code, 1);
  const std::string head = "lensmith: write error: ";
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  const std::string page = page_text(lensmith_page);
  EXPECT_NE(page.find(head), std::string::npos);
  std::set<std::string> statuses;
  static const std::regex status_tag(R"(\.B ([0-9]+))");
  for (const std::string &tag : tags(section(page, "EXIT STATUS"))) {
    std::smatch m;
    if (std::regex_match(tag, m, status_tag)) statuses.insert(m[1]);
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"0", "1"}));
}
