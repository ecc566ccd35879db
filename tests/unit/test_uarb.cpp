// Multi-precision counts: digits, counts and carries at the 16-bit seams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "arith/uarb.h"

using namespace chunkwarden;

namespace {

using digits = std::vector<uarb_digit>;

// The digits in use of a number, for comparison.
digits used(const uarb_digit *num, int count) { return digits(num, num + count); }

// A number with room to grow, filled past its count with a marker so that a
// read of a digit beyond the count shows up in the result.
struct number {
  // Room for eight digits, which nothing checks: the constructor's input and the result of any
  // call on d must both fit. The longest result here has five digits.
  uarb_digit d[8];
  int count;
  explicit number(const digits &v) {
    for (uarb_digit &x : d) x = 0xdead;
    for (size_t i = 0; i < v.size(); ++i) d[i] = v[i];
    count = static_cast<int>(v.size());
  }
  digits value() const { return used(d, count); }
  uint64_t u64() const {
    uint64_t v = 0;
    // Builds the value from the top digit down, so {0x5678, 0x1234} gives 0x1234 first and then
    // 0x12345678. A count of 0 gives 0. Past four digits the top ones are shifted out, so longer
    // results have to be compared through value().
    for (int i = count; i-- > 0;) v = (v << 16) | d[i];
    return v;
  }
};

std::string printed(void (*print)(uarb_c, int, FILE *), const digits &v) {
  FILE *stream = tmpfile();
  print(v.data(), static_cast<int>(v.size()), stream);
  // Moving from writing to reading on one stream needs a reposition in between. This also takes
  // the reads back to the first byte.
  rewind(stream);
  std::string text;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c; (c = getc(stream)) != EOF;) text += static_cast<char>(c);
  fclose(stream);
  return text;
}

} // namespace

// Normalised means that the digit at count - 1 is not zero, so the number zero has count 0.
TEST(Uarb, SetAndCopyGiveNormalisedCounts) {
  const struct {
    uint64_t value;
    digits expected;
  } sets[] = {
      {0, {}},
      {1, {1}},
      {65535, {65535}},
      {65536, {0, 1}},
      {0x123456789abcULL, {0x9abc, 0x5678, 0x1234}},
      {UINT64_MAX, {0xffff, 0xffff, 0xffff, 0xffff}},
  };
  for (const auto &tc : sets) {
    number n({});
    n.count = uarb_set(n.d, tc.value);
    EXPECT_EQ(n.value(), tc.expected) << tc.value;
  }

  const struct {
    digits from;
    int count;
  } copies[] = {{{1, 0, 0}, 1}, {{0, 0}, 0}, {{0, 5, 0}, 2}, {{7, 8}, 2}, {{}, 0}};
  for (const auto &tc : copies) {
    number to({});
    EXPECT_EQ(uarb_copy(to.d, tc.from.data(), static_cast<int>(tc.from.size())), tc.count);
    // The returned count leaves out leading zeros, but every source digit must still be written.
    // {0, 5, 0} returns 2, and the third digit must be 0 rather than the 0xdead marker.
    EXPECT_EQ(used(to.d, static_cast<int>(tc.from.size())), tc.from);
  }
}

TEST(Uarb, IncCarriesAndDropsLeadingZeros) {
  // In the fifth row 65535 + 65535 = 0x1fffe leaves 0xfffe and carries 1, the next digit becomes 0
  // and carries again, and a third digit is added. The last row's sum, 0x80000000, no longer fits
  // in an int32_t.
  const struct {
    digits in;
    int32_t add;
    digits expected;
  } cases[] = {
      {{0, 0, 0}, 0, {}},
      {{}, 0, {}},
      {{}, 5, {5}},
      {{65535}, 1, {0, 1}},
      {{65535, 65535}, 65535, {0xfffe, 0, 1}},
      {{3, 0}, 4, {7}},
      {{1}, 0x7fffffff, {0, 0x8000}},
  };
  for (const auto &tc : cases) {
    number n(tc.in);
    n.count = uarb_inc(n.d, n.count, tc.add);
    EXPECT_EQ(n.value(), tc.expected);
  }
}

