/*
 * Opens a ZIP archive from its end: the end records give the central directory, whose headers
 * become candidates that are then checked against their local headers, against one another for
 * overlap, and for duplicate names. Damage to the archive's structure or a failed read makes
 * opening fail, while a fault of a single entry goes to problems_ and the other entries stay
 * usable. ZipEntryReader then streams one accepted entry, relying on the data offset and sizes
 * settled during opening. It reports the end of the data once size and CRC-32 match the central
 * directory, and repeats its first error on later reads.
 */
#include "reader/zip_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "base/text.h"
#include "base/zip_format.h"

namespace marlin {
namespace {

// The file type bits of a Unix mode, as ZIP's external attributes hold them whatever the system
// reading them.
constexpr uint32_t kUnixFileType = 0170000;
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixFolder = 0040000;
constexpr uint32_t kUnixLink = 0120000;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;  // with a "size of the rest" of 44
// The comment length is a 16-bit field, so the end record starts within the last 22 + 65535 =
// 65557 bytes of the file.
constexpr size_t kMaxComment = 0xFFFF;

// Version 4.5, the one that brought ZIP64, written as ten times the number.
constexpr uint16_t kMaxVersionNeeded = 45;

// Flag bits: 0 encrypted, 6 strong encryption, 13 central directory encrypted.
constexpr uint16_t kEncryptionFlags = (1 << 0) | (1 << 6) | (1 << 13);

constexpr uint8_t kHostUnix = 3;
// The MS-DOS attributes sit in the low byte of the external attributes, the Unix mode in the high
// 16 bits.
constexpr uint32_t kDosDirectory = 0x10;

// A central directory larger than this is not read into memory.
constexpr uint64_t kMaxDirectorySize = uint64_t{1} << 30;
// Serves both as the window of WindowReader and as the input buffer for inflating.
constexpr size_t kReadChunk = 64 * 1024;

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign bit of an
// int. The bytes 50 4B 03 04 give 0x04034B50. Callers check beforehand that the bytes are there.
uint32_t LE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t LE64(const uint8_t* p) { return uint64_t{LE32(p)} | (uint64_t{LE32(p + 4)} << 32); }

// Names come from the archive and may hold control characters, so they are escaped before they
// enter a message.
std::string EntryLabel(std::string_view name) {
  return "entry \"" + EscapeControlCharacters(name) + "\"";
}

Error EntryError(std::string_view name, std::string_view reason) {
  return Error(EntryLabel(name) + ": " + std::string(reason));
}

// Why `name` cannot be a file's name in a part, or empty when it can.
std::string EntryNameProblem(std::string_view name) {
  if (name.empty()) return "name is empty";
  if (name.front() == '/') return "name is absolute";
  if (name.find('\\') != std::string_view::npos) return "name holds a backslash";
  if (name.find('\0') != std::string_view::npos) return "name holds a NUL byte";
  if (name.back() == '/') return "is a directory";
  // An empty or "." element is noted and reported after the loop, so that a ".." further on takes
  // precedence: "a//../b" is refused for its "..", not for the empty element before it.
  bool dot = false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view element = name.substr(start, end - start);
    if (element == "..") return "name has a \"..\" element";
    if (element.empty() || element == ".") dot = true;
    start = end + 1;
  }
  if (dot) return "name has an empty or \".\" element";
  return "";
}

// Why the attributes show something other than a regular file, or empty.
std::string TypeProblem(const ZipEntry& e) {
  // The DOS bit counts whatever system made the entry; the Unix mode is consulted only when the
  // high byte of "version made by" names Unix.
  if ((e.external_attributes & kDosDirectory) != 0) return "is a directory";
  if ((e.version_made_by >> 8) == kHostUnix) {
    const uint32_t type = (e.external_attributes >> 16) & kUnixFileType;
    // A mode without type bits passes as a regular file. For example, attributes 0x81A40000 hold
    // mode 0100644, whose type bits are 0100000.
    if (type == 0 || type == kUnixRegular) return "";
    if (type == kUnixLink) return "is a symbolic link";
    if (type == kUnixFolder) return "is a directory";
    return fmt::format("is not a regular file (external attributes 0x{:08x})",
                       e.external_attributes);
  }
  return "";
}

// One extra field block: id and data.
struct ExtraField {
  uint16_t id;
  // A view into the area given to SplitExtra, which must outlive the field.
  ByteView data;
};

// Splits an extra field area into its blocks; nullopt when a block runs past the area.
std::optional<std::vector<ExtraField>> SplitExtra(ByteView extra) {
  // A block is a 2-byte id, a 2-byte length and that many bytes: 01 00 08 00 and 8 bytes make one
  // block of id 1 and move `at` by 12. An empty area gives an empty list, not nullopt.
  std::vector<ExtraField> fields;
  size_t at = 0;
  while (at < extra.size()) {
    if (extra.size() - at < 4) return std::nullopt;
    const uint16_t id = LE16(&extra[at]);
    const uint16_t len = LE16(&extra[at + 2]);
    // Subtracting from what remains, after the check for 4 bytes above, cannot wrap around.
    if (extra.size() - at - 4 < len) return std::nullopt;
    fields.push_back({id, extra.subspan(at + 4, len)});
    at += 4 + size_t{len};
  }
  return fields;
}

// The first block wins when an id is repeated. The result points into `fields`, or is null when
// the id is absent.
const ExtraField* FindExtra(const std::vector<ExtraField>& fields, uint16_t id) {
  for (const ExtraField& f : fields) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Reads small pieces of the archive through a window, so that the local headers and descriptors
// of many small entries cost few reads.
class WindowReader {
 public:
  // Keeps a reference, so the source must outlive this reader.
  explicit WindowReader(const RandomAccessSource& source) : source_(source) {}

  Status Read(uint64_t offset, std::span<uint8_t> out) {
    // The start is tested against the window before the length is, because the subtraction in the
    // second test would wrap for an offset beyond the window.
    if (offset >= start_ && offset - start_ <= window_.size() &&
        out.size() <= window_.size() - (offset - start_)) {
      if (!out.empty()) std::memcpy(out.data(), window_.data() + (offset - start_), out.size());
      return OkStatus();
    }
    // A piece of more than 32 KiB goes straight to the source and leaves the window as it was.
    if (out.size() > kReadChunk / 2) return source_.ReadAt(offset, out);
    const uint64_t size = source_.size();
    // A range past the end is handed to the source, so that the error is the source's own.
    if (offset > size || out.size() > size - offset) return source_.ReadAt(offset, out);
    // The window runs forward from `offset`. The two tests above ensure that it holds at least
    // out.size() bytes, which the copy below relies on.
    window_.resize(static_cast<size_t>(std::min<uint64_t>(kReadChunk, size - offset)));
    start_ = offset;
    if (Status s = source_.ReadAt(offset, window_); !s.ok()) {
      // start_ has already moved, so a window left filled would answer later reads with bytes that
      // were not read for that offset.
      window_.clear();
      return s;
    }
    std::memcpy(out.data(), window_.data(), out.size());
    return OkStatus();
  }

 private:
  const RandomAccessSource& source_;
  uint64_t start_ = 0;
  Bytes window_;
};

// An entry of the central directory on its way to entries() or problems().
struct Candidate {
  ZipEntry entry;
  // Kept here for the comparison with the local header in CheckLocalRecords.
  uint16_t time = 0, date = 0;
  bool zip64_sizes = false;  // the sizes came from the ZIP64 extra field
  uint64_t extent_end = 0;   // past the descriptor, once the local header is read
  // The first problem found; an entry that has one is left out of the later checks.
  std::optional<Error> problem;
};

// The end records: where the central directory is and how many entries it holds.
struct EndRecords {
  uint64_t count = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
  uint64_t start = 0;  // offset of the first end record (ZIP64 or classic)
  bool zip64 = false;
};

// Starts from the classic end record and, when a ZIP64 locator stands directly before it, replaces
// its values with those of the ZIP64 record.
Result<EndRecords> ReadEndRecords(const RandomAccessSource& source) {
  const uint64_t size = source.size();
  const Error not_zip("not a ZIP archive: no end of central directory record");
  if (size < kEndSize) return not_zip;
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kMaxComment));
  Bytes tail(tail_size);
  if (Status s = source.ReadAt(size - tail_size, tail); !s.ok()) return s.error();
  // The last record whose comment reaches exactly to the end of the file.
  std::optional<size_t> found;
  // Walks backwards with an unsigned index: p is lowered before the body runs, so the first
  // position tried is tail_size - 22 and the last is 0. A file of exactly 22 bytes gets one try.
  for (size_t p = tail_size - kEndSize + 1; p-- > 0;) {
    // The comment length at offset 20 must lead exactly to the end of the file. This rejects a
    // chance signature inside a comment, and also a file with bytes appended after its comment.
    if (LE32(&tail[p]) == kEndSignature && p + kEndSize + LE16(&tail[p + 20]) == tail_size) {
      found = p;
      break;
    }
  }
  if (!found) return not_zip;
  const uint8_t* end = &tail[*found];
  const uint64_t end_offset = size - tail_size + *found;
  const uint16_t disk = LE16(end + 4), directory_disk = LE16(end + 6);
  const uint16_t disk_count = LE16(end + 8), count = LE16(end + 10);
  const uint32_t directory_size = LE32(end + 12), directory_offset = LE32(end + 16);
  const Error multi_disk("multi-disk ZIP archives are not supported");
  if (disk != 0 || directory_disk != 0 || disk_count != count) return multi_disk;

