// Reading chunks, finding the real end of a chunk whose length is wrong, and
// what becomes of each chunk read.
#include <gtest/gtest.h>

#include <pthread.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "arith/fill.h"
#include "chunks/dispatch.h"
#include "chunks/idat.h"
#include "chunks/reader.h"
#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/file.h"
#include "png_builder.h"
#include "records.h"

using namespace chunkwarden;

namespace {

using fx::bytes;

constexpr uint32_t IEND_TYPE = 0x49454e44;

// One file opened as the read callback leaves it before its first request
// for a chunk: the signature and the first chunk header read, the input at
// the first chunk's data.  The records are set up without the feed
// (records.h) so that only the chunk stream and the byte I/O take part.
struct stream : fx::records {
  explicit stream(unsigned strip_level = STRIP_NONE) {
    g.opt.quiet = 2;
    g.opt.strip_level = strip_level;
  }

  void open(const bytes &data) {
    ASSERT_EQ(records::open(data), 0);
    ASSERT_TRUE(skip_signature());
    ASSERT_TRUE(read_header());
  }

  long offset() { return ftell(f.in); }
};

struct seen {
  uint32_t type;
  uint32_t length;
  bool operator==(const seen &o) const { return type == o.type && length == o.length; }
};

std::ostream &operator<<(std::ostream &os, const seen &s) {
  return os << std::string{char(s.type >> 24), char(s.type >> 16), char(s.type >> 8), char(s.type)}
            << " " << s.length;
}

seen chunk_of(const char *type, uint32_t length) { return {fx::type_code(type), length}; }

// Takes chunk after chunk as the read callback does, releasing each and
// returning to the data of the next, until IEND has been passed.  The result
// is the kind of stop, or 0.
int walk(stream &s, std::vector<seen> *out) {
  return s.caught([&] {
    while (s.f.window.type != 0) {
      read_chunk(&s.f);
      out->push_back({s.f.feed.chunk->chunk_type, s.f.feed.chunk->chunk_length});
      s.f.counts.read_count = 8;
      file_setpos(&s.f, &s.f.window.data_pos);
      if (s.f.feed.idat != nullptr)
        IDAT_end(&s.f.feed.idat);
      else
        chunk_end(&s.f.feed.chunk);
    }
  });
}

// Captures standard error around a walk.
int walk_capturing(stream &s, std::vector<seen> *got, std::string *err) {
  fflush(stderr);
  testing::internal::CaptureStderr();
  const int kind = walk(s, got);
  fflush(stderr);
  *err = testing::internal::GetCapturedStderr();
  return kind;
}

bytes fill_bytes(size_t n, uint8_t value) { return bytes(n, value); }

// read_chunk under a jump point of its own, so that no loop state of the
// caller is live across the jump; the stop kind, or 0.
int read_chunk_caught(stream &s) {
  return s.caught([&] { read_chunk(&s.f); });
}

// The chunk with type and body, its length field set to `length`.
fx::png &chunk_len(fx::png &p, uint32_t length, const std::string &type, const bytes &body) {
  return p.chunk_with(length, type, body, fx::chunk_crc(type, body));
}
fx::png &chunk_len(fx::png &&p, uint32_t length, const std::string &type, const bytes &body) {
  return chunk_len(p, length, type, body);
}

// n body bytes none of which starts a plausible header (0xff is above the
// length limit and not a letter).
bytes opaque(size_t n) { return fill_bytes(n, 0xff); }

} // namespace

TEST(ChunksReader, WellFormedStreamNeedsNoSearch) {
  stream s;
  fx::png p;
  p.chunk("tEXt", fx::str(std::string("key\0value", 9))).chunk("tEXt", {}).iend();
  s.open(p);
  std::vector<seen> got;
  EXPECT_EQ(walk(s, &got), 0);
  EXPECT_EQ(got, (std::vector<seen>{chunk_of("tEXt", 9), chunk_of("tEXt", 0), chunk_of("IEND", 0)}));
  EXPECT_EQ(s.f.status_code, 0);
  EXPECT_EQ(s.f.window.type, 0u);
}

