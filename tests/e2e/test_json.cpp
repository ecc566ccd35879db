// --json: standard output as one JSON object per line, read back by a real
// JSON parser (Python's json module).  Every record must say what the text
// line says, and every file name must come back byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png_builder.h"
#include "run.h"

using fx::bytes;

namespace {

const std::string program = CHUNKWARDEN_BIN;

// Reads the NDJSON file named by argv[1] and writes each record back as
// the text line chunkwarden --report would print for it, the name as the
// bytes it decodes to.  Fails (exit 1) on anything that is not one JSON
// object per line with the members each kind of record must have.
const char *const to_text = R"PY(
import json, sys

def field(text):
    out = ''
    for c in text:
        if c in ' \t\n\v\f\r':
            out += '_'
        elif c.isascii() and c.isprintable():
            out += c
        else:
            out += ''.join('\\%03o' % b for b in c.encode('utf-8', 'surrogateescape'))
    return out

data = open(sys.argv[1], 'rb').read()
assert data == b'' or data.endswith(b'\n'), 'unterminated record'
out = sys.stdout.buffer
for line in data.split(b'\n')[:-1]:
    r = json.loads(line.decode('utf-8'))
    assert isinstance(r, dict), line
    name = r['file'].encode('utf-8', 'surrogateescape')
    if 'chunk' not in r:
        assert sorted(r) == ['file', 'findings', 'status'], sorted(r)
        assert type(r['status']) is int and all(type(w) is str for w in r['findings'])
        words = ','.join(r['findings']) or 'ok'
        out.write(b'FILE %02x %s ' % (r['status'], words.encode()) + name + b'\n')
        continue
    reason = r['reason']
    if reason == 'ERR':
        assert type(r['status']) is int
        parts = [r['chunk'], 'ERR', '%02x' % r['status'], r['code'], field(r['read_errno']),
                 field(r['write_errno']), field(r['message'])]
    elif reason == 'SKP':
        assert type(r['file_bits']) is int and type(r['compressed']) is int
        parts = [r['chunk'], 'SKP', r['comp_level'], str(r['file_bits']), r['zlib_rc'],
                 str(r['compressed']), field(r['message'])]
    else:
        for k in ('file_bits', 'ok_bits', 'compressed', 'uncompressed'):
            assert type(r[k]) is int, k
        parts = [r['chunk'], 'OK ' if reason == 'OK' else reason, r['comp_level'],
                 str(r['file_bits']), str(r['ok_bits']), str(r['compressed']),
                 str(r['uncompressed'])]
    out.write(' '.join(parts).encode() + b' ' + name + b'\n')
)PY";

bytes clean_stream() { return fx::deflate_with(fx::image_data(16, 16), 15, 6); }
bytes clean_png() { return fx::png().ihdr(16, 16).idat(clean_stream()).iend(); }

bytes far_png() {
  const bytes stream = fx::relabel(fx::deflate_with(fx::repeated_rows(600, 8), 15, 9), 8);
  return fx::png().ihdr(600, 8).chunk_bad_crc("tEXt", fx::str(std::string("Title\0t", 7)))
      .idat(stream).iend();
}

// A zTXt chunk whose stream is no deflate data: a SKP line, then the image.
bytes skipped_png() {
  bytes broken = fx::deflate_with(fx::str("some compressed text to break"));
  broken[2] = 0xff; // an invalid block type
  return fx::png().ihdr(16, 16).ztxt("Comment", broken).idat(clean_stream()).iend();
}

bytes truncated_png() {
  bytes b = clean_png();
  b.resize(b.size() - 30);
  return b;
}

struct named_file {
  std::string name;
  bytes data;
  bool missing;
};

std::vector<named_file> files() {
  return {
      {"clean.png", clean_png(), false},
      {"with spaces  and\ta tab.png", far_png(), false},
      {"new\nline.png", skipped_png(), false},
      {"latin1 \xe9\xff.png", truncated_png(), false},     // not UTF-8
      {"utf8 \xc3\xa9\xe2\x82\xac.png", clean_png(), false}, // é€, valid
      {"quote\" back\\slash \x01.png", clean_png(), false},
      {"surrogate \xed\xa0\x80 overlong \xc0\xaf.png", clean_png(), false},
      {"missing \xfe.png", {}, true},
  };
}

struct run_pair {
  fx::result json;
  fx::result text;
  fx::result back; // the JSON records written back as text
};

