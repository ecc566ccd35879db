// Fuzz target: chunkwarden's whole-file path.
//
// The first byte of the input chooses the options, the mode, whether a
// corrected copy is written and whether two files are processed in one run
// (see fuzz_input.h); the rest is the file.  With two files the first part
// is checked without an output, and the second, which then finds the IDAT
// length list the first one left, is the file that may be written.
//
// The modes that show results differently (--report, --json,
// --keep-partial) run on files held in memory, as the plain one does; the
// disk modes (--in-place, --mkdir) write the files into a folder of this
// process's own and run the program's own file openers on them.
//
// Every run is made three times: with the program's zlib check, with the
// one-byte reference check (the run's reference_engine hook), and with the
// image data checked on a second thread beside the decode wherever that is
// allowed (the force_concurrent hook; in memory the thread reads the
// input's bytes through the input_read_at hook): the exit code, the
// standard output, the standard error and the bytes written (on disk:
// every file the folder holds afterwards) must be the same.
//
// What each run must show on its own:
// - every FILE line (--report) and every JSON line (--json, each one
//   parsed strictly) is well formed, there is one file record per file, in
//   order, and its status is the status of that file in the run, with the
//   findings that status says;
// - a copy is kept when the file could be read (its status below 16), and
//   only then unless --keep-partial;
// - on disk: no other file is left in the folder (no staged copy), an input
//   that could not be read is byte for byte as it was, --mkdir made the
//   folders of a copy it kept, and an input is changed only in place.
//
// With --salvage, a file that could not be read may have a copy that says
// "salvaged": it must decode with libpng, have the input's width and
// height, and its first rows, up to the count reported, must be the rows
// libpng itself decodes from the input, as the corrections of --correct
// leave it, before it fails.  It is the one copy
// whose image data is not the input's own bytes.
//
// The input's image, where libpng decodes it, is also written again as a
// twin of IDAT chunks and damaged by the target itself, and the salvaged
// copy of the damaged twin held to the twin: every pixel it shows past the
// damage must be the twin's (see check_damaged_twin).
//
// With a copy written and the file's status below 16, the copy must decode
// with libpng, and chunkwarden run on the copy alone with the same option
// set must write the same bytes and exit 0 (or 1 for an animation whose
// broken frame stream was kept as it came; an animation whose chunks were
// mended may take one more run to settle).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <png.h>
#include <zlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/run.h"
#include "correct/correct.h"
#include "correct/transfer.h"
#include "ground/chunk_types.h"
#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/file.h"
#include "fuzz_input.h"
#include "memory_png.h"
#include "png_builder.h"
#include "private_folder.h"
#include "report_lines.h"
#include "run.h"

using namespace chunkwarden;

namespace {

constexpr const char *FIRST_NAME = "fuzz-first.png";
constexpr const char *INPUT_NAME = "fuzz-input.png";
constexpr const char *OUTPUT_NAME = "fuzz-output.png";
// Under the folder, the folders --mkdir makes for the copy.
constexpr const char *MADE_FOLDER = "made";
constexpr const char *MADE_PATH = "made/deeper";

struct bytes_view {
  const uint8_t *data;
  size_t size;
};

// What the openers hand to file_init, by file name.
bytes_view first_file;
bytes_view input_file;
char *output_data;
size_t output_size;

FILE *open_memory_input(file *f) {
  const bytes_view &v = strcmp(f->file_name, FIRST_NAME) == 0 ? first_file : input_file;
  return open_bytes(v.data, v.size);
}

// The second thread's read of an input held in memory.
ssize_t read_memory_at(void *, const file *f, void *buffer, size_t length, int64_t offset) {
  const bytes_view &v = strcmp(f->file_name, FIRST_NAME) == 0 ? first_file : input_file;
  if (offset < 0 || uint64_t(offset) >= v.size) return 0;
  const size_t n = std::min(length, size_t(v.size - uint64_t(offset)));
  memcpy(buffer, v.data + offset, n);
  return ssize_t(n);
}

FILE *open_memory_output(file *) {
  free(output_data);
  output_data = nullptr;
  output_size = 0;
  return open_memstream(&output_data, &output_size);
}

// A copy the program does not keep is no copy at all, as on a disk.
int close_memory_output(file *f, bool keep) {
  const int failed = fclose(f->out);
  if (!keep) {
    free(output_data);
    output_data = nullptr;
    output_size = 0;
  }
  return failed != 0 ? EIO : 0;
}

// The folder of the disk modes: emptied after every run.
const std::string &the_folder() { return private_folder("fuzz-chunkwarden"); }

// Everything the folder holds, by the path under it; a folder's entry is
// "/" (no file has that content: a PNG written there is never one byte).
using folder_state = std::map<std::string, std::string>;

void read_folder(const std::string &path, const std::string &under, folder_state *state) {
  DIR *d = opendir(path.c_str());
  if (d == nullptr) abort();
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string child = path + "/" + e->d_name, name = under + e->d_name;
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) abort();
    if (S_ISDIR(st.st_mode)) {
      (*state)[name] = "/";
      read_folder(child, name + "/", state);
    } else {
      const fx::bytes b = fx::read_file(child);
      (*state)[name] = std::string(b.begin(), b.end());
    }
  }
  closedir(d);
}