TEST(ChunksReader, WrongLengthsFoundBySearch) {
  struct length_case {
    const char *name;
    uint32_t length_field;
    bytes body;
    bytes after; // what follows the chunk
    seen next;   // the header the search must leave in the window
  };
  bytes text_then_end = fx::png::without_signature().chunk("tEXt", fx::str("1234")).iend().data;
  const length_case cases[] = {
      {"too small", 10, opaque(20), fx::png::without_signature().iend().data, chunk_of("IEND", 0)},
      {"too large, runs into the end", 40, opaque(20), fx::png::without_signature().iend().data,
       chunk_of("IEND", 0)},
      // The stated end lands on the next chunk's type; its data "1234" is not
      // a type, so the read-ahead header fails.
      {"too large by four", 24, opaque(20), text_then_end, chunk_of("tEXt", 4)},
      {"zero", 0, opaque(7), text_then_end, chunk_of("tEXt", 4)},
  };
  for (const length_case &c : cases) {
    SCOPED_TRACE(c.name);
    stream s;
    fx::png p;
    chunk_len(p, c.length_field, "tEXt", c.body).raw(c.after);
    s.open(p);
    ASSERT_EQ(read_chunk_caught(s), 0);
    ASSERT_NE(s.f.feed.chunk, nullptr);
    EXPECT_EQ(s.f.feed.chunk->chunk_length, c.body.size());
    EXPECT_EQ(s.f.feed.chunk->chunk_type, fx::type_code("tEXt"));
    EXPECT_NE(s.f.status_code & BAD_LENGTH, 0);
    EXPECT_EQ(s.f.status_code & CRC_ERROR, 0); // the found end carries the right CRC
    EXPECT_EQ((seen{s.f.window.type, s.f.window.length}), c.next);
    // The input stands after the next header, as after an ordinary read.
    EXPECT_EQ(s.offset(), long(8 + 8 + c.body.size() + 4 + 8));
  }
}

