// The IDAT length list and the re-cutting of the image data into chunks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arith/fill.h"
#include "chunks/idat.h"
#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_list.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/file.h"
#include "records.h"

using namespace chunkwarden;

namespace {

// A run record as global_init leaves it: the first list node, idat_max 0.
using run_record = fx::run_records;

// Records lengths as process_IDAT does, from the run's emptied list.
IDAT_list *record_lengths(run_record &run, const std::vector<uint32_t> &lengths) {
  IDAT_list *tail = IDAT_list_restart(&run.g.idat_cache);
  for (uint32_t length : lengths) {
    tail = IDAT_list_append(tail, length, &run.g.fill);
    EXPECT_NE(tail, nullptr);
  }
  return tail;
}

// The lengths the walk from head to tail visits.
std::vector<uint32_t> walked(IDAT_list *head, const IDAT_list *tail) {
  IDAT_cursor cur;
  IDAT_cursor_init(&cur, head, tail);
  std::vector<uint32_t> seen;
  while (IDAT_cursor_next(&cur)) seen.push_back(cur.length);
  return seen;
}

struct cut_result {
  std::vector<uint32_t> chunks;       // lengths handed out
  std::vector<uint64_t> per_entry;    // bytes taken from each input chunk
  bool read_beyond = false;           // the cursor ran past the tail
  bool endless = false;
};

// Hands the stream out the way the read callback does: the cursor moves to
// the next entry only when a data byte is wanted and the current entry is
// used up; after each chunk the next length is asked for and 0 ends the
// stream.  Bytes are moved in runs, which the cursor cannot tell apart from
// single steps.
cut_result cut(const std::vector<uint32_t> &lengths, uint32_t max) {
  run_record run;
  run.g.opt.idat_max = max;
  file f;
  clear(&run.g.fill, &f, sizeof f);
  f.global = &run.g;
  IDAT idat;
  clear(&run.g.fill, &idat, sizeof idat);
  idat.file = &f;
  idat.idat_list_head = &run.g.idat_cache;
  idat.idat_list_tail = record_lengths(run, lengths);
  IDAT_cursor_init(&idat.idat_cursor, idat.idat_list_head, idat.idat_list_tail);
  EXPECT_TRUE(IDAT_cursor_next(&idat.idat_cursor));
  idat.idat_index = 0;

  cut_result r;
  r.per_entry.assign(lengths.size(), 0);
  size_t entry = 0;
  for (uint32_t length = rechunk_length(&idat); length != 0; length = rechunk_length(&idat)) {
    if (r.chunks.size() > 4 * lengths.size() + 16) {
      r.endless = true;
      break;
    }
    r.chunks.push_back(length);
    uint32_t left = length;
    while (left > 0) {
      while (idat.idat_index >= idat.idat_cursor.length) {
        if (!IDAT_cursor_next(&idat.idat_cursor)) {
          r.read_beyond = true;
          return r;
        }
        idat.idat_index = 0;
        ++entry;
      }
      const uint32_t take = std::min(left, idat.idat_cursor.length - idat.idat_index);
      idat.idat_index += take;
      r.per_entry[entry] += take;
      left -= take;
    }
  }
  return r;
}

struct cut_case {
  const char *name;
  std::vector<uint32_t> lengths;
  uint32_t max;
  std::vector<uint32_t> expected;
};

std::vector<uint32_t> repeat(uint32_t value, size_t n) { return std::vector<uint32_t>(n, value); }

std::vector<uint32_t> alternate(uint32_t a, uint32_t b, size_t n) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(i % 2 ? b : a);
  return v;
}

std::vector<uint32_t> with_last(std::vector<uint32_t> v, uint32_t last) {
  v.push_back(last);
  return v;
}

std::vector<uint32_t> then(std::vector<uint32_t> v, const std::vector<uint32_t> &more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

} // namespace