// The status of each file of a run, in the order the files were checked.
struct file_status {
  std::string name;
  int status;
};
std::vector<file_status> statuses;

// one_file, with the bits of this file alone kept (the run record holds
// the OR of all files).
void one_file_kept(global *g, const char *file_name, const char *out_name, const char *conflict) {
  const int32_t before = g->status_code;
  g->status_code = 0;
  one_file(g, file_name, out_name, conflict);
  statuses.push_back({file_name, int(g->status_code)});
  g->status_code |= before;
}

// Where one run's files are and what it asks.
struct run_setup {
  const bytes_view *first; // null: one file
  bytes_view input;
  size_t option_set;
  size_t mode;
  bool write;
};

bool on_disk(const run_setup &s) { return fx::fuzz_modes[s.mode].disk != nullptr; }
bool in_place(const run_setup &s) {
  return on_disk(s) && strcmp(fx::fuzz_modes[s.mode].disk, "--in-place") == 0;
}
bool shows(const run_setup &s, const char *option) {
  for (const char *const *o = fx::fuzz_modes[s.mode].shown; *o != nullptr; ++o)
    if (strcmp(*o, option) == 0) return true;
  return false;
}

// The names of the run's files: bare names in memory, paths in the folder
// on disk.
std::string name_of(const run_setup &s, const char *name) {
  return on_disk(s) ? the_folder() + "/" + name : name;
}
std::string output_of(const run_setup &s) {
  if (!on_disk(s)) return OUTPUT_NAME;
  return the_folder() + "/" + MADE_PATH + "/" + OUTPUT_NAME;
}

// One run of the command line: the first file (when given) without an
// output, then the input, written when asked, with the chosen zlib check.
// In memory the copy is left in output_data/output_size; on disk the
// files are written into the folder first.
enum check_kind { CHECK_PROGRAM, CHECK_REFERENCE, CHECK_BESIDE };

int run_once(const run_setup &s, check_kind check, const output_sink &sink) {
  if (s.first != nullptr) first_file = *s.first;
  input_file = s.input;
  const std::string first = name_of(s, FIRST_NAME), input = name_of(s, INPUT_NAME);
  const std::string out_option = "--out=" + output_of(s);
  if (on_disk(s)) {
    if (s.first != nullptr)
      fx::write_file(first, fx::bytes(s.first->data, s.first->data + s.first->size));
    fx::write_file(input, fx::bytes(s.input.data, s.input.data + s.input.size));
  }

  std::vector<const char *> argv{"chunkwarden"};
  // In place, --salvage needs --backup, whose file the folder check would
  // not expect: it is left out there.
  for (const char *const *o = fx::fuzz_option_sets[s.option_set]; *o != nullptr; ++o)
    if (!in_place(s) || strcmp(*o, "--salvage") != 0) argv.push_back(*o);
  for (const char *const *o = fx::fuzz_modes[s.mode].shown; *o != nullptr; ++o)
    argv.push_back(*o);
  if (on_disk(s)) argv.push_back(fx::fuzz_modes[s.mode].disk);
  if (s.first != nullptr) argv.push_back(first.c_str());
  if (s.write && !in_place(s)) argv.push_back(out_option.c_str());
  argv.push_back(input.c_str());
  const int argc = int(argv.size());
  argv.push_back(nullptr);
  run_hooks hooks{};
  if (!on_disk(s)) hooks.open = {open_memory_input, open_memory_output, close_memory_output};
  hooks.reference_engine = check == CHECK_REFERENCE;
  hooks.force_concurrent = check == CHECK_BESIDE;
  if (check == CHECK_BESIDE && !on_disk(s)) hooks.input_read_at = read_memory_at;
  hooks.sink = sink;
  statuses.clear();
  return run_command_line(argc, const_cast<char **>(argv.data()), one_file_kept, &hooks);
}

