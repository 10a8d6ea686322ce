/*
 * Checks the AXM3 encoder from two sides: exact payload bytes for small tracks, and decoded notes
 * and events for the rest. Small tables fix the fusion rules one at a time, and a long-gap track
 * probes the 32-bit limit on ordinary deltas. For corpus and random files, CheckAxm3Properties
 * compares the decoded tracks with ReferenceFusion, which applies the same rules to the source
 * events without calling the encoder. PackMidiBytes sets which of those files must be accepted.
 */
#include "prepack/midi_pack_ext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "../../tests/midi_test_files.h"
#include "prepack/midi_pack.h"
#include "prepack/midi_unpack.h"

namespace marlin {
namespace {

using axm_test::Cat;
using axm_test::Event;
using axm_test::Header;
using axm_test::Hex;
using axm_test::Note;
using axm_test::Smf;

// In the first case the note-off at tick 0x60 gives the duration byte 60. Both note events leave
// the ordinary list, so end of track becomes its first entry with delta 0x60, stored as 61 because
// the delta coding adds one to a value. In the second case the open note-on stays ordinary at tick
// 10 and end of track follows at tick 30, giving 0B and 15.
TEST(Axm3Test, WorkedExamples) {
  const struct {
    const char* name;
    Bytes track;
    Bytes want;
  } cases[] = {
      {"one note and end of track", Hex("00 90 3C 64  60 3C 00  00 FF 2F 00"),
       Hex("01 | 01 00 | 01 00 | 01 3C | 01 64 | 01 60 | 01 | 01 61 | 01 70 | 01 2F | 00 | 01 |"
           " 2F 01 00 00 | 00 | 00 | 00")},
      {"a note, a note-on never closed, end of track",
       Hex("00 90 3C 64  0A 40 50  0A 80 3C 00  0A FF 2F 00"),
       Hex("01 | 01 00 | 01 00 | 01 3C | 01 64 | 01 14 | 02 | 02 0B 15 | 02 10 70 | 01 2F | 00 |"
           " 01 | 2F 01 00 00 | 00 | 00 | 01 | 90 01 40 01 50")},
      {"a note-off with no waiting note", Hex("00 80 3C 40"),
       Hex("00 | 01 | 01 01 | 01 00 | 00 | 00 | 00 | 00 | 00 | 01 | 80 01 3C 01 40")},
      {"zero duration through running status", Hex("00 90 3C 64 00 3C 00"),
       Hex("01 01 00 01 00 01 3C 01 64 01 00 00")},
      {"empty track", {}, Hex("00 00")},
  };
  for (const auto& c : cases) {
    std::optional<Bytes> got = PackTrackPayloadExt(c.track);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Axm3Test, File) {
  const Bytes track = Hex("00 90 3C 64 00 3C 00");
  const Bytes trailing = Hex("4A 75 6E 6B");
  std::optional<Bytes> got = PackMidiBytesExt(Cat({Smf({track}), trailing}));
  ASSERT_TRUE(got);
  // After the version, 0E is the length of the 14-byte header chunk, then come track count 01 and
  // length 0C for the 12 payload bytes. The last section holds the 4 bytes behind the track chunk.
  EXPECT_EQ(*got, Cat({Hex("41 58 4D 33 01 0E"), Header(1), Hex("01 0C"),
                       Hex("01 01 00 01 00 01 3C 01 64 01 00 00"), Hex("04"), trailing}));
}

// Subtracting 0x80 turns a channel status into the stored opcode, so 0x91 becomes 0x11. The flag
// is fixed to true, meaning that a second data byte exists; program change and channel pressure
// would need false.
Event Ch(uint64_t delta, uint8_t status, uint8_t d1, uint8_t d2) {
  return Event{delta, static_cast<uint8_t>(status - 0x80), d1, d2, true, 0, 0, {}};
}
Event EndOfTrack(uint64_t delta) { return Event{delta, 0x70, 0, 0, false, 0x2F, 0, {}}; }

// How notes are fused, read back through the test decoder.
TEST(Axm3Test, Fusion) {
  const struct {
    const char* name;
    Bytes track;
    std::vector<Note> notes;
    std::vector<Event> ordinary;
  } cases[] = {
      {"the oldest of two waiting notes closes first",
       Hex("00 90 3C 64  00 90 3C 50  0A 80 3C 00  00 FF 2F 00"),
       {{0, 0, 0x3C, 0x64, 10}},
       {Ch(0, 0x90, 0x3C, 0x50), EndOfTrack(10)}},
      {"the same pitch on two channels waits in two lists",
       Hex("00 90 3C 64  00 91 3C 50  05 81 3C 00  05 80 3C 00"),
       {{0, 0, 0x3C, 0x64, 10}, {0, 1, 0x3C, 0x50, 5}},
       {}},
      {"a note-off on another channel closes nothing",
       Hex("00 90 3C 64  00 81 3C 00"),
       {},
       {Ch(0, 0x90, 0x3C, 0x64), Ch(0, 0x81, 0x3C, 0x00)}},
      {"a note-off of another pitch closes nothing",
       Hex("00 90 3C 64  05 80 3D 00"),
       {},
       {Ch(0, 0x90, 0x3C, 0x64), Ch(5, 0x80, 0x3D, 0x00)}},
      {"the release velocity is dropped",
       Hex("00 9F 3C 64  10 8F 3C 7F"),
       {{0, 15, 0x3C, 0x64, 16}},
       {}},
      {"notes of one tick keep the order of their note-ons",
       Hex("00 90 40 64  00 90 3C 50  05 80 3C 00  05 80 40 00"),
       {{0, 0, 0x40, 0x64, 10}, {0, 0, 0x3C, 0x50, 5}},
       {}},
      {"records are sorted by start tick, not by closing",
       Hex("00 90 3C 64  05 90 40 20  05 80 40 00  05 80 3C 00"),
       {{0, 0, 0x3C, 0x64, 15}, {5, 0, 0x40, 0x20, 5}},
       {}},
      {"a note-off before its note-on does not wait",
       Hex("00 80 3C 00  03 90 3C 64  03 80 3C 00"),
       {{3, 0, 0x3C, 0x64, 3}},
       {Ch(0, 0x80, 0x3C, 0x00)}},
      {"ordinary deltas skip the fused events",
       Hex("05 90 3C 64  05 B0 07 64  05 80 3C 00  05 FF 2F 00"),
       {{5, 0, 0x3C, 0x64, 10}},
       {Ch(10, 0xB0, 0x07, 0x64), EndOfTrack(10)}},
      {"pitches and velocities above 0x7F are taken as they are",
       Hex("00 90 F0 FF  01 80 F0 00"),
       {{0, 0, 0xF0, 0xFF, 1}},
       {}},
  };
  for (const auto& c : cases) {
    std::optional<Bytes> payload = PackTrackPayloadExt(c.track);
    ASSERT_TRUE(payload) << c.name;
    Result<AxmTrack> read = ReadAxmTrack(*payload, AxmFormat::kAxm3);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
    const axm_test::Track got = axm_test::ToTrack(*read);
    EXPECT_EQ(got.notes, c.notes) << c.name;
    // Ordinary deltas bridge the fused events. With events at ticks 5, 10, 15 and 20 and the note
    // taking 5 and 15, the controller gets delta 10 and end of track gets 20 - 10 = 10.
    EXPECT_EQ(got.events, c.ordinary) << c.name;
  }
}

// Sixteen or seventeen notes of the longest MIDI delta sit between a text event at tick 0 and
// the end of the track: the ordinary events are then 0xFFFFFFF0 or 0x10FFFFFEF ticks apart.
Bytes LongGapTrack(int notes) {
  Bytes t = Hex("00 FF 01 00");
  // A single MIDI delta holds at most 28 bits, so a wide gap between ordinary events needs fused
  // events between them. The note-off follows at delta 0, so each round adds exactly 0x0FFFFFFF
  // ticks and one note of duration 0.
  for (int i = 0; i < notes; ++i) Append(t, Hex("FF FF FF 7F 90 3C 64  00 80 3C 00"));
  Append(t, Hex("00 FF 2F 00"));
  return t;
}

TEST(Axm3Test, OrdinaryGapOf32Bits) {
  std::optional<Bytes> fits = PackTrackPayloadExt(LongGapTrack(16));
  ASSERT_TRUE(fits);
  Result<AxmTrack> got = ReadAxmTrack(*fits, AxmFormat::kAxm3);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->events.size(), 2u);
  EXPECT_EQ(got->events[1].delta, 0xFFFFFFF0u);
  ASSERT_EQ(got->notes.size(), 16u);
  // The cast widens the product, since 16 * 0x0FFFFFFF in a 32-bit int would overflow.
  EXPECT_EQ(got->notes.back().abs_tick, 16 * uint64_t{0x0FFFFFFF});

  // A wider gap would be cut to its low 32 bits and move the end of the track; decline instead.
  const Bytes file = Smf({LongGapTrack(17)});
  // AXM1 keeps one delta per event, and no single one here exceeds 28 bits. Its acceptance shows
  // that the two refusals below come from the fused gap and not from a malformed file.
  EXPECT_TRUE(PackMidiBytes(file).has_value());
  EXPECT_FALSE(PackTrackPayloadExt(LongGapTrack(17)).has_value());
  EXPECT_FALSE(PackMidiBytesExt(file).has_value());
}

TEST(Axm3Test, DeclinesWhatAxm1Declines) {
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"13 bytes", Bytes(13, 0x4D)},
      {"foreign magic", Cat({Hex("4D 54 68 78 00 00 00 06"), Bytes(6, 0)})},
      {"header length 5", Hex("4D 54 68 64 00 00 00 05 00 00 00 00 00 60")},
      {"announced track missing", Header(1)},
      {"data byte without running status", Smf({Hex("00 3C 64")})},
      {"five-byte delta", Smf({Hex("80 80 80 80 00 FF 2F 00")})},
      {"event cut off", Smf({Hex("00 90 3C 64  00 90 3C")})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PackMidiBytesExt(c.file).has_value()) << c.name;
  }
}

