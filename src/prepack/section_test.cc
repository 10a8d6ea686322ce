/*
 * Pins the exact bytes that the payload writers produce, then checks that the inverse transform
 * and PayloadReader undo them. The tests of the writers compare with literal bytes, so a format
 * change shows up even when writer and reader change together. The later tests run data through
 * both directions or feed the reader damaged input and compare its error text. The number and
 * fault tables stream the value or case name, so a failed expectation names its row.
 */
#include "prepack/section.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace marlin {
namespace {

// 127 and 128 sit on the two sides of the inline one-byte path. For 300 the low seven bits are
// 0x2C, written as 0xAC with the continuation bit, and 300 >> 7 leaves 0x02. The maximum fills
// nine groups of seven bits, 63 in all, so the tenth byte carries a single bit.
TEST(SectionTest, Uvarint) {
  const struct {
    uint64_t value;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {std::numeric_limits<uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out = {0xEE};  // appends, never overwrites
    WriteUvarint(out, c.value);
    Bytes want = {0xEE};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want) << "value " << c.value;
  }
}

// Zigzag makes the one-byte range lopsided: -64 maps to 127 and still fits, while 64 maps to 128
// and needs two bytes. The two extremes map to 2^64 - 1 and 2^64 - 2, which is why their encodings
// differ in the first byte alone.
TEST(SectionTest, Svarint) {
  const struct {
    int64_t value;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {63, {0x7E}},
      {-64, {0x7F}},
      {64, {0x80, 0x01}},
      {std::numeric_limits<int64_t>::min(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {std::numeric_limits<int64_t>::max(),
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    WriteSvarint(out, c.value);
    EXPECT_EQ(out, c.want) << "value " << c.value;
  }
}

TEST(SectionTest, Section) {
  Bytes out;
  WriteSection(out, {});
  EXPECT_EQ(out, Bytes({0x00}));
  out.clear();
  WriteSection(out, AsBytes("abc"));
  EXPECT_EQ(out, Bytes({0x03, 0x61, 0x62, 0x63}));
  out.clear();
  Bytes big(200, 0x41);
  WriteSection(out, big);
  // The length 200 takes two bytes, 72 | 0x80 = 0xC8 and then 1, so the total is 202. This is an
  // ASSERT because the lines after it index into the buffer.
  ASSERT_EQ(out.size(), 202u);
  EXPECT_EQ(out[0], 0xC8);
  EXPECT_EQ(out[1], 0x01);
}

// In the second row 0x10 is found at its own index and moves to the front, so its repeat codes as
// 0. 0x70 lies behind that move and keeps index 0x70, and its own move pushes 0x10 to index 1. In
// the last row, moving 0xFF to the front shifts 0xFE from index 254 to 255.
TEST(SectionTest, MoveToFront) {
  const struct {
    Bytes in, want;
  } cases[] = {
      {{}, {}},
      {{0x10, 0x10, 0x70, 0x10}, {0x10, 0x00, 0x70, 0x01}},
      {{0x7B}, {0x7B}},
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
      {{0x01, 0x00}, {0x01, 0x01}},
      {{0xFF, 0xFE, 0xFF}, {0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MtfTransform(c.in), c.want);
  }
}

TEST(SectionTest, InverseMoveToFront) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(11);
  for (int iter = 0; iter < 200; ++iter) {
    Bytes data(rng() % 300);
    // A spread of 1 gives nothing but zeros and a small one gives many repeats, which take the
    // shortcut for table[0]; 256 reaches the whole table.
    const uint32_t spread = 1 + rng() % 256;
    for (auto& b : data) b = static_cast<uint8_t>(rng() % spread);
    EXPECT_EQ(InverseMtfTransform(MtfTransform(data)), data);
    EXPECT_EQ(MtfTransform(InverseMtfTransform(data)), data);
  }
}

// The fields lie end to end in one buffer, so a read that consumed too few or too many bytes would
// also spoil the reads after it. The reads must follow the order of the writes, since nothing in
// the data marks a field's type.
TEST(PayloadReaderTest, ReadsWhatTheWritersWrite) {
  const uint64_t unsigned_values[] = {0, 127, 128, 300, std::numeric_limits<uint64_t>::max()};
  const int64_t signed_values[] = {
      0, -1, 63, -64, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  Bytes data;
  for (uint64_t v : unsigned_values) WriteUvarint(data, v);
  for (int64_t v : signed_values) WriteSvarint(data, v);
  WriteSection(data, AsBytes("abc"));
  WriteSection(data, {});
  data.push_back(0xEE);
  Append(data, AsBytes("xy"));

  PayloadReader r(data);
  for (uint64_t v : unsigned_values) EXPECT_EQ(r.Uvarint("u"), v);
  for (int64_t v : signed_values) EXPECT_EQ(r.Svarint("s"), v);
  EXPECT_EQ(AsChars(r.Section("text")), "abc");
  EXPECT_TRUE(r.Section("empty").empty());
  EXPECT_EQ(r.Byte("byte"), 0xEE);
  // The two raw bytes of "xy" have no length in front, so the caller of Take has to know the
  // count.
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(AsChars(r.Take(2, "tail")), "xy");
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(r.failure(), "");
}

TEST(PayloadReaderTest, Faults) {
  enum class Read { kByte, kUvarint, kSection, kTake3 };
  const struct {
    const char* name;
    Bytes data;
    Read read;
    const char* failure;
  } cases[] = {
      {"byte at the end", {}, Read::kByte, "field is cut off"},
      {"number at the end", {}, Read::kUvarint, "field is cut off"},
      {"number cut off", {0x80}, Read::kUvarint, "field is cut off"},
      {"zero spelt in two bytes",
       {0x80, 0x00},
       Read::kUvarint,
       "field is not in its shortest form"},
      {"ten bytes ending in zero",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       Read::kUvarint,
       "field is not in its shortest form"},
      {"65 bits",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       Read::kUvarint,
       "field does not fit in 64 bits"},
      {"eleven bytes",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},
       Read::kUvarint,
       "field does not fit in 64 bits"},
      {"section past the end",
       {0x03, 0x61, 0x62},
       Read::kSection,
       "field claims 3 bytes with 2 bytes left"},
      {"section of 2^64 - 1 bytes",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       Read::kSection,
       "field claims 18446744073709551615 bytes with 0 bytes left"},
      {"take past the end", {0x61}, Read::kTake3, "field claims 3 bytes with 1 byte left"},
  };
  for (const auto& c : cases) {
    // The reader only views the bytes, which stay alive in the case table.
    PayloadReader r(c.data);
    switch (c.read) {
      case Read::kByte:
        EXPECT_EQ(r.Byte("field"), 0) << c.name;
        break;
      case Read::kUvarint:
        EXPECT_EQ(r.Uvarint("field"), 0u) << c.name;
        break;
      case Read::kSection:
        // The length is compared with what remains and never added to the position first, so even
        // a claim of 2^64 - 1 bytes cannot wrap around.
        EXPECT_TRUE(r.Section("field").empty()) << c.name;
        break;
      case Read::kTake3:
        EXPECT_TRUE(r.Take(3, "field").empty()) << c.name;
        break;
    }
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.failure(), c.failure) << c.name;
    // The first fault is kept and nothing more is read.
    EXPECT_EQ(r.Uvarint("later"), 0u) << c.name;
    // Had the second read replaced the fault, the text would now name "later".
    EXPECT_EQ(r.failure(), c.failure) << c.name;
  }
}

}  // namespace
}  // namespace marlin