// Everything one run showed: exit code, standard output and error, the
// status of each file, and the copy (in memory; has_copy false when none
// was kept) or the folder's files (on disk).
struct outcome {
  int code = -1;
  std::string out, err;
  std::vector<file_status> statuses;
  bool has_copy = false;
  std::string copy;
  folder_state files;
};

// run_once with the chosen zlib check, its lines and messages caught in
// memory streams handed to the run.
outcome run_caught(const run_setup &s, check_kind check) {
  outcome o;
  free(output_data);
  output_data = nullptr;
  output_size = 0;

  char *out_data = nullptr, *err_data = nullptr;
  size_t out_size = 0, err_size = 0;
  FILE *out = open_memstream(&out_data, &out_size);
  FILE *err = open_memstream(&err_data, &err_size);
  if (out == nullptr || err == nullptr) abort();
  o.code = run_once(s, check, output_sink{out, err});
  fclose(out);
  fclose(err);
  o.out = text_of(out_data, out_size);
  o.err = text_of(err_data, err_size);
  o.statuses = statuses;

  if (on_disk(s)) {
    read_folder(the_folder(), "", &o.files);
    empty_folder(the_folder(), false);
  } else {
    o.has_copy = output_data != nullptr; // the memory stream was closed by the program
    o.copy = text_of(output_data, output_size);
    output_data = nullptr;
    output_size = 0;
  }
  return o;
}

void show(const char *what, const std::string &text) {
  fprintf(stderr, "%s (%zu bytes):\n%.*s\n", what, text.size(),
          int(text.size() > 4000 ? 4000 : text.size()), text.c_str());
}

[[noreturn]] void fail(const char *why, const outcome &o) {
  fprintf(stderr, "%s (exit code %d)\n", why, o.code);
  show("standard output", o.out);
  show("standard error", o.err);
  abort();
}

// The run with the program's check, after holding it to the reference run;
// aborts when the two differ in anything they show.
void hold_to(const outcome &ref, const outcome &got, const char *which) {
  const bool same_copy = ref.has_copy == got.has_copy && ref.copy == got.copy;
  if (ref.code != got.code || ref.out != got.out || ref.err != got.err || !same_copy ||
      ref.files != got.files) {
    fprintf(stderr, "%s differs from the reference: exit code %d (reference) and %d; copies %s\n",
            which, ref.code, got.code, same_copy && ref.files == got.files ? "the same" : "differ");
    show("reference standard output", ref.out);
    show("standard output", got.out);
    show("reference standard error", ref.err);
    show("standard error", got.err);
    abort();
  }
}

outcome run_both(const run_setup &s) {
  const outcome ref = run_caught(s, CHECK_REFERENCE);
  outcome got = run_caught(s, CHECK_PROGRAM);
  hold_to(ref, got, "the program's zlib check");
  hold_to(ref, run_caught(s, CHECK_BESIDE), "the check beside the decode");
  return got;
}

// The lines of standard output, without their newlines; the last one must
// end with a newline too.
std::vector<std::string> lines_of(const outcome &o) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < o.out.size()) {
    const size_t nl = o.out.find('\n', start);
    if (nl == std::string::npos) fail("standard output does not end with a newline", o);
    lines.push_back(o.out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The FILE lines or JSON file records against the status of each file.
void check_records(const run_setup &s, const outcome &o) {
  const bool json = shows(s, "--json"), report = shows(s, "--report");
  if (!json && !report) return;
  std::vector<file_record> records;
  for (const std::string &line : lines_of(o)) {
    file_record r;
    bool is_file = false;
    if (json) {
      if (!parse_json_record(line.data(), line.size(), &is_file, &r))
        fail(("not a JSON record: " + line).c_str(), o);
      for (const std::string &f : r.findings)
        if (f == "ok") fail(("\"ok\" among the findings: " + line).c_str(), o);
    } else {
      is_file = is_file_line(line.data(), line.size());
      if (is_file && !parse_file_line(line.data(), line.size(), &r))
        fail(("not a FILE line: " + line).c_str(), o);
    }
    if (!is_file) continue;
    if (!findings_match_status(r)) fail(("findings that are not the status: " + line).c_str(), o);
    records.push_back(r);
  }
  if (records.size() != o.statuses.size()) fail("not one file record for each file", o);
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].file != o.statuses[i].name || records[i].status != o.statuses[i].status)
      fail(("a file record that is not the file's status: " + records[i].file).c_str(), o);
}

