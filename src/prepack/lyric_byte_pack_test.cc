/*
 * Pins the exact bytes of the dictionary and block-sorting payloads, from single helpers up to
 * whole payloads, and checks that the decoder restores the input. Small hand-worked cases fix the
 * layout, while the block sort is also compared with a slow, plain sort of whole rotations. Where
 * equal rotations leave the primary index open, the tests check its range and the restored input
 * instead of one value. Random inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include "prepack/lyric_byte_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "../../tests/hex.h"
#include "prepack/lyric_unpack.h"
#include "prepack/section.h"

namespace marlin {
namespace {

using testing::Hex;

// The restored lyrics, or nullopt when the payload does not decode.
std::optional<Bytes> Restored(ByteView payload) {
  Result<Bytes> back = UnpackLyricBytes(payload);
  if (!back.ok()) return std::nullopt;
  // Moves the bytes out of the local Result; returning *back as it stands would copy them.
  return std::move(*back);
}

// The unit is a view with its own length, so it may hold zero bytes, but a plain string literal
// passed here ends at its first zero byte.
Bytes Repeat(std::string_view unit, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) Append(out, AsBytes(unit));
  return out;
}

// The last column of the sorted rotations by plain comparison, for checking the fast sort.
Bytes NaiveLastColumn(ByteView s) {
  const size_t n = s.size();
  std::vector<size_t> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = i;
  // Builds the whole rotation for each comparison, which is affordable because the inputs compared
  // this way are at most 200 bytes long.
  auto rotation = [&](size_t i) {
    Bytes r(s.begin() + i, s.end());
    r.insert(r.end(), s.begin(), s.begin() + i);
    return r;
  };
  // Equal rotations end in the same byte, so the order of ties cannot change the last column, and
  // the fast sort may order them differently and still match.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](size_t a, size_t b) { return rotation(a) < rotation(b); });
  Bytes last;
  // The last byte of a rotation is the one before its start. Adding n first keeps row 0 from
  // wrapping below zero: with n = 8 it gives index 7.
  for (size_t row : rows) last.push_back(s[(row + n - 1) % n]);
  return last;
}

TEST(LyricBytePackTest, BitWidth) {
  // The sizes sit on both sides of the powers of two: 4 values need codes up to 3, which is 2
  // bits, and 5 need codes up to 4, which is 3 bits. An alphabet of 1 still takes 1 bit, although
  // its single code is 0.
  const struct {
    size_t alphabet;
    int width;
  } cases[] = {{1, 1},  {2, 1},  {3, 2},  {4, 2},  {5, 3},  {8, 3},  {9, 4},
               {16, 4}, {17, 5}, {32, 5}, {33, 6}, {64, 6}, {65, 7}, {128, 7}};
  for (const auto& c : cases) EXPECT_EQ(BitWidth(c.alphabet), c.width) << "j=" << c.alphabet;
}

TEST(LyricBytePackTest, BitPackIndexes) {
  std::array<uint8_t, 256> index_of{};
  // Maps the characters '0' to '7' to the codes 0 to 7, so the inputs below read as lists of
  // codes. "0120" at 2 bits is 0 + (1 << 2) + (2 << 4) + (0 << 6) = 0x24. "012" packs to the same
  // byte, so the codes alone do not tell how many there are.
  for (int v = 0; v < 8; ++v) index_of['0' + v] = static_cast<uint8_t>(v);
  const struct {
    const char* name;
    const char* input;
    int width;
    const char* want;
  } cases[] = {
      // 0 1 2 0 in 2-bit codes from the low bits up.
      {"low bits first", "0120", 2, "24"},
      {"padding above the last code", "012", 2, "24"},
      {"8 codes of 3 bits fill 3 bytes exactly", "01234567", 3, "88 C6 FA"},
      {"codes straddle bytes", "77", 3, "3F"},
      {"empty", "", 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BitPackIndexes(AsBytes(c.input), index_of, c.width), Hex(c.want)) << c.name;
  }
}

TEST(LyricBytePackTest, ByteDictionary) {
  // Ten copies of the 128 even values make 1,280 bytes. The payload takes 12 bytes of header and
  // lengths, 128 of alphabet and 1,120 of 7-bit codes, 1,260 in total, so it is not declined for
  // its size.
  Bytes all128;
  for (int rep = 0; rep < 10; ++rep) {
    for (int v = 0; v < 128; ++v) all128.push_back(static_cast<uint8_t>(v * 2));
  }
  Bytes all129 = all128;
  // 1 is odd and so not among the values above, which makes it the 129th distinct value.
  all129.push_back(1);
  const struct {
    const char* name;
    Bytes input;
    // With one-byte lengths a payload is 9 bytes plus the alphabet plus the codes. Twelve times
    // "a" gives 9 + 1 + 2 = 12, not strictly shorter, so it is declined; thirteen times gives the
    // same 12 bytes and is kept.
    std::optional<Bytes> want;
  } cases[] = {
      {"abcab x4", Repeat("abcab", 4), Hex("41 58 4C 33 01 14 02 03 61 62 63 05 24 91 44 12 49")},
      {"aabb x8", Repeat("aabb", 8), Hex("41 58 4C 33 01 20 01 02 61 62 04 CC CC CC CC")},
      {"abracadabra would take 19 bytes", Repeat("abracadabra", 1), std::nullopt},
      {"empty", {}, std::nullopt},
      {"one value, same length as input", Repeat("a", 12), std::nullopt},
      {"one value, one byte shorter", Repeat("a", 13), Hex("41 58 4C 33 01 0D 01 01 61 02 00 00")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackByteDictionary(c.input, "AXL3"), c.want) << c.name;
  }

  const std::optional<Bytes> wide = PackByteDictionary(all128, "AXL3");
  ASSERT_TRUE(wide.has_value()) << "128 distinct values";
  // Index 7 is the width byte: 4 bytes of magic, 1 of version and 2 for the length 1,280 come
  // before it.
  EXPECT_EQ((*wide)[7], 7) << "128 distinct values use 7-bit codes";
  EXPECT_EQ(Restored(*wide), all128);
  EXPECT_FALSE(PackByteDictionary(all129, "AXL3").has_value()) << "129 distinct values";
  Bytes all256;
  for (int v = 0; v < 256; ++v) all256.push_back(static_cast<uint8_t>(v));
  // The packer gives up on meeting the 129th distinct value, before it compares any sizes.
  EXPECT_FALSE(PackByteDictionary(Repeat(AsChars(all256), 20), "AXL3").has_value());
}

TEST(BwtTest, BananaWorkedExample) {
  const Bytes input = Repeat("banana\r\n", 1);
  const std::optional<BwtResult> sorted = Bwt(input);
  ASSERT_TRUE(sorted.has_value());
  // The sorted rotations start at input positions 7, 6, 5, 3, 1, 0, 4 and 2, and the byte before
  // each start gives this column. The unrotated input, position 0, is row 5.
  EXPECT_EQ(sorted->last_column, Hex("0D 61 6E 6E 62 0A 61 61"));
  EXPECT_EQ(sorted->primary_index, 5u);
  EXPECT_EQ(MtfTransform(sorted->last_column), Hex("0D 61 6E 00 63 0E 03 00"));
  EXPECT_EQ(PackLyricBwt(input), Hex("41 58 4C 35 01 08 05 08 0D 61 6E 00 63 0E 03 00"));
}

TEST(BwtTest, EqualBytesAnyPrimaryIndex) {
  const Bytes input(8, 0x41);
  const std::optional<BwtResult> sorted = Bwt(input);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(sorted->last_column, input);
  EXPECT_LT(sorted->primary_index, 8u);
  const std::optional<Bytes> packed = PackLyricBwt(input);
  ASSERT_TRUE(packed.has_value());
  // Compares just the 8 transformed bytes at the end, because the primary index stored before them
  // may be any of the 8 equal rows. 0x41 first stands at place 65 (0x41), then stays at the front,
  // hence the zeros.
  EXPECT_EQ(Bytes(packed->end() - 8, packed->end()), Hex("41 00 00 00 00 00 00 00"));
  EXPECT_EQ(Restored(*packed), input);
}

TEST(BwtTest, InputSizeLimits) {
  const struct {
    size_t size;
    bool accepted;
  } cases[] = {{0, false}, {7, false}, {8, true}, {8192, true}, {8193, false}};
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    Bytes input(c.size);
    for (auto& b : input) b = static_cast<uint8_t>('a' + rng() % 4);
    const std::optional<Bytes> packed = PackLyricBwt(input);
    EXPECT_EQ(packed.has_value(), c.accepted) << c.size << " bytes";
    if (packed) {
      EXPECT_EQ(Restored(*packed), input) << c.size << " bytes";
    }
  }
  // The transform itself declines just the empty input; the range of 8 to 8,192 bytes belongs to
  // PackLyricBwt.
  EXPECT_FALSE(Bwt({}).has_value());
}

// The prefix-doubling sort must give the same last column as sorting whole rotations, and a
// primary index whose row is the unrotated input, also on periodic inputs where rows tie.
TEST(BwtTest, MatchesPlainRotationSort) {
  std::mt19937 rng(6);
  // On periodic inputs the ranks never become all distinct: "ab" 50 times has 100 rotations but 2
  // different ones, so the sort must stop by length. The view of FF 00 needs its explicit length
  // because of the zero byte.
  std::vector<Bytes> inputs = {Repeat("ab", 50), Repeat("abcabd", 7),
                               Repeat(std::string_view("\xFF\x00", 2), 9), Bytes(1, 'x'),
                               Repeat("aaab", 31)};
  for (int iter = 0; iter < 300; ++iter) {
    Bytes input(1 + rng() % 200);
    const uint32_t alphabet = 1 + rng() % 5;
    // Gives values from 0, 60, 120, 180 and 240; the last two would sort before the others if
    // bytes were compared as signed.
    for (auto& b : input) b = static_cast<uint8_t>(rng() % alphabet * 60);
    inputs.push_back(input);
  }
  for (const Bytes& input : inputs) {
    const std::optional<BwtResult> sorted = Bwt(input);
    ASSERT_TRUE(sorted.has_value());
    const std::string name = "input of " + std::to_string(input.size()) + " bytes";
    ASSERT_EQ(sorted->last_column, NaiveLastColumn(input)) << name;
    ASSERT_LT(sorted->primary_index, input.size()) << name;
    // Several rows may equal the input, so the index is judged by what it restores and not against
    // one expected row.
    const Result<Bytes> back = InverseBwt(sorted->last_column, sorted->primary_index);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().message();
    EXPECT_EQ(*back, input) << name;
  }
}

}  // namespace
}  // namespace marlin