TEST(Uarb, Add32AddsBothHalves) {
  // The low half of add goes to digit 0 and the high half to digit 1. Adding 0xffff0000 to {1, 0,
  // 0, 1} therefore changes only digit 1, while the last row carries beyond both halves into a new
  // digit.
  const struct {
    digits in;
    uint32_t add;
    digits expected;
  } cases[] = {
      {{}, 0x12345678, {0x5678, 0x1234}},
      {{}, 0, {}},
      {{65535}, 1, {0, 1}},
      {{5}, 0x10000, {5, 1}},
      {{0xffff, 0xffff}, 0xffffffff, {0xfffe, 0xffff, 1}},
      {{1, 0, 0, 1}, 0xffff0000, {1, 0xffff, 0, 1}},
      {{0xffff, 0xffff, 0xffff}, 1, {0, 0, 0, 1}},
  };
  for (const auto &tc : cases) {
    number n(tc.in);
    n.count = uarb_add32(n.d, n.count, tc.add);
    EXPECT_EQ(n.value(), tc.expected);
  }
}

TEST(Uarb, MultiplyAccumulatesExactly) {
  // acc + num * factor, checked against native arithmetic where it fits.
  const struct {
    uint64_t acc, num;
    uint32_t factor;
  } cases[] = {
      {0, 3, 65536},          {0, 3, 1},
      {1000, 0xffffffff, 0xffffffff},
      {0, 0x123456789ULL, 0x10001}, {0xffff, 0xffff, 0xffff},
      {5, 1, 0x80000000},     {0, 0x7fffffff, 0x7fffffff},
      {0x10000, 0x10000, 0x10000},
  };
  for (const auto &tc : cases) {
    number acc({}), num({});
    acc.count = uarb_set(acc.d, tc.acc);
    num.count = uarb_set(num.d, tc.num);
    acc.count = uarb_mult32(acc.d, acc.count, num.d, num.count, tc.factor);
    EXPECT_EQ(acc.u64(), tc.acc + tc.num * tc.factor) << tc.acc << " " << tc.num << " " << tc.factor;
    // Indexing with count - 1 needs a non-zero result, so no row may have both a zero acc and a
    // zero product.
    EXPECT_NE(acc.d[acc.count - 1], 0) << "not normalised";
  }

  number acc({}), num({3});
  // The low half of 65536 is zero, yet digit 0 must still be written as 0, because an accumulator
  // with count 0 holds only markers.
  acc.count = uarb_mult32(acc.d, 0, num.d, 1, 65536);
  EXPECT_EQ(acc.value(), (digits{0, 3}));

  // A product beyond 64 bits: (2^32 - 1) * (2^48 - 1) = 2^80 - 2^48 - 2^32 + 1.
  number big({}), m({0xffff, 0xffff, 0xffff});
  big.count = uarb_mult32(big.d, 0, m.d, 3, 0xffffffff);
  EXPECT_EQ(big.value(), (digits{1, 0, 0xffff, 0xfffe, 0xffff}));
}

TEST(Uarb, MultiplyByNothingLeavesAccumulator) {
  number acc({7, 9}), num({3});
  EXPECT_EQ(uarb_mult32(acc.d, 2, num.d, 1, 0), 2);
  EXPECT_EQ(uarb_mult32(acc.d, 2, num.d, 0, 12345), 2);
  EXPECT_EQ(uarb_mult_digit(acc.d, 2, num.d, 1, 0), 2);
  EXPECT_EQ(uarb_mult_digit(acc.d, 2, num.d, 0, 4), 2);
  // One check serves all four calls above, since none of them may change a digit.
  EXPECT_EQ(acc.value(), (digits{7, 9}));
  number empty({});
  EXPECT_EQ(uarb_mult32(empty.d, 0, num.d, 0, 5), 0);
}

TEST(Uarb, MultDigitCarriesPastBothOperands) {
  // 0xffff + 0xffff * 0xffff = 0xffff0000: the carry makes a second digit.
  number acc({0xffff}), num({0xffff});
  acc.count = uarb_mult_digit(acc.d, acc.count, num.d, num.count, 0xffff);
  EXPECT_EQ(acc.value(), (digits{0, 0xffff}));
  // A longer accumulator keeps its upper digits, with the carry run into them.
  number acc2({0, 0xffff, 0xffff, 2}), one({1, 1});
  // num ends at digit 1, where 0xffff + 1 gives 0 and a carry. Digit 2 also turns to 0, and the
  // carry ends in digit 3 as 2 + 1 = 3.
  acc2.count = uarb_mult_digit(acc2.d, acc2.count, one.d, one.count, 1);
  EXPECT_EQ(acc2.value(), (digits{1, 0, 0, 3}));
}

