// The manual pages in man/: they format without a single groff warning, and
// they say what the programs say: the options, summary fields, reasons and
// exit bits of chunkwarden's help text, and the messages of the refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "cli/option_table.h"
#include "run.h"

namespace cw = chunkwarden;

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

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_field_char(char c) { return is_lower(c) || c == '-'; }
bool is_tag_char(char c) { return is_lower(c) || is_upper(c) || c == '-'; }
// A character that can be part of a word or an option name.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// The run of characters from `at` that `keep` accepts.
std::string run_of(const std::string &text, size_t at, bool (*keep)(char)) {
  size_t end = at;
  while (end < text.size() && keep(text[end])) ++end;
  return text.substr(at, end - at);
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
  static const std::pair<const char *, const char *> escapes[] = {
      {"\\fB", ""},    {"\\fI", ""},    {"\\fR", ""},    {"\\fP", ""},     {"\\-", "-"},
      {"\\(aq", "'"}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\(bu", "*"}, {"\\e", "\\"},
  };
  for (const auto &[escape, replacement] : escapes) text = replace_all(text, escape, replacement);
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

// The text without its subsection of internal options, the trace options
// that the help text leaves out on purpose.
std::string without_internal(const std::string &text) {
  const size_t from = text.find(".SS Internal options\n");
  if (from == std::string::npos) return text;
  size_t to = text.find("\n.S", from + 1);
  to = to == std::string::npos ? text.size() : to + 1;
  return text.substr(0, from) + text.substr(to);
}

// The tag lines of a section: each line that follows a ".TP".
std::vector<std::string> tags(const std::string &text) {
  std::vector<std::string> found;
  const std::vector<std::string> lines = lines_of(text);
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].rfind(".TP", 0) == 0) found.push_back(lines[i + 1]);
  return found;
}

// Long option names, "--max=" and "--max" alike giving "max".  A name that
// is another one with an "s" added is a plural in running text ("two
// --quiets"), not an option.
std::set<std::string> long_names(const std::string &text) {
  std::set<std::string> names;
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    if (at > 0 && is_word(text[at - 1])) continue;
    const std::string name = run_of(text, at + 2, is_lower);
    if (!name.empty()) names.insert(name);
  }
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
  std::set<std::string> found;
  for (size_t at = 0; at + 1 < text.size(); ++at) {
    if (text[at] != '-' || !is_lower(text[at + 1])) continue;
    const char before = at > 0 ? text[at - 1] : ' ';
    if (!std::isspace(static_cast<unsigned char>(before)) && before != ',' && before != '(') continue;
    if (at + 2 < text.size() && is_word(text[at + 2])) continue;
    found.insert(text.substr(at, 2));
  }
  return found;
}

// The levels named as "--strip=level".
std::set<std::string> strip_levels(const std::string &text) {
  std::set<std::string> found;
  const std::string head = "--strip=";
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const std::string level = run_of(text, at + head.size(), is_lower);
    if (!level.empty()) found.insert(level);
  }
  return found;
}

// Exit bits written as "0x" and two hex digits.
std::set<std::string> exit_bits(const std::string &text) {
  std::set<std::string> found;
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 1)) {
    if (at + 4 > text.size() || !is_hex(text[at + 2]) || !is_hex(text[at + 3])) continue;
    if (at + 4 < text.size() && is_word(text[at + 4])) continue;
    found.insert(text.substr(at, 4));
  }
  return found;
}

// The word of a ".B word" tag, empty for any other tag.
std::string tag_word(const std::string &tag, bool (*keep)(char)) {
  if (tag.rfind(".B ", 0) != 0) return "";
  const std::string word = run_of(tag, 3, keep);
  return 3 + word.size() == tag.size() ? word : "";
}

std::string join(const std::vector<std::string> &parts) {
  std::string all;
  for (const std::string &p : parts) all += p + '\n';
  return all;
}

