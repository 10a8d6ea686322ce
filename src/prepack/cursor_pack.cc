/*
 * Splits a cursor payload into timing values and trailer, then encodes the values in up to four
 * ways. PackCursorCandidates drives this: it parses once and hands the same values and trailer to
 * each packer. A packer writes the shared head, its own number stream and last the trailer
 * section, the order in which cursor_unpack.cc reads them. Nothing is kept between calls, but the
 * parsed trailer points into the input, which must outlive it.
 */
#include "prepack/cursor_pack.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace marlin {
namespace {

constexpr uint8_t kCursorVersion = 0x01;

// Magic, version, n and v[0]: the head shared by all four formats.
Bytes CursorHeader(std::string_view magic, std::span<const uint32_t> values) {
  if (values.empty()) throw std::out_of_range("cursor re-encoding needs at least one value");
  Bytes out(magic.begin(), magic.end());
  out.reserve(16 + values.size() * 2);
  out.push_back(kCursorVersion);
  WriteUvarint(out, values.size());
  WriteUvarint(out, values[0]);
  return out;
}

// The second differences e[1..n-1], with d[0] counted as 0.
std::vector<int64_t> SecondDifferences(std::span<const uint32_t> values) {
  // The values 16, 32, 48, 65 have the steps 16, 16, 17 and give 16, 0, 1: the first entry is the
  // whole first step.
  std::vector<int64_t> e;
  e.reserve(values.size());
  int64_t prev_step = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    // Widened before subtracting: in uint32_t a falling step such as 90 - 100 would wrap to a huge
    // positive number.
    const int64_t step = int64_t{values[i]} - int64_t{values[i - 1]};
    e.push_back(step - prev_step);
    prev_step = step;
  }
  return e;
}

}  // namespace

CursorValues ParseCursorValues(ByteView data) {
  CursorValues parsed;
  parsed.values.reserve(data.size() / 2);
  size_t pos = 0;
  // The length test guards the read of data[pos + 1]; stopping at a high byte of 0xFF keeps each
  // value at or below 0xFEFF.
  while (pos + 2 <= data.size() && data[pos + 1] != 0xFF) {
    parsed.values.push_back(uint32_t{data[pos]} | (uint32_t{data[pos + 1]} << 8));
    pos += 2;
  }
  parsed.trailer = data.subspan(pos);
  return parsed;
}

Bytes PackCursorDelta(std::span<const uint32_t> values, ByteView trailer) {
  Bytes out = CursorHeader("AXC1", values);
  for (size_t i = 1; i < values.size(); ++i) {
    WriteSvarint(out, int64_t{values[i]} - int64_t{values[i - 1]});
  }
  WriteSection(out, trailer);
  return out;
}

Bytes PackCursorDelta2(std::span<const uint32_t> values, ByteView trailer) {
  Bytes out = CursorHeader("AXC2", values);
  for (int64_t e : SecondDifferences(values)) WriteSvarint(out, e);
  WriteSection(out, trailer);
  return out;
}

std::optional<Bytes> PackCursorPolynomial(std::span<const uint32_t> values, ByteView trailer) {
  if (values.size() < 3) return std::nullopt;
  std::vector<int64_t> steps;
  steps.reserve(values.size() - 1);
  for (size_t i = 1; i < values.size(); ++i) {
    steps.push_back(int64_t{values[i]} - int64_t{values[i - 1]});
  }
  // Upper median of the n-1 steps; nth_element puts exactly the sorted element there.
  const size_t mid = steps.size() / 2;
  // This reorders steps, so the residuals below are computed from values again.
  std::nth_element(steps.begin(), steps.begin() + mid, steps.end());
  const int64_t slope = steps[mid];

  Bytes out = CursorHeader("AXC3", values);
  WriteSvarint(out, slope);
  const int64_t base = values[0];
  for (size_t i = 1; i < values.size(); ++i) {
    WriteSvarint(out, int64_t{values[i]} - (base + static_cast<int64_t>(i) * slope));
  }
  WriteSection(out, trailer);
  return out;
}

std::optional<Bytes> PackCursorDelta2Rle(std::span<const uint32_t> values, ByteView trailer) {
  if (values.size() < 3) return std::nullopt;
  const std::vector<int64_t> e = SecondDifferences(values);
  Bytes out = CursorHeader("AXC4", values);
  for (size_t i = 0; i < e.size();) {
    if (e[i] == 0) {
      // Takes all zeros up to the next non-zero entry, so two runs never stand side by side; the
      // decoder rejects a payload where they do.
      size_t run = 1;
      while (i + run < e.size() && e[i + run] == 0) ++run;
      WriteUvarint(out, 0);
      WriteUvarint(out, run);
      i += run;
      continue;
    }
    // Shifting non-zero values away from 0 keeps tokens 1 and 2 unused, so token 0 alone marks a
    // run.
    WriteSvarint(out, e[i] > 0 ? e[i] + 1 : e[i] - 1);
    ++i;
  }
  WriteSection(out, trailer);
  return out;
}

std::vector<PrepackCandidate> PackCursorCandidates(ByteView data) {
  const CursorValues parsed = ParseCursorValues(data);
  std::vector<PrepackCandidate> out;
  // Leaves before the first two packers, which throw on an empty list.
  if (parsed.values.empty()) return out;
  out.push_back({"AXC1-cur-standard", PackCursorDelta(parsed.values, parsed.trailer), true});
  // The label begins with AXC1 although the payload's magic is AXC2; the decoder goes by the
  // magic.
  out.push_back({"AXC1-cur-standard2", PackCursorDelta2(parsed.values, parsed.trailer), true});
  if (auto poly = PackCursorPolynomial(parsed.values, parsed.trailer)) {
    out.push_back({"AXC3-cur-poly", std::move(*poly), true});
  }
  if (auto rle = PackCursorDelta2Rle(parsed.values, parsed.trailer)) {
    out.push_back({"AXC4-cur-rle", std::move(*rle), true});
  }
  return out;
}

}  // namespace marlin