TEST(ChunksRechunk, LengthsAsTable) {
  const cut_case cases[] = {
      {"as recorded", {100, 100, 50}, 0, {100, 100, 50}},
      {"max 120", {100, 100, 50}, 120, {120, 120, 10}},
      {"max 250", {100, 100, 50}, 250, {250}},
      {"max 100", {100, 100, 50}, 100, {100, 100, 50}},
      {"max above total", {100, 100, 50}, 1000, {250}},
      {"max 1", {3, 2}, 1, {1, 1, 1, 1, 1}},
      {"single chunk", {77}, 0, {77}},
      {"empty first", {0, 100, 50}, 0, {100, 50}},
      {"empty first, max", {0, 100, 50}, 120, {120, 30}},
      {"empty middle", {100, 0, 0, 50}, 0, {100, 50}},
      {"empty middle, max", {100, 0, 0, 50}, 60, {60, 60, 30}},
      {"empty at a cut", {60, 0, 40}, 60, {60, 40}},
      {"empty at the end", {100, 50, 0, 0}, 0, {100, 50}},
      {"empty at the end, max", {100, 50, 0}, 40, {40, 40, 40, 30}},
      // 40 entries of one length: one run.
      {"one run", repeat(10, 40), 0, repeat(10, 40)},
      {"one run, max", repeat(10, 40), 35, with_last(repeat(35, 11), 15)},
      {"one run, max at boundary", repeat(10, 40), 160, {160, 160, 80}},
      {"runs of empties", then(then(repeat(0, 30), repeat(6, 5)), repeat(0, 30)), 0, repeat(6, 5)},
      {"runs of empties, max", then(then(repeat(0, 30), repeat(6, 5)), repeat(0, 30)), 4,
       with_last(repeat(4, 7), 2)},
      // 40 entries, each a run of its own, over the 15 slots the first node
      // fills and into the second node.
      {"across nodes", alternate(10, 11, 40), 0, alternate(10, 11, 40)},
      {"across nodes, max", alternate(10, 11, 40), 35, repeat(35, 12)},
      {"across nodes, max at boundary", alternate(10, 11, 40), 168, {168, 168, 84}},
      {"empties across nodes", alternate(0, 7, 60), 0, repeat(7, 30)},
      {"empties across nodes, max", alternate(0, 7, 60), 50, with_last(repeat(50, 4), 10)},
      {"runs across nodes", then(alternate(3, 4, 20), repeat(9, 50)), 0,
       then(alternate(3, 4, 20), repeat(9, 50))},
      // One entry per node boundary case: the empty one is the 16th entry,
      // the first of the second node.
      {"empty first of second node", then(with_last(alternate(5, 6, 15), 0), {5}), 0,
       with_last(alternate(5, 6, 15), 5)},
      // The running sum must not wrap.
      {"largest lengths", {0x7fffffff, 0x7fffffff, 1}, 0x7fffffff, {0x7fffffff, 0x7fffffff, 1}},
      {"largest lengths, small max", {0x7fffffff, 0x7fffffff}, 0x7ffffff0,
       {0x7ffffff0, 0x7ffffff0, 0x1e}},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.name);
    const cut_result r = cut(c.lengths, c.max);
    EXPECT_FALSE(r.endless);
    EXPECT_FALSE(r.read_beyond);
    EXPECT_EQ(r.chunks, c.expected);
    // Every byte of every input chunk is handed out once, in order.
    for (size_t i = 0; i < c.lengths.size(); ++i) EXPECT_EQ(r.per_entry[i], c.lengths[i]) << i;
  }
}

TEST(ChunksRechunk, EmptyFirstChunkStillGivesDataFirst) {
  // The first call sees idat_index 0 and an empty current entry.
  const cut_result r = cut({0, 0, 9}, 0);
  ASSERT_FALSE(r.chunks.empty());
  EXPECT_EQ(r.chunks.front(), 9u);
}

TEST(ChunksIdatList, ExtendDoublesAndLinks) {
  run_record run;
  IDAT_list *head = &run.g.idat_cache;
  EXPECT_EQ(head->length, 16u);
  EXPECT_EQ(head->next, nullptr);

  IDAT_list *second = IDAT_list_extend(head, &run.g.fill);
  ASSERT_NE(second, nullptr);
  IDAT_list *third = IDAT_list_extend(second, &run.g.fill);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(second->length, 32u);
  EXPECT_EQ(third->length, 64u);
  EXPECT_EQ(head->next, second);
  EXPECT_EQ(second->next, third);
  EXPECT_EQ(third->next, nullptr);

  // Every slot of a heap node can be written (run under a memory checker).
  for (uint32_t i = 0; i < third->length; ++i) IDAT_list_runs(third)[i] = IDAT_run{i, i + 1};
  EXPECT_EQ(IDAT_list_runs(third)[63].length, 63u);
  EXPECT_EQ(IDAT_list_runs(third)[63].count, 64u);

  // A later file is given the same nodes back.
  EXPECT_EQ(IDAT_list_extend(head, &run.g.fill), second);
  EXPECT_EQ(IDAT_list_extend(second, &run.g.fill), third);
}

