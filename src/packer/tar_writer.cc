/*
 * Writes a tar archive as a stream of 512-byte-aligned entries. WriteHeader opens an entry with a
 * declared size, Write supplies its bytes in any number of pieces, and the next WriteHeader or
 * Close pads it through FinishEntry. The counters remaining_ and written_ tie these calls
 * together: an entry must receive exactly its declared size before another can begin.
 */
#include "packer/tar_writer.h"

#include <fmt/format.h>

#include <cstring>

namespace marlin {
namespace {

// Zero-padded octal of `value` filling `width - 1` digits, then a NUL. A value too large for the
// field is written as its largest value, never cut to its low digits.
void PutOctal(uint8_t* field, size_t width, uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  if (digits.size() > width - 1) digits.assign(width - 1, '7');
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = 0;
}

// A name of exactly 100 bytes still fits, since the header's name field needs no NUL when full.
bool NeedsPax(std::string_view name) {
  if (name.size() > 100) return true;
  for (unsigned char c : name) {
    if (c >= 0x80) return true;
  }
  return false;
}

// Drops non-ASCII bytes before cutting to 100, so "café.txt" in UTF-8 becomes "caf.txt". The
// result is only a fallback, as NeedsPax sends such names to a pax record in full.
std::string AsciiOnly(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  if (out.size() > 100) out.resize(100);
  return out;
}

const uint8_t kZeros[kTarBlockSize] = {};

}  // namespace

Bytes MakeTarHeader(std::string_view name, int64_t size, int64_t mtime, char typeflag) {
  Bytes h(kTarBlockSize, 0);
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(&h[100], 8, 0644);
  PutOctal(&h[108], 8, 0);
  PutOctal(&h[116], 8, 0);
  PutOctal(&h[124], 12, static_cast<uint64_t>(size));
  // A negative time cast to unsigned would become huge and fill the field with sevens.
  PutOctal(&h[136], 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));
  h[156] = static_cast<uint8_t>(typeflag);
  // The literal is split because "\000" would be read as a single octal escape, losing the version
  // digits.
  std::memcpy(&h[257], "ustar\0" "00", 8);
  PutOctal(&h[329], 8, 0);
  PutOctal(&h[337], 8, 0);
  // The checksum is the byte sum of the header with its own field read as eight spaces.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (uint8_t b : h) sum += b;
  // Six digits always suffice: 512 bytes of 255 sum to 130560, which is 377000 in octal.
  const std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(&h[148], chk.data(), 6);
  h[154] = 0;
  h[155] = ' ';
  return h;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  const std::string body = fmt::format(" {}={}\n", key, value);
  // The length prefix counts its own digits, so it is searched for upwards. With a 98-byte body,
  // 99 and 100 both fail, and 101 fits as 3 + 98.
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

std::string PaxPathRecord(std::string_view name) { return PaxRecord("path", name); }

Status TarWriter::WriteAll(ByteView data) { return data.empty() ? OkStatus() : out_.Write(data); }

Status TarWriter::FinishEntry() {
  if (remaining_ > 0) {
    return Error(fmt::format("tar entry {}: {} of {} bytes missing", name_, remaining_,
                             written_ + remaining_));
  }
  // The outer modulo turns a full block of padding into none: 1000 bytes written need 24 more,
  // 1024 need 0.
  const size_t pad = static_cast<size_t>((kTarBlockSize - written_ % kTarBlockSize) % kTarBlockSize);
  written_ = 0;
  return WriteAll(ByteView(kZeros, pad));
}

Status TarWriter::WriteHeader(std::string_view name, int64_t size, int64_t mtime) {
  if (closed_) return Error("tar writer is closed");
  if (size < 0) return Error(fmt::format("tar entry {}: negative size", name));
  if (Status s = FinishEntry(); !s.ok()) return s;
  // The name and the size go into a pax extended header when the ustar fields cannot hold them.
  std::string record;
  if (NeedsPax(name)) record += PaxPathRecord(name);
  const bool big = size > kTarMaxUstarSize;
  if (big) record += PaxRecord("size", std::to_string(size));
  if (!record.empty()) {
    // The prefix can push a 100-byte name over the limit, hence the second cut.
    const std::string pax_name = AsciiOnly(fmt::format("PaxHeaders.0/{}", AsciiOnly(name)));
    if (Status s = WriteAll(MakeTarHeader(pax_name, static_cast<int64_t>(record.size()), mtime, 'x'));
        !s.ok()) {
      return s;
    }
    if (Status s = WriteAll(AsBytes(record)); !s.ok()) return s;
    const size_t pad = (kTarBlockSize - record.size() % kTarBlockSize) % kTarBlockSize;
    if (Status s = WriteAll(ByteView(kZeros, pad)); !s.ok()) return s;
  }
  // Readers take the pax size over this field, which holds 0 when the size does not fit.
  if (Status s = WriteAll(MakeTarHeader(AsciiOnly(name), big ? 0 : size, mtime, '0')); !s.ok()) {
    return s;
  }
  // Set only once the headers are out. If one fails, FinishEntry has already left nothing
  // remaining, so Write refuses non-empty data.
  name_ = std::string(name);
  remaining_ = size;
  written_ = 0;
  return OkStatus();
}

Status TarWriter::Write(ByteView data) {
  if (closed_) return Error("tar writer is closed");
  // An oversized piece is refused whole, before any of it reaches the output.
  if (static_cast<int64_t>(data.size()) > remaining_) {
    return Error(fmt::format("tar entry {}: write past the declared size of {} bytes", name_,
                             written_ + remaining_));
  }
  if (Status s = WriteAll(data); !s.ok()) return s;
  remaining_ -= static_cast<int64_t>(data.size());
  written_ += static_cast<int64_t>(data.size());
  return OkStatus();
}

Status TarWriter::Close() {
  if (closed_) return OkStatus();
  // An incomplete entry leaves the writer open, so the missing bytes can still be written and
  // Close called again.
  if (Status s = FinishEntry(); !s.ok()) return s;
  closed_ = true;
  // Two zero blocks mark the end of a tar archive.
  if (Status s = WriteAll(ByteView(kZeros, kTarBlockSize)); !s.ok()) return s;
  return WriteAll(ByteView(kZeros, kTarBlockSize));
}

}  // namespace marlin
