// Test-only builders for hand-made payloads, field by field, so that a malformed payload in a
// test table reads as the fields it holds: P("AXL1", {U(2), S({U(1), U(1)}), S("ab")}).
#ifndef MARLIN_PREPACK_PAYLOAD_TEST_FIELDS_H_
#define MARLIN_PREPACK_PAYLOAD_TEST_FIELDS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "prepack/section.h"
#include "tests/hex.h"

namespace marlin::testing {

// The labels of a packer's candidates, in order.
inline std::vector<std::string> LabelsOf(const std::vector<PrepackCandidate>& candidates) {
  std::vector<std::string> labels;
  for (const auto& c : candidates) labels.push_back(c.label);
  return labels;
}

// A uvarint and an svarint.
inline Bytes U(uint64_t v) {
  Bytes out;
  WriteUvarint(out, v);
  return out;
}
inline Bytes Sv(int64_t v) {
  Bytes out;
  WriteSvarint(out, v);
  return out;
}

// A section holding the fields given, or a text.
inline Bytes S(std::initializer_list<Bytes> fields) {
  Bytes out;
  WriteSection(out, Cat(fields));
  return out;
}
inline Bytes S(std::string_view text) {
  Bytes out;
  WriteSection(out, AsBytes(text));
  return out;
}

// A payload: the magic, the version byte 0x01 and the fields.
inline Bytes P(std::string_view magic, std::initializer_list<Bytes> fields) {
  Bytes out(magic.begin(), magic.end());
  out.push_back(0x01);
  Append(out, Cat(fields));
  return out;
}

}  // namespace marlin::testing

#endif  // MARLIN_PREPACK_PAYLOAD_TEST_FIELDS_H_