TEST(ChunksIdatList, SizesAndCapacityLimit) {
  run_record run;
  // 16 slots are the declared array (the struct adds only its padding).
  const size_t sixteen = offsetof(IDAT_list, runs) + sizeof run.g.idat_cache.runs;
  EXPECT_EQ(IDAT_list_size(nullptr, 16), sixteen);
  EXPECT_EQ(IDAT_list_size(&run.g.idat_cache, 999), sixteen);
  EXPECT_LT(sizeof(IDAT_list) - sixteen, alignof(IDAT_list));
  EXPECT_EQ(IDAT_list_size(nullptr, 64), offsetof(IDAT_list, runs) + 512);

  const struct {
    uint32_t length, next;
  } cases[] = {
      {16, 32}, {1024, 2048}, {0x40000000, 0x80000000}, {0x80000000, 0x80000000},
      {0x90000000, 0x90000000}, {0xffffffff, 0xffffffff},
  };
  for (const auto &c : cases) {
    IDAT_list node;
    node.length = c.length;
    EXPECT_EQ(IDAT_list_next_length(&node), c.next) << c.length;
  }
}

namespace {

// A file record with what IDAT_init and process_IDAT's recording need:
// nothing to read, and a header window that says another IDAT follows.
struct idat_file : fx::file_records {
  explicit idat_file(global *g) : file_records(g) {
    EXPECT_EQ(without_input(), 0);
    f.window.length = 1;
    f.window.type = 0x49444154; // every chunk is followed by another IDAT
  }
  // Records n chunks as IDAT chunks that are not the last of the run.
  void record(uint32_t n) {
    f.feed.alloc(&f, ALLOC_IDAT);
    for (uint32_t i = 0; i < n; ++i) {
      f.feed.chunk->chunk_length = i;
      ASSERT_EQ(process_IDAT(&f), 0);
    }
  }
};

} // namespace

TEST(ChunksIdatList, SecondFileReusesNodes) {
  run_record run;
  IDAT_list *head = &run.g.idat_cache;

  idat_file first(&run.g);
  // 49 lengths, each a run: 15 + 31 fill the first two nodes (each keeps
  // its last slot), the 47th to 49th go to the 64-slot node.
  first.record(49);
  ASSERT_NE(head->next, nullptr);
  IDAT_list *second = head->next;
  IDAT_list *third = second->next;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(head->count, 15u);
  EXPECT_EQ(second->count, 31u);
  EXPECT_EQ(third->count, 3u);
  EXPECT_EQ(third->entries, 3u);
  EXPECT_EQ(third->length, 64u);
  EXPECT_EQ(first.idat.idat_list_tail, third);
  EXPECT_EQ(IDAT_list_runs(third)[2].length, 48u);
  IDAT_end(&first.f.feed.idat);
  EXPECT_EQ(first.f.feed.idat, nullptr);
  EXPECT_EQ(first.f.feed.chunk, nullptr);
  EXPECT_EQ(first.f.feed.state, STATE_CHUNKS);

  // Fewer chunks: the first node is emptied and the second reused.
  idat_file next(&run.g);
  next.record(20);
  EXPECT_EQ(head->count, 15u);
  EXPECT_EQ(head->next, second);
  EXPECT_EQ(second->next, third);
  EXPECT_EQ(second->count, 5u);
  EXPECT_EQ(second->entries, 5u);
  EXPECT_EQ(next.idat.idat_list_tail, second);
  EXPECT_EQ(IDAT_list_runs(second)[4].length, 19u);
  std::vector<uint32_t> lengths;
  for (uint32_t i = 0; i < 20; ++i) lengths.push_back(i);
  EXPECT_EQ(walked(head, second), lengths);
  EXPECT_EQ(third->next, nullptr);
  IDAT_end(&next.f.feed.idat);
}