// The listing held to the file's bytes: each CHUNK line's offset, length
// field, type and CRC word are what the input holds there, offsets rise,
// and the words that stand for no bytes go with their fates.  A file whose
// signature shows a text-mode transfer is listed at offsets of its own
// bytes, but its length fields and CRCs were converted: only the order of
// its lines is held.
uint32_t be32_at(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void check_listing(const run_setup &s, const outcome &o) {
  bool listed = false;
  for (const char *const *opt = fx::fuzz_option_sets[s.option_set]; *opt != nullptr; ++opt)
    listed = listed || strcmp(*opt, "--list") == 0;
  if (!listed || shows(s, "--json")) return;
  const std::string first = name_of(s, FIRST_NAME);
  std::map<std::string, long long> last_offset;
  for (const std::string &line : lines_of(o)) {
    if (line.rfind("CHUNK ", 0) != 0) continue;
    std::istringstream words(line.substr(6));
    long long offset = -1;
    std::string type, crc, fate;
    unsigned long length = 0;
    if (!(words >> offset >> type >> length >> crc >> fate) || type.size() != 4)
      fail(("not a CHUNK line: " + line).c_str(), o);
    const std::string name = line.substr(line.rfind(' ') + 1);
    const bytes_view in = name == first && s.first != nullptr ? *s.first : s.input;
    auto seen = last_offset.find(name);
    if (seen != last_offset.end() && offset <= seen->second)
      fail(("CHUNK lines out of order: " + line).c_str(), o);
    last_offset[name] = offset;
    if (transfer_detect(in.data, in.size) != TRANSFER_NONE) continue;
    const bool supplied = fate == "supplied";
    if ((crc == "none") != supplied) fail(("a CRC of none that is no IEND of ours: " + line).c_str(), o);
    if (crc == "unknown" && fate != "stopped") fail(("an unknown CRC that did not stop: " + line).c_str(), o);
    if (supplied || crc == "unknown") continue;
    if (offset < 0 || uint64_t(offset) + 8 > in.size) fail(("a chunk past the end: " + line).c_str(), o);
    const uint8_t *const at = in.data + offset;
    if (be32_at(at) != length) fail(("a length that is not the file's: " + line).c_str(), o);
    if (crc == "corrected") continue; // the bytes the listing read are the corrected ones
    for (int i = 0; i < 4; ++i)
      if (type[size_t(i)] != type_char(at[4 + i])) fail(("a type that is not the file's: " + line).c_str(), o);
    const uint64_t end = uint64_t(offset) + 12 + length;
    auto crc_matches_at = [&](uint64_t data) {
      return uint64_t(offset) + 12 + data <= in.size &&
             uint32_t(crc32(0, at + 4, uInt(data + 4))) == be32_at(at + 8 + data);
    };
    if (crc == "cut") {
      if (end <= in.size) fail(("a cut chunk that the file holds whole: " + line).c_str(), o);
    } else if (crc == "ok") {
      if (!crc_matches_at(length)) fail(("an ok CRC that does not match: " + line).c_str(), o);
    } else if (crc == "bad") {
      if (end > in.size || crc_matches_at(length)) fail(("a bad CRC that matches: " + line).c_str(), o);
    } else if (crc.rfind("repaired=", 0) == 0) {
      const uint64_t real = strtoull(crc.c_str() + 9, nullptr, 10);
      if (real == length || !crc_matches_at(real)) fail(("a repaired length where no CRC matches: " + line).c_str(), o);
    } else {
      fail(("an unknown CRC word: " + line).c_str(), o);
    }
  }
}

// The status of the file that may be written.
int input_status(const outcome &o) {
  if (o.statuses.empty()) fail("no file was checked", o);
  return o.statuses.back().status;
}

// The copy of the input, if one was kept: in memory, in the output folder,
// or the input itself when it was replaced in place.  False when there is
// none.
bool copy_of(const run_setup &s, const outcome &o, std::string *copy) {
  if (!on_disk(s)) {
    *copy = o.copy;
    return o.has_copy;
  }
  const auto at = o.files.find(in_place(s) ? INPUT_NAME : std::string(MADE_PATH) + "/" + OUTPUT_NAME);
  if (at == o.files.end()) return false;
  *copy = at->second;
  return !in_place(s) ||
         *copy != std::string(s.input.data, s.input.data + s.input.size);
}

// The folder after a disk run: the inputs, and the folders and the copy
// --mkdir makes; nothing else.  An input that could not be read is as it
// was, and so is every input that is not replaced in place.
void check_folder(const run_setup &s, const outcome &o) {
  for (const auto &[name, content] : o.files) {
    const bool known = name == INPUT_NAME || (s.first != nullptr && name == FIRST_NAME) ||
                       (!in_place(s) && (name == MADE_FOLDER || name == MADE_PATH ||
                                         name == std::string(MADE_PATH) + "/" + OUTPUT_NAME));
    if (!known) fail(("a file left in the folder: " + name).c_str(), o);
  }
  for (size_t i = 0; i < o.statuses.size(); ++i) {
    const bool is_first = s.first != nullptr && i == 0;
    const bytes_view v = is_first ? *s.first : s.input;
    const auto at = o.files.find(is_first ? FIRST_NAME : INPUT_NAME);
    if (at == o.files.end()) fail("an input is gone", o);
    const bool untouched = at->second == std::string(v.data, v.data + v.size);
    if (!untouched && (!in_place(s) || o.statuses[i].status >= 16))
      fail(("an input was changed: " + o.statuses[i].name).c_str(), o);
  }
}

} // namespace

