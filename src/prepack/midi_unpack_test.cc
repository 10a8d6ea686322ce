/*
 * Tests the MIDI decoder against the packers: a decoded payload must yield a file that packs back
 * to the same bytes, and malformed payloads must be refused with an exact message. Fixed byte
 * tables pin the rebuilt layout and the errors. CheckRoundTrips then applies the round-trip rules
 * to corpus files and to seeded random ones, whole and damaged, and a last test damages the
 * payloads themselves. Reading and writing are tried both in one pass through UnpackMidiBytes and
 * as ReadAxmPayload followed by WriteStandardMidiFile, which must agree on bytes and on error
 * text.
 */
#include "prepack/midi_unpack.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../../tests/midi_test_files.h"
#include "prepack/midi_pack.h"
#include "prepack/midi_pack_ext.h"
#include "prepack/payload_test_fields.h"

namespace marlin {
namespace {

using axm_test::Cat;
using axm_test::Chunk;
using axm_test::Header;
using axm_test::Hex;
using axm_test::Smf;
using testing::P;
using testing::S;
using testing::U;

// The position in this array is also the index into the `made` counters of CheckRoundTrips, so the
// corpus tests read made[0] as AXM1, made[1] as AXM2 and made[2] as AXM3. Reordering it would
// silently change what their thresholds measure.
constexpr std::array<AxmFormat, 3> kFormats = {AxmFormat::kAxm1, AxmFormat::kAxm2,
                                               AxmFormat::kAxm3};

const char* MagicOf(AxmFormat format) {
  return format == AxmFormat::kAxm1 ? "AXM1" : format == AxmFormat::kAxm2 ? "AXM2" : "AXM3";
}

// Packs `file` with the packer that belongs to `format`. An empty result means the packer declined
// the file; the property tests skip such a file, while the tests on fixed bytes assert that there
// is a payload.
std::optional<Bytes> Pack(AxmFormat format, ByteView file) {
  switch (format) {
    case AxmFormat::kAxm1:
      return PackMidiBytes(file);
    case AxmFormat::kAxm2:
      return PackMidiBytesMtf(file);
    case AxmFormat::kAxm3:
      return PackMidiBytesExt(file);
  }
  // Reached only with a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new format is not handled here.
  return std::nullopt;
}

// An AXM payload of the given track payloads, under a header that announces them.
Bytes Axm(std::string_view magic, const std::vector<Bytes>& tracks, const Bytes& trailing = {}) {
  // The header's track count and the count field both come from tracks.size(), so they agree here.
  // Cases that need them to differ, or need a section left out, build the payload with P directly.
  // The header field has 16 bits, so more than 65535 tracks would wrap in it.
  Bytes out = P(magic, {S({Header(static_cast<uint16_t>(tracks.size()))}), U(tracks.size())});
  for (const Bytes& t : tracks) Append(out, S({t}));
  // Written even when `trailing` is empty: the section itself is required, and a payload without
  // it is refused with "trailing section is cut off".
  Append(out, S({trailing}));
  return out;
}

// "the same", or where two byte strings first differ, for failures that would otherwise print
// whole files.
std::string FirstDifference(const std::optional<Bytes>& a, const std::optional<Bytes>& b) {
  // Comparing the optionals also covers the case where both are missing, which counts as the same.
  // Past the next line both hold a value, so they can be dereferenced.
  if (a == b) return "the same";
  if (!a || !b) return a ? "the second is missing" : "the first is missing";
  // If one string is a prefix of the other, the loop stops at the shorter length, and that length
  // is reported as the place of the difference.
  size_t i = 0;
  while (i < a->size() && i < b->size() && (*a)[i] == (*b)[i]) ++i;
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(a->size()) +
         " and " + std::to_string(b->size());
}

// AXM1 and AXM2 share one expected file, since neither fuses notes: the note-on of velocity 0
// stays a note-on instead of turning into a note-off.
TEST(MidiUnpackTest, RebuildsEveryEventWithItsStatusAndShortestNumbers) {
  // Each oddity here has its counterpart in `rebuilt`. \"60 3C 00\" runs on status 90 and gets it
  // written out; the meta length 80 02 shrinks to 02; the last delta 80 00 shrinks to 00. \"0A
  // 40\" still runs on B0 although F8 stands between, because a real-time message does not end
  // running status.
  const Bytes source =
      Hex("00 90 3C 64 | 60 3C 00 | 00 FF 01 80 02 41 42 | 00 B0 07 64 | 00 F8 | 00 0A 40 |"
          " 80 00 FF 2F 00");
  const Bytes rebuilt =
      Hex("00 90 3C 64 | 60 90 3C 00 | 00 FF 01 02 41 42 | 00 B0 07 64 | 00 F8 | 00 B0 0A 40 |"
          " 00 FF 2F 00");
  // The two bytes after the only announced track are no chunk. They must come back unchanged
  // behind the rebuilt track.
  const Bytes file = Cat({Smf({source}), Hex("DE AD")});
  const Bytes want = Cat({Header(1), Chunk("MTrk", rebuilt), Hex("DE AD")});
  for (AxmFormat format : {AxmFormat::kAxm1, AxmFormat::kAxm2}) {
    const std::optional<Bytes> payload = Pack(format, file);
    ASSERT_TRUE(payload.has_value());
    const Result<Bytes> got = UnpackMidiBytes(*payload);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want) << MagicOf(format);
    EXPECT_EQ(Pack(format, *got), payload) << MagicOf(format);
  }
}

// Where the notes of an AXM3 track go among its other events. Each rebuilt track packs back to
// the payload it came from.
TEST(MidiUnpackTest, Axm3NotesAmongOrdinaryEvents) {
  // Tracing the first case: at tick 0 the note-on of 3C moves behind the text event FF 05, the
  // last ordinary event of that tick. At tick 0x60 the note-off of 3C comes first, then the
  // controller event, then the note-on of 3E, which the source had before the controller event.
  const struct {
    const char* name;
    // Event bytes of a single track, which Smf wraps into a file. In the last case the two
    // ordinary events lie 2 * 268435455 = 536870910 ticks apart, more than one MIDI delta time
    // holds. The file can still be written because the note-on and note-off between them split the
    // gap into deltas that fit.
    Bytes source;
    // The exact track expected back. Note-offs of fused notes read 8n pitch 40 here whatever the
    // source had, such as 8F 3C 7F or a note-on of velocity 0.
    Bytes want;
  } cases[] = {
      {"note-offs first in their tick, note-ons after the tick's other events",
       Hex("00 C0 05 | 00 90 3C 64 | 00 FF 05 01 41 | 60 80 3C 00 | 00 90 3E 64 | 00 B0 07 64 |"
           " 30 90 3E 00 | 00 FF 2F 00"),
       Hex("00 C0 05 | 00 FF 05 01 41 | 00 90 3C 64 | 60 80 3C 40 | 00 B0 07 64 | 00 90 3E 64 |"
           " 30 80 3E 40 | 00 FF 2F 00")},
      {"release velocity and note-off form are not kept",
       Hex("00 9F 3C 64 | 10 8F 3C 7F | 00 90 3E 64 | 10 3E 00"),
       Hex("00 9F 3C 64 | 10 8F 3C 40 | 00 90 3E 64 | 10 80 3E 40")},
      {"a note of no duration closes at once; notes of a tick keep their order",
       Hex("00 90 40 64 | 00 90 3C 50 | 00 80 40 00 | 05 80 3C 00"),
       Hex("00 90 40 64 | 00 80 40 40 | 00 90 3C 50 | 05 80 3C 40")},
      {"a note ending where the next of its key starts",
       Hex("00 90 3C 64 | 0A 80 3C 00 | 00 90 3C 64 | 0A 80 3C 00"),
       Hex("00 90 3C 64 | 0A 80 3C 40 | 00 90 3C 64 | 0A 80 3C 40")},
      {"a note-on stays before the end of the track in its tick",
       Hex("00 FF 2F 00 | 00 90 3C 64 | 00 80 3C 00"),
       Hex("00 90 3C 64 | 00 80 3C 40 | 00 FF 2F 00")},
      // The note-on that never closes would otherwise wait in front of the note and take its
      // note-off.
      {"a note-on of its key that never closes keeps a note before it",
       Hex("00 90 3C 64 | 00 90 3C 50 | 0A 80 3C 00 | 00 FF 2F 00"),
       Hex("00 90 3C 64 | 00 90 3C 50 | 0A 80 3C 40 | 00 FF 2F 00")},
      // The unpaired note-off would otherwise close the lasting note; here it even sits after
      // the end of the track, and the note-on follows it there.
      {"a note-off of its key that closes nothing keeps a lasting note after it",
       Hex("00 90 3C 64 | 0A 80 3C 00 | 00 FF 2F 00 | 00 80 3C 00 | 00 90 3C 64 | 0A 80 3C 00"),
       Hex("00 90 3C 64 | 0A 80 3C 40 | 00 FF 2F 00 | 00 80 3C 00 | 00 90 3C 64 | 0A 80 3C 40")},
      {"ordinary events keep their order and ticks across long fused gaps",
       Hex("00 FF 01 00 | FF FF FF 7F 90 3C 64 | FF FF FF 7F 80 3C 00 | 00 FF 2F 00"),
       Hex("00 FF 01 00 | FF FF FF 7F 90 3C 64 | FF FF FF 7F 80 3C 40 | 00 FF 2F 00")},
  };
  for (const auto& c : cases) {
    const std::optional<Bytes> payload = PackMidiBytesExt(Smf({c.source}));
    ASSERT_TRUE(payload.has_value()) << c.name;
    const Result<Bytes> got = UnpackMidiBytes(*payload);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, Smf({c.want})) << c.name;
    // The bytes of `want` often differ from the source, so this shows that the new order and the
    // normalised note-offs lose nothing that the payload records.
    EXPECT_EQ(PackMidiBytesExt(*got), payload) << c.name;
  }
}

