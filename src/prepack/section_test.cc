#include "prepack/section.h"

#include <gtest/gtest.h>

#include <limits>

namespace marlin {
namespace {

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
  ASSERT_EQ(out.size(), 202u);
  EXPECT_EQ(out[0], 0xC8);
  EXPECT_EQ(out[1], 0x01);
}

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

}  // namespace
}  // namespace marlin
