#include "prepack/cursor_unpack.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace marlin {
namespace {

constexpr std::string_view kCursorMagics[] = {"AXC1", "AXC2", "AXC3", "AXC4"};
constexpr std::string_view kCursorKind = "cursor";
// A value's second byte 0xFF would end the list, so values stay below 0xFF00.
constexpr int64_t kMaxValue = 0xFEFF;

// Rebuilds the values of one payload into the cursor file, checking each as it comes.
class CursorRestorer {
 public:
  CursorRestorer(std::string_view magic, ByteView body) : magic_(magic), in_(body) {}

  Result<Bytes> Run(size_t max_size) {
    const uint64_t n = in_.Uvarint("value count");
    const uint64_t first = in_.Uvarint("first value");
    if (!in_.ok()) return Corrupt(in_.failure());
    const bool needs_three = magic_ == "AXC3" || magic_ == "AXC4";
    if (n == 0 || (needs_three && n < 3)) {
      return Corrupt(fmt::format("{}; the format holds at least {}", CountOf(n, "value"),
                                 needs_three ? 3 : 1));
    }
    // Every value after the first takes at least one payload byte, except in the zero runs of
    // AXC4, which only the size limit bounds.
    if (magic_ != "AXC4" && n - 1 > in_.remaining()) {
      return Corrupt(fmt::format("{} claimed with {} left", CountOf(n, "value"),
                                 CountOf(in_.remaining(), "byte")));
    }
    if (n > max_size / 2) return TooLarge(max_size);
    if (first > kMaxValue) return Corrupt(fmt::format("value 0 is {}, above 0xFEFF", first));
    out_.reserve(static_cast<size_t>(2 * n) + 2);
    values_left_ = n - 1;
    Put(static_cast<int64_t>(first));

    Status body;
    if (magic_ == "AXC1") {
      body = FirstDifferences();
    } else if (magic_ == "AXC2") {
      body = SecondDifferences();
    } else if (magic_ == "AXC3") {
      body = LineResiduals(static_cast<int64_t>(first));
    } else {
      body = SecondDifferenceRuns();
    }
    if (!body.ok()) return body.error();

    const ByteView trailer = in_.Section("trailer section");
    if (!in_.ok()) return Corrupt(in_.failure());
    if (!in_.AtEnd()) {
      return Corrupt(fmt::format("{} after the trailer", CountOf(in_.remaining(), "byte")));
    }
    // The reader stops at a pair whose second byte is 0xFF or at a single last byte; a trailer
    // that starts otherwise would read back as more values.
    if (trailer.size() >= 2 && trailer[1] != 0xFF) {
      return Corrupt("the trailer does not start with an end pair");
    }
    if (trailer.size() > max_size - out_.size()) return TooLarge(max_size);
    Append(out_, trailer);
    return std::move(out_);
  }

 private:
  Error Corrupt(std::string_view detail) const {
    return CorruptPayload(magic_, kCursorKind, detail);
  }
  Error TooLarge(size_t max_size) const {
    return Corrupt(
        fmt::format("the cursor file restores to more than the limit of {} bytes", max_size));
  }

  // Appends the next value; false (with the error kept) when it is out of range.
  bool Put(int64_t v) {
    if (v < 0 || v > kMaxValue) {
      error_ = fmt::format("value {} is {}, outside 0 to 0xFEFF", index_, v);
      return false;
    }
    PutLE16(out_, static_cast<uint16_t>(v));
    previous_ = v;
    ++index_;
    return true;
  }

  // A step between two values lies within ±kMaxValue, a change of step within twice that; bounding
  // the numbers first keeps the sums below from overflowing.
  bool Step(int64_t step) {
    if (step < -kMaxValue || step > kMaxValue) {
      error_ = fmt::format("value {} is outside 0 to 0xFEFF", index_);
      return false;
    }
    return Put(previous_ + step);
  }

  Status Fault() const {
    if (!in_.ok()) return Corrupt(in_.failure());
    return Corrupt(error_);
  }