  EndRecords r{count, directory_size, directory_offset, end_offset, false};
  Bytes locator(kZip64LocatorSize);
  if (end_offset >= kZip64LocatorSize) {
    if (Status s = source.ReadAt(end_offset - kZip64LocatorSize, locator); !s.ok()) {
      return s.error();
    }
  }
  const bool has_locator =
      end_offset >= kZip64LocatorSize && LE32(&locator[0]) == kZip64LocatorSignature;
  if (!has_locator) {
    // A sentinel says that the real value is in the ZIP64 record, so without a locator the value
    // is unknown.
    if (count == kMax16 || directory_size == kMax32 || directory_offset == kMax32) {
      return Error("ZIP64 end of central directory record is missing");
    }
    return r;
  }
  const uint32_t record_disk = LE32(&locator[4]);
  const uint64_t record_offset = LE64(&locator[8]);
  const uint32_t total_disks = LE32(&locator[16]);
  if (record_disk != 0 || total_disks > 1) return multi_disk;
  const Error damaged("ZIP64 end of central directory record is damaged");
  // The record lies just before its locator.
  const uint64_t locator_offset = end_offset - kZip64LocatorSize;
  // The first test keeps the subtraction from wrapping. With the locator at 1000, the record must
  // be at 944; a longer record with extra data at its end is refused.
  if (locator_offset < kZip64EndSize || record_offset != locator_offset - kZip64EndSize) {
    return damaged;
  }
  Bytes record(kZip64EndSize);
  if (Status s = source.ReadAt(record_offset, record); !s.ok()) return s.error();
  // The size field does not count the 4-byte signature or its own 8 bytes, hence 56 - 12 = 44.
  if (LE32(&record[0]) != kZip64EndSignature || LE64(&record[4]) != kZip64EndSize - 12) {
    return damaged;
  }
  // Both disk numbers must be 0, and the entries on this disk must equal the total.
  if (LE32(&record[16]) != 0 || LE32(&record[20]) != 0 || LE64(&record[24]) != LE64(&record[32])) {
    return multi_disk;
  }
  r.count = LE64(&record[32]);
  r.directory_size = LE64(&record[40]);
  r.directory_offset = LE64(&record[48]);
  // The directory must now end where the ZIP64 record begins, not at the classic record;
  // ReadDirectory checks this.
  r.start = record_offset;
  r.zip64 = true;
  // A classic field that holds no sentinel must say the same.
  if ((count != kMax16 && count != r.count) ||
      (directory_size != kMax32 && directory_size != r.directory_size) ||
      (directory_offset != kMax32 && directory_offset != r.directory_offset)) {
    return Error("end of central directory records disagree");
  }
  return r;
}