// The entry points libFuzzer calls.
extern "C" int LLVMFuzzerInitialize(int *, char ***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Summary lines are caught in memory during each run; anything written
  // to the descriptor itself is dropped.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

namespace {

bool salvage_set(const run_setup &s) {
  if (in_place(s)) return false;
  for (const char *const *o = fx::fuzz_option_sets[s.option_set]; *o != nullptr; ++o)
    if (strcmp(*o, "--salvage") == 0) return true;
  return false;
}

// The rows of the input libpng decodes on its own, in order, until its
// first error; the width and height of its header.  Only for an image that
// is not interlaced.
struct own_decode {
  bool header = false;
  bool interlaced = false;
  uint32_t width = 0, height = 0;
  std::vector<std::string> rows;
};

struct memory_reader {
  const uint8_t *data;
  size_t size, at;
};

void read_memory(png_structp png, png_bytep out, png_size_t count) {
  memory_reader *m = static_cast<memory_reader *>(png_get_io_ptr(png));
  if (count > m->size - m->at) png_error(png, "end of the input");
  memcpy(out, m->data + m->at, count);
  m->at += count;
}

void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quiet_warning(png_structp, png_const_charp) {}

// Whether every chunk's length field, up to IEND or the end of the input,
// stays inside the input: libpng allocates a chunk's data before it reads
// it, and a damaged length would have it allocate gigabytes.
bool lengths_fit(const uint8_t *data, size_t size) {
  for (size_t at = 8; at + 8 <= size;) {
    const uint32_t length = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                            (uint32_t{data[at + 2]} << 8) | uint32_t{data[at + 3]};
    if (length > size) return false;
    if (memcmp(data + at + 4, "IEND", 4) == 0) break;
    at += 12 + size_t(length);
  }
  return true;
}

void decode_own(const uint8_t *data, size_t size, own_decode *d) {
  if (!lengths_fit(data, size)) return;
  memory_reader m{data, size, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (png == nullptr) return;
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row;
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &m, read_memory);
    png_read_info(png, info);
    d->header = true;
    d->width = png_get_image_width(png, info);
    d->height = png_get_image_height(png, info);
    d->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (!d->interlaced && d->height <= 4096) {
      row.resize(png_get_rowbytes(png, info));
      for (uint32_t y = 0; y < d->height; ++y) {
        png_read_row(png, row.data(), nullptr);
        d->rows.emplace_back(row.begin(), row.end());
      }
    }
  }
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
}

// The input with the corrections the program makes before it reads: a
// text-mode transfer undone, then the chunks the CRCs prove.
std::vector<uint8_t> corrected_input(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const transfer_kind kind = transfer_detect(bytes.data(), bytes.size());
  transfer_result undone;
  if (kind != TRANSFER_NONE && transfer_undo(kind, bytes.data(), bytes.size(), &undone) &&
      !undone.bytes.empty())
    bytes = undone.bytes;
  correct_result result;
  if (!bytes.empty()) correct_stream(bytes.data(), bytes.size(), &result);
  return bytes;
}

// A salvaged copy held to its rules; `reported` is the row count its line
// gave.
void check_salvaged(const run_setup &s, const outcome &o, const std::string &copy, long reported) {
  const fx::bytes copy_bytes(copy.begin(), copy.end());
  fx::bytes pixels;
  if (!fx::libpng_pixels(copy_bytes, &pixels)) fail("the salvaged copy does not decode", o);
  own_decode mine, input;
  decode_own(copy_bytes.data(), copy_bytes.size(), &mine);
  if (mine.interlaced) fail("the salvaged copy is interlaced", o);
  // --salvage corrects what it can first: its rows are those of the input
  // as corrected.
  const std::vector<uint8_t> corrected = corrected_input(s.input.data, s.input.size);
  decode_own(corrected.data(), corrected.size(), &input);
  if (!input.header) return; // libpng cannot read the header as the input has it
  if (mine.width != input.width || mine.height != input.height)
    fail("the salvaged copy is not the size of the image", o);
  if (input.interlaced) return;
  const size_t same = std::min(input.rows.size(), size_t(reported));
  for (size_t y = 0; y < same && y < mine.rows.size(); ++y)
    if (mine.rows[y] != input.rows[y]) fail("a salvaged row is not the one libpng decodes", o);
}

// ---- a damaged twin ----------------------------------------------------------
//
// The input's image, where libpng decodes it (not a palette, not
// interlaced), is written again as a twin: each row with a filter, the
// stream compressed by zlib and cut into IDAT chunks, all chosen from the
// input's bytes.  One chunk of the twin is then damaged as storage and
// transfers damage files (bytes zeroed or changed, its CRC left as it was,
// or the chunk lost) and the damaged file salvaged: the copy must decode,
// its rows up to the count reported must be the twin's, and every pixel
// after them the twin's or the fill.  This is where the resynchronisation
// past the damage is held to what the file was.

// Bytes of the input taken in turn, for the twin's choices (0 when spent).
struct chooser {
  const uint8_t *data;
  size_t size, at;
  unsigned next() { return at < size ? data[at++] : 0; }
};

// The filtered rows of `pixels` (rows of `n` bytes), row y with
// filters[y % count], pixels of `bpp` bytes.
fx::bytes filter_rows(const fx::bytes &pixels, size_t n, uint32_t height, size_t bpp,
                      const std::vector<int> &filters) {
  fx::bytes out;
  out.reserve((n + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    const int f = filters[y % filters.size()];
    out.push_back(uint8_t(f));
    const uint8_t *const row = pixels.data() + size_t(y) * n, *const up = y > 0 ? row - n : nullptr;
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0, b = up != nullptr ? up[i] : 0,
                c = i >= bpp && up != nullptr ? up[i - bpp] : 0;
      int predict = 0;
      if (f == 1) predict = a;
      if (f == 2) predict = b;
      if (f == 3) predict = (a + b) / 2;
      if (f == 4) {
        const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
        predict = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out.push_back(uint8_t(row[i] - predict));
    }
  }
  return out;
}

void check_damaged_twin(const uint8_t *data, size_t size) {
  // The image: its header as the input has it, its rows as libpng gives
  // them (where every length field fits in the input).
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < 33 || memcmp(data, signature, 8) != 0 || memcmp(data + 12, "IHDR", 4) != 0) return;
  const uint32_t width = be32_at(data + 16), height = be32_at(data + 20);
  const int depth = data[24], color = data[25];
  if (data[28] != 0 || color == 3 || width == 0 || height == 0 || width > 512 || height > 512) return;
  own_decode input;
  decode_own(data, size, &input);
  if (!input.header || input.rows.size() != height) return;
  fx::bytes pixels;
  for (const std::string &row : input.rows) pixels.insert(pixels.end(), row.begin(), row.end());
  const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  if (color > 6 || channels[color] == 0) return;
  const size_t bits = size_t(channels[color]) * size_t(depth);
  const size_t n = (size_t(width) * bits + 7) / 8;
  if (pixels.size() != n * height) return;

  // The twin repeats the image's rows, each time with a few bytes of
  // noise: a stream long enough to pass the damage in, matches and
  // literals both.
  chooser pick{data, size, 33};
  // At most 48 KiB of rows: the check stays a small part of each run.
  constexpr size_t most = 48 * 1024;
  if (n * height > most) return;
  const uint32_t repeats =
      std::max<uint32_t>(1, std::min<uint32_t>(1 + pick.next() % 16, uint32_t(most / (n * height))));
  const uint32_t tall = height * repeats;
  fx::bytes image;
  for (uint32_t k = 0; k < repeats; ++k) image.insert(image.end(), pixels.begin(), pixels.end());
  for (size_t i = pick.next(); i < image.size(); i += 1 + pick.next() * 4) image[i] ^= uint8_t(pick.next() | 1);
  pixels = image;
  std::vector<int> filters;
  for (unsigned k = 1 + pick.next() % 4; k > 0; --k) filters.push_back(int(pick.next() % 5));
  const int level = 1 + int(pick.next() % 9);
  const fx::bytes stream =
      fx::deflate_with(filter_rows(pixels, n, tall, bits >= 8 ? bits / 8 : 1, filters), 15, level);
  const size_t piece = 8 + pick.next() * 2;
  // The first chunk holds a quarter of the stream at least: rows before
  // the damage, so that the copy is spliced from the file's own bytes.
  std::vector<size_t> sizes{std::max(piece, stream.size() / 4)};
  for (size_t at = sizes[0]; at < stream.size(); at += piece) sizes.push_back(piece);
  if (sizes.size() < 3) return;
  fx::png twin;
  twin.ihdr(width, tall, depth, color, 0).idats(stream, sizes).iend();
  fx::bytes damaged = twin.data;
  std::vector<fx::chunk_at> idat;
  for (const fx::chunk_at &c : fx::chunks_of(damaged))
    if (c.type == "IDAT") idat.push_back(c);
  const size_t k = 1 + pick.next() % (idat.size() - 2);
  const fx::chunk_at &hit = idat[k];
  // Zeroed, changed, lost, or changed in two chunks.
  const unsigned kind = pick.next() % 4;
  // Three bytes at least: more than the corrections take back.
  const size_t from = pick.next() % hit.length, length = 3 + pick.next() * 2;
  for (size_t i = from; i < from + length && i < hit.length; ++i) {
    uint8_t &b = damaged[hit.offset + 8 + i];
    b = kind == 0 ? 0 : uint8_t(b ^ (0x5b + i));
  }
  if (kind == 3) {
    const fx::chunk_at &later = idat[k + 1 + pick.next() % (idat.size() - 1 - k)];
    for (size_t i = 0; i < 3 && i < later.length; ++i) damaged[later.offset + 8 + i] ^= 0xa5;
  }
  if (kind == 2) damaged.erase(damaged.begin() + long(hit.offset), damaged.begin() + long(hit.offset + 12 + hit.length));

  // On disk (--mkdir): a copy made row by row through libpng's writer is
  // cut to its start first, which a stream in memory cannot be.
  const run_setup s{nullptr, bytes_view{damaged.data(), damaged.size()}, 3, 5, true};
  const outcome o = run_caught(s, CHECK_PROGRAM);
  std::string copy;
  if (!copy_of(s, o, &copy)) return;
  const size_t line = o.err.rfind(": salvage: ");
  // Damage the corrections took back, or that the stream does not feel:
  // the file was read, and the rest of the target holds such copies.
  if (line == std::string::npos || o.err.find(": copy written", line) == std::string::npos) return;
  // R rows recovered, then U decoded but unverified (where no CRC failed,
  // say), which nothing holds to the twin.
  long rows = -1, unverified = 0;
  if (sscanf(o.err.c_str() + line, ": salvage: %ld of", &rows) != 1 || rows < 0) fail("no row count", o);
  const size_t counts = o.err.find("CRCs), ", line);
  if (counts != std::string::npos &&
      sscanf(o.err.c_str() + counts, "CRCs), %ld decoded but unverified", &unverified) != 1)
    unverified = 0;
  fx::bytes got;
  if (!fx::libpng_pixels(fx::bytes(copy.begin(), copy.end()), &got))
    fail("the salvaged copy of the twin does not decode", o);
  if (got.size() != pixels.size()) fail("the salvaged copy of the twin is not its size", o);
  auto pixel = [&](const fx::bytes &of, uint32_t y, uint32_t x) {
    uint64_t v = 0;
    const uint8_t *const row = of.data() + size_t(y) * n;
    for (size_t b = x * bits; b < (x + 1) * bits; ++b) v = v << 1 | ((row[b / 8] >> (7 - b % 8)) & 1);
    return v;
  };
  for (uint32_t y = 0; y < tall; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint64_t g = pixel(got, y, x), w = pixel(pixels, y, x);
      if (long(y) >= rows && long(y) < rows + unverified) continue;
      if (long(y) < rows ? g != w : g != 0 && g != w)
        fail(long(y) < rows ? "a recovered row of the damaged twin is not the twin's"
                            : "a pixel shown past the damage is not the twin's",
             o);
    }
}

} // namespace

