/*
 * Reads bytes from memory or file descriptors, either as a stream that moves forward with each
 * read or at a given offset with no position kept. The three stream consumers keep calling Read
 * until it returns 0, even when they already hold every byte, because a checking source reports
 * its mismatch in that last call. Errors are returned as values, and the file-backed readers add
 * the path to them.
 */
#include "reader/byte_source.h"

#include <algorithm>
#include <cstring>

namespace marlin {
namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

Result<size_t> MemoryByteSource::Read(std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), data_.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

Result<size_t> FdByteSource::Read(std::span<uint8_t> buf) {
  auto n = ReadSome(fd_, buf);
  if (!n.ok()) return Error::Wrap("read " + path_, n.error());
  return *n;
}

Result<Bytes> ReadAllBounded(ByteSource& in, uint64_t limit) {
  Bytes out;
  size_t got = 0;
  for (;;) {
    // Grow by what arrives, never by what anything claims; stop one byte past the limit.
    const uint64_t left = limit - got;  // got never passes limit here
    // The extra byte tells a source of exactly `limit` bytes from a longer one. With limit 10, the
    // first pass asks for 11: if 10 arrive, the next pass asks for 1 and gets 0, which is success;
    // if 11 arrive, the check below fails. Adding 1 cannot overflow, as `left` is below kChunk in
    // that branch.
    const size_t want = left < kChunk ? static_cast<size_t>(left) + 1 : kChunk;
    out.resize(got + want);
    auto n = in.Read(std::span(out).subspan(got, want));
    if (!n.ok()) return n.error();
    got += *n;
    out.resize(got);
    if (got > limit) return Error("more than " + std::to_string(limit) + " bytes");
    if (*n == 0) return out;
  }
}

namespace {

// Reads `in` to its end in chunks and hands each to `use`, which may fail; the bytes read.
template <typename Use>
Result<uint64_t> ReadChunks(ByteSource& in, Use use) {
  Bytes buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    auto n = in.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    // The first failure of `use` ends the loop, leaving the rest of `in` unread.
    if (Status s = use(ByteView(buf.data(), *n)); !s.ok()) return s.error();
    total += *n;
  }
}

}  // namespace

Result<uint64_t> CopyToFd(ByteSource& in, int fd, const std::string& path) {
  return ReadChunks(in, [fd, &path](ByteView chunk) -> Status {
    if (Status s = WriteAll(fd, chunk); !s.ok()) return Error::Wrap("write " + path, s.error());
    return OkStatus();
  });
}

Result<uint64_t> Drain(ByteSource& in) {
  return ReadChunks(in, [](ByteView) { return OkStatus(); });
}

Result<FileRandomAccess> FileRandomAccess::Open(const std::string& path) {
  int64_t size = 0;
  auto fd = OpenRegularFile(path, &size);
  if (!fd.ok()) return fd.error();
  return FileRandomAccess(std::move(fd).value(), path, static_cast<uint64_t>(size));
}

Status FileRandomAccess::ReadAt(uint64_t offset, std::span<uint8_t> buf) const {
  // Written as a subtraction because offset + buf.size() could wrap around; the first test keeps
  // size_ - offset from going below zero.
  if (offset > size_ || buf.size() > size_ - offset) {
    return Error::Wrap("read " + path_, Error("unexpected end of file"));
  }
  size_t got = 0;
  while (got < buf.size()) {
    auto n = ReadSome(fd_.get(), buf.subspan(got), static_cast<int64_t>(offset + got));
    if (!n.ok()) return Error::Wrap("read " + path_, n.error());
    if (*n == 0) return Error::Wrap("read " + path_, Error("unexpected end of file"));
    got += *n;
  }
  return OkStatus();
}

Status MemoryRandomAccess::ReadAt(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset > data_.size() || buf.size() > data_.size() - offset) {
    return Error("unexpected end of file");
  }
  if (!buf.empty()) std::memcpy(buf.data(), data_.data() + offset, buf.size());
  return OkStatus();
}

}  // namespace marlin