  Status FirstDifferences() {
    for (; values_left_ > 0; --values_left_) {
      const int64_t d = in_.Svarint("difference");
      if (!in_.ok() || !Step(d)) return Fault();
    }
    return OkStatus();
  }

  bool AddSecondDifference(int64_t e) {
    if (e < -2 * kMaxValue || e > 2 * kMaxValue) {
      error_ = fmt::format("value {} is outside 0 to 0xFEFF", index_);
      return false;
    }
    step_ += e;
    return Step(step_);
  }

  Status SecondDifferences() {
    for (; values_left_ > 0; --values_left_) {
      const int64_t e = in_.Svarint("second difference");
      if (!in_.ok() || !AddSecondDifference(e)) return Fault();
    }
    return OkStatus();
  }

  Status LineResiduals(int64_t first) {
    const int64_t slope = in_.Svarint("slope");
    if (!in_.ok()) return Fault();
    if (slope < -kMaxValue || slope > kMaxValue) {
      return Corrupt(fmt::format("slope {} is larger than any step between two values", slope));
    }
    std::vector<int64_t> steps;
    steps.reserve(static_cast<size_t>(values_left_));
    for (int64_t i = 1; values_left_ > 0; --values_left_, ++i) {
      const int64_t r = in_.Svarint("residual");
      if (!in_.ok()) return Fault();
      // i is below the payload size, so i * slope stays far inside 64 bits; the residual is not
      // bounded by anything and is checked on its own.
      const int64_t line = first + i * slope;
      if (r < -kMaxValue - line || r > kMaxValue - line) {
        return Corrupt(fmt::format("value {} is outside 0 to 0xFEFF", i));
      }
      const int64_t previous = previous_;
      if (!Put(line + r)) return Fault();
      steps.push_back(previous_ - previous);
    }
    // The packer takes the upper median of the steps as the slope.
    const auto mid = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), mid, steps.end());
    if (*mid != slope) {
      return Corrupt(fmt::format("slope {} is not the median step {}", slope, *mid));
    }
    return OkStatus();
  }

  Status SecondDifferenceRuns() {
    bool after_run = false;
    while (values_left_ > 0) {
      const uint64_t token = in_.Uvarint("token");
      if (!in_.ok()) return Fault();
      if (token == 0) {
        const uint64_t run = in_.Uvarint("zero run");
        if (!in_.ok()) return Fault();
        if (run == 0 || run > values_left_) {
          return Corrupt(fmt::format("a zero run of {} where {} values remain", run, values_left_));
        }
        if (after_run) return Corrupt("two zero runs in a row");
        // A run keeps the step; with a step other than 0 the values leave the range within
        // kMaxValue values, so only a run of equal values can be long.
        if (step_ != 0 && run > static_cast<uint64_t>(kMaxValue)) {
          return Corrupt(fmt::format("value {} is outside 0 to 0xFEFF", index_));
        }
        for (uint64_t i = 0; i < run; ++i) {
          if (!Step(step_)) return Fault();
        }
        values_left_ -= run;
        after_run = true;
        continue;
      }
      if (token <= 2) return Corrupt(fmt::format("token {} is never written", token));
      const int64_t x = static_cast<int64_t>(token >> 1) ^ -static_cast<int64_t>(token & 1);
      if (!AddSecondDifference(x > 0 ? x - 1 : x + 1)) return Fault();
      --values_left_;
      after_run = false;
    }
    return OkStatus();
  }

  std::string_view magic_;
  PayloadReader in_;
  Bytes out_;
  uint64_t values_left_ = 0;
  uint64_t index_ = 0;  // of the next value
  int64_t previous_ = 0;
  int64_t step_ = 0;
  std::string error_;
};

}  // namespace

Result<Bytes> UnpackCursorBytes(ByteView payload, size_t max_size) {
  Result<std::string_view> magic = ReadPayloadHead(payload, kCursorMagics, kCursorKind);
  if (!magic.ok()) return magic.error();
  return CursorRestorer(*magic, payload.subspan(5)).Run(max_size);
}

}  // namespace marlin
