/*
 * Turns one report line, in JSON or FILE form, into a file_record, and checks that a record's
 * finding words add up to its status. parse_json_record runs a json_reader over the line, which
 * keeps the members a file record needs and only validates the others; parse_file_line cuts a FILE
 * line at fixed offsets and at spaces. Both reset the record first and fill it as they go, so a
 * failed parse can leave it partly filled. findings_match_status works on a record from either
 * parser and relies on finding_words for both the order of the words and their bits.
 */
#include "report_lines.h"

#include <cstring>
#include <iterator>

namespace {

// The words of the findings list, in the order the FILE line gives them,
// with the status bit each one stands for (0: a word without a bit).
struct finding_word {
  const char *word;
  long bit;
};
// The position in this array is what fixes the order, not the bit: too-far-back (0x01) comes after
// length (0x04). Moving an entry changes which lists findings_match_status accepts.
constexpr finding_word finding_words[] = {
    {"crc", 0x02},         {"corrected", 0},    {"correctable", 0},     {"length", 0x04},    {"too-far-back", 0x01}, {"check-bits", 0},
    {"optimized", 0},      {"dropped", 0},      {"trimmed", 0},         {"truncated", 0x08},
    {"unreadable", 0x10},  {"write-error", 0x20}, {"unexpected", 0x40}, {"salvaged", 0},
    {"salvaged-unverified", 0},
};

// A recursive descent over one JSON text; `at` moves past what was read.
struct json_reader {
  const unsigned char *at;
  const unsigned char *end;
  // Open arrays and objects. It bounds the recursion, and is not restored when a method fails: a
  // false return ends the whole parse.
  int depth;