// Runs of blanks as one space; with `newlines`, line ends count as blanks
// too and running text becomes one line.
std::string collapse_spaces(const std::string &text, bool newlines = false) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || (newlines && c == '\n');
    if (!blank)
      out += c;
    else if (out.empty() || out.back() != ' ')
      out += ' ';
  }
  return out;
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
  const std::string page = without_internal(page_text(chunkwarden_page));
  const std::string options = section(page, "OPTIONS");
  const std::string tag_lines = join(tags(options));

  const std::set<std::string> help_names = long_names(help);
  const std::set<std::string> heading_names = long_names(help_headings(help));
  ASSERT_GE(heading_names.size(), 9u) << help_headings(help);
  EXPECT_EQ(long_names(tag_lines), heading_names) << tag_lines;
  EXPECT_EQ(long_names(page), help_names);

  const std::set<std::string> help_shorts = short_options(help_headings(help));
  ASSERT_EQ(help_shorts.size(), 7u); // -o -q -e -w -r -j -h
  EXPECT_EQ(short_options(tag_lines), help_shorts);
  EXPECT_EQ(short_options(options), help_shorts);

  // The strip levels: the list in the help heading, one entry each here.
  const size_t list = help.find("--strip=[");
  ASSERT_NE(list, std::string::npos);
  const size_t list_end = help.find(']', list);
  ASSERT_NE(list_end, std::string::npos);
  std::set<std::string> levels;
  std::istringstream words(help.substr(list + 9, list_end - list - 9));
  for (std::string level; std::getline(words, level, '|');) levels.insert(level);
  EXPECT_EQ(levels.size(), 7u);
  EXPECT_EQ(strip_levels(tag_lines), levels);
  EXPECT_EQ(strip_levels(page), levels);
}

// The user guide names every option of the help text, long form and
// letter, and every strip level: a reader who starts from the guide meets
// each of them there, as the manual page has them.
TEST(ManPages, EveryOptionOfTheHelpTextIsInTheGuide) {
  const fx::bytes raw = fx::read_file(GUIDE_FILE);
  // Markdown code spans as plain text: "`-o`" is "-o".
  const std::string guide = replace_all(std::string(raw.begin(), raw.end()), "`", "");
  ASSERT_FALSE(guide.empty()) << GUIDE_FILE;
  const std::string help = help_text();
  const std::string headings = help_headings(help);
  const std::set<std::string> in_guide = long_names(guide);
  const std::set<std::string> heading_names = long_names(headings);
  ASSERT_GE(heading_names.size(), 9u) << headings;
  for (const std::string &name : heading_names) {
    EXPECT_EQ(in_guide.count(name), 1u) << "--" << name << " is not in " << GUIDE_FILE;
  }
  const std::set<std::string> guide_shorts = short_options(guide);
  for (const std::string &letter : short_options(headings)) {
    EXPECT_EQ(guide_shorts.count(letter), 1u) << letter << " is not in " << GUIDE_FILE;
  }
  const std::set<std::string> guide_levels = strip_levels(guide);
  const size_t list = help.find("--strip=[");
  ASSERT_NE(list, std::string::npos);
  std::istringstream words(help.substr(list + 9, help.find(']', list) - list - 9));
  for (std::string level; std::getline(words, level, '|');) {
    EXPECT_EQ(guide_levels.count(level), 1u) << "--strip=" << level << " is not in " << GUIDE_FILE;
  }
}

// The program's table of options is what the parser and the completions
// walk: each of its options is in the help text and has an entry on the
// page (the trace options in the page's subsection of their own, and not in
// the help text), and the help text describes no option the table lacks.
TEST(ManPages, EveryOptionOfTheProgramsTableIsDescribed) {
  const std::string help = help_text();
  const std::string headings = help_headings(help);
  const std::string page = page_text(chunkwarden_page);
  const std::string options = section(page, "OPTIONS");
  const std::string public_tags = join(tags(section(without_internal(page), "OPTIONS")));
  const size_t internal_at = options.find(".SS Internal options");
  ASSERT_NE(internal_at, std::string::npos);
  const std::string internal_tags = join(tags(options.substr(internal_at)));
  // Whether `text` names the option `name` ("--fail-on"), not a longer one.
  const auto names = [](const std::string &text, const std::string &name) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const size_t end = at + name.size();
      if ((at == 0 || !is_word(text[at - 1])) && (end == text.size() || !is_field_char(text[end])))
        return true;
    }
    return false;
  };
  std::set<std::string> table_names;
  for (const cw::option_entry &o : cw::option_table) {
    const std::string name = o.name;
    if (name == "--") continue;
    SCOPED_TRACE(name);
    table_names.insert(name);
    const std::string letter = o.short_form != '\0' ? std::string("-") + o.short_form : "";
    if (o.internal) {
      EXPECT_FALSE(names(help, name));
      EXPECT_TRUE(names(internal_tags, name));
      if (!letter.empty()) {
        EXPECT_TRUE(names(internal_tags, letter));
      }
      continue;
    }
    EXPECT_TRUE(names(headings, name));
    EXPECT_TRUE(names(public_tags, name));
    if (!letter.empty()) {
      EXPECT_TRUE(names(help, "(" + letter)) << letter;
      EXPECT_TRUE(names(public_tags, letter)) << letter;
    }
  }
  // And the help text describes no option the table lacks.
  for (size_t at = headings.find("    --"); at != std::string::npos; at = headings.find("\n    --", at + 1)) {
    const size_t from = headings.find("--", at);
    const std::string name = "--" + run_of(headings, from + 2, is_field_char);
    if (name != "--") {
      EXPECT_EQ(table_names.count(name), 1u) << name;
    }
  }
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

  // "$1 chunk:" ... "$8 file:" and the alternatives under them, "   ok-bits:";
  // the reasons at indent 10, "          TFB:", "          OK :".
  std::set<std::string> help_fields, help_reasons;
  for (const std::string &line : lines_of(help)) {
    const bool numbered = line.size() > 3 && line[0] == '$' && is_digit(line[1]) && line[2] == ' ';
    if (numbered || (line.rfind("   ", 0) == 0 && line.size() > 3 && is_lower(line[3]))) {
      const std::string field = run_of(line, 3, is_field_char);
      if (line.compare(3 + field.size(), 1, ":") == 0) help_fields.insert(field);
    }
    if (line.rfind(std::string(10, ' '), 0) == 0) {
      const std::string reason = run_of(line, 10, is_upper);
      const std::string rest = line.substr(10 + reason.size(), 2);
      if (reason.size() >= 2 && (rest.rfind(":", 0) == 0 || rest == " :")) help_reasons.insert(reason);
    }
  }
  EXPECT_EQ(help_fields.size(), 14u);
  EXPECT_EQ(help_reasons, (std::set<std::string>{"CHK", "TFB", "OK", "OPT", "SKP", "ERR"}));

  std::set<std::string> page_fields, page_reasons;
  for (const std::string &tag : tags(summary)) {
    const std::string word = tag_word(tag, is_tag_char);
    if (word.empty()) continue;
    (is_upper(word[0]) ? page_reasons : page_fields).insert(word);
  }
  EXPECT_EQ(page_fields, help_fields);
  EXPECT_EQ(page_reasons, help_reasons);
}