// A track of three program changes at delta 0, with its delta stream given.
Bytes ProgramTrack(const Bytes& deltas) {
  // The fields are the event count, the delta stream, three opcodes 40 (status C0), five empty
  // fields, and one channel group for C0 with its two data streams. The second stream is empty
  // because a program change has one data byte. Only `deltas` varies, so an error can be put down
  // to the spelling of the deltas.
  return Cat({U(3), S({deltas}), S({Hex("40 40 40")}), Hex("00 00 00 00 00 01 C0"),
              S({Hex("01 01 01")}), S({})});
}

// Three events: two of status 90 on pitch 3C and the end-of-track meta event 2F. The stream 01 61
// 01 stores each delta plus one, giving 0, 96 and 0. The opcodes 10 10 70 stand for 90, 90 and a
// meta event. Many cases below are this track with one field changed, so a change here must be
// carried over to them.
const Bytes kExampleTrackPayload =
    Hex("03 | 03 01 61 01 | 03 10 10 70 | 01 2F | 00 | 01 | 2F 01 00 00 | 00 | 00 | 01 |"
        " 90 02 3C 00 02 64 9C");

// Each case must fail with its whole message, numbers included, so rewording an error in the
// decoder means changing it here too.
TEST(MidiUnpackTest, MalformedPayloads) {
  // The two hand-built tracks must decode as they stand. Otherwise the cases derived from them
  // could fail for a reason other than the one they name.
  ASSERT_TRUE(UnpackMidiBytes(Axm("AXM1", {kExampleTrackPayload})).ok());
  ASSERT_TRUE(UnpackMidiBytes(Axm("AXM1", {ProgramTrack(Hex("00 03"))})).ok());
  // The cases go from the container to the tracks to the AXM3 note blocks.
  const struct {
    const char* name;
    // Delta streams store a delta plus one, and 00 followed by a count stands for a run of zeros.
    // So U(0x10000001) is delta 268435456, one more than MIDI allows, and three zero deltas must
    // be 00 03 rather than 01 01 01. The event count 83 00 also means 3, but in one byte more than
    // needed.
    Bytes payload;
    // The numbers follow from the bytes. In the pairing case the notes start at ticks 0 and 5 and
    // last 20 and 5 ticks, so they end at 20 and 10. First-in first-out pairing would give the
    // note-off at tick 10 to note 0, hence the complaint about note 1 at \"ticks 5 to 10\".
    const char* error;
  } cases[] = {
      {"empty", {}, "not a MIDI payload: it is empty"},
      {"a MIDI file", Smf({}), "not a MIDI payload: it starts with \"MThd\""},
      {"version 3", Bytes{'A', 'X', 'M', '2', 0x03},
       "unsupported AXM2 MIDI payload version 3 (this program reads version 1)"},
      // Container
      {"header past the end", P("AXM1", {U(1000)}),
       "corrupt AXM1 MIDI payload: header chunk section claims 1000 bytes with 0 bytes left"},
      {"header chunk of another kind",
       P("AXM1", {S({Hex("4D 54 72 6B 00 00 00 06 00 00 00 00 00 60")}), U(0), S({})}),
       "corrupt AXM1 MIDI payload: the header chunk is not a MIDI header chunk"},
      {"header length field not the chunk's",
       P("AXM1", {S({Hex("4D 54 68 64 00 00 00 07 00 00 00 00 00 60")}), U(0), S({})}),
       "corrupt AXM1 MIDI payload: the header chunk is not a MIDI header chunk"},
      {"track count not the header's",
       P("AXM1", {S({Header(2)}), U(1), S({kExampleTrackPayload}), S({})}),
       "corrupt AXM1 MIDI payload: 1 track, but the header chunk announces 2"},
      {"tracks beyond the payload", P("AXM1", {S({Header(0xFFFF)}), U(0xFFFF), S({})}),
       "corrupt AXM1 MIDI payload: 65535 tracks claimed with 1 byte left"},
      {"trailing section missing", P("AXM1", {S({Header(1)}), U(1), S({kExampleTrackPayload})}),
       "corrupt AXM1 MIDI payload: trailing section is cut off"},
      {"byte after the trailing section", Cat({Axm("AXM1", {kExampleTrackPayload}), Hex("00")}),
       "corrupt AXM1 MIDI payload: 1 byte after the trailing section"},
      // Tracks
      {"event count not the opcodes'",
       Axm("AXM1",
           {Cat({Hex("04"), Bytes(kExampleTrackPayload.begin() + 1, kExampleTrackPayload.end())})}),
       "corrupt AXM1 MIDI payload: track 0: 4 events, but the opcode stream holds 3 bytes"},
      {"longer spelling of the event count",
       Axm("AXM1", {Cat({Hex("83 00"),
                         Bytes(kExampleTrackPayload.begin() + 1, kExampleTrackPayload.end())})}),
       "corrupt AXM1 MIDI payload: track 0: event count is not in its shortest form"},
      {"deltas short of the events", Axm("AXM1", {ProgramTrack(Hex("01 01"))}),
       "corrupt AXM1 MIDI payload: track 0: delta stream holds 2 deltas for 3 events"},
      {"deltas beyond the events", Axm("AXM1", {ProgramTrack(Hex("00 03 01"))}),
       "corrupt AXM1 MIDI payload: track 0: delta stream holds more than 3 deltas"},
      {"three zero deltas as single zeros", Axm("AXM1", {ProgramTrack(Hex("01 01 01"))}),
       "corrupt AXM1 MIDI payload: track 0: delta stream: a run of zero deltas is not spelt as "
       "the packer spells it"},
      {"a zero before a run", Axm("AXM2", {ProgramTrack(Hex("01 00 03"))}),
       "corrupt AXM2 MIDI payload: track 0: delta stream: a run of zero deltas is not spelt as "
       "the packer spells it"},
      {"delta larger than MIDI holds",
       Axm("AXM1", {Cat({U(1), S({U(0x10000001)}), S({Hex("40")}), Hex("00 00 00 00 00 01 C0"),
                         S({Hex("01")}), S({})})}),
       "corrupt AXM1 MIDI payload: track 0: delta time 268435456 of event 0 is larger than "
       "268435455"},
      {"meta groups out of order",
       Axm("AXM1", {Hex("05 | 02 00 05 | 05 70 70 41 10 70 | 03 51 03 51 | 00 | 02 |"
                        " 51 02 01 00 01 AA | 03 01 02 02 41 42 | 00 | 00 | 02 |"
                        " 90 01 3C 01 64 | C1 01 05 00")}),
       "corrupt AXM1 MIDI payload: track 0: meta groups are not in ascending order of type"},
      {"opcode of no event",
       Axm("AXM1", {Hex("03 | 03 01 61 01 | 03 10 10 74 | 01 2F | 00 | 01 | 2F 01 00 00 | 00 |"
                        " 00 | 01 | 90 02 3C 00 02 64 9C")}),
       "corrupt AXM1 MIDI payload: track 0: event 2: opcode 0x74 is no event kind"},
      {"channel status without a group",
       Axm("AXM1", {Hex("03 | 03 01 61 01 | 03 10 11 70 | 01 2F | 00 | 01 | 2F 01 00 00 | 00 |"
                        " 00 | 01 | 90 02 3C 00 02 64 9C")}),
       "corrupt AXM1 MIDI payload: track 0: event 1: status 0x91 has no channel group"},
      {"channel data cut off",
       Axm("AXM1", {Hex("03 | 03 01 61 01 | 03 10 10 70 | 01 2F | 00 | 01 | 2F 01 00 00 | 00 |"
                        " 00 | 01 | 90 01 3C 02 64 9C")}),
       "corrupt AXM1 MIDI payload: track 0: event 1: the data streams of status 0x90 are cut off"},
      {"channel group never used",
       Axm("AXM1", {Hex("03 | 03 01 61 01 | 03 10 10 70 | 01 2F | 00 | 01 | 2F 01 00 00 | 00 |"
                        " 00 | 02 | 90 02 3C 00 02 64 9C | C1 01 05 00")}),
       "corrupt AXM1 MIDI payload: track 0: channel group of status 0xC1 holds bytes no event "
       "uses"},
      {"channel data left over",
       Axm("AXM1", {Hex("03 | 03 01 61 01 | 03 10 10 70 | 01 2F | 00 | 01 | 2F 01 00 00 | 00 |"
                        " 00 | 01 | 90 03 3C 00 00 02 64 9C")}),
       "corrupt AXM1 MIDI payload: track 0: channel group of status 0x90 holds bytes no event "
       "uses"},
      {"channel group of a system status",
       Axm("AXM1", {Hex("00 | 00 | 00 | 00 | 00 | 00 | 00 | 00 | 01 | F0 00 00")}),
       "corrupt AXM1 MIDI payload: track 0: a channel group of status 0xF0, which is no channel "
       "status"},
      {"system exclusive as a system message",
       Axm("AXM1", {Hex("01 | 01 01 | 01 73 | 00 | 01 F0 | 00 | 01 00 | 00 | 00")}),
       "corrupt AXM1 MIDI payload: track 0: event 0: 0xF0 is not a system message status"},
      {"song position with one data byte",
       Axm("AXM1", {Hex("01 | 01 01 | 01 73 | 00 | 01 F2 | 00 | 01 01 | 01 10 | 00")}),
       "corrupt AXM1 MIDI payload: track 0: event 0: system message 0xF2 with 1 data byte"},
      {"meta data cut off",
       Axm("AXM1", {Hex("01 | 01 01 | 01 70 | 01 2F | 00 | 01 | 2F 01 02 01 00 | 00 | 00 | 00")}),
       "corrupt AXM1 MIDI payload: track 0: event 0: meta data stream claims 2 bytes with 1 byte "
       "left"},
      {"byte after the last group", Axm("AXM1", {Cat({kExampleTrackPayload, Hex("00")})}),
       "corrupt AXM1 MIDI payload: track 0: 1 byte after the last group"},
      // AXM3 note blocks
      {"note of velocity 0", Axm("AXM3", {Hex("01 | 01 00 | 01 00 | 01 3C | 01 00 | 01 0A | 00")}),
       "corrupt AXM3 MIDI payload: track 0: note 0: velocity 0"},
      {"note on channel 16", Axm("AXM3", {Hex("01 | 01 00 | 01 10 | 01 3C | 01 64 | 01 0A | 00")}),
       "corrupt AXM3 MIDI payload: track 0: note 0: channel 16"},
      {"note streams of different lengths",
       Axm("AXM3", {Hex("02 | 02 00 00 | 01 00 | 02 3C 00 | 02 64 00 | 02 0A 0A | 00")}),
       "corrupt AXM3 MIDI payload: track 0: 2 notes, but the channel, pitch and velocity streams "
       "hold 1, 2 and 2 bytes"},
      {"start ticks past 64 bits",
       Axm("AXM3", {Cat({U(2), S({U(uint64_t{1} << 63), U(uint64_t{1} << 63)}), S({Hex("00 00")}),
                         S({Hex("3C 00")}), S({Hex("64 00")}), S({Hex("00 00")}), U(0)})}),
       "corrupt AXM3 MIDI payload: track 0: note 1: its start tick is past 2^64"},
      // Two notes of one key whose note-offs come in the other order than their note-ons: the
      // first note-off would close the first note.
      {"notes that would not pair as stored",
       Axm("AXM3", {Hex("02 | 02 00 05 | 02 00 00 | 02 3C 00 | 02 64 00 | 02 14 05 | 00")}),
       "corrupt AXM3 MIDI payload: track 0: note 1 (channel 0, pitch 60, ticks 5 to 10) would not "
       "pair with its own note-off"},
      {"an unpaired note-off while a note of its key waits",
       Axm("AXM3", {Hex("01 | 01 00 | 01 00 | 01 3C | 01 64 | 01 14 |"
                        " 01 | 01 0B | 01 00 | 00 | 00 | 00 | 00 | 00 | 01 | 80 01 3C 01 00")}),
       "corrupt AXM3 MIDI payload: track 0: ordinary event 0, a note-off at tick 10, would close a "
       "waiting note"},
      {"a note longer than a MIDI delta time",
       Axm("AXM3", {Cat({U(1), S({U(0)}), S({Hex("00")}), S({Hex("3C")}), S({Hex("64")}),
                         S({U(0x10000000)}), U(0)})}),
       "corrupt AXM3 MIDI payload: track 0: events 268435456 ticks apart, more than a MIDI delta "
       "time holds"},
      {"ordinary delta past 32 bits",
       Axm("AXM3", {Cat({U(0), U(1), S({U(uint64_t{1} << 32 | 1)}), S({Hex("70")}), S({Hex("2F")}),
                         Hex("00 01 2F 01 00 00 00 00 00")})}),
       "corrupt AXM3 MIDI payload: track 0: delta time 4294967296 of event 0 is larger than "
       "4294967295"},
  };
  for (const auto& c : cases) {
    const Result<Bytes> got = UnpackMidiBytes(c.payload);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // Reading alone finds every fault but those of the rebuilt file's pairing and delta times.
    const Result<AxmPayload> read = ReadAxmPayload(c.payload);
    // A payload that reads well must then fail in the writer, with the same text as in one pass.
    // The writer therefore has to supply the format and track prefix itself, as in the case of the
    // note lasting 268435456 ticks.
    if (read.ok()) {
      const Result<Bytes> written = WriteStandardMidiFile(*read);
      ASSERT_FALSE(written.ok()) << c.name;
      EXPECT_EQ(written.error().message(), c.error) << c.name;
    } else {
      EXPECT_EQ(read.error().message(), c.error) << c.name;
    }
  }
}