// Fills the ZIP64 values of `c` from its extra field; false when the field is missing or short.
bool ApplyZip64Extra(Candidate& c, const std::vector<ExtraField>& extra) {
  ZipEntry& e = c.entry;
  // Taken before any value is replaced, since `take` overwrites the fields that hold the
  // sentinels.
  const bool want_size = e.size == kMax32, want_compressed = e.compressed_size == kMax32;
  const bool want_offset = e.header_offset == kMax32;
  if (!want_size && !want_compressed && !want_offset) return true;
  const ExtraField* field = FindExtra(extra, kZip64ExtraId);
  if (field == nullptr) return false;
  ByteView data = field->data;
  // The field holds just the values whose classic field is a sentinel, in the order size,
  // compressed size, offset. If only the offset is one, the first 8 bytes are the offset. Each
  // call takes 8 bytes off the front.
  auto take = [&](uint64_t& value) {
    if (data.size() < 8) return false;
    value = LE64(data.data());
    data = data.subspan(8);
    return true;
  };
  if (want_size && !take(e.size)) return false;
  if (want_compressed && !take(e.compressed_size)) return false;
  if (want_offset && !take(e.header_offset)) return false;
  // An offset alone does not count here, because this flag decides how wide the sizes in the data
  // descriptor are.
  c.zip64_sizes = want_size || want_compressed;
  e.zip64 = true;
  return true;
}