namespace {

// The line that says what a file that is not a PNG starts like follows
// that file's error line for a wrong signature, and only the file whose
// first eight bytes are not the signature has one.
void check_kind_lines(const run_setup &s, const outcome &o) {
  static const char kind[] = ": not a PNG file: it starts like ";
  static const char signature[] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  const std::string input = name_of(s, INPUT_NAME);
  for (size_t at = o.err.find(kind); at != std::string::npos; at = o.err.find(kind, at + 1)) {
    const size_t start = at == 0 ? 0 : o.err.rfind('\n', at - 1) + 1;
    const std::string name = o.err.substr(start, at - start);
    const std::string error = name + ": libpng error: not a PNG (signature)\n";
    if (start < error.size() || o.err.compare(start - error.size(), error.size(), error) != 0)
      fail(("a kind line without the error line of its signature: " + name).c_str(), o);
    if (name == input && s.input.size >= 8 && memcmp(s.input.data, signature, 8) == 0)
      fail("a kind line for a file with the PNG signature", o);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fx::fuzz_case c;
  if (!fx::fuzz_case_of(data, size, &c)) return 0;
  const bytes_view first{c.first, c.first_size};
  const run_setup s{c.two_files ? &first : nullptr, bytes_view{c.input, c.input_size},
                    c.option_set, c.mode, c.write};

  check_damaged_twin(c.input, c.input_size);
  const outcome got = run_both(s);
  if (got.code < 0 || got.code > 127) abort();
  if (got.statuses.size() != (c.two_files ? 2u : 1u)) fail("not every file was checked", got);
  check_records(s, got);
  check_listing(s, got);
  check_kind_lines(s, got);
  if (on_disk(s)) check_folder(s, got);
  const int status = input_status(got);
  std::string copy;
  const bool has_copy = copy_of(s, got, &copy);
  // A copy is kept of a file that could be read, and of one that could not
  // only with --keep-partial.  In place, a file that is already clean is
  // left as it is, so it has no copy to find.
  if (c.write && !in_place(s) && status < 16 && !has_copy)
    fail("no copy of a file that could be read", got);
  // The salvage line of the file that may be written: the last one.
  const size_t line = got.err.rfind(": salvage: ");
  const bool salvaged = line != std::string::npos &&
                        got.err.find(": copy written", line) != std::string::npos;
  if (salvaged && !salvage_set(s)) fail("a salvage without --salvage", got);
  if (status >= 16 && has_copy && salvaged) {
    long reported = 0;
    const size_t count = got.err.find(" rows recovered", line);
    if (count != std::string::npos) {
      const size_t of = got.err.rfind(" of ", count);
      const size_t start = got.err.rfind(' ', of - 1);
      reported = strtol(got.err.c_str() + start + 1, nullptr, 10);
    }
    check_salvaged(s, got, copy, reported);
    return 0;
  }
  if (status >= 16 && has_copy && !shows(s, "--keep-partial"))
    fail("a copy of a file that could not be read", got);
  if (!has_copy || status >= 16) return 0;

  // The copy chunkwarden says it could read.
  const fx::bytes copy_bytes(copy.begin(), copy.end());
  if (!fx::libpng_decodes(copy_bytes)) fail("the copy does not decode", got);
  const run_setup again_setup{nullptr, bytes_view{copy_bytes.data(), copy_bytes.size()},
                              c.option_set, 0, true};
  const outcome again = run_both(again_setup);
  // A frame stream that no window decodes is kept as it came: the copy of
  // an animation may show the too-far-back bit then, and nothing else.  (It
  // may show it when the file did not: a chunk dropped between two fdAT
  // chunks makes them one frame stream in the copy.)
  const bool animated = copy.find("fdAT") != std::string::npos;
  const bool kept_frame = (again.code & ~1) == 0 && animated;
  if (again.code != 0 && !kept_frame) fail("the copy is not clean", again);
  if (!again.has_copy) fail("no copy of the copy", again);
  if (again.copy == copy) return 0;
  // The parts of a frame's stream are found by their length fields as
  // they stand: in a file whose chunk lengths were mended (0x04) or whose
  // chunks were dropped from between fdAT chunks (with a CRC fault, 0x02),
  // a frame kept as it came may read as a whole stream in the copy, and be
  // repaired there.  The copy of that copy is the last change.
  if ((status & 6) == 0 || !animated)
    fail("the copy of the copy differs", again);
  const fx::bytes second(again.copy.begin(), again.copy.end());
  const outcome third =
      run_both(run_setup{nullptr, bytes_view{second.data(), second.size()}, c.option_set, 0, true});
  if ((third.code & ~1) != 0 || !third.has_copy || third.copy != again.copy)
    fail("the copy of the copy of an animation differs", third);
  return 0;
}