// An independent reading of the fusion rules: ordered maps of deques, records made when the
// note-off comes and then sorted by start tick and, within a tick, by the position of the
// note-on.
axm_test::Track ReferenceFusion(const std::vector<Event>& events) {
  std::vector<uint64_t> ticks;
  uint64_t tick = 0;
  for (const Event& e : events) ticks.push_back(tick += e.delta);
  std::map<uint16_t, std::deque<size_t>> waiting;
  std::vector<bool> fused(events.size());
  std::vector<std::pair<size_t, Note>> records;  // (position of the note-on, record)
  axm_test::Track out;
  for (size_t k = 0; k < events.size(); ++k) {
    const Event& e = events[k];
    if (e.opcode >= 0x70) continue;
    const int type = (e.opcode + 0x80) >> 4;
    const uint8_t channel = e.opcode & 0x0F;
    // The channel is shifted past a full byte because data1 can exceed 0x7F: channel 1 with pitch
    // 0x3C gives 0x13C, and pitch 0xF0 cannot spill into the channel bits.
    const uint16_t key = static_cast<uint16_t>(channel << 8 | e.data1);
    if (type == 9 && e.data2 > 0) {
      waiting[key].push_back(k);
    } else if (type == 8 || type == 9) {
      auto it = waiting.find(key);
      // A list emptied by earlier note-offs stays in the map, so finding the key does not yet mean
      // that a note is waiting. The event stays unfused and comes out as ordinary.
      if (it == waiting.end() || it->second.empty()) continue;
      const size_t on = it->second.front();
      it->second.pop_front();
      records.emplace_back(
          on, Note{ticks[on], channel, e.data1, events[on].data2, ticks[k] - ticks[on]});
      fused[on] = fused[k] = true;
    }
  }
  // Records arrive in closing order and std::sort is not stable, so the position of the note-on
  // decides ties. Pitches 0x40 then 0x3C at tick 0 keep that order although 0x3C closes first.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.second.abs_tick != b.second.abs_tick ? a.second.abs_tick < b.second.abs_tick
                                                  : a.first < b.first;
  });
  for (const auto& r : records) out.notes.push_back(r.second);
  uint64_t prev = 0;
  for (size_t k = 0; k < events.size(); ++k) {
    if (fused[k]) continue;
    Event e = events[k];
    e.delta = ticks[k] - prev;
    prev = ticks[k];
    out.events.push_back(std::move(e));
  }
  return out;
}

