#include "prepack/prepack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "../../tests/axc_decoder.h"
#include "../../tests/axl_decoder.h"
#include "../../tests/thai_text.h"

namespace marlin {
namespace {

TEST(PrepackTest, IsPrepackTarget) {
  const struct {
    std::string_view name;
    bool want;
  } cases[] = {
      {"song.mid", true}, {"SONG.MID", true}, {"x.KAR", true},      {"a/b/c.Lyr", true},
      {"t.cur", true},    {".mid", true},     {"song.midi", false}, {"song.mp3", false},
      {"mid", false},     {"", false},        {"song.mid ", false}, {"song.lyrx", false},
      {"songmid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrepackTarget(c.name), c.want) << "'" << c.name << "'";
}

// Generators that record which extensions reached them and return payloads chosen by the test.
class PrepackSelectionTest : public ::testing::Test {
 protected:
  static std::optional<Bytes> sized(size_t n) { return Bytes(n, 0x5A); }
  static PrepackCandidate candidate(const char* label, size_t n) {
    return {label, Bytes(n, 0x5A), true};
  }

  PrepackGenerators generators_{
      [this](ByteView) {
        calls_ += "1";
        return axm1_;
      },
      [this](ByteView) {
        calls_ += "2";
        return axm2_;
      },
      [this](ByteView) {
        calls_ += "3";
        if (axm3_throws_) throw std::out_of_range("track runs past the end");
        return axm3_;
      },
      [this](ByteView) {
        calls_ += "c";
        return cursor_;
      },
      [this](ByteView) {
        calls_ += "l";
        if (lyrics_throw_) throw std::bad_alloc();
        return lyrics_;
      },
  };
  std::optional<Bytes> axm1_, axm2_, axm3_;
  bool axm3_throws_ = false;
  bool lyrics_throw_ = false;
  std::vector<PrepackCandidate> cursor_, lyrics_;
  std::string calls_;
  const Bytes input_ = Bytes(10, 0x41);
};

TEST_F(PrepackSelectionTest, ExtensionPicksGenerators) {
  cursor_ = {candidate("AXC1-cur-standard", 3)};
  lyrics_ = {candidate("AXL1-lyr-lines", 4)};
  axm1_ = sized(5);
  const struct {
    std::string_view name;
    const char* calls;
    const char* label;
  } cases[] = {
      {"song.mid", "123", "AXM1-midi-standard"},
      {"song.MIDI", "123", "AXM1-midi-standard"},
      {"song.Kar", "123", "AXM1-midi-standard"},
      {"song.LYR", "l", "AXL1-lyr-lines"},
      {"dir\\song.cur", "c", "AXC1-cur-standard"},
      {"folder.old/file", "", "raw"},
      {"folder.lyr\\file", "", "raw"},
      {"song.lyr.bak", "", "raw"},
      {"song.mp3", "", "raw"},
      {"lyr", "", "raw"},
      {"", "", "raw"},
      {"song.", "", "raw"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    const PrepackChoice got = ChoosePreprocessedBytesWith(c.name, input_, generators_);
    EXPECT_EQ(calls_, c.calls) << c.name;
    EXPECT_EQ(got.label, c.label) << c.name;
  }
}

TEST_F(PrepackSelectionTest, SmallestWinsAndTiesKeepTheEarlier) {
  const struct {
    const char* name;
    std::optional<size_t> axm1, axm2, axm3;
    const char* label;
  } cases[] = {
      {"same length as the input loses to raw", 10, 10, 10, "raw"},
      {"longer loses to raw", 11, std::nullopt, 12, "raw"},
      {"equal transforms: the first generated wins", 7, 7, 7, "AXM1-midi-standard"},
      {"strictly shorter later one wins", 7, 6, 6, "AXM2-midi-mtf"},
      {"declined ones are skipped", std::nullopt, std::nullopt, 9, "AXM3-midi-fused"},
      {"all declined", std::nullopt, std::nullopt, std::nullopt, "raw"},
      {"empty payload", 3, 0, std::nullopt, "AXM2-midi-mtf"},
  };
  for (const auto& c : cases) {
    axm1_ = c.axm1 ? sized(*c.axm1) : std::nullopt;
    axm2_ = c.axm2 ? sized(*c.axm2) : std::nullopt;
    axm3_ = c.axm3 ? sized(*c.axm3) : std::nullopt;
    const PrepackChoice got = ChoosePreprocessedBytesWith("a.mid", input_, generators_);
    EXPECT_EQ(got.label, c.label) << c.name;
    EXPECT_EQ(got.transformed, std::string(c.label) != "raw") << c.name;
    EXPECT_EQ(got.estimated_size, static_cast<int64_t>(got.payload.size())) << c.name;
    if (std::string(c.label) == "raw") {
      EXPECT_EQ(got.payload, input_) << c.name;
    }
  }

  lyrics_ = {candidate("AXL1-lyr-lines", 6), candidate("AXL2-lyr-dict", 6),
             candidate("AXL4-lyr-trans", 5), candidate("AXL5-lyr-bwt", 5)};
  EXPECT_EQ(ChoosePreprocessedBytesWith("a.lyr", input_, generators_).label, "AXL4-lyr-trans");
}

// With AXM2 known to tie AXM1, it is tried only when AXM1 declines.
TEST_F(PrepackSelectionTest, TyingAxm2IsSkippedAfterAxm1) {
  generators_.midi_mtf_ties_standard = true;
  axm2_ = sized(4);
  axm3_ = sized(5);
  const struct {
    std::optional<size_t> axm1;
    const char* calls;
    const char* label;
  } cases[] = {
      {4, "13", "AXM1-midi-standard"},
      {std::nullopt, "123", "AXM2-midi-mtf"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    axm1_ = c.axm1 ? sized(*c.axm1) : std::nullopt;
    EXPECT_EQ(ChoosePreprocessedBytesWith("a.mid", input_, generators_).label, c.label);
    EXPECT_EQ(calls_, c.calls);
  }
}

TEST_F(PrepackSelectionTest, FailureFallsBackToRawEvenAfterAShorterPayload) {
  axm1_ = sized(2);
  axm3_throws_ = true;
  PrepackChoice got = ChoosePreprocessedBytesWith("a.kar", input_, generators_);
  EXPECT_EQ(got.label, "raw");
  EXPECT_FALSE(got.transformed);
  EXPECT_EQ(got.payload, input_);
  EXPECT_EQ(got.estimated_size, 10);

  lyrics_throw_ = true;
  got = ChoosePreprocessedBytesWith("a.lyr", input_, generators_);
  EXPECT_EQ(got.label, "raw");
  EXPECT_EQ(got.payload, input_);
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With the real transforms: lyrics and cursor payloads shrink and the winner decodes back to the
// input; MIDI goes through the MIDI transforms for .mid and .midi alike, and never grows.
TEST(PrepackRealTest, ChoosesLosslessSmallerPayloads) {
  const std::filesystem::path corpus(MARLIN_CORPUS_DIR);
  const auto thai = testing::LoadThaiLinesCp874((corpus / "thai" / "wisesight_pos.txt").string());
  if (!thai) GTEST_SKIP() << "Thai corpus not found under " << corpus;
  const Bytes lyrics = testing::JoinCrLf(*thai, 0, 3000);
  const PrepackChoice lyr = ChoosePreprocessedBytes("Song.LYR", lyrics);
  EXPECT_TRUE(lyr.transformed) << lyr.label;
  EXPECT_LT(lyr.payload.size(), lyrics.size());
  EXPECT_EQ(testing::DecodeLyrics(lyr.payload), lyrics) << lyr.label;

  Bytes cursor;
  for (uint32_t v = 200; v < 20000; v += 24 + v % 7) PutLE16(cursor, static_cast<uint16_t>(v));
  Append(cursor, AsBytes("\xFF\xFF"));
  const PrepackChoice cur = ChoosePreprocessedBytes("song.cur", cursor);
  EXPECT_TRUE(cur.transformed) << cur.label;
  EXPECT_LT(cur.payload.size(), cursor.size());
  EXPECT_EQ(testing::DecodeCursor(cur.payload), cursor) << cur.label;

  EXPECT_EQ(ChoosePreprocessedBytes("song.txt", lyrics).label, "raw");

  const std::filesystem::path kar = corpus / "kar" / "dmidiplayer__twinkle.kar";
  if (!std::filesystem::exists(kar)) GTEST_SKIP() << "MIDI corpus not found at " << kar;
  const Bytes midi = ReadFile(kar);
  const PrepackChoice as_mid = ChoosePreprocessedBytes("twinkle.mid", midi);
  const PrepackChoice as_midi = ChoosePreprocessedBytes("twinkle.midi", midi);
  EXPECT_EQ(as_mid.label, as_midi.label);
  EXPECT_EQ(as_mid.payload, as_midi.payload);
  EXPECT_LE(as_mid.payload.size(), midi.size());
  if (as_mid.transformed) {
    EXPECT_EQ(AsChars(ByteView(as_mid.payload).first(3)), "AXM");
  }
  EXPECT_FALSE(IsPrepackTarget("twinkle.midi"));
}

}  // namespace
}  // namespace marlin
