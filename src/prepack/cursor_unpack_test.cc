/*
 * Checks that decoding a cursor payload gives back the exact file, and that a malformed payload is
 * refused with a precise message. One test packs a small file and decodes the resulting
 * candidates. Another runs a table of hand-built malformed payloads through UnpackCursorBytes and
 * compares the error text. The last fixes the output limit to the byte, for the values as well as
 * for the trailer. The tests share no state, so their order does not matter.
 */
#include "prepack/cursor_unpack.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "prepack/cursor_pack.h"
#include "prepack/payload_test_fields.h"

namespace marlin {
namespace {

using testing::Cat;
using testing::P;
using testing::S;
using testing::Sv;
using testing::U;

// Every candidate of the worked example restores the cursor file, and the worked example's
// payloads are the ones the packer writes.
TEST(CursorUnpackTest, WorkedExample) {
  // Pairs are read low byte first: 0x0010, 0x0020, 0x0030 and 0x0041, with steps of 16, 16 and 17.
  // The pair FF FF is above 0xFEFF and ends the list, so it and the odd last byte 07 form the
  // trailer, which must come back unchanged.
  const Bytes input = {0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x41, 0x00, 0xFF, 0xFF, 0x07};
  const std::vector<PrepackCandidate> candidates = PackCursorCandidates(input);
  // The count is demanded first because the loop below would pass on an empty list without
  // checking anything.
  ASSERT_EQ(candidates.size(), 4u);
  for (const PrepackCandidate& c : candidates) {
    const Result<Bytes> back = UnpackCursorBytes(c.payload);
    // A failed decode ends the test here, since *back on the next line needs a value.
    ASSERT_TRUE(back.ok()) << c.label << ": " << back.error().message();
    EXPECT_EQ(*back, input) << c.label;
  }
}

// In AXC1 a count of 2^40 is refused with 1 byte left: after the first value just the length byte
// of the empty trailer follows. AXC4 can claim 2^32 equal values in a few bytes, so there the
// output limit refuses it, 2^33 bytes against 268,435,456. Zero runs cover the values after the
// first, so a count of 3 leaves room for a run of 2 at most.
TEST(CursorUnpackTest, MalformedPayloads) {
  const struct {
    const char* name;
    // Raw bytes stand where a number itself is malformed: 81 00 spells 1 in two bytes where 01 is
    // enough, and ten FF bytes carry 70 bits, more than a 64-bit count holds.
    Bytes payload;
    // The whole message is compared, so rewording an error in the decoder, or changing a number in
    // it, means changing this column too.
    const char* error;
  } cases[] = {
      {"empty", {}, "not a cursor payload: it is empty"},
      {"lyrics magic", P("AXL1", {}), "not a cursor payload: it starts with \"AXL1\""},
      {"version cut off", Bytes{'A', 'X', 'C', '1'},
       "corrupt AXC1 cursor payload: version byte is cut off"},
      {"version 2", Bytes{'A', 'X', 'C', '3', 0x02},
       "unsupported AXC3 cursor payload version 2 (this program reads version 1)"},
      {"no value", P("AXC1", {U(0), U(0), S("")}),
       "corrupt AXC1 cursor payload: 0 values; the format holds at least 1"},
      {"AXC3 of two values", P("AXC3", {U(2), U(0), Sv(0), Sv(0), S("")}),
       "corrupt AXC3 cursor payload: 2 values; the format holds at least 3"},
      {"count beyond the payload", P("AXC1", {U(uint64_t{1} << 40), U(0), S("")}),
       "corrupt AXC1 cursor payload: 1099511627776 values claimed with 1 byte left"},
      {"AXC4 run beyond the limit",
       P("AXC4", {U(uint64_t{1} << 32), U(0), U(0), U((uint64_t{1} << 32) - 1), S("")}),
       "corrupt AXC4 cursor payload: the cursor file restores to more than the limit of "
       "268435456 bytes"},
      {"first value ends the list", P("AXC1", {U(1), U(0xFF00), S("")}),
       "corrupt AXC1 cursor payload: value 0 is 65280, above 0xFEFF"},
      {"value above the range", P("AXC1", {U(2), U(0xFEFF), Sv(1), S("")}),
       "corrupt AXC1 cursor payload: value 1 is 65280, outside 0 to 0xFEFF"},
      {"value below zero", P("AXC2", {U(2), U(0), Sv(-1), S("")}),
       "corrupt AXC2 cursor payload: value 1 is -1, outside 0 to 0xFEFF"},
      {"difference far out of range", P("AXC1", {U(2), U(0), Sv(INT64_MIN), S("")}),
       "corrupt AXC1 cursor payload: value 1 is outside 0 to 0xFEFF"},
      {"residual far out of range", P("AXC3", {U(3), U(0), Sv(1), Sv(INT64_MAX), Sv(0), S("")}),
       "corrupt AXC3 cursor payload: value 1 is outside 0 to 0xFEFF"},
      {"slope not the median step", P("AXC3", {U(3), U(16), Sv(0), Sv(16), Sv(32), S("")}),
       "corrupt AXC3 cursor payload: slope 0 is not the median step 16"},
      {"token 1", P("AXC4", {U(3), U(16), U(1), U(0), U(1), S("")}),
       "corrupt AXC4 cursor payload: token 1 is never written"},
      {"token 2", P("AXC4", {U(3), U(16), U(2), U(0), U(1), S("")}),
       "corrupt AXC4 cursor payload: token 2 is never written"},
      {"zero run past the values", P("AXC4", {U(3), U(16), U(0), U(5), S("")}),
       "corrupt AXC4 cursor payload: a zero run of 5 where 2 values remain"},
      {"empty zero run", P("AXC4", {U(3), U(16), U(0), U(0), U(0), U(2), S("")}),
       "corrupt AXC4 cursor payload: a zero run of 0 where 2 values remain"},
      {"two zero runs in a row", P("AXC4", {U(4), U(16), U(0), U(1), U(0), U(2), S("")}),
       "corrupt AXC4 cursor payload: two zero runs in a row"},
      {"difference cut off", P("AXC1", {U(2), U(5), Bytes{0x80}}),
       "corrupt AXC1 cursor payload: difference is cut off"},
      {"trailer past the end", P("AXC1", {U(1), U(5), U(5)}),
       "corrupt AXC1 cursor payload: trailer section claims 5 bytes with 0 bytes left"},
      {"trailer that reads as a value", P("AXC1", {U(1), U(5), S({Bytes{0x10, 0x00}})}),
       "corrupt AXC1 cursor payload: the trailer does not start with an end pair"},
      {"byte after the trailer", P("AXC2", {U(1), U(5), S(""), Bytes{0x00}}),
       "corrupt AXC2 cursor payload: 1 byte after the trailer"},
      {"longer spelling of a count", P("AXC1", {Bytes{0x81, 0x00}, U(5), S("")}),
       "corrupt AXC1 cursor payload: value count is not in its shortest form"},
      {"count past 64 bits", P("AXC1", {Bytes(10, 0xFF), U(5), S("")}),
       "corrupt AXC1 cursor payload: value count does not fit in 64 bits"},
  };
  for (const auto& c : cases) {
    // No limit is passed, so the default of 268,435,456 bytes named in the AXC4 limit case
    // applies.
    const Result<Bytes> got = UnpackCursorBytes(c.payload);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST(CursorUnpackTest, SizeLimit) {
  // 1000 equal values: a few bytes of AXC4 restore 2,000 bytes.
  const Bytes input(2000, 0x07);
  const std::optional<Bytes> rle =
      PackCursorDelta2Rle(ParseCursorValues(input).values, ParseCursorValues(input).trailer);
  ASSERT_TRUE(rle.has_value());
  // A size under 16 shows that the run is stored as a count: one byte for each of the 999 values
  // after the first would be far longer.
  EXPECT_LT(rle->size(), 16u);
  // The limit is inclusive: 2,000 bytes fit a limit of 2,000, while 1,999 refuses the same
  // payload.
  EXPECT_EQ(UnpackCursorBytes(*rle, 2000).value(), input);
  const Result<Bytes> over = UnpackCursorBytes(*rle, 1999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "corrupt AXC4 cursor payload: the cursor file restores to more than the limit of 1999 "
            "bytes");
  // The trailer counts too.
  const Bytes with_trailer = Cat({Bytes(4, 0x07), Bytes{0x00, 0xFF}});
  // The pair 00 FF reads as 0xFF00, above 0xFEFF, so parsing ends after two values of 0x0707 and
  // leaves these 2 bytes as the trailer: 4 + 2 = 6 bytes to restore.
  const Bytes axc1 = PackCursorDelta(ParseCursorValues(with_trailer).values,
                                     ParseCursorValues(with_trailer).trailer);
  EXPECT_EQ(UnpackCursorBytes(axc1, 6).value(), with_trailer);
  // A limit of 5 still has room for the 4 bytes of values, so it is the 2 trailer bytes that push
  // the file over.
  EXPECT_FALSE(UnpackCursorBytes(axc1, 5).ok());
}

}  // namespace
}  // namespace marlin