TEST(ChunksIdatList, FifteenLengthsNeedNoNode) {
  run_record run;
  idat_file one(&run.g);
  one.record(15);
  EXPECT_EQ(run.g.idat_cache.count, 15u);
  EXPECT_EQ(run.g.idat_cache.next, nullptr);
  IDAT_end(&one.f.feed.idat);

  // The sixteenth length goes to a node of its own; the first node's last
  // slot is kept for a cut.
  idat_file two(&run.g);
  two.record(16);
  EXPECT_EQ(run.g.idat_cache.count, 15u);
  ASSERT_NE(run.g.idat_cache.next, nullptr);
  EXPECT_EQ(two.idat.idat_list_tail, run.g.idat_cache.next);
  IDAT_end(&two.f.feed.idat);
}

TEST(ChunksIdatList, ChunksOfOneLengthTakeOneSlot) {
  // A million chunks of one length, then a million empty ones: two runs in
  // the first node, whatever their number, and the walk gives every one.
  run_record run;
  idat_file one(&run.g);
  one.f.feed.alloc(&one.f, ALLOC_IDAT);
  for (uint32_t i = 0; i < 2000000; ++i) {
    one.f.feed.chunk->chunk_length = i < 1000000 ? 8192 : 0;
    ASSERT_EQ(process_IDAT(&one.f), 0);
  }
  IDAT_list *head = &run.g.idat_cache;
  EXPECT_EQ(head->next, nullptr);
  EXPECT_EQ(head->count, 2u);
  EXPECT_EQ(head->entries, 2000000u);
  EXPECT_EQ(IDAT_list_entry_length(head, 999999), 8192u);
  EXPECT_EQ(IDAT_list_entry_length(head, 1000000), 0u);
  EXPECT_EQ(walked(head, one.idat.idat_list_tail), then(repeat(8192, 1000000), repeat(0, 1000000)));
  IDAT_end(&one.f.feed.idat);
}

TEST(ChunksIdatList, NodeEntriesStayWithin32Bits) {
  // A node that has counted 2^32 - 1 entries starts no more: the entry
  // after them is the first of the next node, even of the same length.
  run_record run;
  IDAT_list *head = IDAT_list_restart(&run.g.idat_cache);
  IDAT_list_runs(head)[0] = IDAT_run{7, UINT32_MAX - 1};
  head->count = 1;
  head->entries = UINT32_MAX - 1;
  EXPECT_EQ(IDAT_list_append(head, 7, &run.g.fill), head);
  EXPECT_EQ(head->entries, UINT32_MAX);
  EXPECT_EQ(IDAT_list_runs(head)[0].count, UINT32_MAX);
  IDAT_list *second = IDAT_list_append(head, 7, &run.g.fill);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(head->next, second);
  EXPECT_EQ(second->entries, 1u);
  EXPECT_EQ(IDAT_list_entry_length(head, UINT32_MAX - 1), 7u);

  // The cursor goes from the last entry of the full node to the next node.
  IDAT_cursor cur;
  IDAT_cursor_init(&cur, head, second);
  ASSERT_TRUE(IDAT_cursor_next(&cur));
  cur.index = UINT32_MAX - 1;
  cur.repeat = UINT32_MAX - 1;
  ASSERT_TRUE(IDAT_cursor_next(&cur));
  EXPECT_EQ(cur.node, second);
  EXPECT_EQ(cur.index, 0u);
  EXPECT_EQ(cur.length, 7u);
  EXPECT_TRUE(cur.gap);
  EXPECT_FALSE(IDAT_cursor_next(&cur));
}

