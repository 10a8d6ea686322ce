// Where the readers of parts take their bytes from: a stream read front to back (a ZIP entry, a
// bundle's payload, a file), or a file read at any offset (a whole part). Both have a file and
// an in-memory form, so a reader runs the same on a part on disk and on bytes in a test or a
// fuzzer.
#ifndef MARLIN_READER_BYTE_SOURCE_H_
#define MARLIN_READER_BYTE_SOURCE_H_

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/files.h"

namespace marlin {

// A stream of bytes read from front to back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `buf.size()` bytes into `buf` and returns how many: at least one while any are
  // left and `buf` is not empty, 0 at the end. A source that checks what it reads (a CRC, a
  // size) reports a mismatch as an error in place of the final 0, so only a read that returned 0
  // vouches for everything read before it. After an error the source is of no further use.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Reads `data` (not owned; it must outlive the source).
class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(ByteView data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  ByteView data_;
};

// Reads an open file from its current position; `path` names it in errors.
class FdByteSource : public ByteSource {
 public:
  FdByteSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;  // not owned
  std::string path_;
};

// Reads the rest of `in` into memory. More than `limit` bytes is the error
// "more than <limit> bytes"; nothing beyond limit + 1 bytes is read or held.
Result<Bytes> ReadAllBounded(ByteSource& in, uint64_t limit);

// Writes the rest of `in` to `fd` and returns the number of bytes. A write failure is
// "write <path>: <system error>"; errors of `in` come back as they are.
Result<uint64_t> CopyToFd(ByteSource& in, int fd, const std::string& path);

// Reads the rest of `in` and drops it, so that whatever `in` checks at its end is checked.
// Returns the number of bytes.
Result<uint64_t> Drain(ByteSource& in);

// Bytes that can be read at any offset, of a size fixed when the source is opened. ReadAt may be
// called from several threads at once.
class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `buf` with the bytes at [offset, offset + buf.size()). Reading past size() is the
  // error "unexpected end of file" (also when the file shrank since it was opened).
  virtual Status ReadAt(uint64_t offset, std::span<uint8_t> buf) const = 0;
};

// A regular file, read with pread.
class FileRandomAccess : public RandomAccessSource {
 public:
  // Errors: "open <path>: <system error>", "open <path>: not a regular file".
  static Result<FileRandomAccess> Open(const std::string& path);
  uint64_t size() const override { return size_; }
  // Errors: "read <path>: <system error>", "read <path>: unexpected end of file".
  Status ReadAt(uint64_t offset, std::span<uint8_t> buf) const override;
  const std::string& path() const { return path_; }

 private:
  FileRandomAccess(ScopedFd fd, std::string path, uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}
  ScopedFd fd_;
  std::string path_;
  uint64_t size_;
};

// Bytes in memory, owned by the source.
class MemoryRandomAccess : public RandomAccessSource {
 public:
  explicit MemoryRandomAccess(Bytes data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  Bytes data_;
};

}  // namespace marlin

#endif  // MARLIN_READER_BYTE_SOURCE_H_