// Parses the central directory header at `at`, advancing `at`; an error for a damaged header,
// which leaves the rest of the directory unknown.
Result<Candidate> ParseCentralHeader(ByteView dir, size_t& at, uint64_t index) {
  const Error damaged(fmt::format("central directory is damaged at entry {}", index));
  if (dir.size() - at < kCentralHeaderSize) return damaged;
  const uint8_t* h = &dir[at];
  if (LE32(h) != kCentralHeaderSignature) return damaged;
  const size_t name_len = LE16(h + 28), extra_len = LE16(h + 30), comment_len = LE16(h + 32);
  // The three lengths are 16-bit values added as size_t, so the sum cannot overflow; the 46 bytes
  // were already found to be there.
  if (dir.size() - at - kCentralHeaderSize < name_len + extra_len + comment_len) return damaged;
  Candidate c;
  ZipEntry& e = c.entry;
  e.version_made_by = LE16(h + 4);
  e.version_needed = LE16(h + 6);
  e.flags = LE16(h + 8);
  e.method = LE16(h + 10);
  c.time = LE16(h + 12);
  c.date = LE16(h + 14);
  e.crc32 = LE32(h + 16);
  e.compressed_size = LE32(h + 20);
  e.size = LE32(h + 24);
  const uint16_t disk_start = LE16(h + 34);
  e.external_attributes = LE32(h + 38);
  e.header_offset = LE32(h + 42);
  e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
  const ByteView extra_bytes = dir.subspan(at + kCentralHeaderSize + name_len, extra_len);
  // Moved on before the extra field is judged, so that a damaged one costs this entry alone and
  // the next header is still found.
  at += kCentralHeaderSize + name_len + extra_len + comment_len;
  // Every entry of a part is on disk 0; the ZIP64 sentinel would name another disk too.
  if (disk_start != 0) return Error("multi-disk ZIP archives are not supported");

  const auto extra = SplitExtra(extra_bytes);
  if (!extra) {
    c.problem = EntryError(e.name, "extra field is damaged");
    return c;
  }
  if (!ApplyZip64Extra(c, *extra)) {
    c.problem = EntryError(e.name, "ZIP64 extra field is missing or damaged");
  }
  return c;
}

// The refusals that the central directory alone decides.
std::optional<Error> PolicyProblem(const ZipEntry& e) {
  // The first refusal found is the one reported.
  if ((e.flags & kEncryptionFlags) != 0) return EntryError(e.name, "is encrypted");
  if (e.method != kZipStored && e.method != kZipDeflated) {
    return EntryError(e.name, fmt::format("unsupported compression method {}", e.method));
  }
  if (e.version_needed > kMaxVersionNeeded) {
    return EntryError(e.name, fmt::format("needs ZIP version {}.{}", e.version_needed / 10,
                                          e.version_needed % 10));
  }
  if (std::string p = EntryNameProblem(e.name); !p.empty()) return EntryError(e.name, p);
  if (std::string p = TypeProblem(e); !p.empty()) return EntryError(e.name, p);
  // A stored entry is read by its compressed size and checked against its size at the end, so the
  // two must agree.
  if (e.method == kZipStored && e.compressed_size != e.size) {
    return EntryError(e.name, fmt::format("stored entry's sizes differ (compressed {}, size {})",
                                          e.compressed_size, e.size));
  }
  return std::nullopt;
}

