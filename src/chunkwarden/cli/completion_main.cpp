// Writes the shell completions of chunkwarden from their templates, with
// the options, strip levels and findings of the program's own tables:
//
//   chunkwarden-completion bash|zsh TEMPLATE OUTPUT
//
// A template holds the shell code; each "@NAME@" in it is replaced by the
// words or lines of that name.  The build runs this, so that a completion
// offers exactly the options the program takes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/option_table.h"
#include "ground/lines.h"

using namespace chunkwarden;

namespace {

bool offered(const option_entry &o) { return !o.internal; }

std::string short_name(const option_entry &o) { return std::string("-") + o.short_form; }

// "--max --max=": how each option is typed, as bash offers it.
std::string bash_options() {
  std::string words;
  for (const option_entry &o : option_table) {
    if (!offered(o)) continue;
    const std::string name = o.name;
    if (o.value != value_form::required) words += " " + name;
    if (o.value != value_form::none) words += " " + name + "=";
  }
  return words.substr(1);
}

std::string strip_words() {
  std::string words;
  for (const strip_level_name &l : strip_levels) words += std::string(" ") + l.name;
  return words.substr(1);
}

std::string finding_words() {
  std::string words;
  for (size_t i = 0; finding_name(i) != nullptr; ++i) words += finding_name(i) + std::string(" ");
  return words + "any";
}

// What bash offers for the value of `o`, of the word in $word after the
// list's head in $head (after "=") or of $cur (the next word).
std::string bash_reply(const option_entry &o, bool after_equals) {
  const std::string prefix = after_equals ? "-P \"$head\" " : "";
  const std::string word = after_equals ? "\"$word\"" : "\"$cur\"";
  switch (o.words) {
  case value_words::strip: return "COMPREPLY=($(compgen " + prefix + "-W \"$levels $types\" -- " + word + "))";
  case value_words::types: return "COMPREPLY=($(compgen " + prefix + "-W \"$types\" -- " + word + "))";
  case value_words::findings: return "COMPREPLY=($(compgen " + prefix + "-W \"$findings\" -- " + word + "))";
  case value_words::salvage: return "COMPREPLY=($(compgen -W \"all\" -- " + word + "))";
  case value_words::count: return "COMPREPLY=($(compgen -W \"0 1 2 4 8\" -- " + word + "))";
  case value_words::file:
    return after_equals ? "COMPREPLY=($(compgen -f -- \"$cur\"))" : "_chunkwarden_names \"$cur\" \"\"";
  case value_words::none: break;
  }
  return "";
}

// The case arms for a value after "=", and for a value in the next word.
std::string bash_cases(bool after_equals) {
  std::string lines;
  for (const option_entry &o : option_table) {
    if (!offered(o) || o.value == value_form::none) continue;
    if (!after_equals && o.value != value_form::required) continue;
    const std::string reply = bash_reply(o, after_equals);
    if (after_equals && reply.empty()) continue;
    std::string names = o.name;
    if (!after_equals && o.short_form != '\0') names += "|" + short_name(o);
    if (after_equals)
      lines += "      " + names + ") " + reply + " ;;\n";
    else
      lines += "    " + names + ") " + (reply.empty() ? "" : reply + "; ") + "return ;;\n";
  }
  if (!lines.empty()) lines.pop_back();
  return lines;
}

// The argument's description and completion after the option's name in a
// zsh _arguments entry: ":level or types:_sequence ...".
std::string zsh_value(const option_entry &o) {
  const std::string colon = o.value == value_form::optional ? "::" : ":";
  switch (o.words) {
  case value_words::strip: return colon + "level or types:_sequence compadd - $levels $types";
  case value_words::types: return colon + "types:_sequence compadd - $types";
  case value_words::findings: return colon + "findings:_sequence compadd - $findings";
  case value_words::salvage: return colon + "mode:(all)";
  case value_words::count: return colon + "count:";
  case value_words::file: return colon + "file:_files";
  case value_words::none: break;
  }
  return colon + "value:";
}

// One line of _arguments for each option: the options that end the run
// exclude every other argument; the others may be given again, as they
// apply to the files after them.
std::string zsh_arguments() {
  std::string lines;
  for (const option_entry &o : option_table) {
    if (!offered(o) || o.action == option_action::end_of_options) continue;
    std::string name = o.name;
    if (o.value == value_form::required) name += "=";
    if (o.value == value_form::optional) name += "=-";
    const bool ends = o.action == option_action::help || o.action == option_action::version;
    std::string line = ends ? "'(- *)'" : "'*'";
    if (o.short_form != '\0')
      line += "{" + short_name(o) + "," + name + "}'";
    else
      line = (ends ? "'(- *)" : "'*") + name;
    line += std::string("[") + o.summary + "]";
    if (o.value != value_form::none) line += zsh_value(o);
    lines += "  " + line + "' \\\n";
  }
  if (!lines.empty()) lines.pop_back();
  return lines;
}

std::string replaced(std::string text, const std::string &key, const std::string &value) {
  const std::string marker = "@" + key + "@";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "bash") != 0 && strcmp(argv[1], "zsh") != 0)) {
    fprintf(stderr, "usage: %s bash|zsh TEMPLATE OUTPUT\n", argc > 0 ? argv[0] : "completion");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream source;
  source << in.rdbuf();
  if (!in) {
    fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
    return 1;
  }
  std::string text = source.str();
  text = replaced(text, "LEVELS", strip_words());
  text = replaced(text, "FINDINGS", finding_words());
  if (strcmp(argv[1], "bash") == 0) {
    text = replaced(text, "OPTIONS", bash_options());
    text = replaced(text, "EQUALS_CASES", bash_cases(true));
    text = replaced(text, "NEXT_CASES", bash_cases(false));
  } else {
    text = replaced(text, "ARGUMENTS", zsh_arguments());
  }
  if (text.find('@') != std::string::npos) {
    fprintf(stderr, "%s: %s: a name in @...@ that is not known\n", argv[0], argv[2]);
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
    return 1;
  }
  return 0;
}
