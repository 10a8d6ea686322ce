// Where a byte-exact writer puts its output: a file, an encoder, or memory in tests.
#ifndef MARLIN_BASE_BYTE_SINK_H_
#define MARLIN_BASE_BYTE_SINK_H_

#include "base/bytes.h"
#include "base/error.h"

namespace marlin {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of `data` or fails; after a failure the sink's content is undefined.
  virtual Status Write(ByteView data) = 0;
};

// Collects everything written into memory.
class BytesSink : public ByteSink {
 public:
  Status Write(ByteView data) override {
    Append(bytes_, data);
    return OkStatus();
  }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace marlin

#endif  // MARLIN_BASE_BYTE_SINK_H_