// Reads the entry's local header and data descriptor, checks them against the central directory,
// and sets its data offset and extent. Returns the entry's problem, if any, or a read error of
// the archive in `read_error`.
std::optional<Error> CheckLocalRecords(Candidate& c, WindowReader& in, uint64_t directory_offset,
                                       std::optional<Error>& read_error) {
  // On a failed read the return value is nullopt, the same as for a good entry, so the caller must
  // look at `read_error` before it trusts the result.
  ZipEntry& e = c.entry;
  auto problem = [&](std::string_view reason) { return EntryError(e.name, reason); };
  const auto outside = problem("lies outside the archive");
  // Local records must lie before the central directory. Comparing the distance instead of a sum
  // avoids overflow for a huge offset from the ZIP64 field.
  if (e.header_offset > directory_offset || directory_offset - e.header_offset < kLocalHeaderSize) {
    return outside;
  }
  uint8_t h[kLocalHeaderSize];
  if (Status s = in.Read(e.header_offset, h); !s.ok()) {
    read_error = s.error();
    return std::nullopt;
  }
  if (LE32(h) != kLocalHeaderSignature) {
    return problem(fmt::format("no local header at offset {}", e.header_offset));
  }
  const size_t name_len = LE16(h + 26), extra_len = LE16(h + 28);
  const uint64_t data_offset = e.header_offset + kLocalHeaderSize + name_len + extra_len;
  if (data_offset > directory_offset) return outside;
  Bytes name_extra(name_len + extra_len);
  if (Status s = in.Read(e.header_offset + kLocalHeaderSize, name_extra); !s.ok()) {
    read_error = s.error();
    return std::nullopt;
  }
  auto mismatch = [&](std::string_view field) {
    return problem(fmt::format("local header does not match the central directory ({})", field));
  };
  // The version is only held to the limit; it may differ from the one in the central directory,
  // unlike the fields below.
  if (LE16(h + 4) > kMaxVersionNeeded) return mismatch("version needed");
  if (LE16(h + 6) != e.flags) return mismatch("flags");
  if (LE16(h + 8) != e.method) return mismatch("method");
  if (LE16(h + 10) != c.time || LE16(h + 12) != c.date) return mismatch("time");
  // Compared byte for byte, so that the entry has one name whichever of the two headers is
  // consulted.
  if (AsChars(ByteView(name_extra.data(), name_len)) != e.name) return mismatch("name");
  const auto extra = SplitExtra(ByteView(name_extra.data() + name_len, extra_len));
  if (!extra) return mismatch("extra field");

  // The CRC-32 and the sizes of the local header: equal to the directory's, or, with a data
  // descriptor, zero; a size field may point to the ZIP64 extra field instead.
  const bool descriptor = (e.flags & kFlagDataDescriptor) != 0;
  const ExtraField* zip64 = FindExtra(*extra, kZip64ExtraId);
  // `zip64_at` is where the value lies in the local ZIP64 field. A field of 0xFFFFFFFF is looked
  // up there, and with a descriptor a zero found there passes just as a zero in the field itself
  // does.
  auto size_ok = [&](uint32_t field, size_t zip64_at, uint64_t want) {
    uint64_t value = field;
    if (field == kMax32) {
      if (zip64 == nullptr || zip64->data.size() < zip64_at + 8) return false;
      value = LE64(&zip64->data[zip64_at]);
    }
    return value == want || (descriptor && value == 0);
  };
  const uint32_t local_crc = LE32(h + 14);
  if (local_crc != e.crc32 && !(descriptor && local_crc == 0)) return mismatch("CRC-32");
  // In the local ZIP64 field the size comes first, then the compressed size, each only when its
  // field holds the sentinel.
  const uint32_t local_compressed = LE32(h + 18), local_size = LE32(h + 22);
  const size_t compressed_at = local_size == kMax32 ? 8 : 0;
  if (!size_ok(local_size, 0, e.size) ||
      !size_ok(local_compressed, compressed_at, e.compressed_size)) {
    return mismatch("sizes");
  }

  // data_offset is at most directory_offset here, so the difference is the room left for the data.
  if (directory_offset - data_offset < e.compressed_size) return outside;
  e.data_offset = data_offset;
  uint64_t end = data_offset + e.compressed_size;
  if (descriptor) {
    // Signature, CRC-32, then both sizes in 8 bytes each when they are ZIP64 ones.
    const bool wide = c.zip64_sizes || zip64 != nullptr;
    // 4 + 4 + 8 + 8 bytes, or 4 + 4 + 4 + 4.
    const size_t size = wide ? 24 : 16;
    if (directory_offset - end < size) return problem("data descriptor is missing or damaged");
    uint8_t d[24];
    if (Status s = in.Read(end, std::span(d, size)); !s.ok()) {
      read_error = s.error();
      return std::nullopt;
    }
    // The ZIP format lets writers leave this signature out, but here a descriptor without it is
    // refused.
    if (LE32(d) != kDataDescriptorSignature)
      return problem("data descriptor is missing or damaged");
    const uint64_t compressed = wide ? LE64(d + 8) : LE32(d + 8);
    const uint64_t uncompressed = wide ? LE64(d + 16) : LE32(d + 12);
    if (LE32(d + 4) != e.crc32 || compressed != e.compressed_size || uncompressed != e.size) {
      return problem("data descriptor does not match the central directory");
    }
    end += size;
  }
  // Includes the descriptor, so that the overlap test in ReadDirectory covers it too.
  c.extent_end = end;
  return std::nullopt;
}

}  // namespace

