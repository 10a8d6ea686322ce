/*
 * Tests the round trip of a bundled file: selection picks a payload, the reader names its
 * transform from the magic and decodes it, and a verifier re-encodes the source to compare. The
 * selection tests swap the transforms for stubs whose payload lengths, failures and call log the
 * fixture holds, so ties and skipped calls can be provoked exactly. The restore tests run the real
 * transforms on small samples built once per test. The two PrepackRealTest cases need corpus files
 * on disk and skip when these are not found.
 */
#include "prepack/prepack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

#include "../../tests/midi_test_files.h"
#include "../../tests/thai_text.h"
#include "prepack/cursor_pack.h"
#include "prepack/lyric_pack.h"
#include "prepack/midi_pack.h"
#include "prepack/midi_pack_ext.h"
#include "prepack/payload_test_fields.h"

namespace marlin {
namespace {

// The extension starts at the last dot after the last path separator, so ".mid" is all extension,
// "mid" has none, and the trailing space in "song.mid " becomes part of an extension that matches
// nothing.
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
  // The filler 0x5A differs from the 0x41 in input_, so a stub payload as long as the input still
  // compares unequal to it.
  static std::optional<Bytes> sized(size_t n) { return Bytes(n, 0x5A); }
  static PrepackCandidate candidate(const char* label, size_t n) {
    return {label, Bytes(n, 0x5A), true};
  }

