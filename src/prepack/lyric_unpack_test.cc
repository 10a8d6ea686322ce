/*
 * Checks the lyrics decoder in both directions: payloads made by the packers must restore their
 * text, and payloads assembled field by field with one thing wrong must fail with an exact
 * message. Both groups are tables run by a loop, so a new case is one more row. The size limit and
 * the errors of the inverse block sort have tests of their own, since the tables use the default
 * limit and reach the inverse only through a whole payload.
 */
#include "prepack/lyric_unpack.h"

#include <gtest/gtest.h>

#include <optional>

#include "prepack/lyric_byte_pack.h"
#include "prepack/lyric_pack.h"
#include "prepack/payload_test_fields.h"

namespace marlin {
namespace {

using testing::Cat;
using testing::P;
using testing::S;
using testing::U;

// The worked examples of every format restore their text.
TEST(LyricUnpackTest, WorkedExamples) {
  // The texts sit close to what each format accepts. "banana\r\n" is exactly the 8 bytes the block
  // sort needs, both AXL6 texts have the minimum of 4 lines, and the AXL2 text repeats a line,
  // without which no dictionary is written.
  const struct {
    const char* name;
    // Compared as a C string, so a text in this table cannot contain a zero byte.
    const char* text;
    // Filled by the packer while the table is built. The encoded bytes themselves are not compared
    // here, so a layout change made alike in packer and decoder would still pass.
    std::optional<Bytes> payload;
  } cases[] = {
      {"AXL1", "ab\r\ncd\r\nab", PackLyricLines(AsBytes("ab\r\ncd\r\nab"))},
      {"AXL2", "ab\r\ncd\r\nab", PackLyricLineDictionary(AsBytes("ab\r\ncd\r\nab"))},
      {"AXL3", "abcababcababcababcab", PackByteDictionary(AsBytes("abcababcababcababcab"), "AXL3")},
      {"AXL4", "ab\r\ncd\r\nab", PackLyricTransposed(AsBytes("ab\r\ncd\r\nab"))},
      {"AXL5", "banana\r\n", PackLyricBwt(AsBytes("banana\r\n"))},
      {"AXL6", "ab\r\nac\r\n\r\nb", PackLyricColumnSplit(AsBytes("ab\r\nac\r\n\r\nb"))},
      {"AXL6 with a long line among short ones", "x\r\n\r\nlong line\r\nyz",
       PackLyricColumnSplit(AsBytes("x\r\n\r\nlong line\r\nyz"))},
  };
  for (const auto& c : cases) {
    // A packer can decline a text and return no payload, so this must stop the test before the
    // payload is dereferenced. ASSERT leaves the whole test, and the cases after a failing one do
    // not run.
    ASSERT_TRUE(c.payload.has_value()) << c.name;
    const Result<Bytes> back = UnpackLyricBytes(*c.payload);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    // EXPECT lets the loop go on, so one run reports every text that comes back different.
    EXPECT_EQ(AsChars(*back), c.text) << c.name;
  }
}

// The decoder reports the first fault it finds, so each payload has to pass all the checks that
// come before the one it aims at. Eight "a" in AXL3, for instance, have a correct width, alphabet
// and code section, and fail only because 11 payload bytes are not fewer than 8. Moving a check in
// the decoder can therefore change which message a row gets.
TEST(LyricUnpackTest, MalformedPayloads) {
  const struct {
    const char* name;
    // Mostly written out by hand, because the packers do not produce such bytes. A section is its
    // length followed by its content, which is why the cut-off text section is spelled as U(2) and
    // a single byte. In the AXL3 rows, 0x2C in place of 0x24 turns the second code from 1 into 3,
    // and 19 codes instead of 20 turn the last code of 0x49 into padding that is not zero.
    Bytes payload;
    // The whole message, including the parts that come from the head check and the payload reader,
    // so rewording any of them means changing the rows here.
    const char* error;
  } cases[] = {
      {"empty", {}, "not a lyrics payload: it is empty"},
      {"raw text", Bytes{'t', 'i', 0x0D, 0x0A},
       "not a lyrics payload: it starts with \"ti\\x0D\\x0A\""},
      {"version 0", Bytes{'A', 'X', 'L', '2', 0x00},
       "unsupported AXL2 lyrics payload version 0 (this program reads version 1)"},
      {"unknown magic AXL7", P("AXL7", {}), "not a lyrics payload: it starts with \"AXL7\""},
      // AXL1
      {"one line", P("AXL1", {U(1), S({U(2)}), S("ab")}),
       "corrupt AXL1 lyrics payload: 1 line; the format holds at least 2"},
      {"count beyond the lengths", P("AXL1", {U(4294967295), S(""), S("")}),
       "corrupt AXL1 lyrics payload: 4294967295 lines claimed, but their lengths section holds "
       "0 bytes"},
      {"lengths past the text", P("AXL1", {U(2), S({U(2), U(5)}), S("abc")}),
       "corrupt AXL1 lyrics payload: the line lengths add up to more than the 3 bytes of text"},
      {"lengths short of the text", P("AXL1", {U(2), S({U(1), U(1)}), S("abc")}),
       "corrupt AXL1 lyrics payload: the line lengths add up to 2, but the text holds 3 bytes"},
      {"more lengths than lines", P("AXL1", {U(2), S({U(1), U(1), U(1)}), S("ab")}),
       "corrupt AXL1 lyrics payload: 1 byte after the last line length"},
      {"line holding CR LF", P("AXL1", {U(2), S({U(3), U(0)}), S("a\r\n")}),
       "corrupt AXL1 lyrics payload: line 0 holds a CR LF"},
      {"text section cut off", P("AXL1", {U(2), S({U(1), U(1)}), U(2), Bytes{'a'}}),
       "corrupt AXL1 lyrics payload: text section claims 2 bytes with 1 byte left"},
      {"byte after the text", P("AXL1", {U(2), S({U(1), U(1)}), S("ab"), Bytes{0x00}}),
       "corrupt AXL1 lyrics payload: 1 byte after the last field"},
      {"longer spelling of a length", P("AXL1", {U(2), S({Bytes{0x81, 0x00}, U(1)}), S("ab")}),
       "corrupt AXL1 lyrics payload: line 0: length is not in its shortest form"},
      // AXL2
      {"dictionary without a repeat",
       P("AXL2", {U(2), U(2), S({U(1), U(1)}), S("ab"), S({U(0), U(1)})}),
       "corrupt AXL2 lyrics payload: 2 entries for 2 lines; a dictionary holds at least one "
       "entry and is only written when a line repeats"},
      {"entry used before the one before it",
       P("AXL2", {U(3), U(2), S({U(1), U(1)}), S("ab"), S({U(1), U(0), U(1)})}),
       "corrupt AXL2 lyrics payload: line 0 names entry 1 before entry 0 was used"},
      {"entry out of range",
       P("AXL2", {U(3), U(2), S({U(1), U(1)}), S("ab"), S({U(0), U(1), U(2)})}),
       "corrupt AXL2 lyrics payload: line 2 names entry 2 of 2"},
      {"entry never used", P("AXL2", {U(3), U(2), S({U(1), U(1)}), S("ab"), S({U(0), U(0), U(0)})}),
       "corrupt AXL2 lyrics payload: only 1 of 2 entries are used"},
      {"entry repeated", P("AXL2", {U(3), U(2), S({U(1), U(1)}), S("aa"), S({U(0), U(1), U(0)})}),
       "corrupt AXL2 lyrics payload: entry 1 repeats an earlier entry"},
      {"indexes beyond their section",
       P("AXL2", {U(300), U(2), S({U(1), U(1)}), S("ab"), S({U(0)})}),
       "corrupt AXL2 lyrics payload: 300 lines claimed, but their indexes section holds 1 byte"},
      // AXL3: "abcab" x 4 is 03 alphabet "abc", width 2, 5 code bytes.
      {"bit width too small",
       P("AXL3", {U(20), Bytes{1}, U(3), Bytes{'a', 'b', 'c'}, S({Bytes(3, 0)})}),
       "corrupt AXL3 lyrics payload: bit width 1 for an alphabet of 3 values, which takes 2"},
      {"empty alphabet", P("AXL3", {U(20), Bytes{1}, U(0), S("")}),
       "corrupt AXL3 lyrics payload: an alphabet of 0 values; the format holds 1 to 128"},
      {"alphabet past 128", P("AXL3", {U(20), Bytes{7}, U(129), Bytes(129, 0), S("")}),
       "corrupt AXL3 lyrics payload: an alphabet of 129 values; the format holds 1 to 128"},
      {"alphabet out of order",
       P("AXL3",
         {U(20), Bytes{2}, U(3), Bytes{'a', 'c', 'b'}, S({Bytes{0x24, 0x91, 0x44, 0x12, 0x49}})}),
       "corrupt AXL3 lyrics payload: the alphabet is not in ascending order"},
      {"alphabet past the payload", P("AXL3", {U(20), Bytes{2}, U(100), Bytes{'a'}}),
       "corrupt AXL3 lyrics payload: alphabet claims 100 bytes with 1 byte left"},
      {"codes section of the wrong size",
       P("AXL3", {U(20), Bytes{2}, U(3), Bytes{'a', 'b', 'c'}, S({Bytes(4, 0)})}),
       "corrupt AXL3 lyrics payload: 20 codes of 2 bits do not fill the 4 bytes of the codes "
       "section"},
      {"huge byte count",
       P("AXL3", {U(uint64_t{1} << 40), Bytes{2}, U(3), Bytes{'a', 'b', 'c'}, S({Bytes(5, 0)})}),
       "corrupt AXL3 lyrics payload: 1099511627776 codes of 2 bits do not fill the 5 bytes of "
       "the codes section"},
      {"code outside the alphabet",
       P("AXL3",
         {U(20), Bytes{2}, U(3), Bytes{'a', 'b', 'c'}, S({Bytes{0x2C, 0x91, 0x44, 0x12, 0x49}})}),
       "corrupt AXL3 lyrics payload: code 3 of byte 1 is outside the alphabet"},
      {"padding bits set",
       P("AXL3",
         {U(19), Bytes{2}, U(3), Bytes{'a', 'b', 'c'}, S({Bytes{0x24, 0x91, 0x44, 0x12, 0x49}})}),
       "corrupt AXL3 lyrics payload: the padding bits of the last code byte are not zero"},
      {"alphabet value never used",
       P("AXL3",
         {U(20), Bytes{2}, U(3), Bytes{'a', 'b', 'c'}, S({Bytes{0x44, 0x44, 0x44, 0x44, 0x44}})}),
       "corrupt AXL3 lyrics payload: alphabet value 2 is never used"},
      {"not shorter than the text", P("AXL3", {U(8), Bytes{1}, U(1), Bytes{'a'}, S({Bytes{0}})}),
       "corrupt AXL3 lyrics payload: the payload is not shorter than the 8 bytes it restores"},
      // AXL4 and AXL6
      {"columns short of the lengths", P("AXL4", {U(2), S({U(2), U(2)}), S("abc")}),
       "corrupt AXL4 lyrics payload: the line lengths add up to more than the 3 bytes of text"},
      {"transposed line holding CR LF", P("AXL4", {U(2), S({U(2), U(0)}), S("\r\n")}),
       "corrupt AXL4 lyrics payload: line 0 holds a CR LF"},
      {"three lines in AXL6", P("AXL6", {U(3), U(1), S({U(1), U(1), U(1)}), S("abc")}),
       "corrupt AXL6 lyrics payload: 3 lines; the format holds at least 4"},
      {"width not the longest line",
       P("AXL6", {U(4), U(3), S({U(2), U(1), U(0), U(1)}), S("abcd")}),
       "corrupt AXL6 lyrics payload: width 3, but the longest line has 2 bytes"},
      {"all lines empty", P("AXL6", {U(4), U(0), S({U(0), U(0), U(0), U(0)}), S("")}),
       "corrupt AXL6 lyrics payload: width 0, but the longest line has 0 bytes"},
      // AXL5
      {"block too short", P("AXL5", {U(7), U(0), S("abcdefg")}),
       "corrupt AXL5 lyrics payload: 7 bytes; the format holds 8 to 8192"},
      {"block too long", P("AXL5", {U(8193), U(0), S("")}),
       "corrupt AXL5 lyrics payload: 8193 bytes; the format holds 8 to 8192"},
      {"data of the wrong size", P("AXL5", {U(8), U(0), S("abcdefg")}),
       "corrupt AXL5 lyrics payload: the data section holds 7 bytes for 8"},
      {"primary index out of range", P("AXL5", {U(8), U(8), S("abcdefgh")}),
       "corrupt AXL5 lyrics payload: primary index 8 is not below 8"},
      // A sorted column is the last column of no single text: each of its bytes would end its
      // own rotation cycle.
      {"not a block sort", P("AXL5", {U(8), U(0), S({MtfTransform(AsBytes("aaaabbbb"))})}),
       "corrupt AXL5 lyrics payload: the data is not the block sort of any text"},
  };
  for (const auto& c : cases) {
    const Result<Bytes> got = UnpackLyricBytes(c.payload);
    // The message can only be read from a failed result, so a payload that decodes after all ends
    // the test here.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

// A few bytes of AXL2 can name one long entry many times over: the restored size is summed and
// checked against the limit before anything is built.
TEST(LyricUnpackTest, DictionarySizeLimit) {
  const Bytes entry(1000, 'x');
  // The first index is written here and the loop adds 999 more, which makes 1000 lines that all
  // name entry 0, at one byte each.
  Bytes indexes = U(0);
  for (int i = 0; i < 999; ++i) Append(indexes, U(0));
  const Bytes payload = P("AXL2", {U(1000), U(1), S({U(1000)}), S({entry}), S({indexes})});
  // The entry and the indexes take 1000 bytes each, and the head, counts and section lengths only
  // a few more, while the file they describe is about 500 times larger.
  EXPECT_LT(payload.size(), 2100u);
  // 1000 lines of 1000 bytes and the 999 CR LF between them: 1001998 bytes.
  const size_t restored = 1000 * 1000 + 2 * 999;
  // The limit is inclusive: a file of exactly that size must still be restored.
  const Result<Bytes> fits = UnpackLyricBytes(payload, restored);
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->size(), restored);
  // One byte less is refused because of the separators. The text alone, 1000000 bytes, fits in
  // 1001997, so the running sum in the index loop passes. JoinedSize then finds room for 1997 / 2
  // = 998 separators where 999 are needed.
  const Result<Bytes> over = UnpackLyricBytes(payload, restored - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "corrupt AXL2 lyrics payload: the lyrics restore to more than the limit of 1001997 "
            "bytes");
}

// Called directly because the AXL5 decoder never gets this far with such input: it refuses blocks
// under 8 bytes and a primary index out of range with messages of its own.
TEST(LyricUnpackTest, InverseBwtErrors) {
  EXPECT_EQ(InverseBwt({}, 0).error().message(), "block-sorted data is empty");
  // An index equal to the length is the smallest one that must be refused, as rows are numbered
  // from 0.
  EXPECT_EQ(InverseBwt(AsBytes("ab"), 2).error().message(), "primary index 2 is not below 2");
}

}  // namespace
}  // namespace marlin