TEST(Uarb, ShiftRightMovesBitsAcrossDigits) {
  // Bits leaving a digit enter the top of the one below: {0, 1} shifted by 3 puts 1 << 13 = 8192
  // in digit 0. The emptied top digit then drops out of the count.
  const struct {
    digits in;
    unsigned by;
    digits expected;
  } cases[] = {
      {{15}, 3, {1}},
      {{7}, 3, {}},
      {{0, 1}, 3, {8192}},
      {{0x0008, 0x0001}, 3, {0x2001}},
      {{0xffff, 0xffff, 0x7}, 3, {0xffff, 0xffff}},
      {{0x1234, 0}, 1, {0x091a}},
      {{0, 0, 0}, 5, {}},
      {{0x8000, 0x8000}, 15, {0x0001, 0x0001}},
  };
  for (const auto &tc : cases) {
    number n(tc.in);
    n.count = uarb_shift(n.d, n.count, tc.by);
    EXPECT_EQ(n.value(), tc.expected);
  }
}

TEST(UarbDeathTest, ShiftOutsideOneToFifteenAborts) {
  uarb_digit d[2] = {1, 1};
  // The string is matched as a regular expression against the child process's error output, so
  // rewording the asserted condition breaks this test. 0 and 16 lie just outside the allowed
  // range.
  EXPECT_DEATH(uarb_shift(d, 2, 0), "right_shift >= 1 && right_shift <= 15");
  EXPECT_DEATH(uarb_shift(d, 2, 16), "right_shift >= 1 && right_shift <= 15");
}

TEST(Uarb, CompareCountsFirstThenDigitsFromTheTop) {
  // Comparing counts first is right only for normalised numbers, as a leading zero would make a
  // number look larger. In {9, 7} against {5, 7} the top digits tie and the lower ones decide.
  const struct {
    digits a, b;
    int expected;
  } cases[] = {
      {{0xdead, 1}, {0xffff}, 1}, // two digits beat one whatever the digits
      {{0xffff}, {0, 1}, -1},
      {{}, {}, 0},
      {{}, {1}, -1},
      {{5, 7}, {5, 7}, 0},
      {{9, 7}, {5, 7}, 1},
      {{5, 6}, {9, 7}, -1},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(uarb_cmp(tc.a.data(), static_cast<int>(tc.a.size()), tc.b.data(),
                       static_cast<int>(tc.b.size())),
              tc.expected);
}

TEST(Uarb, PrintDecimalUpToFourDigitsElseHex) {
  // The digit count picks the format, not the value: {5, 0, 0, 0, 0} prints as hex although 5 is
  // small. In hex, digits below the leading one are padded to four places, so 0x00ab and 0x0012
  // print as 00ab0012 in the last row.
  const struct {
    digits v;
    const char *text;
  } cases[] = {
      {{}, "0"},
      {{1}, "1"},
      {{0xffff, 0xffff, 0xffff, 0xffff}, "18446744073709551615"},
      {{0, 0, 0, 0, 1}, "0x10000000000000000"},
      {{5, 0, 0, 0, 0}, "0x5"},
      {{0, 0, 0, 0, 0}, "0x0"},
      {{0x0012, 0x00ab, 0, 0, 0x1}, "0x10000000000ab0012"},
  };
  for (const auto &tc : cases) EXPECT_EQ(printed(uarb_print, tc.v), tc.text);
  // uarb_printx uses hex even for short numbers. The top digit loses its leading zeros and the
  // lower one keeps them, giving ab then 0012.
  EXPECT_EQ(printed(uarb_printx, {0x0012, 0x00ab}), "0xab0012");
  EXPECT_EQ(printed(uarb_printx, {}), "0x0");
  EXPECT_EQ(printed(uarb_printx, {0x10, 0}), "0x10");
}