Result<ZipReader> ZipReader::OpenFile(const std::string& path) {
  auto file = FileRandomAccess::Open(path);
  if (!file.ok()) return file.error();
  return Open(std::make_unique<FileRandomAccess>(std::move(file).value()));
}

Result<ZipReader> ZipReader::Open(std::unique_ptr<RandomAccessSource> source) {
  ZipReader zip(std::move(source));
  if (Status s = zip.ReadDirectory(); !s.ok()) return s.error();
  return zip;
}

// The order of steps matters: the bounds are checked before the directory is allocated, and the
// local records are read before the overlap and name tests, which consider just the entries still
// without a problem.
Status ZipReader::ReadDirectory() {
  auto end = ReadEndRecords(*source_);
  if (!end.ok()) return end.error();
  directory_offset_ = end->directory_offset;
  directory_size_ = end->directory_size;
  zip64_end_ = end->zip64;
  // The first two tests make the subtraction in the third valid, and together they keep the sum
  // below from overflowing.
  if (end->directory_offset > end->start || end->directory_size > end->start ||
      end->directory_offset > end->start - end->directory_size) {
    return Error("central directory lies outside the archive");
  }
  // Offsets count from the first byte of the file: a directory of 100 bytes at 900 needs its end
  // records at 1000. Data put before the archive without adjusting the offsets is refused here.
  if (end->directory_offset + end->directory_size != end->start) {
    return Error("central directory does not end where the end records begin");
  }
  if (end->directory_size > kMaxDirectorySize) return Error("central directory is too large");
  const auto count_mismatch = [&](uint64_t n) {
    return Error(
        fmt::format("central directory holds {} entries, the end record says {}", n, end->count));
  };
  // Every header takes at least 46 bytes: a count the directory cannot hold is not believed.
  if (end->count > end->directory_size / kCentralHeaderSize) {
    return count_mismatch(end->directory_size / kCentralHeaderSize);
  }
  Bytes dir(static_cast<size_t>(end->directory_size));
  if (Status s = source_->ReadAt(end->directory_offset, dir); !s.ok()) return s;

  std::vector<Candidate> candidates;
  // The check above bounds the count by the directory's size, so a false count cannot cause a huge
  // reservation.
  candidates.reserve(static_cast<size_t>(end->count));
  size_t at = 0;
  for (uint64_t i = 0; i < end->count; ++i) {
    auto c = ParseCentralHeader(dir, at, i);
    // Without a sound header the start of the next one is unknown, so the whole archive is
    // refused.
    if (!c.ok()) return c.error();
    candidates.push_back(std::move(c).value());
  }
  if (at != dir.size()) {
    // Count what lies beyond, as far as it parses, for the message.
    uint64_t n = end->count;
    while (at < dir.size() && ParseCentralHeader(dir, at, n).ok()) ++n;
    return count_mismatch(n);
  }

  WindowReader window(*source_);
  // The pointers stay valid because `candidates` no longer grows.
  std::vector<Candidate*> placed;  // entries whose local records were read, for the overlap test
  for (Candidate& c : candidates) {
    if (c.problem) continue;
    if (auto p = PolicyProblem(c.entry)) {
      c.problem = std::move(p);
      continue;
    }
    std::optional<Error> read_error;
    c.problem = CheckLocalRecords(c, window, directory_offset_, read_error);
    // A failed read says nothing about the entry, so it ends the opening instead of becoming a
    // problem.
    if (read_error) return *read_error;
    if (!c.problem) placed.push_back(&c);
  }
  // Being stable, the sort leaves entries with the same offset in directory order, so the one
  // listed first is kept and the later one is reported.
  std::stable_sort(placed.begin(), placed.end(), [](const Candidate* a, const Candidate* b) {
    return a->entry.header_offset < b->entry.header_offset;
  });
  const Candidate* last = nullptr;
  for (Candidate* c : placed) {
    // A refused entry does not become `last`. With extents 0-100, 50-200 and 120-300, the second
    // overlaps the first, and the third is measured against 100 and kept.
    if (last != nullptr && c->entry.header_offset < last->extent_end) {
      c->problem = EntryError(c->entry.name, "overlaps " + EntryLabel(last->entry.name));
      continue;
    }
    last = c;
  }
  // The views point at the names inside `candidates`, so the names are not moved out until the
  // next loop.
  std::unordered_set<std::string_view> names;
  for (Candidate& c : candidates) {
    // An entry with a problem does not claim its name, so a good entry of the same name can still
    // be accepted. Among good ones the first in directory order wins.
    if (!c.problem && !names.insert(c.entry.name).second) {
      c.problem = EntryError(c.entry.name, "duplicate name");
    }
  }
  for (Candidate& c : candidates) {
    if (c.problem) {
      problems_.push_back(std::move(*c.problem));
    } else {
      // Must come before the move, which takes the name away; entries_.size() is the index that
      // the entry is about to get.
      index_.emplace(c.entry.name, entries_.size());
      entries_.push_back(std::move(c.entry));
    }
  }
  return OkStatus();
}