// The limit is inclusive: a file of exactly `max_size` bytes is returned, and one byte less is
// refused.
TEST(MidiUnpackTest, SizeLimit) {
  const Bytes payload = Axm("AXM1", {kExampleTrackPayload}, Hex("AA BB"));
  const Result<Bytes> whole = UnpackMidiBytes(payload);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(UnpackMidiBytes(payload, whole->size()).value(), *whole);
  // The rebuilt file has a 14-byte header chunk, an 8-byte track chunk head, 12 bytes of events
  // and 2 trailing bytes, 36 in all. The limits therefore fall in different parts: 35 within the
  // trailing bytes, 20 within the track chunk head and 5 within the header chunk.
  for (size_t limit : {whole->size() - 1, size_t{20}, size_t{5}}) {
    const Result<Bytes> got = UnpackMidiBytes(payload, limit);
    ASSERT_FALSE(got.ok()) << limit;
    EXPECT_EQ(got.error().message(),
              "corrupt AXM1 MIDI payload: the MIDI file restores to more than the limit of " +
                  std::to_string(limit) + " bytes");
  }
}

// The properties of every payload a packer makes: it decodes; packing the rebuilt file with the
// same transform gives the payload back byte for byte; reading and writing separately give what
// UnpackMidiBytes gives; and for AXM1 and AXM2 the rebuilt file holds the source's events.
void CheckRoundTrips(const std::string& name, ByteView file, std::array<int, 3>& made) {
  // Names the file in every failure below. A failed ASSERT only leaves this function, so callers
  // have to look at HasFatalFailure to stop their own loops.
  SCOPED_TRACE(name);
  for (size_t f = 0; f < kFormats.size(); ++f) {
    const AxmFormat format = kFormats[f];
    const std::optional<Bytes> payload = Pack(format, file);
    // A packer may decline a file, damaged ones above all. That is no failure here, but it leaves
    // `made` unchanged, and the callers check those counts so that a run in which little was
    // packed does not pass.
    if (!payload) continue;
    ++made[f];
    const Result<Bytes> rebuilt = UnpackMidiBytes(*payload);
    ASSERT_TRUE(rebuilt.ok()) << MagicOf(format) << ": " << rebuilt.error().message();
    const std::optional<Bytes> again = Pack(format, *rebuilt);
    // Compared inside ASSERT_TRUE rather than with ASSERT_EQ, which would print both payloads in
    // full on a mismatch.
    ASSERT_TRUE(again == payload) << MagicOf(format) << ": packing the rebuilt file gives "
                                  << FirstDifference(again, payload);
    const Result<AxmPayload> read = ReadAxmPayload(*payload);
    ASSERT_TRUE(read.ok()) << read.error().message();
    const Result<Bytes> written = WriteStandardMidiFile(*read);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_TRUE(*written == *rebuilt) << MagicOf(format);
    // An AXM3 payload drops release velocities and the form of note-offs, and its notes may move
    // within their tick, so the rebuilt events can rightly differ from the source's. For this
    // format the repacking check above has to suffice.
    if (format == AxmFormat::kAxm3) continue;
    const std::optional<axm_test::File> source = axm_test::SourceEvents(file);
    const std::optional<axm_test::File> events = axm_test::SourceEvents(*rebuilt);
    ASSERT_TRUE(source && events) << MagicOf(format);
    EXPECT_EQ(events->header_chunk, source->header_chunk) << MagicOf(format);
    EXPECT_EQ(events->trailing, source->trailing) << MagicOf(format);
    // Must be an ASSERT: the loop below indexes both track lists by the source's count.
    ASSERT_EQ(events->tracks.size(), source->tracks.size()) << MagicOf(format);
    for (size_t i = 0; i < source->tracks.size(); ++i) {
      ASSERT_TRUE(events->tracks[i].events == source->tracks[i].events)
          << MagicOf(format) << " track " << i;
    }
  }
}