TEST(ChunksIdatList, CutMakesAnEntryTheLastWithItsNewLength) {
  // The zlib check's verdict ends the list at the entry holding the
  // stream's last byte, keeping that byte's part of it.  The entry may
  // fall at the start, inside or at the end of a run, and the run may be
  // split, in the last slot of a full node too.
  const struct {
    const char *name;
    std::vector<uint32_t> lengths;
    size_t entry;
    uint32_t length;
  } cases[] = {
      {"only entry", {9}, 0, 4},
      {"inside a run, shorter", repeat(9, 10), 4, 3},
      {"inside a run, whole", repeat(9, 10), 4, 9},
      {"inside a run, emptied", repeat(9, 10), 4, 0},
      {"first of a run", then(repeat(9, 5), repeat(8, 5)), 5, 2},
      {"last of a run", then(repeat(9, 5), repeat(8, 5)), 4, 2},
      {"last slot of a full node", then(alternate(1, 2, 14), repeat(6, 4)), 16, 5},
      {"in the second node", then(alternate(1, 2, 20), repeat(6, 4)), 22, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_record run;
    IDAT_list *head = &run.g.idat_cache;
    const IDAT_list *tail = record_lengths(run, c.lengths);

    IDAT_cursor cur;
    IDAT_cursor_init(&cur, head, tail);
    for (size_t i = 0; i <= c.entry; ++i) ASSERT_TRUE(IDAT_cursor_next(&cur));
    EXPECT_EQ(IDAT_list_entry_length(cur.node, cur.index), c.lengths[c.entry]);
    IDAT_list_cut(cur.node, cur.index, c.length);

    std::vector<uint32_t> expected(c.lengths.begin(), c.lengths.begin() + long(c.entry));
    expected.push_back(c.length);
    EXPECT_EQ(walked(head, cur.node), expected);
    EXPECT_EQ(cur.node->entries, cur.index + 1);
    EXPECT_LE(cur.node->count, cur.node->length);

    // The next file records over the same nodes.
    const IDAT_list *again = record_lengths(run, c.lengths);
    EXPECT_EQ(walked(head, again), c.lengths);
  }
}

TEST(IdatCursor, VisitsEveryEntryUpToTheTailWithTheGapBetween) {
  // `earlier`: the lengths of an earlier file, whose nodes stay linked after
  // the tail with their stale counts.
  const struct {
    const char *name;
    std::vector<uint32_t> earlier, lengths;
  } cases[] = {
      {"one entry", {}, {7}},
      {"one empty entry", {}, {0}},
      {"empty entries", {}, {0, 5, 0, 0, 9, 0}},
      {"across nodes", {}, alternate(0, 7, 40)},
      {"runs", {}, then(then(repeat(4, 50), repeat(0, 30)), {9, 9})},
      {"stale node after the tail", alternate(3, 4, 60), {4, 0, 2}},
      {"full tail, stale node after it", alternate(3, 4, 60), alternate(1, 2, 15)},
      {"tail inside a stale node", alternate(3, 4, 60), alternate(2, 5, 20)},
      {"runs in a stale node", alternate(3, 4, 60), then(alternate(2, 5, 20), repeat(3, 9))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_record run;
    IDAT_list *head = &run.g.idat_cache;
    if (!c.earlier.empty()) record_lengths(run, c.earlier);
    IDAT_list *tail = record_lengths(run, c.lengths);

    IDAT_cursor cur;
    IDAT_cursor_init(&cur, head, tail);
    std::vector<uint32_t> seen;
    for (size_t i = 0; IDAT_cursor_next(&cur); ++i) {
      EXPECT_EQ(cur.gap, i != 0) << i; // 12 bytes before every entry but the first
      EXPECT_EQ(IDAT_list_entry_length(cur.node, cur.index), cur.length) << i;
      EXPECT_EQ(IDAT_list_runs(cur.node)[cur.run].length, cur.length) << i;
      seen.push_back(cur.length);

      // The first non-empty entry after this one, found without moving.
      uint32_t after = 0;
      for (size_t j = i + 1; j < c.lengths.size() && after == 0; ++j) after = c.lengths[j];
      EXPECT_EQ(IDAT_cursor_data_after(&cur), after) << i;
      ASSERT_LE(seen.size(), c.lengths.size());
    }
    EXPECT_EQ(seen, c.lengths);
    // At the end the cursor stays on the last entry of the tail.
    EXPECT_FALSE(IDAT_cursor_next(&cur));
    EXPECT_EQ(cur.node, tail);
    EXPECT_EQ(cur.index, tail->entries - 1);
    EXPECT_EQ(cur.run, tail->count - 1);
  }
}
