#include "prepack/lyric_byte_pack.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "prepack/section.h"

namespace marlin {
namespace {

constexpr size_t kMaxDictionaryAlphabet = 128;

}  // namespace

int BitWidth(size_t alphabet_size) {
  if (alphabet_size <= 2) return 1;
  return static_cast<int>(std::bit_width(alphabet_size - 1));
}

Bytes BitPackIndexes(ByteView input, const std::array<uint8_t, 256>& index_of, int width) {
  Bytes out;
  out.reserve((input.size() * static_cast<size_t>(width) + 7) / 8);
  uint32_t acc = 0;
  int held = 0;
  for (uint8_t b : input) {
    acc |= uint32_t{index_of[b]} << held;
    held += width;
    while (held >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      held -= 8;
    }
  }
  if (held > 0) out.push_back(static_cast<uint8_t>(acc));
  return out;
}

std::optional<Bytes> PackByteDictionary(ByteView input, std::string_view magic) {
  if (input.empty()) return std::nullopt;
  std::array<bool, 256> present{};
  for (uint8_t b : input) present[b] = true;
  Bytes alphabet;
  std::array<uint8_t, 256> index_of{};
  for (int v = 0; v < 256; ++v) {
    if (!present[v]) continue;
    if (alphabet.size() == kMaxDictionaryAlphabet) return std::nullopt;
    index_of[v] = static_cast<uint8_t>(alphabet.size());
    alphabet.push_back(static_cast<uint8_t>(v));
  }
  const int width = BitWidth(alphabet.size());

  Bytes out;
  Append(out, AsBytes(magic));
  out.push_back(kLyricVersion);
  WriteUvarint(out, input.size());
  out.push_back(static_cast<uint8_t>(width));
  WriteUvarint(out, alphabet.size());
  Append(out, alphabet);
  WriteSection(out, BitPackIndexes(input, index_of, width));
  if (out.size() >= input.size()) return std::nullopt;
  return out;
}

// Sorts the cyclic rotations by prefix doubling: after round h every rotation carries the rank of
// its first 2^h bytes, and the next round orders pairs of ranks with one counting sort. This is
// O(n log n) whatever the input, where comparing whole rotations costs O(n^2 log n) on periodic
// text. Equal rotations end with equal ranks and stay in an arbitrary order among themselves.
std::optional<BwtResult> Bwt(ByteView input) {
  const size_t n = input.size();
  if (n == 0) return std::nullopt;
  std::vector<size_t> order(n), rank(n), shifted(n), next_rank(n);
  std::vector<size_t> count(std::max<size_t>(256, n), 0);

  for (uint8_t b : input) ++count[b];
  for (size_t v = 1; v < 256; ++v) count[v] += count[v - 1];
  for (size_t i = n; i-- > 0;) order[--count[input[i]]] = i;
  size_t classes = 1;
  rank[order[0]] = 0;
  for (size_t i = 1; i < n; ++i) {
    if (input[order[i]] != input[order[i - 1]]) ++classes;
    rank[order[i]] = classes - 1;
  }

  for (size_t len = 1; len < n && classes < n; len *= 2) {
    // Rotation i - len, ordered by its second half (rotation i), is already in `order`; a stable
    // counting sort by the first half finishes the round.
    for (size_t i = 0; i < n; ++i) shifted[i] = (order[i] + n - len) % n;
    std::fill(count.begin(), count.begin() + classes, 0);
    for (size_t i = 0; i < n; ++i) ++count[rank[shifted[i]]];
    for (size_t c = 1; c < classes; ++c) count[c] += count[c - 1];
    for (size_t i = n; i-- > 0;) order[--count[rank[shifted[i]]]] = shifted[i];

    classes = 1;
    next_rank[order[0]] = 0;
    for (size_t i = 1; i < n; ++i) {
      const size_t a = order[i], b = order[i - 1];
      if (rank[a] != rank[b] || rank[(a + len) % n] != rank[(b + len) % n]) ++classes;
      next_rank[a] = classes - 1;
    }
    std::swap(rank, next_rank);
  }

  BwtResult result;
  result.last_column.resize(n);
  result.primary_index = 0;
  for (size_t i = 0; i < n; ++i) {
    result.last_column[i] = input[(order[i] + n - 1) % n];
    if (order[i] == 0) result.primary_index = i;
  }
  return result;
}

std::optional<Bytes> PackLyricBwt(ByteView input) {
  if (input.size() < kBwtMinInput || input.size() > kBwtMaxInput) return std::nullopt;
  std::optional<BwtResult> sorted = Bwt(input);
  if (!sorted) return std::nullopt;
  Bytes out;
  out.reserve(input.size() + 16);
  Append(out, AsBytes("AXL5"));
  out.push_back(kLyricVersion);
  WriteUvarint(out, input.size());
  WriteUvarint(out, sorted->primary_index);
  WriteMtfSection(out, sorted->last_column);
  return out;
}

}  // namespace marlin
