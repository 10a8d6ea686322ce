#include "prepack/lyric_pack.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "prepack/lyric_byte_pack.h"

namespace marlin {
namespace {

constexpr uint8_t kLyricVersion = 0x01;
constexpr size_t kMinColumnSplitLines = 4;

Bytes lyricHeader(std::string_view magic, size_t line_count) {
  Bytes out(magic.begin(), magic.end());
  out.push_back(kLyricVersion);
  writeUvarint(out, line_count);
  return out;
}

Bytes lengthList(const std::vector<ByteView>& lines) {
  Bytes lengths;
  lengths.reserve(lines.size());
  for (ByteView line : lines) writeUvarint(lengths, line.size());
  return lengths;
}

// Calls emit(line, column) for every byte in column order. Only the lines still long enough stay
// in the active list, so the walk is linear in the input even when one long line sits among many
// short ones.
template <typename Emit>
void forEachColumnByte(const std::vector<ByteView>& lines, Emit emit) {
  std::vector<size_t> active;
  active.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) active.push_back(i);
  }
  for (size_t column = 0; !active.empty(); ++column) {
    size_t kept = 0;
    for (size_t index : active) {
      emit(lines[index][column], column);
      if (lines[index].size() > column + 1) active[kept++] = index;
    }
    active.resize(kept);
  }
}

size_t totalLength(const std::vector<ByteView>& lines) {
  size_t total = 0;
  for (ByteView line : lines) total += line.size();
  return total;
}

}  // namespace

std::vector<ByteView> SplitAtCrLf(ByteView data) {
  std::vector<ByteView> lines;
  size_t start = 0;
  for (size_t i = 0; i + 1 < data.size();) {
    if (data[i] == '\r' && data[i + 1] == '\n') {
      lines.push_back(data.subspan(start, i - start));
      i += 2;
      start = i;
    } else {
      ++i;
    }
  }
  if (lines.empty()) return lines;
  lines.push_back(data.subspan(start));
  return lines;
}

std::optional<Bytes> packLyricLines(ByteView data) {
  const std::vector<ByteView> lines = SplitAtCrLf(data);
  if (lines.empty()) return std::nullopt;
  Bytes out = lyricHeader("AXL1", lines.size());
  writeSection(out, lengthList(lines));
  Bytes text;
  text.reserve(totalLength(lines));
  for (ByteView line : lines) Append(text, line);
  writeSection(out, text);
  return out;
}

std::optional<Bytes> packLyricLineDictionary(ByteView data) {
  const std::vector<ByteView> lines = SplitAtCrLf(data);
  if (lines.empty()) return std::nullopt;
  std::unordered_map<std::string_view, size_t> entry_of;
  std::vector<ByteView> entries;
  Bytes indexes;
  for (ByteView line : lines) {
    auto [it, inserted] = entry_of.try_emplace(AsChars(line), entries.size());
    if (inserted) entries.push_back(line);
    writeUvarint(indexes, it->second);
  }
  if (entries.size() == lines.size()) return std::nullopt;

  Bytes out = lyricHeader("AXL2", lines.size());
  writeUvarint(out, entries.size());
  writeSection(out, lengthList(entries));
  Bytes text;
  text.reserve(totalLength(entries));
  for (ByteView entry : entries) Append(text, entry);
  writeSection(out, text);
  writeSection(out, indexes);
  return out;
}

std::optional<Bytes> packLyricTransposed(ByteView data) {
  const std::vector<ByteView> lines = SplitAtCrLf(data);
  if (lines.empty()) return std::nullopt;
  Bytes out = lyricHeader("AXL4", lines.size());
  writeSection(out, lengthList(lines));
  Bytes columns;
  columns.reserve(totalLength(lines));
  forEachColumnByte(lines, [&](uint8_t b, size_t) { columns.push_back(b); });
  writeSection(out, columns);
  return out;
}

std::optional<Bytes> packLyricColumnSplit(ByteView data) {
  const std::vector<ByteView> lines = SplitAtCrLf(data);
  if (lines.size() < kMinColumnSplitLines) return std::nullopt;
  size_t width = 0;
  for (ByteView line : lines) width = std::max(width, line.size());
  if (width == 0) return std::nullopt;

  Bytes out = lyricHeader("AXL6", lines.size());
  writeUvarint(out, width);
  writeSection(out, lengthList(lines));
  Bytes deltas;
  deltas.reserve(totalLength(lines));
  size_t current_column = 0;
  uint8_t previous = 0;
  forEachColumnByte(lines, [&](uint8_t b, size_t column) {
    if (column != current_column) {
      current_column = column;
      previous = 0;
    }
    deltas.push_back(static_cast<uint8_t>(b - previous));
    previous = b;
  });
  writeSection(out, deltas);
  return out;
}

std::vector<prepackCandidate> packLyricCandidates(ByteView data) {
  std::vector<prepackCandidate> out;
  auto add = [&out](const char* label, std::optional<Bytes> payload) {
    if (payload) out.push_back({label, std::move(*payload), true});
  };
  add("AXL1-lyr-lines", packLyricLines(data));
  add("AXL2-lyr-dict", packLyricLineDictionary(data));
  add("AXL3-lyr-bdict", packByteDictionary(data, "AXL3"));
  add("AXL4-lyr-trans", packLyricTransposed(data));
  add("AXL5-lyr-bwt", packLyricBWT(data));
  add("AXL6-lyr-col", packLyricColumnSplit(data));
  return out;
}

std::vector<prepackCandidate> packSelectableLyricCandidates(ByteView data) {
  std::vector<prepackCandidate> out;
  auto add = [&out](const char* label, std::optional<Bytes> payload) {
    if (payload) out.push_back({label, std::move(*payload), true});
  };
  add("AXL1-lyr-lines", packLyricLines(data));
  add("AXL2-lyr-dict", packLyricLineDictionary(data));
  add("AXL3-lyr-bdict", packByteDictionary(data, "AXL3"));
  return out;
}

}  // namespace marlin