TEST(ChunksReader, FalseCrcMatchInsideDataResumes) {
  // A window inside the data that equals the CRC so far, followed by bytes
  // that are no header.  At k = 24 the read-ahead of the false match covers
  // the real CRC and the next header, which must be taken from the ring.
  for (size_t k : {size_t(0), size_t(8), size_t(24), size_t(26)}) {
    SCOPED_TRACE(k);
    bytes body = opaque(30);
    for (size_t i = 0; i < k; ++i) body[i] = uint8_t('a' + i);
    const uint32_t crc = fx::chunk_crc("tEXt", bytes(body.begin(), body.begin() + long(k)));
    for (int i = 0; i < 4; ++i) body[k + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    stream s;
    fx::png p = fx::png::without_signature();
    p.raw({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a});
    chunk_len(p, 3, "tEXt", body).chunk("tEXt", fx::str("k")).iend();
    s.open(p);
    std::vector<seen> got;
    EXPECT_EQ(walk(s, &got), 0);
    EXPECT_EQ(got, (std::vector<seen>{chunk_of("tEXt", 30), chunk_of("tEXt", 1), chunk_of("IEND", 0)}));
    EXPECT_EQ(s.f.status_code, BAD_LENGTH);
  }
}

TEST(ChunksReader, LengthAboveTheLimitIsAWrongLength) {
  // The chunk after the first announces 2^31 - 1 bytes, or more than any
  // chunk may hold, and has 3.  Its header is no reason to doubt the first
  // chunk, read as stated or found by search; it is the chunk's own wrong
  // length, and the search finds its end.
  for (bool searched : {false, true}) {
    for (uint32_t wrong : {0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
      SCOPED_TRACE(std::to_string(searched) + " " + std::to_string(wrong));
      stream s;
      s.g.opt.verbose = 1;
      fx::png p;
      chunk_len(p, searched ? 3 : 10, "tEXt", opaque(10));
      chunk_len(p, wrong, "tEXt", fx::str("abc")).iend();
      s.open(p);
      std::vector<seen> got;
      std::string err;
      const int kind = walk_capturing(s, &got, &err);
      EXPECT_EQ(kind, 0);
      EXPECT_EQ(got, (std::vector<seen>{chunk_of("tEXt", 10), chunk_of("tEXt", 3), chunk_of("IEND", 0)}));
      // 2^31 - 1 bytes are looked for up to the end of the file first, a
      // larger length is not read at all; either way the end is found in
      // the file, so the input did not end early.
      EXPECT_EQ(s.f.status_code, BAD_LENGTH);
      EXPECT_EQ(err, searched ? " SYNC tEXt\n SYNC tEXt\n" : " SYNC tEXt\n");
    }
  }
}

TEST(ChunksReader, ReservedCaseBitAfterAConfirmedEnd) {
  // A type whose third letter is lower case (the reserved bit) names a
  // chunk of unknown type.  After a chunk whose CRC matches where its length
  // says, or which the search found, it is a header like any other.
  for (bool searched : {false, true}) {
    SCOPED_TRACE(searched);
    stream s;
    fx::png p;
    chunk_len(p, searched ? 3 : 10, "tEXt", opaque(10));
    p.chunk("prvt", fx::str("x")).chunk("PRvT", {}).iend();
    s.open(p);
    std::vector<seen> got;
    EXPECT_EQ(walk(s, &got), 0);
    EXPECT_EQ(got, (std::vector<seen>{chunk_of("tEXt", 10), chunk_of("prvt", 1),
                                      chunk_of("PRvT", 0), chunk_of("IEND", 0)}));
    EXPECT_EQ(s.f.status_code, searched ? BAD_LENGTH : 0);
  }

  // After a CRC that does not match, the bytes at the stated end are more
  // likely text that runs on past a length field too small: four letters,
  // the third lower case, are no header there, and the search finds the end.
  const bytes body = fx::str(std::string("Title\0abcdefghijklmnopqrstuvwxyz", 32));
  stream s;
  fx::png p;
  chunk_len(p, uint32_t(body.size() - 16), "tEXt", body).iend();
  s.open(p);
  std::vector<seen> got;
  EXPECT_EQ(walk(s, &got), 0);
  EXPECT_EQ(got, (std::vector<seen>{chunk_of("tEXt", uint32_t(body.size())), chunk_of("IEND", 0)}));
  EXPECT_EQ(s.f.status_code, BAD_LENGTH);
}

TEST(ChunksReader, DamagedStreamStops) {
  struct damaged_case {
    const char *name;
    bytes after_signature;
  };
  const damaged_case cases[] = {
      {"ends inside data", fx::png::without_signature().chunk("tEXt", opaque(20)).data},
      {"last chunk not IEND", fx::png::without_signature().chunk("tEXt", fx::str("a")).data},
      {"fewer than four bytes after the type", fx::str(std::string("\0\0\0\x09tEXtab", 10))},
      // The search finds no CRC of the type and the bytes after it.
      {"length above the limit, no CRC found",
       fx::png::without_signature().chunk_with(0x80000000, "tEXt", fx::str("abc"), 0x12345678).iend().data},
  };
  for (const damaged_case &c : cases) {
    SCOPED_TRACE(c.name);
    stream s;
    s.g.opt.quiet = 0;
    bytes file = fx::png().data;
    if (std::string(c.name) == "ends inside data") {
      file = fx::cat(file, c.after_signature);
      file.resize(file.size() - 10);
    } else {
      file = fx::cat(file, c.after_signature);
    }
    s.open(file);
    std::vector<seen> got;
    testing::internal::CaptureStdout();
    const int kind = walk(s, &got);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kind, READ);
    EXPECT_NE(out.find(" damaged_PNG_stream "), std::string::npos) << out;
    // The input ended before the search found an end: no length was
    // found wrong.
    EXPECT_EQ(s.f.status_code & (BAD_LENGTH | TRUNCATED), TRUNCATED);
  }
}

TEST(ChunksReader, IendWithLengthAtEndOfFile) {
  for (uint32_t length : {5u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(length);
    stream s;
    fx::png p;
    p.chunk("tEXt", fx::str("a")).chunk_with(length, "IEND", {}, 0xae426082);
    s.open(p);
    std::vector<seen> got;
    EXPECT_EQ(walk(s, &got), 0);
    EXPECT_EQ(got, (std::vector<seen>{chunk_of("tEXt", 1), chunk_of("IEND", 0)}));
    EXPECT_NE(s.f.status_code & BAD_LENGTH, 0);
    EXPECT_EQ(s.f.status_code & CRC_ERROR, 0);
  }
}

TEST(ChunksReader, NothingReadAfterIend) {
  // An IEND whose stated data and CRC can be read ends the stream there:
  // the input is left right after the CRC found, and nothing after it is
  // handed on.  Where the CRC does not match at the stated length but does
  // at 0, the length was wrong; where it matches nowhere, the four bytes at
  // the stated CRC position are its CRC, wrong.
  struct iend_case {
    uint32_t length_field;
    uint32_t crc_field; // the four bytes after the type
    uint32_t length_seen;
    int status;
  };
  for (const iend_case &c : {iend_case{0, 0xae426082, 0, 0}, iend_case{4, 0xae426082, 0, BAD_LENGTH},
                             iend_case{4, 0x12345678, 4, CRC_ERROR}}) {
    SCOPED_TRACE(c.length_field);
    stream s;
    fx::png p;
    p.chunk("tEXt", fx::str("a")).chunk_with(c.length_field, "IEND", {}, c.crc_field);
    const long end = long(p.data.size()) + long(c.length_seen);
    p.raw(fx::str("JUNKJUNKJUNK")).raw(opaque(8));
    s.open(p);
    ASSERT_EQ(read_chunk_caught(s), 0);
    chunk_end(&s.f.feed.chunk);
    file_setpos(&s.f, &s.f.window.data_pos);
    testing::internal::CaptureStderr();
    ASSERT_EQ(read_chunk_caught(s), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.offset(), end);
    EXPECT_EQ((seen{s.f.feed.chunk->chunk_type, s.f.feed.chunk->chunk_length}), (seen{IEND_TYPE, c.length_seen}));
    EXPECT_EQ(s.f.status_code, c.status);
    EXPECT_EQ(s.f.window.type, 0u);
    EXPECT_EQ(s.f.window.length, 0u);
    chunk_end(&s.f.feed.chunk);
    // A further request is a read beyond IEND.
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_chunk_caught(s), UNEXPECTED);
    testing::internal::GetCapturedStdout();
  }
}

TEST(ChunksReader, Traces) {
  stream s;
  s.g.opt.verbose = 3;
  fx::png p;
  chunk_len(p, 2, "tEXt", opaque(6)).iend();
  s.open(p);
  std::vector<seen> got;
  fflush(stderr);
  testing::internal::CaptureStderr();
  const int kind = walk(s, &got);
  fflush(stderr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kind, 0);
  const uint32_t crc = fx::chunk_crc("tEXt", opaque(6));
  char line[64];
  snprintf(line, sizeof line, "  tEXt 6 0x%.8x 0x%.8x\n", unsigned(crc), unsigned(crc));
  EXPECT_EQ(err, std::string("   tEXt 2\n SYNC tEXt\n") + line + "   IEND 0\n  IEND 0 0xae426082 0xae426082\n");
}

namespace {

// What one walk shows: everything the reader leaves for the callers and
// the user to see.
struct walk_seen {
  int kind = 0;
  std::vector<seen> chunks;
  std::string out, err;
  int status = 0;
  int read_errno = 0;
  long offset = 0;
  bool operator==(const walk_seen &o) const {
    return kind == o.kind && chunks == o.chunks && out == o.out && err == o.err &&
           status == o.status && read_errno == o.read_errno && offset == o.offset;
  }
};

std::ostream &operator<<(std::ostream &os, const walk_seen &w) {
  os << "kind " << w.kind << " status " << w.status << " errno " << w.read_errno << " offset "
     << w.offset << " chunks";
  for (const seen &c : w.chunks) os << " [" << c << "]";
  return os << "\nout: " << w.out << "\nerr: " << w.err;
}

// Walks `data` at the given verbosity, read from a memory stream (which has
// no file descriptor, so every chunk is read for its CRC as stated) or
// from a file on disk (where the bytes after a long chunk's stated end are
// looked at first).
walk_seen walk_input(const bytes &data, unsigned verbose, bool from_disk) {
  stream s;
  s.g.opt.quiet = 0;
  s.g.opt.verbose = verbose & 7;
  EXPECT_EQ(s.records::open(data), 0);
  if (from_disk) {
    FILE *disk = tmpfile();
    EXPECT_NE(disk, nullptr);
    EXPECT_EQ(fwrite(data.data(), 1, data.size(), disk), data.size());
    rewind(disk);
    fclose(s.f.in);
    s.f.in = disk;
  }
  EXPECT_TRUE(s.skip_signature());
  EXPECT_TRUE(s.read_header());
  walk_seen w;
  fflush(stdout);
  testing::internal::CaptureStdout();
  w.kind = walk_capturing(s, &w.chunks, &w.err);
  fflush(stdout);
  w.out = testing::internal::GetCapturedStdout();
  w.status = s.f.status_code;
  w.read_errno = s.f.read_errno;
  w.offset = s.offset();
  return w;
}

} // namespace

TEST(ChunksReader, LongLengthsLookedAtAheadGiveTheResultsOfTheFullRead) {
  const uint32_t past_end = 0x7ffffff0;
  const uint32_t block = uint32_t(crc_block_size);
  const bytes junk_6000 = opaque(6000);
  // Body bytes whose 8 bytes after the CRC position `at` form `header`, as
  // far as the body reaches (a short body holds the start of it only).
  auto landing = [](size_t size, size_t at, const std::string &header) {
    bytes body = opaque(size);
    for (size_t i = 0; i < header.size() && at + 4 + i < size; ++i)
      body[at + 4 + i] = uint8_t(header[i]);
    return body;
  };
  const struct {
    const char *name;
    bytes file;
  } cases[] = {
      {"length past the end of the file",
       chunk_len(fx::png{}, past_end, "tEXt", opaque(30)).iend().data},
      {"several in a row",
       chunk_len(chunk_len(chunk_len(fx::png{}, past_end, "tEXt", opaque(30)), past_end, "tEXt",
                           fx::str(std::string("k\0v", 3))),
                 0x7fffffff, "zTXt", opaque(5000))
           .chunk("tEXt", fx::str("a"))
           .iend()
           .data},
      {"top bit set", chunk_len(chunk_len(fx::png{}, 0x80000000, "tEXt", opaque(9)), 0xffffffff,
                                "tEXt", opaque(9))
                          .iend()
                          .data},
      {"past the end, no CRC found",
       fx::png{}.chunk_with(past_end, "tEXt", opaque(40), 0x12345678).iend().data},
      {"past the end, nothing after it", chunk_len(fx::png{}, past_end, "tEXt", opaque(40)).data},
      {"one block past the end", chunk_len(fx::png{}, block + 1, "tEXt", opaque(block - 12)).iend().data},
      {"one block, past the end", chunk_len(fx::png{}, block, "tEXt", opaque(block - 12)).iend().data},
      {"last chunk before IEND",
       chunk_len(fx::png{}.chunk("tEXt", fx::str("a")), past_end, "tEXt", opaque(20)).iend().data},
      {"IEND past the end", fx::png{}.chunk("tEXt", fx::str("a")).chunk_with(past_end, "IEND", {}, 0xae426082).data},
      {"IEND stated end in the file",
       fx::png{}.chunk_with(5000, "IEND", {}, 0xae426082).raw(junk_6000).data},
      {"IEND CRC cut short",
       fx::png{}.chunk_with(5000, "IEND", {}, 0xae426082).raw(opaque(5002)).data},
      {"stated end inside a later chunk's data",
       chunk_len(fx::png{}, 5000, "tEXt", opaque(20)).chunk("tEXt", junk_6000).iend().data},
      {"stated end on four letters, third lower case",
       chunk_len(fx::png{}, 5000, "tEXt", landing(6000, 5000, std::string("\0\0\0\1prvt", 8))).iend().data},
      {"stated end on a header, CRC wrong",
       chunk_len(fx::png{}, 5000, "tEXt", landing(6000, 5000, std::string("\0\0\0\1tEXt", 8))).iend().data},
      {"stated end on a header, CRC wrong, then damage",
       chunk_len(fx::png{}, 5000, "tEXt", landing(5010, 5000, std::string("\0\0\0\1tEXt", 8))).data},
      {"right length, then a chunk of unknown type",
       fx::png{}.chunk("tEXt", junk_6000).chunk("prvt", fx::str("x")).iend().data},
      {"CRC in the file, header cut short",
       chunk_len(fx::png{}, 5000, "tEXt", opaque(20)).raw(opaque(4980 + 4 + 7)).data},
      {"header exactly in the file",
       chunk_len(fx::png{}, 5000, "tEXt", opaque(20)).raw(opaque(4980 + 4 + 8)).data},
  };
  for (const auto &c : cases) {
    for (unsigned verbose = 0; verbose <= 3; ++verbose) {
      SCOPED_TRACE(std::string(c.name) + ", verbose " + std::to_string(verbose));
      const walk_seen read_through = walk_input(c.file, verbose, false);
      const walk_seen looked_ahead = walk_input(c.file, verbose, true);
      EXPECT_EQ(looked_ahead, read_through);
    }
  }
  // The table reaches both ends of the search and both outcomes of the
  // stated length.
  EXPECT_EQ(walk_input(cases[0].file, 0, true).status, BAD_LENGTH);
  EXPECT_EQ(walk_input(cases[3].file, 0, true).kind, READ);
  EXPECT_EQ(walk_input(cases[13].file, 0, true).chunks[0], chunk_of("tEXt", 5000));
  EXPECT_EQ(walk_input(cases[11].file, 0, true).status, BAD_LENGTH);
}

namespace {

// Runs fn(arg) on a thread whose stack is only `stack_size` bytes, so that a
// call depth growing with the number of chunks would overflow it.
bool run_on_small_stack(size_t stack_size, void *(*fn)(void *), void *arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, fn, arg) == 0;
  if (started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

// A stream of 100,000 tEXt chunks, walked at --strip=all on a thread with a
// small stack: a reader that recursed per chunk would overflow it.
struct long_run {
  stream *s;
  int kind = -1;
  std::vector<seen> got;
};

void *walk_long_run(void *arg) {
  auto *run = static_cast<long_run *>(arg);
  run->kind = walk(*run->s, &run->got);
  return nullptr;
}

} // namespace

TEST(ChunksReader, LongRunOfDroppedChunksKeepsStackFlat) {
  stream s(STRIP_ALL);
  fx::png p;
  for (int i = 0; i < 100000; ++i) p.chunk("tEXt", fx::str("k"));
  p.chunk("tRNS", fx::str("ab")).iend();
  s.open(p);

  long_run run;
  run.s = &s;
  ASSERT_TRUE(run_on_small_stack(128 * 1024, walk_long_run, &run));
  EXPECT_EQ(run.kind, 0);
  EXPECT_EQ(run.got, (std::vector<seen>{chunk_of("tRNS", 2), chunk_of("IEND", 0)}));
}

TEST(ChunksDispatch, BadCrcAtEachLevel) {
  struct crc_case {
    const char *type;
    unsigned strip_level;
    std::vector<seen> kept;
    int kind;
    const char *message;
    const char *repair; // the repair record after it, or "" for none
  };
  // No copy is written here: the line says what one would get.
  const char *kept = ": the computed CRC would be written\n";
  const crc_case cases[] = {
      {"tEXt", STRIP_NONE, {chunk_of("tEXt", 1), chunk_of("IEND", 0)}, 0, ": tEXt: bad CRC\n", kept},
      {"tEXt", STRIP_BAD_CRC, {chunk_of("IEND", 0)}, 0, ": tEXt: skipped: bad CRC\n",
       ": chunk dropped\n"},
      {"tEXt", STRIP_UNSAFE, {chunk_of("tEXt", 1), chunk_of("IEND", 0)}, 0, ": tEXt: bad CRC\n",
       kept},
      {"PLTE", STRIP_NONE, {chunk_of("PLTE", 1), chunk_of("IEND", 0)}, 0, ": PLTE: bad CRC\n", kept},
      {"PLTE", STRIP_BAD_CRC, {}, READ, ": read failure: bad CRC in critical chunk\n", ""},
  };
  for (const crc_case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.strip_level));
    stream s(c.strip_level);
    s.g.opt.errors = 1;
    fx::png p;
    p.chunk_bad_crc(c.type, fx::str("x")).iend();
    s.open(p);
    std::vector<seen> got;
    std::string err;
    EXPECT_EQ(walk_capturing(s, &got, &err), c.kind);
    EXPECT_EQ(got, c.kept);
    EXPECT_NE(s.f.status_code & CRC_ERROR, 0);
    // The message, then the record of what was done, with both CRCs.
    const std::string first = s.path + c.message;
    EXPECT_EQ(err.substr(0, first.size()), first);
    const std::string rest = err.substr(std::min(err.size(), first.size()));
    if (*c.repair == '\0') {
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_EQ(rest.rfind(s.path + ": " + c.type + " at offset 8: CRC stored 0x", 0), 0u) << rest;
      EXPECT_NE(rest.find(c.repair), std::string::npos) << rest;
    }
  }
}