// Null for an unknown name and also for a refused entry, which is not in the index. Otherwise the
// result points into entries_.
const ZipEntry* ZipReader::Find(const std::string& name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// Starts at the data offset that CheckLocalRecords set, so the entry should be one of those the
// ZipReader accepted.
ZipEntryReader::ZipEntryReader(const ZipReader& zip, const ZipEntry& entry)
    : source_(zip.source()),
      entry_(entry),
      read_offset_(entry.data_offset),
      compressed_left_(entry.compressed_size) {}

ZipEntryReader::~ZipEntryReader() {
  // The zlib state exists only after a first deflated read has set it up.
  if (zs_ready_) ::inflateEnd(&zs_);
}

// Stores the error, so that each later Read returns it again instead of going on from a broken
// state.
Error ZipEntryReader::Fail(std::string_view reason) {
  error_ = std::make_unique<Error>(EntryError(entry_.name, reason));
  return *error_;
}

Error ZipEntryReader::Fail(const Error& cause) {
  error_ = std::make_unique<Error>(Error::Wrap(EntryLabel(entry_.name), cause));
  return *error_;
}

// For a non-empty buffer, 0 means that the end was reached and the size and CRC-32 matched. An
// empty buffer gives 0 without any such check, so callers must read on until a non-empty buffer
// returns 0.
Result<size_t> ZipEntryReader::Read(std::span<uint8_t> buf) {
  if (error_) return *error_;
  if (done_ || buf.empty()) return size_t{0};
  return entry_.method == kZipStored ? ReadStored(buf) : ReadDeflated(buf);
}

Result<size_t> ZipEntryReader::ReadStored(std::span<uint8_t> buf) {
  if (compressed_left_ == 0) return Finish();
  // The cap of 1 GiB keeps the count within zlib's 32-bit uInt.
  const size_t n =
      static_cast<size_t>(std::min<uint64_t>({buf.size(), compressed_left_, uint64_t{1} << 30}));
  if (Status s = source_.ReadAt(read_offset_, buf.first(n)); !s.ok()) return Fail(s.error());
  read_offset_ += n;
  compressed_left_ -= n;
  produced_ += n;
  crc_ = static_cast<uint32_t>(::crc32(crc_, buf.data(), static_cast<uInt>(n)));
  return n;
}

Result<size_t> ZipEntryReader::ReadDeflated(std::span<uint8_t> buf) {
  if (!zs_ready_) {
    // Negative window bits select raw Deflate, since ZIP stores the data without a zlib header or
    // trailer.
    const int rc = ::inflateInit2(&zs_, -MAX_WBITS);
    if (rc == Z_MEM_ERROR) return Fail(Error::FromErrno(ENOMEM));  // this machine's, not the part's
    if (rc != Z_OK) return Fail(fmt::format("cannot start inflating (zlib error {})", rc));
    zs_ready_ = true;
    in_.resize(kReadChunk);
  }
  // The previous call delivered the last bytes; the checks of size and CRC-32 happen now.
  if (stream_end_) return Finish();
  for (;;) {
    if (zs_.avail_in == 0 && compressed_left_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(in_.size(), compressed_left_));
      if (Status s = source_.ReadAt(read_offset_, std::span(in_).first(n)); !s.ok()) {
        return Fail(s.error());
      }
      read_offset_ += n;
      compressed_left_ -= n;
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(n);
    }
    // Room for one byte past the declared size at most: enough to see that the data goes on,
    // never more.
    const uint64_t left = entry_.size - produced_;
    // Adding 1 to UINT64_MAX would wrap to 0 and leave no room at all.
    const uint64_t allowed = left == UINT64_MAX ? left : left + 1;
    const size_t room =
        static_cast<size_t>(std::min<uint64_t>({buf.size(), allowed, uint64_t{1} << 30}));
    zs_.next_out = buf.data();
    zs_.avail_out = static_cast<uInt>(room);
    const int rc = ::inflate(&zs_, Z_NO_FLUSH);
    const size_t got = room - zs_.avail_out;
    produced_ += got;
    if (produced_ > entry_.size) {
      return Fail(fmt::format("data inflates past its declared size of {} bytes", entry_.size));
    }
    crc_ = static_cast<uint32_t>(::crc32(crc_, buf.data(), static_cast<uInt>(got)));
    if (rc == Z_STREAM_END) {
      stream_end_ = true;
      if (zs_.avail_in > 0 || compressed_left_ > 0) {
        // Bytes fetched but not consumed are not counted: of 100 compressed bytes, all fetched and
        // 4 still waiting, 96 were used.
        const uint64_t used = entry_.compressed_size - compressed_left_ - zs_.avail_in;
        return Fail(
            fmt::format("Deflate stream ends before its declared compressed size ({} of {} bytes)",
                        used, entry_.compressed_size));
      }
      // Bytes that came with the end of the stream are handed out first, and the next call
      // finishes. With none, the checks run at once, as 0 would otherwise pass for a verified end.
      return got > 0 ? Result<size_t>(got) : Finish();
    }
    if (rc == Z_MEM_ERROR) return Fail(Error::FromErrno(ENOMEM));
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      return Fail(std::string("corrupt Deflate data: ") +
                  (zs_.msg != nullptr ? zs_.msg : "zlib error " + std::to_string(rc)));
    }
    // Z_BUF_ERROR is not treated as a failure: if input is still to be fetched, the loop refills
    // and tries again.
    if (got > 0) return got;
    // No output, no input left and no end of stream means that the data was cut short; without
    // this test the loop would not end.
    if (zs_.avail_in == 0 && compressed_left_ == 0) {
      return Fail(fmt::format("Deflate stream does not end within its compressed size of {} bytes",
                              entry_.compressed_size));
    }
  }
}

Result<size_t> ZipEntryReader::Finish() {
  // The size comes first, so that short data is reported as such and not as a CRC-32 mismatch.
  if (produced_ != entry_.size) {
    return Fail(fmt::format("data ends after {} of its declared {} bytes", produced_, entry_.size));
  }
  if (crc_ != entry_.crc32) {
    return Fail(
        fmt::format("CRC-32 mismatch (central directory {:08x}, data {:08x})", entry_.crc32, crc_));
  }
  done_ = true;
  return size_t{0};
}

}  // namespace marlin