TEST(MidiUnpackCorpusTest, EveryPayloadOfARealFileRoundTrips) {
  const auto files = axm_test::CorpusMidiFiles();
  // Without a corpus the test is reported as skipped. Going on would fail at the first threshold,
  // since 0 is not greater than 0.
  if (files.empty()) GTEST_SKIP() << "no MIDI corpus under " << axm_test::CorpusDir();
  std::array<int, 3> made{};
  for (const auto& path : files) {
    CheckRoundTrips(path.filename().string(), axm_test::ReadFileBytes(path), made);
    if (HasFatalFailure()) return;
  }
  // Most of the corpus is well-formed; a packer that declined it wholesale would pass vacuously.
  EXPECT_GT(made[0], static_cast<int>(files.size()) / 2);
  // AXM1 and AXM2 must accept equally many files, while AXM3 may decline some that they take. The
  // next bound allows for just under a tenth: with 100 AXM1 payloads, at least 91 AXM3 ones are
  // needed.
  EXPECT_EQ(made[1], made[0]);
  EXPECT_GT(made[2], made[0] * 9 / 10);
  RecordProperty("files", static_cast<int>(files.size()));
  RecordProperty("axm1", made[0]);
  RecordProperty("axm3", made[2]);
}

// The seed is fixed and std::mt19937 gives the same numbers on every platform, so a failure can be
// tied to its file number. Adding or removing a draw from `rng` changes all the files after it.
TEST(MidiUnpackCorpusTest, EveryPayloadOfAGeneratedFileRoundTrips) {
  std::mt19937 rng(1707);
  std::array<int, 3> made{};
  for (int i = 0; i < 400; ++i) {
    const Bytes file = axm_test::RandomFile(rng);
    CheckRoundTrips("generated " + std::to_string(i), file, made);
    CheckRoundTrips("damaged " + std::to_string(i), axm_test::Damage(file, rng), made);
    if (HasFatalFailure()) return;
  }
  // At most 400 of the AXM3 payloads can come from the undamaged files, so passing takes at least
  // one damaged file that still packs.
  EXPECT_GT(made[2], 400);
}