TEST(ChunksDispatch, StripDuringRead) {
  struct strip_walk {
    unsigned strip_level;
    std::vector<seen> kept;
  };
  const strip_walk cases[] = {
      {STRIP_UNSAFE, {chunk_of("tEXt", 1), chunk_of("tRNS", 1), chunk_of("gAMA", 1), chunk_of("sBIT", 1),
                     chunk_of("tIME", 1), chunk_of("IEND", 0)}},
      {STRIP_ALL, {chunk_of("tRNS", 1), chunk_of("sBIT", 1), chunk_of("IEND", 0)}},
  };
  for (const strip_walk &c : cases) {
    SCOPED_TRACE(c.strip_level);
    stream s(c.strip_level);
    fx::png p;
    for (const char *type : {"tEXt", "tRNS", "gAMA", "sBIT", "prVT", "tIME"}) p.chunk(type, fx::str("x"));
    s.open(p.iend());
    std::vector<seen> got;
    EXPECT_EQ(walk(s, &got), 0);
    EXPECT_EQ(got, c.kept);
    EXPECT_EQ(s.f.status_code, 0);
  }
}

TEST(ChunksDispatch, IhdrValuesAndLength) {
  {
    stream s;
    fx::png p;
    s.open(p.ihdr(300, 2, 16, 6, 1).iend());
    std::vector<seen> got;
    EXPECT_EQ(walk(s, &got), 0);
    EXPECT_EQ(got, (std::vector<seen>{chunk_of("IHDR", 13), chunk_of("IEND", 0)}));
    EXPECT_EQ(s.f.ihdr.width, 300u);
    EXPECT_EQ(s.f.ihdr.height, 2u);
    EXPECT_EQ(s.f.ihdr.bit_depth, 16);
    EXPECT_EQ(s.f.ihdr.color_type, 6);
    EXPECT_EQ(s.f.ihdr.compression_method, 0);
    EXPECT_EQ(s.f.ihdr.filter_method, 0);
    EXPECT_EQ(s.f.ihdr.interlace_method, 1);
    EXPECT_GT(s.f.ihdr.image_digits, 0);
  }
  {
    // The length field says 13, the search finds 14.
    stream s;
    s.g.opt.quiet = 0;
    bytes body = fx::png().ihdr(1, 1).data;
    body = bytes(body.begin() + 16, body.begin() + 29);
    body.push_back(0);
    fx::png p;
    chunk_len(p, 13, "IHDR", body).iend();
    s.open(p);
    std::vector<seen> got;
    testing::internal::CaptureStdout();
    const int kind = walk(s, &got);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kind, INVALID);
    EXPECT_NE(out.find(" IHDR_length "), std::string::npos) << out;
    EXPECT_NE(s.f.status_code & BAD_LENGTH, 0);
  }
}