  bool more() const { return at < end; }
  void skip_space() {
    while (more() && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
  }
  bool take(char c) {
    if (!more() || *at != static_cast<unsigned char>(c)) return false;
    ++at;
    return true;
  }
  // Matches a prefix only: in "trueX" it takes four bytes, and the caller then fails on the X,
  // where it wants a comma, a closing bracket or the end.
  bool literal(const char *word) {
    const size_t n = strlen(word);
    if (size_t(end - at) < n || memcmp(at, word, n) != 0) return false;
    at += n;
    return true;
  }

  // One UTF-8 sequence: no overlong forms, no surrogates, nothing above
  // U+10FFFF.
  bool utf8(std::string *out) {
    // The caller has already seen that a byte is there and that it is 0x80 or above.
    const unsigned b = *at;
    int length;
    unsigned lo = 0x80, hi = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (b >= 0xc2 && b <= 0xdf) {
      length = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      length = 3;
      // Only the second byte has a narrowed range: after e0 it starts at a0 (U+0800), after ed it
      // stops at 9f (U+D7FF, just below the surrogates), after f0 it starts at 90 (U+10000) and
      // after f4 it stops at 8f (U+10FFFF).
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      length = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (end - at < length || at[1] < lo || at[1] > hi) return false;
    for (int i = 2; i < length; ++i)
      if ((at[i] & 0xc0) != 0x80) return false;
    out->append(reinterpret_cast<const char *>(at), size_t(length));
    at += length;
    return true;
  }

  // A string; escapes of code points are kept as written (\uXXXX), which
  // is all the comparisons here need.
  bool string(std::string *out) {
    if (!take('"')) return false;
    while (more()) {
      const unsigned char c = *at;
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      ++at;
      if (c != '\\') {
        out->push_back(char(c));
        continue;
      }
      if (!more()) return false;
      const unsigned char e = *at++;
      const char *simple = strchr("\"\\/bfnrt", e);
      // strchr also finds the terminating NUL, so a zero byte after the backslash has to be ruled
      // out here. The two strings run in parallel: 'n' is at index 5 of the first, and decoded[5]
      // is a newline.
      if (e != 0 && simple != nullptr) {
        static const char decoded[] = "\"\\/\b\f\n\r\t";
        out->push_back(decoded[simple - "\"\\/bfnrt"]);
      } else if (e == 'u') {
        if (end - at < 4) return false;
        for (int i = 0; i < 4; ++i)
          if (!isxdigit_ascii(at[i])) return false;
        out->append("\\u").append(reinterpret_cast<const char *>(at), 4);
        at += 4;
      } else {
        return false;
      }
    }
    return false;
  }
  static bool isxdigit_ascii(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  bool digit() const { return more() && *at >= '0' && *at <= '9'; }
  bool digits() {
    if (!digit()) return false;
    while (digit()) ++at;
    return true;
  }

  // A number; *integer is its value when it is a plain integer of at most
  // 18 digits, -1 otherwise.
  bool number(long *integer) {
    const unsigned char *start = at;
    const bool negative = take('-');
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (take('0')) {
      if (digit()) return false;
    } else if (!digits()) {
      return false;
    }
    const unsigned char *whole_end = at;
    bool plain = true;
    if (take('.')) {
      plain = false;
      if (!digits()) return false;
    }
    if (more() && (*at == 'e' || *at == 'E')) {
      plain = false;
      ++at;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    *integer = -1;
    const unsigned char *first = start + (negative ? 1 : 0);
    // Eighteen digits stay below 10^18, which a 64-bit long holds, so the loop cannot overflow
    // there. "28" gives 28, while "-3", "2.0" and "1e2" are valid numbers that leave -1.
    if (plain && !negative && whole_end - first <= 18) {
      long v = 0;
      for (const unsigned char *p = first; p < whole_end; ++p) v = v * 10 + (*p - '0');
      *integer = v;
    }
    return true;
  }

  // Checks one value of any kind and drops it. Nested objects come through here with null
  // pointers, so they get the same check for repeated members but never fill the record.
  bool value() {
    std::string ignored;
    long n;
    if (!more()) return false;
    switch (*at) {
    case '{': return object(nullptr, nullptr);
    case '[': return array(nullptr);
    case '"': return string(&ignored);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number(&n);
    }
  }

  // An array; with `strings`, every element must be a string and is kept.
  bool array(std::vector<std::string> *strings) {
    // Arrays and objects share the count: 64 nested levels pass and the 65th fails.
    if (!take('[') || ++depth > 64) return false;
    skip_space();
    if (take(']')) return --depth, true;
    for (;;) {
      skip_space();
      if (strings != nullptr) {
        std::string s;
        if (!string(&s)) return false;
        strings->push_back(s);
      } else if (!value()) {
        return false;
      }
      skip_space();
      if (take(']')) return --depth, true;
      // After a comma the loop demands another element, so "[1,]" fails when value meets the
      // bracket.
      if (!take(',')) return false;
    }
  }

  // An object; with `record`, the members of a file record are kept and
  // *is_file says whether it is one.
  bool object(bool *is_file, file_record *record) {
    if (!take('{') || ++depth > 64) return false;
    std::vector<std::string> keys;
    bool has_chunk = false, has_findings = false, has_file = false, has_status = false;
    skip_space();
    if (!take('}')) {
      for (;;) {
        skip_space();
        std::string key;
        if (!string(&key)) return false;
        // Keys are compared with escapes as written, by a linear search that suits objects with
        // few members.
        for (const std::string &k : keys)
          if (k == key) return false;
        keys.push_back(key);
        skip_space();
        if (!take(':')) return false;
        skip_space();
        // A "file" that is not a string falls through to value(): it is valid JSON, but has_file
        // stays false and a file record is then refused below.
        if (record != nullptr && key == "file" && more() && *at == '"') {
          has_file = string(&record->file);
          if (!has_file) return false;
        } else if (record != nullptr && key == "status" && more() && *at != '"' && *at != '[' &&
                   *at != '{') {
          if (!number(&record->status)) return false;
          // number leaves -1 for negative, fractional or very long numbers, which therefore do not
          // count as a status.
          has_status = record->status >= 0;
        } else if (record != nullptr && key == "findings") {
          // Members may come in any order, so it is not yet known whether a "chunk" member
          // follows; the list must hold strings either way.
          if (!array(&record->findings)) return false;
          has_findings = true;
        } else {
          if (!value()) return false;
          has_chunk = has_chunk || key == "chunk";
        }
        skip_space();
        if (take('}')) break;
        if (!take(',')) return false;
      }
    }
    --depth;
    if (is_file != nullptr) {
      *is_file = has_findings && !has_chunk;
      // Decided only after the closing brace, when all members have been seen.
      if (*is_file && (!has_file || !has_status)) return false;
    }
    return true;
  }
};

} // namespace

// *is_file is written only when the object has been read to its closing brace; after an earlier
// failure it still holds the caller's value.
bool parse_json_record(const char *line, size_t size, bool *is_file, file_record *record) {
  *record = file_record{};
  json_reader r{reinterpret_cast<const unsigned char *>(line),
                reinterpret_cast<const unsigned char *>(line) + size, 0};
  r.skip_space();
  if (!r.more() || *r.at != '{' || !r.object(is_file, record)) return false;
  r.skip_space();
  return !r.more();
}

bool is_file_line(const char *line, size_t size) {
  // The size test comes first so that the indexes up to 7 stay inside the line.
  return size > 8 && memcmp(line, "FILE ", 5) == 0 &&
         json_reader::isxdigit_ascii(static_cast<unsigned char>(line[5])) &&
         json_reader::isxdigit_ascii(static_cast<unsigned char>(line[6])) && line[7] == ' ';
}

bool parse_file_line(const char *line, size_t size, file_record *record) {
  *record = file_record{};
  const std::string text(line, size);
  auto lower = [](char c) { return c < 'A' || c > 'F'; }; // of a hex digit
  // Eleven is the shortest line possible: eight characters up to the list, then one for a word, a
  // space and one for the name.
  if (text.size() < 11 || !is_file_line(line, size) || !lower(text[5]) || !lower(text[6]))
    return false;
  record->status = std::stol(text.substr(5, 2), nullptr, 16);
  // Only the first space after the list separates, so a name may contain spaces itself.
  const size_t space = text.find(' ', 8);
  if (space == std::string::npos || space + 1 == text.size()) return false;
  const std::string list = text.substr(8, space - 8);
  record->file = text.substr(space + 1);
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    // For the last word comma is npos, and substr cuts the huge count down to the end of the list.
    // Words are taken as they come, even empty ones; findings_match_status looks them up.
    record->findings.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// For "length,truncated,unreadable" the bits are 0x04 + 0x08 + 0x10 = 0x1c, so the status has to
// be 0x1c. A status bit that has no word makes the comparison fail.
bool findings_match_status(const file_record &record) {
  const std::vector<std::string> &f = record.findings;
  if (f.size() == 1 && f[0] == "ok") return record.status == 0;
  long bits = 0;
  size_t next_word = 0; // words come in the table's order, each once
  for (const std::string &word : f) {
    // The search starts after the previous match, so a repeated or misplaced word runs off the
    // table: in "crc" after "length" it starts at index 4 and never sees index 0.
    size_t w = next_word;
    while (w < std::size(finding_words) && word != finding_words[w].word) ++w;
    if (w == std::size(finding_words)) return false;
    bits |= finding_words[w].bit;
    next_word = w + 1;
  }
  return bits == record.status;
}