// The same exit bits, each with an entry, and 255 for a bad command line.
TEST(ManPages, ChunkwardenExitBitsAgreeWithTheHelpText) {
  const std::string help = help_text();
  const std::string exit_status = section(page_text(chunkwarden_page), "EXIT STATUS");

  std::set<std::string> help_bits;
  for (const std::string &line : lines_of(help))
    if (line.size() > 10 && line.rfind("    0x", 0) == 0 && line.compare(8, 2, ": ") == 0)
      help_bits.insert(line.substr(4, 4));
  EXPECT_EQ(help_bits, (std::set<std::string>{"0x01", "0x02", "0x04", "0x08", "0x10", "0x20",
                                              "0x40"}));
  EXPECT_EQ(exit_bits(join(tags(exit_status))), help_bits);
  EXPECT_EQ(exit_bits(exit_status), help_bits);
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
  const std::string page = collapse_spaces(page_text(chunkwarden_page), true);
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
  for (const std::string &tag : tags(section(page, "EXIT STATUS"))) {
    const std::string status = tag_word(tag, is_digit);
    if (!status.empty()) statuses.insert(status);
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "2"}));
}

// The library's page: plain man macros of this version, formatted without a
// warning, with the sections of a page of section 3, and every function of
// the header named.
TEST(ManPages, LibraryPageFormatsAndNamesEveryFunction) {
  const std::string page = man_dir + "/libchunkwarden.3";
  const std::string text = page_text(page);
  EXPECT_EQ(text.find(".TH LIBCHUNKWARDEN 3 "), text.find("\n.TH ") + 1) << text.substr(0, 120);
  EXPECT_NE(text.find("\"chunkwarden " CHUNKWARDEN_VERSION "\""), std::string::npos);
  const std::string header = page_text(std::string(CHUNKWARDEN_SOURCE_DIR) +
                                       "/src/chunkwarden/api/chunkwarden.h");
  size_t functions = 0;
  for (size_t at = header.find("CW_API "); at != std::string::npos;
       at = header.find("CW_API ", at + 1)) {
    const size_t open = header.find('(', at);
    size_t name = open;
    while (name > at && (std::isalnum(static_cast<unsigned char>(header[name - 1])) ||
                         header[name - 1] == '_'))
      --name;
    const std::string function = header.substr(name, open - name);
    if (function.rfind("cw_", 0) != 0) continue;
    ++functions;
    EXPECT_NE(text.find(function), std::string::npos) << function;
  }
  EXPECT_GE(functions, 10u);
  if (!have_groff()) GTEST_SKIP() << "groff is not installed";
  const shell_result check = shell("groff -man -ww -z " + quoted(page) + " 2>&1");
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(check.out, "");
  const shell_result shown = shell("groff -man -Tascii -P-c -P-b -P-u " + quoted(page));
  for (const char *heading :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "NOTES", "EXAMPLES", "SEE ALSO"})
    EXPECT_NE(shown.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
}
