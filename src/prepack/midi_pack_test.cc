/*
 * Tests the AXM1 and AXM2 encoders from the bottom up: variable-length numbers, single-event
 * parsing, delta run-length coding, then track payloads and whole files. The parser tests pass
 * position and running status explicitly, which fixes the state handed from one event to the next.
 * Tables of literal bytes pin the layouts and the declined inputs. CheckAxm12Properties then ties
 * both encoders, the counted size, the reader and the source parser together over corpus, random
 * and damaged files, using Axm1ToAxm2 to derive the AXM2 bytes from the AXM1 output.
 */
#include "prepack/midi_pack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../../tests/midi_test_files.h"
#include "prepack/midi_pack_ext.h"
#include "prepack/midi_unpack.h"
#include "prepack/section.h"

namespace marlin {
namespace {

using axm_test::Cat;
using axm_test::Chunk;
using axm_test::Header;
using axm_test::Hex;
using axm_test::Smf;

// The track of the worked example: a note-on, its note-off by running status, end of track.
const Bytes kExampleTrack = Hex("00 90 3C 64  60 3C 00  00 FF 2F 00");
// Reading order: 3 events; deltas 0, 0x60, 0 coded as 01 61 01; opcodes; meta types; system
// statuses; one meta group, 2F with a single length of 0 and no data; two empty system streams;
// one channel group. In group 90 the first and the second data bytes form separate sections
// holding differences modulo 256, so velocities 64 and 00 become 64 and 9C.
const Bytes kExampleAxm1Track =
    Hex("03 | 03 01 61 01 | 03 10 10 70 | 01 2F | 00 | 01 | 2F 01 00 00 | 00 | 00 | 01 |"
        " 90 02 3C 00 02 64 9C");
// Differs from the AXM1 bytes in one place: the second opcode 10 was just moved to the front of
// the table and becomes index 00, while 70 still sits at index 70.
const Bytes kExampleAxm2Track =
    Hex("03 | 03 01 61 01 | 03 10 00 70 | 01 2F | 00 | 01 | 2F 01 00 00 | 00 | 00 | 01 |"
        " 90 02 3C 00 02 64 9C");

// A byte gives 7 bits, high group first, and its top bit says that another follows: 83 60 is 3 *
// 128 + 0x60 = 0x1E0. At most four bytes make a number, and one that is cut off or starts at or
// past the end yields nullopt.
TEST(MidiVarLenTest, Reads) {
  const struct {
    const char* name;
    Bytes data;
    size_t pos;
    std::optional<uint32_t> value;
    size_t next;
  } cases[] = {
      {"zero", Hex("00"), 0, 0, 1},
      {"one byte max", Hex("7F"), 0, 0x7F, 1},
      {"two bytes", Hex("81 00"), 0, 0x80, 2},
      {"redundant leading group", Hex("80 00"), 0, 0, 2},
      {"four bytes max", Hex("FF FF FF 7F"), 0, 0x0FFFFFFF, 4},
      {"from an offset", Hex("AA 83 60 BB"), 1, 0x1E0, 3},
      {"five bytes", Hex("80 80 80 80 00"), 0, std::nullopt, 0},
      {"cut off", Hex("81 82"), 0, std::nullopt, 0},
      {"empty", Hex(""), 0, std::nullopt, 0},
      {"position at end", Hex("00"), 1, std::nullopt, 0},
      {"position past end", Hex("00"), 7, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::optional<MidiVarLen> got = ReadMidiVarLen(c.data, c.pos);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->value, *c.value) << c.name;
    EXPECT_EQ(got->next, c.next) << c.name;
  }
}

TEST(MidiEventParseTest, EveryKindOfStatus) {
  const struct {
    const char* name;
    Bytes data;
    // Status that a leading data byte would inherit; 0 means none is in force.
    uint8_t running_in;
    MidiSemanticEvent want;
    // Kept apart from want because the parsed event holds a view, and the table needs an owner for
    // the expected bytes.
    Bytes blob;
    size_t next;
    // Channel events set it to their own status; meta events, system exclusive and the tested F1
    // to F6 messages clear it. F9 and FD clear it as well, but F8, FA, FB and FC keep it, so a
    // clock between two notes does not break running status.
    uint8_t running_out;
  } cases[] = {
      {"note-on", Hex("93 3C 64"), 0, {0x13, 0x3C, 0x64, true, 0, 0, {}}, {}, 3, 0x93},
      {"note-off", Hex("80 3C 40"), 0x93, {0x00, 0x3C, 0x40, true, 0, 0, {}}, {}, 3, 0x80},
      {"poly pressure", Hex("AF 01 02"), 0, {0x2F, 0x01, 0x02, true, 0, 0, {}}, {}, 3, 0xAF},
      {"control", Hex("B0 07 7F"), 0, {0x30, 0x07, 0x7F, true, 0, 0, {}}, {}, 3, 0xB0},
      {"program", Hex("C5 10 99"), 0, {0x45, 0x10, 0, false, 0, 0, {}}, {}, 2, 0xC5},
      {"channel pressure", Hex("DF 22"), 0, {0x5F, 0x22, 0, false, 0, 0, {}}, {}, 2, 0xDF},
      {"pitch bend", Hex("E0 00 40"), 0, {0x60, 0x00, 0x40, true, 0, 0, {}}, {}, 3, 0xE0},
      {"running status two bytes",
       Hex("3C 00"),
       0x90,
       {0x10, 0x3C, 0x00, true, 0, 0, {}},
       {},
       2,
       0x90},
      {"running status one byte", Hex("05"), 0xC1, {0x41, 0x05, 0, false, 0, 0, {}}, {}, 1, 0xC1},
      {"data bytes taken as they are",
       Hex("90 FF 80"),
       0,
       {0x10, 0xFF, 0x80, true, 0, 0, {}},
       {},
       3,
       0x90},
      {"meta",
       Hex("FF 51 03 07 A1 20"),
       0x90,
       {0x70, 0, 0, false, 0x51, 0, {}},
       Hex("07 A1 20"),
       6,
       0},
      {"meta empty", Hex("FF 2F 00"), 0, {0x70, 0, 0, false, 0x2F, 0, {}}, {}, 3, 0},
      {"sysex keeps closing F7",
       Hex("F0 03 7E 7F F7"),
       0x90,
       {0x71, 0, 0, false, 0, 0, {}},
       Hex("7E 7F F7"),
       5,
       0},
      {"escape", Hex("F7 02 F3 01"), 0, {0x72, 0, 0, false, 0, 0, {}}, Hex("F3 01"), 4, 0},
      {"song position",
       Hex("F2 10 20"),
       0x90,
       {0x73, 0, 0, false, 0, 0xF2, {}},
       Hex("10 20"),
       3,
       0},
      {"time code", Hex("F1 33"), 0x90, {0x73, 0, 0, false, 0, 0xF1, {}}, Hex("33"), 2, 0},
      {"song select", Hex("F3 01"), 0x90, {0x73, 0, 0, false, 0, 0xF3, {}}, Hex("01"), 2, 0},
      {"tune request clears", Hex("F6"), 0x90, {0x73, 0, 0, false, 0, 0xF6, {}}, {}, 1, 0},
      {"undefined F4 clears", Hex("F4"), 0x90, {0x73, 0, 0, false, 0, 0xF4, {}}, {}, 1, 0},
      {"undefined F9 clears", Hex("F9"), 0x90, {0x73, 0, 0, false, 0, 0xF9, {}}, {}, 1, 0},
      {"undefined FD clears", Hex("FD"), 0x90, {0x73, 0, 0, false, 0, 0xFD, {}}, {}, 1, 0},
      {"clock keeps", Hex("F8"), 0x90, {0x73, 0, 0, false, 0, 0xF8, {}}, {}, 1, 0x90},
      {"start keeps", Hex("FA"), 0xB2, {0x73, 0, 0, false, 0, 0xFA, {}}, {}, 1, 0xB2},
      {"continue keeps", Hex("FB"), 0xB2, {0x73, 0, 0, false, 0, 0xFB, {}}, {}, 1, 0xB2},
      {"stop keeps", Hex("FC"), 0xB2, {0x73, 0, 0, false, 0, 0xFC, {}}, {}, 1, 0xB2},
      {"active sensing keeps", Hex("FE"), 0, {0x73, 0, 0, false, 0, 0xFE, {}}, {}, 1, 0},
  };
  for (const auto& c : cases) {
    std::optional<ParsedMidiEvent> got = ParseMidiSemanticEvent(c.data, 0, c.running_in);
    ASSERT_TRUE(got.has_value()) << c.name;
    axm_test::Event want = axm_test::ToEvent(0, c.want);
    want.blob = c.blob;
    EXPECT_EQ(axm_test::ToEvent(0, got->event), want) << c.name;
    EXPECT_EQ(got->next, c.next) << c.name;
    EXPECT_EQ(got->running_status, c.running_out) << c.name;
  }
}

// Position 1 skips the delta byte; FF, type and length fill indexes 1 to 3, so the payload starts
// at 4. Equal pointers prove that nothing is copied, which means the input must outlive the event.
TEST(MidiEventParseTest, BlobViewsTheInput) {
  const Bytes data = Hex("00 FF 05 02 41 42");
  std::optional<ParsedMidiEvent> got = ParseMidiSemanticEvent(data, 1, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event.blob.data(), data.data() + 4);
  EXPECT_EQ(got->event.blob.size(), 2u);
}

// A declared length must fit in the bytes that remain, so 0x0FFFFFFF before one byte fails just as
// 3 before two does. With running status 90 a lone 3C counts as the first data byte, and the event
// still lacks its second.
TEST(MidiEventParseTest, Fails) {
  const struct {
    const char* name;
    Bytes data;
    size_t pos;
    uint8_t running;
  } cases[] = {
      {"at end", Hex("90 3C 64"), 3, 0x90},
      {"past end", Hex("90"), 9, 0x90},
      {"data byte without running status", Hex("3C 64"), 0, 0},
      {"note-on cut after status", Hex("90"), 0, 0},
      {"note-on cut after data1", Hex("90 3C"), 0, 0},
      {"running status cut", Hex("3C"), 0, 0x90},
      {"program cut", Hex("C0"), 0, 0},
      {"meta without type", Hex("FF"), 0, 0},
      {"meta without length", Hex("FF 51"), 0, 0},
      {"meta payload cut", Hex("FF 51 03 07 A1"), 0, 0},
      {"meta length of five bytes", Hex("FF 01 80 80 80 80 00"), 0, 0},
      {"meta length far past the end", Hex("FF 01 FF FF FF 7F 00"), 0, 0},
      {"sysex without length", Hex("F0"), 0, 0},
      {"sysex payload cut", Hex("F0 05 01 02"), 0, 0},
      {"escape payload cut", Hex("F7 01"), 0, 0},
      {"song position cut", Hex("F2 10"), 0, 0},
      {"time code cut", Hex("F1"), 0, 0},
      {"song select cut", Hex("F3"), 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseMidiSemanticEvent(c.data, c.pos, c.running).has_value()) << c.name;
  }
}

// A value v is written as uvarint(v + 1), which leaves 00 free to introduce a run of zeros. One or
// two zeros stay as 01 bytes; from three on the run becomes 00 and its length, so 200 zeros are 00
// C8 01. The sum needs more than 32 bits: 0xFFFFFFFF becomes 2^32, or 80 80 80 80 10.
TEST(MidiDeltaRleTest, Encodes) {
  const struct {
    const char* name;
    std::vector<uint32_t> values;
    Bytes want;
  } cases[] = {
      {"worked example", {5, 0, 0, 0, 0, 7, 0, 0}, Hex("06 00 04 08 01 01")},
      {"empty", {}, {}},
      {"one zero", {0}, Hex("01")},
      {"two zeros", {0, 0}, Hex("01 01")},
      {"three zeros", {0, 0, 0}, Hex("00 03")},
      {"long run", std::vector<uint32_t>(200, 0), Hex("00 C8 01")},
      {"runs split by a value", {0, 0, 0, 1, 0, 0, 0}, Hex("00 03 02 00 03")},
      {"127 needs two bytes", {127}, Hex("80 01")},
      {"largest MIDI delta", {0x0FFFFFFF}, Hex("80 80 80 80 01")},
      {"32-bit maximum", {0xFFFFFFFF}, Hex("80 80 80 80 10")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeDeltaRle(c.values), c.want) << c.name;
  }
}

TEST(Axm1Test, WorkedExampleTrack) {
  std::optional<Bytes> got = PackTrackPayload(kExampleTrack);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kExampleAxm1Track);
  EXPECT_EQ(got->size(), 27u);
}

TEST(Axm1Test, WorkedExampleFile) {
  const Bytes file = Smf({kExampleTrack});
  ASSERT_EQ(file.size(), 14u + 8 + 11);
  // The frame around the track is magic, version 01, header length 0E, the header itself, track
  // count 01, track length 1B for 27 bytes, the payload and a zero-length trailing section. The 33
  // input bytes grow to 50, so a small file need not shrink.
  const Bytes want =
      Cat({Hex("41 58 4D 31 01 0E"), Hex("4D 54 68 64 00 00 00 06 00 00 00 01 00 60"), Hex("01 1B"),
           kExampleAxm1Track, Hex("00")});
  std::optional<Bytes> got = PackMidiBytes(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

// An empty track still writes its event count and eight empty parts, nine zero bytes in all. Meta
// and channel events are grouped by type or status, while system events share one list of lengths
// and one of bytes. In the third case lengths 02 02 00 01 cut 7E F7 01 02 55 into the four
// messages, and the status list names F2 and F8 because opcode 73 does not tell them apart.
TEST(Axm1Test, TrackLayouts) {
  const struct {
    const char* name;
    Bytes track;
    Bytes want;
  } cases[] = {
      {"empty track", {}, Hex("00 00 00 00 00 00 00 00 00")},
      // Meta types 0x51 then 0x03, statuses 0xC1 then 0x90: groups come out in ascending order.
      {"groups in ascending key order",
       Hex("00 FF 51 01 AA  00 FF 03 02 41 42  00 C1 05  00 90 3C 64  00 FF 51 00"),
       Hex("05 | 02 00 05 | 05 70 70 41 10 70 | 03 51 03 51 | 00 | 02 |"
           " 03 01 02 02 41 42 | 51 02 01 00 01 AA | 00 | 00 | 02 |"
           " 90 01 3C 01 64 | C1 01 05 00")},
      {"system streams shared in event order",
       Hex("00 F0 02 7E F7  00 F2 01 02  01 F8  00 F7 01 55"),
       Hex("04 | 04 01 01 02 01 | 04 71 73 73 72 | 00 | 02 F2 F8 | 00 |"
           " 04 02 02 00 01 | 05 7E F7 01 02 55 | 00")},
      {"largest delta", Hex("FF FF FF 7F FF 2F 00"),
       Hex("01 | 05 80 80 80 80 01 | 01 70 | 01 2F | 00 | 01 | 2F 01 00 00 | 00 | 00 | 00")},
      {"data byte after a clock uses the channel status", Hex("00 B0 07 64  00 F8  00 0A 40"),
       Hex("03 | 02 00 03 | 03 30 73 30 | 00 | 01 F8 | 00 | 01 00 | 00 | 01 |"
           " B0 02 07 03 02 64 DC")},
  };
  for (const auto& c : cases) {
    std::optional<Bytes> got = PackTrackPayload(c.track);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// An end-of-track event does not stop the parse: a byte after it is read as a new delta, and a
// delta with no event behind it declines the track. Both encoders run on the same rows because
// they must refuse the same tracks.
TEST(Axm1Test, DeclinedTracks) {
  const struct {
    const char* name;
    Bytes track;
  } cases[] = {
      {"first event is a data byte", Hex("00 3C 64")},
      {"data byte after a meta event", Hex("00 90 3C 64  00 FF 01 00  00 3C 00")},
      {"data byte after system exclusive", Hex("00 90 3C 64  00 F0 01 F7  00 3C 00")},
      {"data byte after a system common message", Hex("00 90 3C 64  00 F3 01  00 3C 00")},
      {"five-byte delta", Hex("80 80 80 80 00 FF 2F 00")},
      {"ends inside a delta", Hex("00 FF 2F 00 81")},
      {"ends after a delta", Hex("00 FF 2F 00 00")},
      {"ends inside an event", Hex("00 90 3C")},
      {"meta longer than the track", Hex("00 FF 01 05 41")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PackTrackPayload(c.track).has_value()) << c.name;
    EXPECT_FALSE(PackTrackPayloadMtf(c.track).has_value()) << c.name;
  }
}

// The header's track count decides what is parsed; chunks beyond it are copied as trailing bytes.
// The two chunks take 8 + 11 and 8 + 3 bytes, so with no track announced the trailing length is
// 30, or 1E, and with one announced it is 11, or 0B.
TEST(Axm1Test, Container) {
  const Bytes track2 = Hex("00 C0 05");
  const Bytes two_chunks = Cat({Chunk("MTrk", kExampleTrack), Chunk("MTrk", track2)});
  const struct {
    const char* name;
    Bytes file;
    Bytes want;
  } cases[] = {
      {"no track announced: every chunk travels in the trailing section",
       Cat({Header(0), two_chunks}),
       Cat({Hex("41 58 4D 31 01 0E"), Header(0), Hex("00 1E"), two_chunks})},
      {"one announced, two present: the second chunk is trailing", Cat({Header(1), two_chunks}),
       Cat({Hex("41 58 4D 31 01 0E"), Header(1), Hex("01 1B"), kExampleAxm1Track, Hex("0B"),
            Chunk("MTrk", track2)})},
      {"empty track chunk", Cat({Header(1), Chunk("MTrk", {})}),
       Cat({Hex("41 58 4D 31 01 0E"), Header(1), Hex("01 09 00 00 00 00 00 00 00 00 00 00")})},
      {"longer header chunk travels whole",
       Cat({Hex("4D 54 68 64 00 00 00 08 00 00 00 00 00 60 AB CD"), Hex("EE")}),
       Hex("41 58 4D 31 01 10 4D 54 68 64 00 00 00 08 00 00 00 00 00 60 AB CD 00 01 EE")},
  };
  for (const auto& c : cases) {
    std::optional<Bytes> got = PackMidiBytes(c.file);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(MidiStandardPayloadSize(c.file), c.want.size()) << c.name;
  }
}

// The length 2^32-1 catches wrapping sums: in 32 bits, 8 plus that length is 7 and would seem to
// fit. One bad chunk or track declines the whole file, even after a track that parsed well.
TEST(Axm1Test, DeclinedFiles) {
  const Bytes good = Smf({kExampleTrack});
  Bytes bad_id = good;
  bad_id[14 + 3] = 'X';  // "MTrX"
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"empty", {}},
      {"13 bytes", Bytes(good.begin(), good.begin() + 13)},
      {"foreign magic", Cat({Hex("52 49 46 46"), Bytes(good.begin() + 4, good.end())})},
      {"header length 5", Hex("4D 54 68 64 00 00 00 05 00 00 00 00 00 60")},
      {"header length past the end", Hex("4D 54 68 64 00 00 00 07 00 00 00 00 00 60")},
      {"header length 2^32-1", Hex("4D 54 68 64 FF FF FF FF 00 00 00 00 00 60")},
      {"two announced, one present", Cat({Header(2), Chunk("MTrk", kExampleTrack)})},
      {"chunk header cut", Cat({Header(1), Hex("4D 54 72 6B 00 00 00")})},
      {"foreign chunk among the announced", bad_id},
      {"chunk longer than the file", Bytes(good.begin(), good.end() - 1)},
      {"chunk length 2^32-1", Cat({Header(1), Hex("4D 54 72 6B FF FF FF FF 00 FF 2F 00")})},
      {"malformed track", Smf({Hex("00 3C 64")})},
      {"second track malformed", Smf({kExampleTrack, Hex("00 90")})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PackMidiBytes(c.file).has_value()) << c.name;
    EXPECT_FALSE(PackMidiBytesMtf(c.file).has_value()) << c.name;
    EXPECT_FALSE(MidiStandardPayloadSize(c.file).has_value()) << c.name;
  }
}

TEST(Axm2Test, WorkedExample) {
  std::optional<Bytes> track = PackTrackPayloadMtf(kExampleTrack);
  ASSERT_TRUE(track);
  EXPECT_EQ(*track, kExampleAxm2Track);
  std::optional<Bytes> file = PackMidiBytesMtf(Smf({kExampleTrack}));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file,
            Cat({Hex("41 58 4D 32 01 0E"), Header(1), Hex("01 1B"), kExampleAxm2Track, Hex("00")}));
}

// The second and third events inherit status B3, so opcode 33 repeats. Its first occurrence gives
// its index 33 in the starting table and moves it to the front, so the repeats give 00. The opcode
// section starts at offset 5, after one count byte and four bytes of delta section.
TEST(Axm2Test, OneKindOfEventGivesFirstOpcodeThenZeros) {
  std::optional<Bytes> got = PackTrackPayloadMtf(Hex("00 B3 07 64  00 0A 40  05 0B 7F"));
  ASSERT_TRUE(got);
  // Event count 03, delta section 03 01 01 06, then the opcode section.
  EXPECT_EQ(Bytes(got->begin() + 5, got->begin() + 9), Hex("03 33 00 00"));
}

// Rewrites an AXM1 payload as the AXM2 payload it must equal: magic "AXM2" and, in every track
// section, the opcode section replaced by its move-to-front transform. Lengths stay the same.
std::optional<Bytes> Axm1ToAxm2(ByteView axm1) {
  PayloadReader r(axm1);
  r.Take(5, "magic and version");
  const ByteView header = r.Section("header chunk");
  const uint64_t tracks = r.Uvarint("track count");
  // One test covers the three reads above, and it has to come before the track count is used as
  // the loop bound.
  if (!r.ok()) return std::nullopt;
  Bytes out = Hex("41 58 4D 32 01");
  WriteSection(out, header);
  WriteUvarint(out, tracks);
  for (uint64_t i = 0; i < tracks; ++i) {
    const ByteView track = r.Section("track");
    PayloadReader t(track);
    const uint64_t events = t.Uvarint("event count");
    const ByteView rle = t.Section("deltas");
    const ByteView ops = t.Section("opcodes");
    if (!r.ok() || !t.ok()) return std::nullopt;
    Bytes payload;
    WriteUvarint(payload, events);
    WriteSection(payload, rle);
    Bytes mtf_ops(ops.begin(), ops.end());
    {
      // Move-to-front, written out here rather than borrowed from the library.
      std::vector<uint8_t> table(256);
      // The table starts as the identity, so a value not yet seen is coded as itself unless a
      // larger one has moved ahead of it. It holds all 256 byte values, so the search below cannot
      // miss.
      for (int v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(v);
      for (uint8_t& b : mtf_ops) {
        const auto it = std::find(table.begin(), table.end(), b);
        const uint8_t j = static_cast<uint8_t>(it - table.begin());
        table.erase(it);
        table.insert(table.begin(), b);
        // Written last because the insertion above still needs the old value of b. For 10 10 70
        // the results are 10, 00, 70.
        b = j;
      }
    }
    WriteSection(payload, mtf_ops);
    // The rest of the track payload follows the opcode section unchanged.
    const size_t rest_at = static_cast<size_t>(ops.data() + ops.size() - track.data());
    Append(payload, track.subspan(rest_at));
    WriteSection(out, payload);
  }
  const ByteView trailing = r.Section("trailing");
  // Leftover bytes count as failure too; the nullopt then differs from the AXM2 payload in the
  // caller and fails the test there.
  if (!r.ok() || !r.AtEnd()) return std::nullopt;
  WriteSection(out, trailing);
  return out;
}

// The properties every input must keep, real or generated: AXM1 and AXM2 accept the same inputs;
// AXM2 is AXM1 with its opcodes move-to-front coded; an accepted AXM1 payload reads back into
// exactly the source's events, header chunk and trailing bytes; and whatever the source parser
// accepts, the encoder accepts.
void CheckAxm12Properties(const std::string& name, ByteView file) {
  SCOPED_TRACE(name);
  std::optional<Bytes> axm1 = PackMidiBytes(file);
  std::optional<Bytes> axm2 = PackMidiBytesMtf(file);
  std::optional<axm_test::File> source = axm_test::SourceEvents(file);
  ASSERT_EQ(axm1.has_value(), axm2.has_value());
  // Once both comparisons hold, the test of axm1 below answers for axm2 and source as well, and
  // source can be dereferenced.
  ASSERT_EQ(axm1.has_value(), source.has_value());
  // Selection relies on both: AXM1's length counted without writing it, and AXM3 declining
  // whatever AXM1 declines.
  EXPECT_EQ(MidiStandardPayloadSize(file),
            axm1 ? std::optional<size_t>(axm1->size()) : std::nullopt);
  if (!axm1) {
    EXPECT_FALSE(PackMidiBytesExt(file).has_value());
    return;
  }
  EXPECT_EQ(Axm1ToAxm2(*axm1), axm2);
  Result<AxmPayload> read = ReadAxmPayload(*axm1);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->format, AxmFormat::kAxm1);
  const axm_test::File decoded = axm_test::ToFile(*read);
  EXPECT_EQ(decoded.header_chunk, source->header_chunk);
  EXPECT_EQ(decoded.trailing, source->trailing);
  ASSERT_EQ(decoded.tracks.size(), source->tracks.size());
  for (size_t i = 0; i < source->tracks.size(); ++i) {
    ASSERT_EQ(decoded.tracks[i].events, source->tracks[i].events) << "track " << i;
  }
}

TEST(AxmCorpusTest, Axm1AndAxm2OnRealFiles) {
  const auto files = axm_test::CorpusMidiFiles();
  if (files.empty()) GTEST_SKIP() << "no MIDI corpus under " << axm_test::CorpusDir();
  int accepted = 0;
  for (const auto& path : files) {
    const Bytes file = axm_test::ReadFileBytes(path);
    CheckAxm12Properties(path.filename().string(), file);
    accepted += PackMidiBytes(file).has_value();
  }
  // The valid folders dominate the corpus; a parser that rejected real files wholesale would
  // still keep the properties above, so hold the acceptance count too.
  EXPECT_GT(accepted, static_cast<int>(files.size()) / 2);
}

TEST(AxmCorpusTest, Axm1AndAxm2OnGeneratedFiles) {
  // RandomFile and Damage draw from this one generator, so the fixed seed fixes the whole
  // sequence, and a change in how much either draws alters the files that follow.
  std::mt19937 rng(20261215);
  int accepted = 0, declined = 0;
  for (int i = 0; i < 400; ++i) {
    const Bytes file = axm_test::RandomFile(rng);
    CheckAxm12Properties("generated " + std::to_string(i), file);
    accepted += PackMidiBytes(file).has_value();
    const Bytes damaged = axm_test::Damage(file, rng);
    CheckAxm12Properties("damaged " + std::to_string(i), damaged);
    declined += !PackMidiBytes(damaged).has_value();
  }
  EXPECT_EQ(accepted, 400);  // the generator only writes well-formed files
  // Damage may leave a file well formed, so the bound asks for just over a quarter of the 400.
  EXPECT_GT(declined, 100);
}

}  // namespace
}  // namespace marlin
