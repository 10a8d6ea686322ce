/*
 * Checks the cursor packers from two sides: against expected bytes written out in hex, and by
 * decoding their output with UnpackCursorBytes. The fixed cases pin the byte layout, the split
 * between values and trailer, and the value counts at which formats become available. The round
 * trip then covers generated inputs, where only equality with the original payload is asked for. A
 * change of layout made alike in packer and decoder would pass the round trip but fail the fixed
 * bytes.
 */
#include "prepack/cursor_pack.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "../../tests/hex.h"
#include "prepack/cursor_unpack.h"
#include "prepack/payload_test_fields.h"

namespace marlin {
namespace {

using testing::Hex;
using testing::LabelsOf;

// The input holds 16, 32, 48, 65 and the trailer FF FF 07. Steps 16, 16, 17 become 20 20 22 in
// AXC1, as svarint doubles a positive number. The median step 16 leaves the residuals 0, 0, 1 in
// AXC3. In AXC4 the second differences 16, 0, 1 become 22, then 00 01 for a run of one zero, then
// 04.
TEST(CursorPackTest, WorkedExample) {
  const Bytes input = Hex("10 00 20 00 30 00 41 00 FF FF 07");
  const std::vector<PrepackCandidate> got = PackCursorCandidates(input);
  const struct {
    const char* label;
    const char* hex;
  } want[] = {
      {"AXC1-cur-standard", "41 58 43 31 01 04 10 20 20 22 03 FF FF 07"},
      {"AXC1-cur-standard2", "41 58 43 32 01 04 10 20 00 02 03 FF FF 07"},
      {"AXC3-cur-poly", "41 58 43 33 01 04 10 20 00 00 02 03 FF FF 07"},
      {"AXC4-cur-rle", "41 58 43 34 01 04 10 22 00 01 04 03 FF FF 07"},
  };
  // Stops the test on a wrong count, since the loop indexes want by the size of got.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].payload, Hex(want[i].hex)) << want[i].label;
    EXPECT_TRUE(got[i].transformed) << want[i].label;
  }
}

// The second byte of a pair alone decides where the values end, so FF 00 is a value while 12 FF is
// an end pair. The end pair itself belongs to the trailer.
TEST(CursorPackTest, ParseValuesAndTrailer) {
  const struct {
    const char* name;
    const char* input;
    std::vector<uint32_t> values;
    const char* trailer;
  } cases[] = {
      {"empty", "", {}, ""},
      {"one byte", "07", {}, "07"},
      {"end pair first", "12 FF 10 00", {}, "12 FF 10 00"},
      {"00 FF ends the values", "01 00 00 FF", {1}, "00 FF"},
      {"FF FF ends the values", "01 00 FF FF", {1}, "FF FF"},
      {"FF 00 is the value 255", "FF 00 00 01", {255, 256}, ""},
      {"odd length keeps the last byte", "34 12 FE FE 05", {0x1234, 0xFEFE}, "05"},
      {"bytes after the end pair stay", "02 00 00 FF 03 00 04 00", {2}, "00 FF 03 00 04 00"},
  };
  for (const auto& c : cases) {
    // Kept in a variable because got.trailer views these bytes; a temporary would be gone before
    // the comparison.
    const Bytes input = Hex(c.input);
    const CursorValues got = ParseCursorValues(input);
    EXPECT_EQ(got.values, c.values) << c.name;
    EXPECT_EQ(Bytes(got.trailer.begin(), got.trailer.end()), Hex(c.trailer)) << c.name;
  }
}

// Three values are the threshold for AXC3 and AXC4, so the cases step across it from two to three.
TEST(CursorPackTest, CandidatesDependOnValueCount) {
  const struct {
    const char* name;
    const char* input;
    std::vector<std::string> labels;
  } cases[] = {
      {"empty", "", {}},
      {"one byte", "01", {}},
      {"end pair only", "00 FF", {}},
      {"one value", "05 00", {"AXC1-cur-standard", "AXC1-cur-standard2"}},
      {"two values", "05 00 07 00 FF FF", {"AXC1-cur-standard", "AXC1-cur-standard2"}},
      {"three values",
       "05 00 07 00 09 00",
       {"AXC1-cur-standard", "AXC1-cur-standard2", "AXC3-cur-poly", "AXC4-cur-rle"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabelsOf(PackCursorCandidates(Hex(c.input))), c.labels) << c.name;
  }
}

TEST(CursorPackTest, SmallCasesByteExact) {
  // Needs two uvarint bytes: the low seven bits 0x34 with the continuation bit give B4, the rest
  // gives 24.
  const std::vector<uint32_t> one = {0x1234};
  const std::vector<uint32_t> falling = {100, 90, 95};
  // The second differences are 16, 0, 0, 0, so AXC4 writes 22 and then one run, 00 03.
  const std::vector<uint32_t> steady = {16, 32, 48, 64, 80};
  // Steps 1, 5, 3, 10: the upper of the two middle steps (5) is the slope.
  const std::vector<uint32_t> even_steps = {0, 1, 6, 9, 19};
  const Bytes trailer = Hex("FF FF");
  const struct {
    const char* name;
    Bytes got;
    const char* want;
  } cases[] = {
      {"one value AXC1", PackCursorDelta(one, {}), "41 58 43 31 01 01 B4 24 00"},
      {"one value AXC2", PackCursorDelta2(one, {}), "41 58 43 32 01 01 B4 24 00"},
      // -10 and +5 as odd and even svarints.
      {"falling AXC1", PackCursorDelta(falling, {}), "41 58 43 31 01 03 64 13 0A 00"},
      {"falling AXC2", PackCursorDelta2(falling, {}), "41 58 43 32 01 03 64 13 1E 00"},
      // e = -10 -> svarint(-11) = 21, e = +15 -> svarint(16) = 32.
      {"falling AXC4", *PackCursorDelta2Rle(falling, {}), "41 58 43 34 01 03 64 15 20 00"},
      {"steady AXC3", *PackCursorPolynomial(steady, trailer),
       "41 58 43 33 01 05 10 20 00 00 00 00 02 FF FF"},
      {"steady AXC4", *PackCursorDelta2Rle(steady, trailer),
       "41 58 43 34 01 05 10 22 00 03 02 FF FF"},
      // Residuals from 0 + 5i: 1-5, 6-10, 9-15, 19-20.
      {"even step count AXC3", *PackCursorPolynomial(even_steps, {}),
       "41 58 43 33 01 05 00 0A 07 07 0B 01 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, Hex(c.want)) << c.name;

  EXPECT_FALSE(PackCursorPolynomial(std::vector<uint32_t>{1, 2}, {}).has_value());
  EXPECT_FALSE(PackCursorDelta2Rle(std::vector<uint32_t>{1, 2}, {}).has_value());
}

TEST(CursorPackTest, NoValuesIsABoundsErrorNotARead) {
  EXPECT_THROW(PackCursorDelta({}, {}), std::out_of_range);
  EXPECT_THROW(PackCursorDelta2({}, {}), std::out_of_range);
}

// Every candidate decodes back to the exact payload: random noise (where end pairs and odd
// lengths occur often), timing-like rising series with runs of equal steps, and a zero-filled file
// whose AXC4 form describes 16,383 values in a few bytes.
TEST(CursorPackTest, RoundTripRandom) {
  // The fixed seed gives the same inputs on each run, so an iteration number in a failure message
  // can be reproduced.
  std::mt19937 rng(4);
  for (int iter = 0; iter < 2001; ++iter) {
    Bytes input;
    if (iter == 2000) {
      // The odd length leaves one 00 as the trailer. All 16,382 second differences are zero and
      // fit in a single run.
      input.assign(32767, 0);
    } else if (iter % 2 == 0) {
      const size_t len = rng() % 64;
      for (size_t i = 0; i < len; ++i) input.push_back(static_cast<uint8_t>(rng()));
    } else {
      uint32_t v = rng() % 2000;
      uint32_t step = rng() % 40;
      const size_t count = rng() % 300;
      // Stops before a value whose high byte would be 0xFF, which would read back as an end pair.
      for (size_t i = 0; i < count && v <= 0xFEFF; ++i) {
        PutLE16(input, static_cast<uint16_t>(v));
        if (rng() % 4 == 0) step = rng() % 60;
        // The drop is capped at v, so the unsigned value cannot wrap below 0: from 120, a drop of
        // 300 goes to 0.
        v = rng() % 16 == 0 ? v - std::min<uint32_t>(v, rng() % 500) : v + step;
      }
      if (rng() % 2) Append(input, Hex("FF FF"));
      // Without the end pair these bytes may parse as a further value; the comparison is with the
      // whole input, so either reading is fine.
      for (uint32_t extra = rng() % 4; extra > 0; --extra) input.push_back(rng());
    }
    for (const PrepackCandidate& c : PackCursorCandidates(input)) {
      const Result<Bytes> back = UnpackCursorBytes(c.payload);
      ASSERT_TRUE(back.ok()) << c.label << " iteration " << iter << ": " << back.error().message();
      ASSERT_EQ(*back, input) << c.label << " iteration " << iter;
    }
  }
}

}  // namespace
}  // namespace marlin
