#include "prepack/midi_pack_ext.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "prepack/midi_pack.h"
#include "prepack/section.h"

namespace marlin {
namespace {

// A note-on waiting for its note-off. Its record is already in place (see FuseNotes), so it
// only needs to know where that is.
struct ActiveNote {
  uint32_t event_idx = 0;  // position of the note-on in the track's event list
  uint8_t velocity = 0;
  uint32_t record = 0;  // position of its record among the track's note records
};

// One fused note.
struct NotePairRecord {
  uint64_t abs_tick = 0;  // tick of the note-on
  uint8_t channel = 0;
  uint8_t pitch = 0;
  uint8_t velocity = 0;   // of the note-on; the note-off's release velocity is not kept
  bool closed = false;    // a note-off was found; open records are dropped at the end
  uint64_t duration = 0;  // tick of the note-off minus tick of the note-on
};

// The waiting lists: one first-in first-out list of active notes per note key (channel * 256 +
// pitch, below 4096), kept as singly linked lists over a node pool. A key maps to a slot only once
// it is used, which keeps the tables small (the pool grows with the notes waiting at once, the
// slots with the keys used, the key index is 8 KiB), and the lists are reset slot by slot, so a
// file with many small tracks costs time in proportion to its notes, not to its tracks times the
// key space.
class WaitingLists {
 public:
  static constexpr size_t kKeys = 16 * 256;

  void Push(uint16_t key, ActiveNote note) {
    if (slot_of_key_.empty()) slot_of_key_.assign(kKeys, kNoSlot);
    uint16_t slot = slot_of_key_[key];
    if (slot == kNoSlot) {
      slot = static_cast<uint16_t>(slots_.size());  // at most kKeys slots
      slots_.push_back(List{});
      slot_of_key_[key] = slot;
      keys_.push_back(key);
    }
    uint32_t node = free_;
    if (node == kNone) {
      node = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(note);
      next_.push_back(kNone);
    } else {
      free_ = next_[node];
      nodes_[node] = note;
      next_[node] = kNone;
    }
    List& list = slots_[slot];
    if (list.tail == kNone) {
      list.head = node;
    } else {
      next_[list.tail] = node;
    }
    list.tail = node;
  }

  // Takes the oldest waiting note of `key` off its list; null when none waits. The note stays
  // valid until the next Push, which may reuse its node. (A pointer, not a copy in an optional:
  // the copy went through memory in pieces and was read back whole, which stalled the loop on
  // every note-off.)
  const ActiveNote* PopOldest(uint16_t key) {
    if (slot_of_key_.empty() || slot_of_key_[key] == kNoSlot) return nullptr;
    List& list = slots_[slot_of_key_[key]];
    if (list.head == kNone) return nullptr;
    const uint32_t node = list.head;
    list.head = next_[node];
    if (list.head == kNone) list.tail = kNone;
    next_[node] = free_;
    free_ = node;
    return &nodes_[node];
  }

  void Clear() {
    for (uint16_t key : keys_) slot_of_key_[key] = kNoSlot;
    keys_.clear();
    slots_.clear();
    nodes_.clear();
    next_.clear();
    free_ = kNone;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  static constexpr uint16_t kNoSlot = std::numeric_limits<uint16_t>::max();
  struct List {
    uint32_t head = kNone;
    uint32_t tail = kNone;
  };

  std::vector<uint16_t> slot_of_key_;
  std::vector<List> slots_;
  std::vector<uint16_t> keys_;  // keys with a slot, to reset them
  // The pool holds as many nodes as notes ever waited at once: a popped node goes onto the free
  // list, threaded through next_, for the next Push to take.
  std::vector<ActiveNote> nodes_;
  std::vector<uint32_t> next_;
  uint32_t free_ = kNone;
};

// One event of the track, as the first pass read it, in 8 bytes. A meta, system exclusive or
// system event keeps its one type byte (meta type or system status) where a channel message
// keeps its first data byte, and its blob in the track's blob list, in track order.
struct TrackEvent {
  uint32_t delta = 0;
  uint8_t opcode = 0;
  uint8_t data1 = 0;  // or the meta type, or the system status
  uint8_t data2 = 0;
  bool consumed = false;  // part of a note record