TEST(ChunksDispatch, UnusableCompressedChunkIsDropped) {
  const bytes good = fx::deflate_with(fx::str("some text to compress, some text to compress"));
  bytes broken = good;
  broken[4] ^= 0xff;
  broken[5] ^= 0x55;
  stream s;
  fx::png p;
  p.ztxt("k", broken).ztxt("k", good).itxt("k", broken, true).itxt("k", fx::str("plain"), false);
  p.chunk("zTXt", fx::str("tiny")); // no keyword end where a stream could follow
  s.open(p.iend());
  std::vector<seen> got;
  EXPECT_EQ(walk(s, &got), 0);
  EXPECT_EQ(got, (std::vector<seen>{chunk_of("zTXt", uint32_t(3 + good.size())),
                                    chunk_of("iTXt", 6 + 5), chunk_of("IEND", 0)}));
}

namespace {

const uint32_t image_width = 8, image_height = 8; // 72 filtered bytes

// IHDR, then one run of IDAT chunks of the given sizes holding `image`,
// then IEND.
bytes idat_file_with(const bytes &image, const std::vector<size_t> &sizes) {
  fx::png p;
  p.ihdr(image_width, image_height).idats(fx::deflate_with(image), sizes).iend();
  return p.data;
}

struct idat_outcome {
  int kind = -1;
  uint32_t first_chunk_length = 0;
  std::vector<uint32_t> recorded;
  long offset = 0; // input position when the stream is ready
  int state = -1;
  uint32_t next_type = 0;
};

// Reads IHDR and the IDAT run; on success stops there, with the stream ready
// to be handed out.
idat_outcome read_idat_run(stream &s, std::string *err) {
  idat_outcome r;
  fflush(stderr);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  r.kind = setjmp(s.f.unwind.jmpbuf);
  if (r.kind == 0) {
    read_chunk(&s.f); // IHDR
    chunk_end(&s.f.feed.chunk);
    file_setpos(&s.f, &s.f.window.data_pos);
    read_chunk(&s.f); // the IDAT run
    r.first_chunk_length = s.f.feed.chunk->chunk_length;
    r.offset = s.offset();
    r.state = s.f.feed.state;
    r.next_type = s.f.window.type;
    IDAT_cursor cur;
    IDAT_cursor_init(&cur, s.f.feed.idat->idat_list_head, s.f.feed.idat->idat_list_tail);
    while (IDAT_cursor_next(&cur)) r.recorded.push_back(cur.length);
  }
  testing::internal::GetCapturedStdout();
  fflush(stderr);
  *err = testing::internal::GetCapturedStderr();
  return r;
}

} // namespace