// AXM3 accepts exactly what AXM1 accepts, and reads back into the reference fusion of the
// source's events, with the header chunk and trailing bytes unchanged.
void CheckAxm3Properties(const std::string& name, ByteView file) {
  SCOPED_TRACE(name);
  std::optional<Bytes> axm3 = PackMidiBytesExt(file);
  // Equality is stronger than the general contract: a track with an ordinary gap of 2^32 ticks
  // passes AXM1 but not AXM3. Inputs given to this check must stay below that gap.
  ASSERT_EQ(axm3.has_value(), PackMidiBytes(file).has_value());
  if (!axm3) return;
  std::optional<axm_test::File> source = axm_test::SourceEvents(file);
  ASSERT_TRUE(source);
  Result<AxmPayload> read = ReadAxmPayload(*axm3);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->format, AxmFormat::kAxm3);
  const axm_test::File decoded = axm_test::ToFile(*read);
  EXPECT_EQ(decoded.header_chunk, source->header_chunk);
  EXPECT_EQ(decoded.trailing, source->trailing);
  // The counts must agree before both lists are indexed by i. A failed ASSERT leaves only this
  // helper, so the caller still goes on to its next file.
  ASSERT_EQ(decoded.tracks.size(), source->tracks.size());
  for (size_t i = 0; i < source->tracks.size(); ++i) {
    const axm_test::Track want = ReferenceFusion(source->tracks[i].events);
    ASSERT_EQ(decoded.tracks[i].notes, want.notes) << "track " << i;
    ASSERT_EQ(decoded.tracks[i].events, want.events) << "track " << i;
  }
}

TEST(AxmCorpusTest, Axm3OnRealFiles) {
  const auto files = axm_test::CorpusMidiFiles();
  if (files.empty()) GTEST_SKIP() << "no MIDI corpus under " << axm_test::CorpusDir();
  for (const auto& path : files) {
    CheckAxm3Properties(path.filename().string(), axm_test::ReadFileBytes(path));
  }
}

TEST(AxmCorpusTest, Axm3OnGeneratedFiles) {
  std::mt19937 rng(1512);
  for (int i = 0; i < 400; ++i) {
    const Bytes file = axm_test::RandomFile(rng);
    CheckAxm3Properties("generated " + std::to_string(i), file);
    CheckAxm3Properties("damaged " + std::to_string(i), axm_test::Damage(file, rng));
  }
}

}  // namespace
}  // namespace marlin