// A payload the decoder accepts is one a packer writes: damage a valid payload anywhere, and if
// it still decodes, packing the rebuilt file gives exactly the damaged payload.
TEST(MidiUnpackCorpusTest, AcceptedDamagedPayloadsAreCanonical) {
  // Its own seed keeps these files independent of the test above.
  std::mt19937 rng(2024);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    const Bytes file = axm_test::RandomFile(rng);
    for (AxmFormat format : kFormats) {
      const std::optional<Bytes> payload = Pack(format, file);
      if (!payload) continue;
      for (int round = 0; round < 10; ++round) {
        // Each round starts from the valid payload again, so damage does not add up over the
        // rounds and stays at one to three changes.
        Bytes damaged = *payload;
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < changes; ++k) {
          // Leaves the first five bytes alone, the magic and the version, as changes there would
          // mostly test the format check. The payload must be longer than five bytes, or the
          // remainder would be taken by zero.
          const size_t at = 5 + rng() % (damaged.size() - 5);
          // About one change in four puts a random byte in place; the others flip a single bit,
          // which more often leaves a payload that still decodes. Changes may also cancel out or
          // leave the byte as it was. The payload is then still valid and the property below holds
          // for it as well.
          damaged[at] =
              static_cast<uint8_t>(rng() % 4 == 0 ? rng() : damaged[at] ^ (1u << rng() % 8));
        }
        const Result<Bytes> rebuilt = UnpackMidiBytes(damaged);
        if (!rebuilt.ok()) {
          ++refused;
          continue;
        }
        ++accepted;
        const std::optional<Bytes> again = Pack(format, *rebuilt);
        // `again` is an optional, so a packer that declines the rebuilt file also fails here: an
        // empty optional never equals a value.
        ASSERT_TRUE(again == damaged) << MagicOf(format) << " file " << i << " round " << round
                                      << ": " << FirstDifference(again, damaged);
      }
    }
  }
  // Both outcomes occur often enough for the property to mean something.
  EXPECT_GT(accepted, 200);
  // Up to 300 * 3 * 10 = 9000 payloads are tried, fewer when a packer declines a file. The bounds
  // depend on the seed, so they may need another look when the generator or the damage changes.
  EXPECT_GT(refused, 2000);
}

}  // namespace
}  // namespace marlin