TEST(ChunksDispatch, IdatRunIsRecordedCheckedAndRewound) {
  stream s;
  s.g.opt.errors = 1;
  const bytes image = fx::image_data(image_width, image_height);
  const bytes stream_bytes = fx::deflate_with(image);
  ASSERT_GT(stream_bytes.size(), 30u);
  s.open(idat_file_with(image, {10, 20, 0}));
  std::string err;
  const idat_outcome r = read_idat_run(s, &err);
  ASSERT_EQ(r.kind, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.recorded, (std::vector<uint32_t>{10, 20, uint32_t(stream_bytes.size() - 30)}));
  EXPECT_EQ(r.first_chunk_length, 10u);
  EXPECT_EQ(r.state, STATE_IDAT);
  EXPECT_EQ(r.next_type, IEND_TYPE);
  EXPECT_EQ(r.offset, 8 + 25 + 8); // the first IDAT's data
  EXPECT_EQ(s.f.feed.idat->idat_cursor.node, s.f.feed.idat->idat_list_head);
  EXPECT_EQ(s.f.feed.idat->idat_cursor.index, 0u);
  EXPECT_EQ(s.f.feed.idat->idat_index, 0u);
  EXPECT_EQ(s.f.feed.idat->idat_cursor.length, 10u);
  IDAT_end(&s.f.feed.idat);
  EXPECT_EQ(s.f.feed.state, STATE_CHUNKS);
  // The chunk after the run is read next.
  file_setpos(&s.f, &s.f.window.data_pos);
  ASSERT_EQ(setjmp(s.f.unwind.jmpbuf), 0);
  read_chunk(&s.f);
  EXPECT_EQ(s.f.feed.chunk->chunk_type, IEND_TYPE);
}

