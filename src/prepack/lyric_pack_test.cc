/*
 * Checks the line-based lyrics packers three ways: exact bytes for small worked inputs, which
 * packers accept which input, and round trips through the decoder on random and Thai text. The
 * round-trip helper also compares the full candidate list with the selectable one, so that leaving
 * candidates out cannot change which payload is chosen. Random input uses a fixed seed and repeats
 * from run to run; the Thai test needs a corpus directory and is skipped without it.
 */
#include "prepack/lyric_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "../../tests/hex.h"
#include "../../tests/thai_text.h"
#include "prepack/lyric_unpack.h"
#include "prepack/payload_test_fields.h"

namespace marlin {
namespace {

using testing::Hex;
using testing::LabelsOf;

using Packer = std::optional<Bytes> (*)(ByteView);

// Copies the views into strings so that they compare with the expected lists and print readably on
// failure.
std::vector<std::string> LinesOf(std::string_view text) {
  std::vector<std::string> out;
  for (ByteView line : SplitAtCrLf(AsBytes(text))) out.emplace_back(AsChars(line));
  return out;
}

TEST(LyricPackTest, SplitLines) {
  const struct {
    const char* name;
    std::string_view input;
    std::vector<std::string> lines;
  } cases[] = {
      {"no CR LF", "ab\ncd", {}},
      {"empty", "", {}},
      {"CR LF at the end gives an empty last line", "ab\r\n", {"ab", ""}},
      {"empty lines in between count", "a\r\n\r\nb", {"a", "", "b"}},
      {"lone CR and LF stay in their line", "a\rb\r\nc\nd", {"a\rb", "c\nd"}},
      {"CR CR LF keeps the first CR", "a\r\r\nb", {"a\r", "b"}},
      {"LF CR LF", "\n\r\n", {"\n", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(LinesOf(c.input), c.lines) << c.name;
}

TEST(LyricPackTest, WorkedExamples) {
  // The repeated "ab" lets AXL2 accept this input: 2 entries for 3 lines, text "abcd" and indexes
  // 00 01 00. AXL4 reads the same lines downwards, a c a and then b d b.
  const std::string_view three = "ab\r\ncd\r\nab";
  // Four lines are the fewest AXL6 accepts. The third is empty and the last has one byte, so
  // column 1 holds bytes from the first two lines alone.
  const std::string_view four = "ab\r\nac\r\n\r\nb";
  const struct {
    const char* name;
    Packer packer;
    std::string_view input;
    // nullopt means that the packer must decline; a string is the full payload in hex.
    std::optional<const char*> want;
  } cases[] = {
      {"AXL1 ab cd ab", PackLyricLines, three,
       "41 58 4C 31 01 03 03 02 02 02 06 61 62 63 64 61 62"},
      {"AXL2 ab cd ab", PackLyricLineDictionary, three,
       "41 58 4C 32 01 03 02 02 02 02 04 61 62 63 64 03 00 01 00"},
      {"AXL4 ab cd ab", PackLyricTransposed, three,
       "41 58 4C 34 01 03 03 02 02 02 06 61 63 61 62 64 62"},
      {"AXL6 declines 3 lines", PackLyricColumnSplit, three, std::nullopt},
      {"AXL6 ab ac - b", PackLyricColumnSplit, four,
       "41 58 4C 36 01 04 02 04 02 02 00 01 05 61 00 01 62 01"},
      {"AXL2 declines without a repeat", PackLyricLineDictionary, four, std::nullopt},
      {"AXL1 ab CR LF", PackLyricLines, "ab\r\n", "41 58 4C 31 01 02 02 02 00 02 61 62"},
      {"AXL1 counts a lone CR", PackLyricLines, "a\rb\r\n",
       "41 58 4C 31 01 02 02 03 00 03 61 0D 62"},
      {"AXL2 trailing space is another line", PackLyricLineDictionary, "a\r\na \r\nb",
       std::nullopt},
      {"AXL2 repeated empty lines", PackLyricLineDictionary, "\r\nx\r\n",
       "41 58 4C 32 01 03 02 02 00 01 01 78 03 00 01 00"},
      {"AXL6 declines 4 empty lines", PackLyricColumnSplit, "\r\n\r\n\r\n", std::nullopt},
      {"AXL6 takes 4 lines with one byte", PackLyricColumnSplit, "\r\n\r\nx\r\n",
       "41 58 4C 36 01 04 01 04 00 00 01 00 01 78"},
      // Deltas wrap modulo 256 and skip short lines without resetting the column.
      {"AXL6 wraps and skips", PackLyricColumnSplit, "\xF0z\r\n\r\n\x10\r\n\x01y",
       "41 58 4C 36 01 04 02 04 02 00 01 02 05 F0 20 F1 7A FF"},
  };
  for (const auto& c : cases) {
    const std::optional<Bytes> got = c.packer(AsBytes(c.input));
    if (c.want) {
      // An empty optional is unequal to any bytes, so a packer that declines by mistake fails here
      // too, without a check of its own.
      EXPECT_EQ(got, Hex(*c.want)) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(LyricPackTest, LineFormatsDeclineWithoutCrLf) {
  // A bare LF, or a CR followed by another byte, is no line end, and the empty input has no pair
  // to look at, so the four packers see no lines and decline.
  for (std::string_view input : {"", "one line", "bare\nLF\nline ends\n", "x\ry"}) {
    const ByteView bytes = AsBytes(input);
    EXPECT_FALSE(PackLyricLines(bytes).has_value()) << input;
    EXPECT_FALSE(PackLyricLineDictionary(bytes).has_value()) << input;
    EXPECT_FALSE(PackLyricTransposed(bytes).has_value()) << input;
    EXPECT_FALSE(PackLyricColumnSplit(bytes).has_value()) << input;
  }
}

TEST(LyricPackTest, CandidateOrder) {
  const struct {
    const char* name;
    std::string_view input;
    // The labels follow from the packers' conditions. For ab, cd, ef no line repeats (no AXL2),
    // three lines are too few for AXL6, and AXL3 would need 9 + 8 + 4 = 21 bytes for an input of
    // 10. "abc" is also below the 8 bytes that block sorting asks for.
    std::vector<std::string> labels;
  } cases[] = {
      {"all six",
       "aaaa\r\naaaa\r\nbbbb\r\naaaa",
       {"AXL1-lyr-lines", "AXL2-lyr-dict", "AXL3-lyr-bdict", "AXL4-lyr-trans", "AXL5-lyr-bwt",
        "AXL6-lyr-col"}},
      {"empty", "", {}},
      {"short, no CR LF", "abc", {}},
      {"bare LF: byte packers only",
       "la la la\nla la la\nla la la\n",
       {"AXL3-lyr-bdict", "AXL5-lyr-bwt"}},
      {"three distinct lines",
       "ab\r\ncd\r\nef",
       {"AXL1-lyr-lines", "AXL4-lyr-trans", "AXL5-lyr-bwt"}},
  };
  for (const auto& c : cases) {
    const std::vector<PrepackCandidate> got = PackLyricCandidates(AsBytes(c.input));
    EXPECT_EQ(LabelsOf(got), c.labels) << c.name;
    for (const auto& candidate : got) {
      EXPECT_TRUE(candidate.transformed) << c.name << " " << candidate.label;
      // A label starts with the same four characters as its payload's magic, so a payload filed
      // under the wrong label shows up here.
      EXPECT_EQ(AsChars(ByteView(candidate.payload).first(4)), candidate.label.substr(0, 4))
          << c.name;
    }
  }
}

// The label selection keeps: the smallest payload, "raw" (the input) first, ties to the earlier.
std::string Smallest(const Bytes& input, const std::vector<PrepackCandidate>& candidates) {
  std::string label = "raw";
  size_t best = input.size();
  for (const PrepackCandidate& c : candidates) {
    // The strict comparison settles ties: a candidate as long as the input loses to "raw", and one
    // as long as an earlier candidate loses to that one. This is why the order of the list
    // matters.
    if (c.payload.size() < best) {
      best = c.payload.size();
      label = c.label;
    }
  }
  return label;
}

// Every candidate decodes back to the input, and leaving out the ones that can never be the
// smallest changes nothing that selection keeps.
void ExpectAllRoundTrip(const Bytes& input, const std::string& name) {
  const std::vector<PrepackCandidate> all = PackLyricCandidates(input);
  for (const PrepackCandidate& c : all) {
    const Result<Bytes> back = UnpackLyricBytes(c.payload);
    // A failed ASSERT in this helper leaves just the helper; the calling test goes on with its
    // next input, so the messages carry the input's name.
    ASSERT_TRUE(back.ok()) << c.label << " of " << name << ": " << back.error().message();
    ASSERT_EQ(*back, input) << c.label << " of " << name;
  }
  const std::vector<PrepackCandidate> selectable = PackSelectableLyricCandidates(input);
  // Compares labels alone; the loop below then demands that the selectable payloads match those in
  // the full list byte for byte.
  ASSERT_EQ(Smallest(input, selectable), Smallest(input, all)) << name;
  for (const PrepackCandidate& c : selectable) {
    const auto same = std::find_if(all.begin(), all.end(),
                                   [&](const PrepackCandidate& a) { return a.label == c.label; });
    // The end check comes first because a label absent from the full list leaves nothing to
    // dereference.
    ASSERT_TRUE(same != all.end() && same->payload == c.payload) << c.label << " of " << name;
  }
}

// Random text over a few bytes, CR and LF included, so empty lines, lone CRs and LFs, repeated
// lines and ragged columns all occur.
TEST(LyricPackTest, RoundTripRandom) {
  std::mt19937 rng(7);
  const uint8_t symbols[] = {'\r', '\n', 'a', 'b', 0xA1, 0xFF, 0x00};
  for (int iter = 0; iter < 1500; ++iter) {
    Bytes input(rng() % 300);
    // Draws from the first 2 to 7 symbols. CR and LF stand first in the array, so line ends can
    // occur at each alphabet size, and 7 is the array's length: a change to the list must go with
    // this range.
    const size_t alphabet = 2 + rng() % 6;
    for (auto& b : input) b = symbols[rng() % alphabet];
    if (iter % 3 == 0) {  // wide alphabets for the byte dictionary's larger widths
      // Overwrites every third input with bytes below 1 + iter % 200. Iteration 0 holds nothing
      // but zero bytes, while iteration 399 draws from 0 to 199, which can pass the dictionary's
      // cap of 128 distinct values.
      for (auto& b : input) b = static_cast<uint8_t>(rng() % (1 + iter % 200));
    }
    ExpectAllRoundTrip(input, "random input " + std::to_string(iter));
  }
}

TEST(LyricPackTest, RoundTripThaiCorpus) {
  const std::filesystem::path dir = std::filesystem::path(MARLIN_CORPUS_DIR) / "thai";
  // A missing corpus skips the test instead of failing it, so the other tests can run without the
  // files.
  if (!std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "Thai corpus not found at " << dir;
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto lines = testing::LoadThaiLinesCp874(entry.path().string());
    ASSERT_TRUE(lines.has_value()) << entry.path() << " is not Windows-874 encodable UTF-8";
    ++files;
    // Song-sized pieces from several places in the file, and one piece past the block-sort cap.
    for (size_t first : {size_t{0}, lines->size() / 3, lines->size() / 2}) {
      for (size_t size : {size_t{300}, size_t{3000}, size_t{9000}}) {
        const Bytes lyrics = testing::JoinCrLf(*lines, first, size);
        ExpectAllRoundTrip(lyrics, entry.path().filename().string() + " from line " +
                                       std::to_string(first) + ", " + std::to_string(size));
        Bytes with_end = lyrics;
        // The added CR LF puts an empty line at the end, so the same text is also tested with a
        // final length of zero.
        Append(with_end, AsBytes("\r\n"));
        ExpectAllRoundTrip(with_end, entry.path().filename().string() + " with final CR LF");
      }
    }
  }
  // Guards against a directory that exists but is empty, where the loop would check nothing and
  // the test would pass.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace marlin
