/*
 * Turns lyrics text into alternative payloads and collects the ones that apply. A line packer cuts
 * the input at CR LF, declines if its format does not suit the lines, then writes a header, a
 * section of lengths and the content. The lines are views into the caller's data, which must stay
 * alive until the packer returns, while the payloads own their bytes. The candidate functions run
 * these packers and the byte-level ones in a fixed order, which matters because equal sizes are
 * settled in favour of the earlier candidate.
 */
#include "prepack/lyric_pack.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "prepack/lyric_byte_pack.h"

namespace marlin {
namespace {

Bytes LyricHeader(std::string_view magic, size_t line_count) {
  Bytes out(magic.begin(), magic.end());
  out.push_back(kLyricVersion);
  WriteUvarint(out, line_count);
  return out;
}

// Writes one uvarint per line, in line order. The reserve is exact while the lines are shorter
// than 128 bytes; a longer one takes more than one byte and may make the buffer grow.
Bytes LengthList(const std::vector<ByteView>& lines) {
  Bytes lengths;
  lengths.reserve(lines.size());
  for (ByteView line : lines) WriteUvarint(lengths, line.size());
  return lengths;
}

// Calls emit(line, column) for every byte in column order. Only the lines still long enough stay
// in the active list, so the walk is linear in the input even when one long line sits among many
// short ones.
template <typename Emit>
void ForEachColumnByte(const std::vector<ByteView>& lines, Emit emit) {
  std::vector<size_t> active;
  active.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // An empty line has no column 0, so it must stay out of the list that the loop below indexes
    // without a check.
    if (!lines[i].empty()) active.push_back(i);
  }
  for (size_t column = 0; !active.empty(); ++column) {
    size_t kept = 0;
    for (size_t index : active) {
      emit(lines[index][column], column);
      // Keeps the surviving indexes in place and in line order. `kept` cannot pass the position
      // being read, so no unread index is overwritten; the list is shortened after the inner loop
      // because that loop is still walking it.
      if (lines[index].size() > column + 1) active[kept++] = index;
    }
    active.resize(kept);
  }
}

size_t TotalLength(const std::vector<ByteView>& lines) {
  size_t total = 0;
  for (ByteView line : lines) total += line.size();
  return total;
}

}  // namespace

std::vector<ByteView> SplitAtCrLf(ByteView data) {
  std::vector<ByteView> lines;
  size_t start = 0;
  // Written as i + 1 < size because size - 1 would wrap around on empty data.
  for (size_t i = 0; i + 1 < data.size();) {
    if (data[i] == '\r' && data[i + 1] == '\n') {
      lines.push_back(data.subspan(start, i - start));
      i += 2;
      start = i;
    } else {
      ++i;
    }
  }
  // Without a CR LF the result is no lines at all, not one line, and the packers take that as the
  // sign to decline.
  if (lines.empty()) return lines;
  // The rest after the last CR LF is a line even when empty, so "ab\r\n" gives "ab" and "", and
  // the number of line ends follows from the number of lines.
  lines.push_back(data.subspan(start));
  return lines;
}

std::optional<Bytes> PackLyricLines(ByteView data) {
  const std::vector<ByteView> lines = SplitAtCrLf(data);
  if (lines.empty()) return std::nullopt;
  Bytes out = LyricHeader("AXL1", lines.size());
  WriteSection(out, LengthList(lines));
  Bytes text;
  text.reserve(TotalLength(lines));
  for (ByteView line : lines) Append(text, line);
  WriteSection(out, text);
  return out;
}

std::optional<Bytes> PackLyricLineDictionary(ByteView data) {
  const std::vector<ByteView> lines = SplitAtCrLf(data);
  if (lines.empty()) return std::nullopt;
  std::unordered_map<std::string_view, size_t> entry_of;
  std::vector<ByteView> entries;
  Bytes indexes;
  for (ByteView line : lines) {
    // A new line gets the next free index, entries.size() before it is added; a known line leaves
    // the map as it is and yields its first index. The lines ab, cd, ab give 0, 1, 0. The keys are
    // views into `data`, not copies.
    auto [it, inserted] = entry_of.try_emplace(AsChars(line), entries.size());
    if (inserted) entries.push_back(line);
    WriteUvarint(indexes, it->second);
  }
  if (entries.size() == lines.size()) return std::nullopt;

  Bytes out = LyricHeader("AXL2", lines.size());
  WriteUvarint(out, entries.size());
  WriteSection(out, LengthList(entries));
  Bytes text;
  text.reserve(TotalLength(entries));
  for (ByteView entry : entries) Append(text, entry);
  WriteSection(out, text);
  WriteSection(out, indexes);
  return out;
}

std::optional<Bytes> PackLyricTransposed(ByteView data) {
  const std::vector<ByteView> lines = SplitAtCrLf(data);
  if (lines.empty()) return std::nullopt;
  Bytes out = LyricHeader("AXL4", lines.size());
  WriteSection(out, LengthList(lines));
  Bytes columns;
  columns.reserve(TotalLength(lines));
  ForEachColumnByte(lines, [&](uint8_t b, size_t) { columns.push_back(b); });
  WriteSection(out, columns);
  return out;
}

std::optional<Bytes> PackLyricColumnSplit(ByteView data) {
  const std::vector<ByteView> lines = SplitAtCrLf(data);
  if (lines.size() < kMinColumnSplitLines) return std::nullopt;
  size_t width = 0;
  for (ByteView line : lines) width = std::max(width, line.size());
  // With width 0 there is no column byte to store.
  if (width == 0) return std::nullopt;

  Bytes out = LyricHeader("AXL6", lines.size());
  WriteUvarint(out, width);
  WriteSection(out, LengthList(lines));
  Bytes deltas;
  deltas.reserve(TotalLength(lines));
  size_t current_column = 0;
  uint8_t previous = 0;
  // Columns arrive one after another, so a changed number marks the start of a column, where the
  // first byte is stored as it is. The lines ab, ac, an empty one and b give a, a, b as 61 00 01,
  // then b, c as 62 01.
  ForEachColumnByte(lines, [&](uint8_t b, size_t column) {
    if (column != current_column) {
      current_column = column;
      previous = 0;
    }
    deltas.push_back(static_cast<uint8_t>(b - previous));
    previous = b;
  });
  WriteSection(out, deltas);
  return out;
}

namespace {

void AddCandidate(std::vector<PrepackCandidate>& out, const char* label,
                  std::optional<Bytes> payload) {
  // A packer that declined adds nothing, so the list holds real payloads, marked as transformed.
  if (payload) out.push_back({label, std::move(*payload), true});
}

}  // namespace

std::vector<PrepackCandidate> PackSelectableLyricCandidates(ByteView data) {
  std::vector<PrepackCandidate> out;
  AddCandidate(out, "AXL1-lyr-lines", PackLyricLines(data));
  AddCandidate(out, "AXL2-lyr-dict", PackLyricLineDictionary(data));
  AddCandidate(out, "AXL3-lyr-bdict", PackByteDictionary(data, "AXL3"));
  return out;
}

std::vector<PrepackCandidate> PackLyricCandidates(ByteView data) {
  // Starting from the selectable list keeps its payloads and their order identical in both
  // functions.
  std::vector<PrepackCandidate> out = PackSelectableLyricCandidates(data);
  AddCandidate(out, "AXL4-lyr-trans", PackLyricTransposed(data));
  AddCandidate(out, "AXL5-lyr-bwt", PackLyricBwt(data));
  AddCandidate(out, "AXL6-lyr-col", PackLyricColumnSplit(data));
  return out;
}

}  // namespace marlin