TEST(ChunksDispatch, EmptyIdatChunksAreRecorded) {
  stream s;
  const bytes image = fx::image_data(image_width, image_height);
  const size_t size = fx::deflate_with(image).size();
  s.open(idat_file_with(image, {0, 0, 12, 0, size - 12}));
  std::string err;
  const idat_outcome r = read_idat_run(s, &err);
  ASSERT_EQ(r.kind, 0) << err;
  EXPECT_EQ(r.recorded, (std::vector<uint32_t>{0, 0, 12, 0, uint32_t(size - 12)}));
  // With idat_max 0 the first chunk handed out is the first with data.
  EXPECT_EQ(r.first_chunk_length, 12u);
}

TEST(ChunksDispatch, InflatedSizeAgainstImageSize) {
  struct size_case {
    int delta; // bytes of inflated data beyond the image size
    int kind;
    const char *err;
  };
  const size_case cases[] = {
      {0, 0, ""},
      {1, 0, ": IDAT: extra uncompressed data\n"},
      {-1, LIBPNG, ": libpng error: IDAT: uncompressed data too small\n"},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.delta);
    stream s;
    s.g.opt.errors = 1;
    bytes image = fx::image_data(image_width, image_height);
    image.resize(size_t(long(image.size()) + c.delta), 0);
    s.open(idat_file_with(image, {5}));
    std::string err;
    const idat_outcome r = read_idat_run(s, &err);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(err, *c.err ? s.path + c.err : std::string()) << err;
  }
}