  // Aggregate initialisation follows the member order of PrepackGenerators: the three MIDI
  // transforms, then cursor before lyrics. The two members left out keep their defaults, so MIDI
  // transforms start unbounded and unmeasured. The lambdas capture this and read members declared
  // further down, which works because they first run in a test body, after the fixture is
  // complete.
  PrepackGenerators generators_{
      [this](ByteView) {
        // Each stub logs its character before it returns or throws, so calls_ gives the order of
        // calls as well as which were made.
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
  // An empty optional stands for a transform that declines, which is the state of all three until
  // a test sets them.
  std::optional<Bytes> axm1_, axm2_, axm3_;
  bool axm3_throws_ = false;
  bool lyrics_throw_ = false;
  std::vector<PrepackCandidate> cursor_, lyrics_;
  std::string calls_;
  // Ten bytes is the length to beat: a candidate needs 9 or fewer to win over raw.
  const Bytes input_ = Bytes(10, 0x41);
};

// The stub payloads of 3, 4 and 5 bytes all beat the 10-byte input, so the label shows which
// generator supplied the winner. AXM2 and AXM3 decline here but are still called, hence "123".
TEST_F(PrepackSelectionTest, ExtensionPicksGenerators) {
  cursor_ = {candidate("AXC1-cur-standard", 3)};
  lyrics_ = {candidate("AXL1-lyr-lines", 4)};
  axm1_ = sized(5);
  // In "folder.lyr\\file" the backward scan meets the backslash before the dot, so the folder's
  // extension does not count. "song." yields the extension ".", which maps to no kind.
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

// The winner changes only on a strictly smaller size. With 7, 6, 6 the best length goes from 10 to
// 7 to 6, and the last 6 does not replace the AXM2 payload. An empty payload is a valid candidate,
// not a refusal, so 0 beats 3.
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
    // The label is wrapped in std::string so that characters are compared, not pointers.
    EXPECT_EQ(got.transformed, std::string(c.label) != "raw") << c.name;
    EXPECT_EQ(got.estimated_size, static_cast<int64_t>(got.payload.size())) << c.name;
    if (std::string(c.label) == "raw") {
      // Lengths alone could not tell raw from a stub in the row where all are 10 long, so the
      // bytes are compared.
      EXPECT_EQ(got.payload, input_) << c.name;
    }
  }

  // Lengths 6, 6, 5, 5 repeat the tie rule within one generator's list: the first 5 displaces the
  // first 6, and the second 5 changes nothing.
  lyrics_ = {candidate("AXL1-lyr-lines", 6), candidate("AXL2-lyr-dict", 6),
             candidate("AXL4-lyr-trans", 5), candidate("AXL5-lyr-bwt", 5)};
  EXPECT_EQ(ChoosePreprocessedBytesWith("a.lyr", input_, generators_).label, "AXL4-lyr-trans");
}

// With the transforms known to bound each other, AXM2 is never made, and nothing follows an AXM1
// that declines.
TEST_F(PrepackSelectionTest, BoundedMidiTransformsSkipWhatCannotWin) {
  // midi_standard_size stays empty, so AXM1 is made inside the loop and its refusal is what ends
  // the loop.
  generators_.midi_standard_bounds_others = true;
  // AXM2 would be the shortest in the second row, 4 against 6 and 5, so AXM3 winning there shows
  // that AXM2 was left out. In the last row AXM3's 5 bytes would beat raw if it were tried.
  axm2_ = sized(4);
  axm3_ = sized(5);
  const struct {
    std::optional<size_t> axm1;
    const char* calls;
    const char* label;
  } cases[] = {
      {4, "13", "AXM1-midi-standard"},
      {6, "13", "AXM3-midi-fused"},
      {std::nullopt, "1", "raw"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    axm1_ = c.axm1 ? sized(*c.axm1) : std::nullopt;
    EXPECT_EQ(ChoosePreprocessedBytesWith("a.mid", input_, generators_).label, c.label);
    EXPECT_EQ(calls_, c.calls);
  }
}

// With AXM1's length known beforehand, AXM1 is made only when it wins; the choice is what making
// every candidate would give.
TEST_F(PrepackSelectionTest, MeasuredStandardIsMadeOnlyToWin) {
  // The length comes from axm1_ itself, so measuring and making agree, as selection relies on when
  // it decides from the length alone. The "s" in the log marks the measurement.
  generators_.midi_standard_size = [this](ByteView) -> std::optional<size_t> {
    calls_ += "s";
    return axm1_ ? std::optional<size_t>(axm1_->size()) : std::nullopt;
  };
  // AXM1 is made last, and only if its length is below the input's and no greater than any
  // candidate's. At 6 against 6 it is made and put at the front, where it wins the tie. When AXM3
  // declines there is no candidate to compare with and 5 < 10 suffices. At 10 against a 10-byte
  // input it is not made.
  const struct {
    const char* name;
    bool bounded;
    std::optional<size_t> axm1, axm2, axm3;
    const char* calls;
    const char* label;
  } cases[] = {
      {"longer than AXM3", true, 7, 7, 6, "s3", "AXM3-midi-fused"},
      {"ties AXM3", true, 6, 6, 6, "s31", "AXM1-midi-standard"},
      {"AXM3 declines", true, 5, 5, std::nullopt, "s31", "AXM1-midi-standard"},
      {"as long as the input", true, 10, 10, std::nullopt, "s3", "raw"},
      {"declines: nothing else is tried", true, std::nullopt, 4, 4, "s", "raw"},
      {"unbounded: AXM2 is made and can tie", false, 5, 5, 6, "s231", "AXM1-midi-standard"},
      {"unbounded, AXM1 declines", false, std::nullopt, 4, 5, "s23", "AXM2-midi-mtf"},
  };
  for (const auto& c : cases) {
    generators_.midi_standard_bounds_others = c.bounded;
    axm1_ = c.axm1 ? sized(*c.axm1) : std::nullopt;
    axm2_ = c.axm2 ? sized(*c.axm2) : std::nullopt;
    axm3_ = c.axm3 ? sized(*c.axm3) : std::nullopt;
    calls_.clear();
    const PrepackChoice got = ChoosePreprocessedBytesWith("a.mid", input_, generators_);
    EXPECT_EQ(got.label, c.label) << c.name;
    EXPECT_EQ(calls_, c.calls) << c.name;
    EXPECT_EQ(got.estimated_size, static_cast<int64_t>(got.payload.size())) << c.name;
  }
}

TEST_F(PrepackSelectionTest, FailureFallsBackToRawEvenAfterAShorterPayload) {
  // The 2-byte AXM1 payload has already been gathered when AXM3 throws, and it is lost with the
  // unfinished candidate list.
  axm1_ = sized(2);
  axm3_throws_ = true;
  PrepackChoice got = ChoosePreprocessedBytesWith("a.kar", input_, generators_);
  EXPECT_EQ(got.label, "raw");
  EXPECT_FALSE(got.transformed);
  EXPECT_EQ(got.payload, input_);
  EXPECT_EQ(got.estimated_size, 10);

  // std::bad_alloc is a different exception type from the std::out_of_range above; selection
  // catches both the same way.
  lyrics_throw_ = true;
  got = ChoosePreprocessedBytesWith("a.lyr", input_, generators_);
  EXPECT_EQ(got.label, "raw");
  EXPECT_EQ(got.payload, input_);
}

// With the real transforms: lyrics and cursor payloads shrink and the winner decodes back to the
// input; MIDI goes through the MIDI transforms for .mid and .midi alike, and never grows.
TEST(PrepackRealTest, ChoosesLosslessSmallerPayloads) {
  const std::filesystem::path corpus(MARLIN_CORPUS_DIR);
  // GTEST_SKIP leaves the test at once, so without the Thai text the cursor and MIDI parts below
  // do not run either.
  const auto thai = testing::LoadThaiLinesCp874((corpus / "thai" / "wisesight_pos.txt").string());
  if (!thai) GTEST_SKIP() << "Thai corpus not found under " << corpus;
  const Bytes lyrics = testing::JoinCrLf(*thai, 0, 3000);
  const PrepackChoice lyr = ChoosePreprocessedBytes("Song.LYR", lyrics);
  EXPECT_TRUE(lyr.transformed) << lyr.label;
  EXPECT_LT(lyr.payload.size(), lyrics.size());
  // Restoring needs the entry name as well as the payload, because the extension decides which
  // magics are recognised.
  const Result<Bytes> lyr_back = RestoreFileBytes("Song.LYR", lyr.payload);
  ASSERT_TRUE(lyr_back.ok()) << lyr_back.error().message();
  EXPECT_EQ(*lyr_back, lyrics) << lyr.label;

  Bytes cursor;
  // 200 % 7 is 4, so the step is 28, a multiple of 7. The remainder therefore stays 4 and the
  // values rise evenly: 200, 228, 256. The bound of 20000 keeps them within 16 bits.
  for (uint32_t v = 200; v < 20000; v += 24 + v % 7) PutLE16(cursor, static_cast<uint16_t>(v));
  Append(cursor, AsBytes("\xFF\xFF"));
  const PrepackChoice cur = ChoosePreprocessedBytes("song.cur", cursor);
  EXPECT_TRUE(cur.transformed) << cur.label;
  EXPECT_LT(cur.payload.size(), cursor.size());
  const Result<Bytes> cur_back = RestoreFileBytes("song.cur", cur.payload);
  ASSERT_TRUE(cur_back.ok()) << cur_back.error().message();
  EXPECT_EQ(*cur_back, cursor) << cur.label;

  EXPECT_EQ(ChoosePreprocessedBytes("song.txt", lyrics).label, "raw");

  const std::filesystem::path kar = corpus / "kar" / "dmidiplayer__twinkle.kar";
  // The lyrics and cursor checks have already run by now; this skip gives up only the MIDI part.
  if (!std::filesystem::exists(kar)) GTEST_SKIP() << "MIDI corpus not found at " << kar;
  const Bytes midi = axm_test::ReadFileBytes(kar);
  // Selection maps both extensions to the same MIDI transforms, so label and payload must agree,
  // although the last check confirms that bundling does not treat .midi as a target.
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

// A small MIDI file, its three payloads, a lyrics file and a cursor file with their payloads.
class PrepackRestoreTest : public ::testing::Test {
 protected:
  // The second note event relies on MIDI running status and has no status byte of its own.
  // Decoding writes that byte out, which is why the rebuilt file expected in RestoreFileBytes
  // differs from this one.
  const Bytes midi_ = axm_test::Smf({testing::Hex("00 90 3C 64 60 3C 00 00 FF 2F 00")});
  // Members are initialised in declaration order, so each source has to stay above the payloads
  // made from it. value() throws if a transform declines its sample, so a test never runs on a
  // missing payload.
  const Bytes axm1_ = PackMidiBytes(midi_).value();
  const Bytes axm3_ = PackMidiBytesExt(midi_).value();
  // The line "ab" occurs twice because the AXL2 dictionary declines a text in which no line
  // repeats.
  const Bytes lyrics_ = Bytes{'a', 'b', '\r', '\n', 'c', 'd', '\r', '\n', 'a', 'b'};
  const Bytes axl1_ = PackLyricLines(lyrics_).value();
  const Bytes axl2_ = PackLyricLineDictionary(lyrics_).value();
  const Bytes cursor_ = Bytes{0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0xFF, 0xFF};
  // The tests expect AXC4 here, so the candidate list for this sample has to end with that
  // payload.
  const Bytes axc4_ = PackCursorCandidates(cursor_).back().payload;
};

TEST_F(PrepackRestoreTest, PayloadEncoding) {
  // A magic counts only under a name of its own kind, so a genuine AXM1 payload reads as raw under
  // .lyr. Payloads shorter than four bytes are answered before the magic is looked at.
  const struct {
    const char* name;
    std::string_view entry;
    Bytes payload;
    std::string_view want;
  } cases[] = {
      {"MIDI", "song.mid", axm1_, "AXM1"},
      {"karaoke in capitals", "SONG.KAR", axm3_, "AXM3"},
      {"lyrics", "song.lyr", axl2_, "AXL2"},
      {"cursor", "song.Cur", axc4_, "AXC4"},
      {"a source MIDI file", "song.mid", midi_, "raw"},
      {".midi is stored unchanged", "song.midi", axm1_, "raw"},
      {"not a prepack target", "notes.txt", axl1_, "raw"},
      {"magic of another kind", "song.lyr", axm1_, "raw"},
      {"magic of no format", "song.lyr", testing::P("AXL7", {}), "raw"},
      {"shorter than a magic", "song.lyr", Bytes{'A', 'X', 'L'}, "raw"},
      {"empty", "song.cur", {}, "raw"},
      {"a folder named like a target", "dir.lyr/file", axl1_, "raw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PayloadEncoding(c.entry, c.payload), c.want) << c.name;
  }
}

TEST_F(PrepackRestoreTest, RestoreFileBytes) {
  // Where the name and magic do not match, the wanted bytes are the payload itself: it is handed
  // back undecoded and without an error.
  const struct {
    const char* name;
    std::string_view entry;
    Bytes payload;
    Bytes want;
  } cases[] = {
      {"lyrics", "song.lyr", axl1_, lyrics_},
      {"lyrics dictionary", "a/Song.LYR", axl2_, lyrics_},
      {"cursor", "song.cur", axc4_, cursor_},
      {"MIDI rebuilt", "song.mid", axm1_,
       axm_test::Smf({testing::Hex("00 90 3C 64 60 90 3C 00 00 FF 2F 00")})},
      {"raw MIDI", "song.kar", midi_, midi_},
      {"not a prepack target", "song.midi", axm1_, axm1_},
      {"magic of another kind", "song.cur", axl1_, axl1_},
  };
  for (const auto& c : cases) {
    const Result<Bytes> got = RestoreFileBytes(c.entry, c.payload);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A payload whose magic names a transform is decoded, never taken as raw bytes when it does not
// decode: a damaged payload is an error, and so is a raw file that happens to begin with a magic.
TEST_F(PrepackRestoreTest, MatchingMagicThatDoesNotDecodeIsAnError) {
  // Without its last byte the payload still starts with AXL1, so it goes to the decoder, which
  // finds the text section one byte short.
  Bytes damaged = axl1_;
  damaged.pop_back();
  // The byte after the magic is read as the version. Here it is a space, 0x20, hence the version
  // 32 in the expected message.
  const Bytes text = {'A', 'X', 'L', '1', ' ', 's', 'o', 'n', 'g', '\r', '\n'};
  const struct {
    const char* name;
    std::string_view entry;
    Bytes payload;
    const char* error;
  } cases[] = {
      {"damaged lyrics", "song.lyr", damaged,
       "corrupt AXL1 lyrics payload: text section claims 6 bytes with 5 bytes left"},
      {"raw text starting with a magic", "song.lyr", text,
       "unsupported AXL1 lyrics payload version 32 (this program reads version 1)"},
      {"damaged MIDI", "song.mid", Bytes(axm3_.begin(), axm3_.end() - 1),
       "corrupt AXM3 MIDI payload: trailing section is cut off"},
  };
  for (const auto& c : cases) {
    // The magic must still be recognised, or the payload would be returned as raw and the error
    // never reached.
    EXPECT_EQ(PayloadEncoding(c.entry, c.payload), AsChars(ByteView(c.payload).first(4))) << c.name;
    const Result<Bytes> got = RestoreFileBytes(c.entry, c.payload);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // cursor_ is 8 bytes long, so a limit of 5 refuses an otherwise valid payload.
  const Result<Bytes> limited = RestoreFileBytes("song.cur", axc4_, 5);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message(),
            "corrupt AXC4 cursor payload: the cursor file restores to more than the limit of 5 "
            "bytes");
}

TEST_F(PrepackRestoreTest, EncodeLike) {
  // Two different lines, so the dictionary transform has nothing to repeat.
  const Bytes no_repeat = {'a', '\r', '\n', 'b'};
  const struct {
    // Raw is answered before the name is examined, so it works for .mp3 too. Other encodings must
    // be in the list for the name's kind: AXL9 is turned away there and does not fall through to
    // AXL6, the last choice among the lyrics transforms. For song.midi that list is empty, so even
    // AXM1 gives nullopt.
    const char* name;
    std::string_view entry;
    Bytes source;
    std::string_view encoding;
    std::optional<Bytes> want;
  } cases[] = {
      {"raw", "song.mid", midi_, "raw", midi_},
      {"raw of a file that is no target", "song.mp3", midi_, "raw", midi_},
      {"AXM1", "song.mid", midi_, "AXM1", axm1_},
      {"AXM2", "song.kar", midi_, "AXM2", PackMidiBytesMtf(midi_)},
      {"AXM3", "song.MID", midi_, "AXM3", axm3_},
      {"AXL1", "song.lyr", lyrics_, "AXL1", axl1_},
      {"AXL2", "song.lyr", lyrics_, "AXL2", axl2_},
      {"AXL6", "song.lyr", Bytes{'a', '\r', '\n', 'b', '\r', '\n', 'c', '\r', '\n', 'd'}, "AXL6",
       PackLyricColumnSplit(AsBytes("a\r\nb\r\nc\r\nd"))},
      {"AXC4", "song.cur", cursor_, "AXC4", axc4_},
      {"declined: no line repeats", "song.lyr", no_repeat, "AXL2", std::nullopt},
      {"declined: too few values", "song.cur", Bytes{0x10, 0x00}, "AXC3", std::nullopt},
      {"declined: not a MIDI file", "song.mid", lyrics_, "AXM1", std::nullopt},
      {"a transform of another kind", "song.lyr", lyrics_, "AXM1", std::nullopt},
      {"a name that is no target", "song.midi", midi_, "AXM1", std::nullopt},
      {"no such transform", "song.lyr", lyrics_, "AXL9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeLike(c.entry, c.source, c.encoding), c.want) << c.name;
  }
}

// What selection stores reads back: lyrics and cursor files byte for byte, MIDI files into a file
// that the chosen transform packs into the stored payload again, as it packs the source.
TEST(PrepackRealTest, EveryChoiceReadsBack) {
  const std::filesystem::path corpus(MARLIN_CORPUS_DIR);
  const auto thai =
      testing::LoadThaiLinesCp874((corpus / "thai" / "ud_thai_pud_sentences.txt").string());
  const auto midi_files = axm_test::CorpusMidiFiles();
  if (!thai || midi_files.empty()) GTEST_SKIP() << "corpus not found under " << corpus;

  std::vector<std::pair<std::string, Bytes>> files;
  // Two starting points and three sizes give six lyrics files.
  for (size_t first : {size_t{0}, size_t{500}}) {
    for (size_t size : {size_t{40}, size_t{2000}, size_t{9000}}) {
      files.emplace_back("song.lyr", testing::JoinCrLf(*thai, first, size));
    }
  }
  Bytes cursor;
  // Unlike an even run, these steps vary: 100, 131, 171, 207, so the deltas are not constant.
  for (uint32_t v = 100; v < 30000; v += 30 + v % 11) PutLE16(cursor, static_cast<uint16_t>(v));
  files.emplace_back("song.cur", cursor);
  // The earlier entry holds its own copy, so the list has the cursor data both with and without
  // this tail. Three extra bytes make the length odd, so it no longer divides into 16-bit values.
  Append(cursor, AsBytes("\xFF\xFF\x01"));
  files.emplace_back("song.cur", cursor);
  for (const auto& path : midi_files) {
    // Files are entered under a target name whatever they are called on disk; under .midi a
    // transformed payload would be read back as raw.
    files.emplace_back(path.extension() == ".kar" ? "song.kar" : "song.mid",
                       axm_test::ReadFileBytes(path));
  }

  int transformed = 0;
  for (const auto& [name, source] : files) {
    const PrepackChoice choice = ChoosePreprocessedBytes(name, source);
    const std::string_view encoding = PayloadEncoding(name, choice.payload);
    // The first four characters of a candidate's label have to be its magic, as in
    // "AXM1-midi-standard". A file kept raw must not begin with a magic of its kind, or it would
    // be taken for a transformed one.
    EXPECT_EQ(encoding, choice.transformed ? choice.label.substr(0, 4) : "raw") << name;
    transformed += choice.transformed;
    const Result<Bytes> restored = RestoreFileBytes(name, choice.payload);
    ASSERT_TRUE(restored.ok()) << name << " (" << choice.label
                               << "): " << restored.error().message();
    // This is the verifier's comparison. It covers raw choices as well, since encoding as raw
    // returns the source.
    ASSERT_EQ(EncodeLike(name, source, encoding), choice.payload) << name;
    if (name == "song.lyr" || name == "song.cur" || !choice.transformed) {
      ASSERT_TRUE(*restored == source) << name << " (" << choice.label << ")";
    } else {
      // A rebuilt MIDI file may differ from its source in bytes, so it is packed again instead and
      // must give the same payload.
      ASSERT_EQ(EncodeLike(name, *restored, encoding), choice.payload) << name;
    }
  }
  // If selection kept everything raw, the checks above would pass without decoding anything. More
  // than half must be transformed: of 9 files, at least 5.
  EXPECT_GT(transformed, static_cast<int>(files.size()) / 2);
}

}  // namespace
}  // namespace marlin