  TrackEvent(uint32_t d, const MidiSemanticEvent& e)
      : delta(d),
        opcode(e.opcode),
        data1(e.opcode == kMidiOpMeta     ? e.meta_type
              : e.opcode == kMidiOpSystem ? e.system_status
                                          : e.data1),
        data2(e.data2) {}

  bool HasBlob() const { return opcode >= kMidiOpMeta; }
};

// Where an event's blob lies in the track; a track chunk is shorter than 2^32 bytes.
struct BlobPlace {
  uint32_t at = 0;
  uint32_t size = 0;

  BlobPlace(const MidiSemanticEvent& e, ByteView track)
      : at(e.blob.empty() ? 0 : static_cast<uint32_t>(e.blob.data() - track.data())),
        size(static_cast<uint32_t>(e.blob.size())) {}
};

// The event `t` stood for; `blob` is its place when it has one.
MidiSemanticEvent EventOf(const TrackEvent& t, const BlobPlace* blob, ByteView track) {
  MidiSemanticEvent e;
  e.opcode = t.opcode;
  if (!t.HasBlob()) {
    e.data1 = t.data1;
    e.data2 = t.data2;
    // Channel statuses 0x80-0xBF and 0xE0-0xEF carry two data bytes.
    e.has_data2 = t.opcode < 0x40 || t.opcode >= 0x60;
    return e;
  }
  if (t.opcode == kMidiOpMeta) e.meta_type = t.data1;
  if (t.opcode == kMidiOpSystem) e.system_status = t.data1;
  e.blob = track.subspan(blob->at, blob->size);
  return e;
}

// Scratch state of the track encoder, reused across the tracks of one file.
struct ExtScratch {
  std::vector<TrackEvent> events;  // the track's events, read once for both passes
  std::vector<BlobPlace> blobs;    // the blobs of those that have one, in the same order
  std::vector<NotePairRecord> notes;
  WaitingLists waiting;
  Bytes rle;
  MidiKindStreams streams;
  Bytes column;
};

// First pass: reads the track into `s.events`, pairs note-ons with note-offs into `s.notes`
// (sorted by start tick) and marks the events they came from as consumed. False when the track is
// malformed.
//
// A record is placed when its note-on is read and completed when the note-off comes, so the
// records are in note-on order. Ticks never decrease along a track, so that order is already
// ascending by start tick: no sort is needed, the time stays linear in the track, and notes
// that start on the same tick keep their order in the track.
bool FuseNotes(ByteView track, ExtScratch& s) {
  s.notes.clear();
  s.events.clear();
  s.blobs.clear();
  s.waiting.Clear();
  uint64_t tick = 0;
  const bool ok =
      ForEachMidiTrackEvent(track, [&s, &tick, track](uint32_t delta, const MidiSemanticEvent& e) {
        // An event takes at least two bytes and a chunk at most 2^32 - 1, so the index fits.
        const uint32_t k = static_cast<uint32_t>(s.events.size());
        s.events.emplace_back(delta, e);
        tick += delta;  // at most 2^31 events of 2^28 ticks: no overflow
        if (e.opcode >= kMidiOpMeta) {
          s.blobs.emplace_back(e, track);
          return;
        }
        const uint8_t type = static_cast<uint8_t>((e.opcode + 0x80) >> 4);
        const uint8_t channel = e.opcode & 0x0F;
        const uint16_t key = static_cast<uint16_t>(channel * 256 + e.data1);
        if (type == 9 && e.has_data2 && e.data2 > 0) {
          s.waiting.Push(key, ActiveNote{k, e.data2, static_cast<uint32_t>(s.notes.size())});
          s.notes.push_back(NotePairRecord{tick, channel, e.data1, e.data2, false, 0});
        } else if (type == 8 || (type == 9 && e.has_data2 && e.data2 == 0)) {
          const ActiveNote* on = s.waiting.PopOldest(key);
          if (on == nullptr) return;  // no waiting note: stays an ordinary event
          NotePairRecord& record = s.notes[on->record];
          record.closed = true;
          record.duration = tick - record.abs_tick;
          s.events[on->event_idx].consumed = true;
          s.events[k].consumed = true;
        }
      });
  if (!ok) return false;
  // A note-on that was never closed stays an ordinary event and has no record.
  std::erase_if(s.notes, [](const NotePairRecord& n) { return !n.closed; });
  return true;
}

void WriteNoteBlock(ExtScratch& s, Bytes& out) {
  WriteUvarint(out, s.notes.size());
  if (s.notes.empty()) return;
  Bytes& col = s.column;

  col.clear();
  uint64_t prev_tick = 0;
  for (const NotePairRecord& n : s.notes) {
    WriteUvarint(col, n.abs_tick - prev_tick);  // sorted, so never negative
    prev_tick = n.abs_tick;
  }
  WriteSection(out, col);

  col.clear();
  for (const NotePairRecord& n : s.notes) col.push_back(n.channel);
  WriteMtfSection(out, col);

  col.clear();
  for (const NotePairRecord& n : s.notes) col.push_back(n.pitch);
  WriteByteDeltaSection(out, col);

  col.clear();
  for (const NotePairRecord& n : s.notes) col.push_back(n.velocity);
  WriteByteDeltaSection(out, col);

  col.clear();
  for (const NotePairRecord& n : s.notes) WriteUvarint(col, n.duration);
  WriteSection(out, col);
}

// Second pass, over the events the first read: those not consumed by a note record, in track
// order. False when two consecutive ordinary events are too far apart for a 32-bit delta time.
bool WriteOrdinaryBlock(ByteView track, ExtScratch& s, Bytes& out) {
  s.rle.clear();
  s.streams.Clear();
  DeltaRleWriter rle(s.rle);
  uint64_t tick = 0;
  uint64_t prev_tick = 0;
  uint64_t count = 0;
  const BlobPlace* blob = s.blobs.data();
  for (const TrackEvent& t : s.events) {
    tick += t.delta;
    if (t.consumed) continue;  // only channel events are: they have no blob
    // Fused notes removed between two ordinary events can add up to a gap of 2^32 ticks or
    // more. Cutting it to 32 bits would silently move every later event of the track, so
    // decline and leave the file to the encodings that keep its times.
    if (tick - prev_tick > std::numeric_limits<uint32_t>::max()) return false;
    rle.Add(static_cast<uint32_t>(tick - prev_tick));
    prev_tick = tick;
    s.streams.Add(EventOf(t, blob, track));
    if (t.HasBlob()) ++blob;
    ++count;
  }
  rle.Finish();
  WriteUvarint(out, count);
  if (count == 0) return true;
  WriteSection(out, s.rle);
  WriteMtfSection(out, s.streams.opcodes());
  s.streams.WriteKindSections(out);
  return true;
}

bool EncodeTrackExt(ByteView track, ExtScratch& s, Bytes& out) {
  if (!FuseNotes(track, s)) return false;
  ReserveMore(out, track.size());
  WriteNoteBlock(s, out);
  return WriteOrdinaryBlock(track, s, out);
}

}  // namespace

// Out of memory is the only failure that can throw here; the transforms decline instead, so that
// no exception leaves them.
std::optional<Bytes> PackTrackPayloadExt(ByteView track) try {
  auto scratch = std::make_unique<ExtScratch>();
  Bytes out;
  if (!EncodeTrackExt(track, *scratch, out)) return std::nullopt;
  return out;
} catch (const std::exception&) {
  return std::nullopt;
}

std::optional<Bytes> PackMidiBytesExt(ByteView file) try {
  return WithThreadScratch<ExtScratch>(file.size(), [&](ExtScratch& scratch) {
    return PackMidiContainer(file, "AXM3", file.size(), [&scratch](ByteView track, Bytes& payload) {
      return EncodeTrackExt(track, scratch, payload);
    });
  });
} catch (const std::exception&) {
  return std::nullopt;
}

}  // namespace marlin
