// Shared by the fuzz targets: what chunkwarden's --report and --json lines
// say about each file, read strictly.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// What a FILE line or a JSON file record says about one file.
struct file_record {
  std::string file;
  long status = -1;
  std::vector<std::string> findings;
};

// One line (without its newline) as one JSON value by the grammar of JSON
// text, whitespace included, strings in valid UTF-8 without raw control
// characters; the value must be an object without a repeated member.
// False when it is anything else.  *is_file is set when the object is a
// file record (a "findings" member and no "chunk" member), which is then
// put in *record: its "file" and integer "status" are required (false
// without them), and "findings" must be an array of strings.
bool parse_json_record(const char *line, size_t size, bool *is_file, file_record *record);

// True when a --report line is a FILE line and not the summary line of a
// chunk that is named FILE: "FILE ", two hex digits of either case and a
// space, where a summary line has its reason word (ERR, SKP, OK ...).
// parse_file_line then holds it to the format.
bool is_file_line(const char *line, size_t size);

// A FILE line ("FILE 1c length,truncated,unreadable name") into *record;
// false when the line is not one: two lowercase hex digits, a findings list
// of known words in their order ("ok" alone for none), a name.
bool parse_file_line(const char *line, size_t size, file_record *record);

// True when the findings name exactly the status bits that have a word
// (crc, length, too-far-back, truncated, unreadable, write-error,
// unexpected), in the order of the FILE line, and "ok" stands alone for an
// empty list.
bool findings_match_status(const file_record &record);