TEST(ChunksDispatch, UncompressibleIdatStops) {
  stream s;
  s.g.opt.quiet = 0;
  bytes stream_bytes = fx::deflate_with(fx::image_data(image_width, image_height));
  stream_bytes.resize(stream_bytes.size() - 8); // the stream never ends
  fx::png p;
  s.open(p.ihdr(image_width, image_height).idat(stream_bytes).iend());
  std::string err;
  testing::internal::CaptureStdout();
  const int kind = [&] {
    std::vector<seen> got;
    return walk(s, &got);
  }();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(kind, ZLIB);
  EXPECT_NE(out.find(" could_not_uncompress_IDAT "), std::string::npos) << out;
}

namespace {

struct long_idat_run {
  stream *s;
  idat_outcome r;
  std::string err;
};

void *read_long_idat_run(void *arg) {
  auto *run = static_cast<long_idat_run *>(arg);
  run->r = read_idat_run(*run->s, &run->err);
  return nullptr;
}

} // namespace

TEST(ChunksDispatch, LongIdatRunKeepsStackFlat) {
  // 100,000 IDAT chunks, all but the last of one byte: the list grows to
  // nodes of 16, 32, ... slots and the reader loops on a small stack.
  stream s;
  const uint32_t width = 400, height = 400;
  fx::png p;
  const bytes stream_bytes = fx::deflate_with(fx::image_data(width, height), 15, 0);
  ASSERT_GT(stream_bytes.size(), 100000u);
  p.ihdr(width, height).idats(stream_bytes, std::vector<size_t>(100000, 1)).iend();
  s.open(p);

  long_idat_run run;
  run.s = &s;
  ASSERT_TRUE(run_on_small_stack(256 * 1024, read_long_idat_run, &run));
  ASSERT_EQ(run.r.kind, 0) << run.err;
  ASSERT_EQ(run.r.recorded.size(), 100000u);
  EXPECT_EQ(run.r.recorded.front(), 1u);
  EXPECT_EQ(run.r.recorded.back(), uint32_t(stream_bytes.size() - 99999));
  EXPECT_EQ(run.r.state, STATE_IDAT);
  IDAT_end(&s.f.feed.idat);
}

// The looks beyond a plain read of each chunk (for a real end a few bytes
// off the stated one) stop once the file has spent what they may read: the
// chunk is then read as it stands, a CRC error at its stated length, as
// with the length field alone to go by.
TEST(ChunksReader, LooksStopOnceTheirShareIsSpent) {
  // The first chunk's length field is 12 too large: its stated end is the
  // second chunk's data, which holds a CRC and a plausible header.
  const bytes first = fx::str(std::string("Title\0first", 11));
  const bytes second = fx::str(std::string("\1\2\3\4\0\0\0\1tEXtabcd", 16));
  for (const bool spent : {false, true}) {
    SCOPED_TRACE(spent);
    stream s;
    fx::png p;
    chunk_len(p, uint32_t(first.size() + 12), "tEXt", first).chunk("tEXt", second).iend();
    s.open(p);
    if (spent) s.f.counts.look_left = 0;
    ASSERT_EQ(read_chunk_caught(s), 0);
    const seen got{s.f.feed.chunk->chunk_type, s.f.feed.chunk->chunk_length};
    if (spent) {
      EXPECT_EQ(got, chunk_of("tEXt", uint32_t(first.size() + 12)));
      EXPECT_EQ(s.f.status_code, CRC_ERROR);
    } else {
      EXPECT_EQ(got, chunk_of("tEXt", uint32_t(first.size())));
      EXPECT_EQ(s.f.status_code, BAD_LENGTH);
      EXPECT_LT(s.f.counts.look_left, UINT64_MAX);
    }
  }
}