run_pair run_both(const std::vector<std::string> &options) {
  const std::string dir = fx::temp_dir();
  std::vector<std::string> names;
  for (const named_file &f : files()) {
    names.push_back(dir + "/" + f.name);
    if (!f.missing) fx::write_file(names.back(), f.data);
  }
  std::vector<std::string> json{program, "--json"}, text{program, "--report"};
  for (const std::string &o : options) {
    json.push_back(o);
    text.push_back(o);
  }
  json.insert(json.end(), names.begin(), names.end());
  text.insert(text.end(), names.begin(), names.end());
  run_pair p;
  const std::string records = dir + "/records.ndjson";
  p.json = fx::run(json, nullptr, records);
  p.json.out = [&] {
    const bytes b = fx::read_file(records);
    return std::string(b.begin(), b.end());
  }();
  p.text = fx::run(text);
  p.back = fx::run_tool({"python3", "-c", to_text, records});
  return p;
}

} // namespace

// Every record parses; written back as text it is the text output, name
// bytes included; the exit code and standard error are those of the text.
TEST(Json, RecordsSayWhatTheTextLinesSay) {
  for (const std::vector<std::string> &options :
       std::vector<std::vector<std::string>>{{}, {"-o"}, {"-q"}, {"-q", "-q"}}) {
    SCOPED_TRACE(options.empty() ? "(none)" : options[0] + std::to_string(options.size()));
    const run_pair p = run_both(options);
    ASSERT_EQ(p.back.code, 0) << p.back.err;
    EXPECT_EQ(p.back.out, p.text.out);
    EXPECT_EQ(p.json.code, p.text.code);
    EXPECT_EQ(p.json.code, 0x1b);
    EXPECT_EQ(p.json.err, p.text.err);
    // One record per line and only records: the file records at least.
    size_t lines = 0;
    for (char c : p.json.out) lines += c == '\n';
    EXPECT_GE(lines, files().size());
    EXPECT_EQ(p.json.out.find("FILE "), std::string::npos);
  }
}

// The record members as a reader sees them: numbers as numbers, messages
// with their spaces, the escape of bytes that are not UTF-8.
TEST(Json, MembersAndEscapes) {
  const run_pair p = run_both({});
  const std::string &out = p.json.out;
  EXPECT_NE(out.find("{\"file\":\"" ), std::string::npos);
  EXPECT_NE(out.find("\"reason\":\"TFB\",\"comp_level\":\"maximum\",\"file_bits\":8,\"ok_bits\":10,"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\"reason\":\"OK\","), std::string::npos);
  EXPECT_NE(out.find("\"reason\":\"SKP\""), std::string::npos);
  EXPECT_NE(out.find("\"zlib_rc\":\"Z_DATA_ERROR\""), std::string::npos);
  EXPECT_NE(out.find("\"message\":\"could not uncompress IDAT\"}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"status\":24,\"findings\":[\"truncated\",\"unreadable\"]}\n"),
            std::string::npos);
  EXPECT_NE(out.find("\"status\":3,\"findings\":[\"crc\",\"too-far-back\"]}\n"), std::string::npos);
  EXPECT_NE(out.find("\"status\":0,\"findings\":[]}\n"), std::string::npos);
  // Escapes: newline, tab, quote, backslash, a control byte; bytes that
  // are not UTF-8 as lone surrogates; valid UTF-8 as it is.
  EXPECT_NE(out.find("new\\nline.png"), std::string::npos);
  EXPECT_NE(out.find("spaces  and\\ta tab.png"), std::string::npos);
  EXPECT_NE(out.find("quote\\\" back\\\\slash \\u0001.png"), std::string::npos);
  EXPECT_NE(out.find("latin1 \\udce9\\udcff.png"), std::string::npos);
  EXPECT_NE(out.find("utf8 \xc3\xa9\xe2\x82\xac.png"), std::string::npos);
  EXPECT_NE(out.find("surrogate \\udced\\udca0\\udc80 overlong \\udcc0\\udcaf.png"),
            std::string::npos);
  EXPECT_NE(out.find("missing \\udcfe.png\",\"status\":16,\"findings\":[\"unreadable\"]}"),
            std::string::npos);
  // No raw control byte other than the line ends reaches the output.
  for (size_t i = 0; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) < 0x20) {
      EXPECT_EQ(out[i], '\n') << i;
    }
  }
}
