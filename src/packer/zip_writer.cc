/*
 * Turns named pieces of data into a ZIP archive by writing to a descriptor from front to back,
 * without seeking. Data given to Write is counted and checksummed there, compressed by DeflateInto
 * when the entry uses Deflate, and passed to Emit, which buffers it and advances offset_, the
 * archive position that later headers record. WriteFile instead moves file bytes to the descriptor
 * directly where it can and keeps the same counters by hand. Each entry begins with CreateEntry
 * and is completed by the next CreateEntry or by Close, without which the archive has no
 * directory. I/O and zlib failures are recorded by Fail and block further work, while refused
 * arguments are only returned.
 */
#include "packer/zip_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "base/zip_format.h"
#include "platform/files.h"

namespace marlin {
namespace {

constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;      // ZIP64
constexpr uint16_t kVersionMadeBy = 20;  // 2.0, host 0 (MS-DOS) in the high byte
constexpr uint16_t kFlagUtf8 = 1 << 11;

constexpr int kDeflateLevel = 5;
constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kEntryCopyChunk = 256 * 1024;
// zlib counts in uInt; larger pieces are fed in slices of this size.
constexpr size_t kZlibSlice = 1u << 30;

// A 32-bit field can hold `v` only below the sentinel 0xFFFFFFFF.
bool NeedsZip64(uint64_t v) { return v >= kMax32; }

// One size at the sentinel is enough to widen both: the descriptor and the extra field hold the
// two sizes either as a pair of 8-byte values or not at all.
bool SizesNeedZip64(uint64_t compressed, uint64_t uncompressed) {
  return NeedsZip64(compressed) || NeedsZip64(uncompressed);
}

// Bit 11 only for a valid UTF-8 name that holds a character that legacy code pages do not all
// read the same way (controls, backslash, '~' and above).
bool NeedsUtf8Flag(std::string_view name) {
  bool needs = false;
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    const size_t n = DecodeUtf8(name, i, c);
    // A malformed sequence overrides whatever was found before it, so a name with a valid accented
    // letter followed by a stray byte is still left unflagged.
    if (n == 0) return false;
    if (c < 0x20 || c > 0x7D || c == 0x5C) needs = true;
    i += n;
  }
  return needs;
}

Error ZlibError(const char* what, int code, const z_stream& zs) {
  std::string text = std::string("zip: ") + what + " failed (" + std::to_string(code) + ")";
  if (zs.msg != nullptr) text += ": " + std::string(zs.msg);
  return Error(text);
}

}  // namespace

uint32_t ZipCrc32(uint32_t crc, ByteView data) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kZlibSlice);
    crc = static_cast<uint32_t>(::crc32(crc, data.data(), static_cast<uInt>(n)));
    data = data.subspan(n);
  }
  return crc;
}

ZipWriter::ZipWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

ZipWriter::~ZipWriter() {
  if (zs_ready_) ::deflateEnd(&zs_);
}

// Keeps the first error, so a later failure caused by it cannot hide the cause. The public methods
// test error_ before doing anything else.
Status ZipWriter::Fail(Error error) {
  if (!error_) error_ = std::move(error);
  return *error_;
}

Status ZipWriter::Flush() {
  if (Status s = WriteAll(fd_, buffer_); !s.ok()) return Fail(Error::Wrap("write", s.error()));
  buffer_.clear();
  return OkStatus();
}

// Counts the data in offset_ before it is written, so offset_ is a position in the archive and not
// in the file. With 200,000 bytes buffered, a piece of 100,000 would exceed 262,144: the buffer is
// flushed and the piece then starts a new one. Flushing before a direct write keeps the bytes in
// order.
Status ZipWriter::Emit(ByteView data) {
  offset_ += data.size();
  if (buffer_.size() + data.size() <= kBufferSize) {
    Append(buffer_, data);
    return OkStatus();
  }
  if (Status s = Flush(); !s.ok()) return s;
  if (data.size() < kBufferSize) {
    Append(buffer_, data);
    return OkStatus();
  }
  // Large pieces go straight through, without a copy into the buffer.
  if (Status s = WriteAll(fd_, data); !s.ok()) return Fail(Error::Wrap("write", s.error()));
  return OkStatus();
}

Status ZipWriter::CreateEntry(std::string_view name, ZipMethod method,
                              std::optional<uint64_t> size) {
  if (error_) return *error_;
  if (closed_) return Error("zip: writer is closed");
  // The open entry is finished even when the new one is refused, so that later writes cannot
  // land in it.
  if (Status s = FinishEntry(); !s.ok()) return s;
  // A name of exactly 65,535 bytes is accepted, since no sentinel applies to the name length;
  // 65,536 is refused. This refusal does not go through Fail, so the writer stays usable.
  if (name.size() > kMax16) {
    return Error("zip: entry name too long (" + std::to_string(name.size()) + " bytes)");
  }
  if (method != ZipMethod::kStore && method != ZipMethod::kDeflate) {
    return Error("zip: unsupported compression method " +
                 std::to_string(static_cast<uint16_t>(method)));
  }

  if (method == ZipMethod::kDeflate) {
    int rc;
    if (!zs_ready_) {
      // Negative window bits make zlib produce raw Deflate with a 32 KiB window and no zlib header
      // or trailer, which is the form ZIP stores.
      rc = ::deflateInit2(&zs_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      zs_ready_ = rc == Z_OK;
    } else {
      // Reset keeps the memory that zlib allocated but drops the history, so no entry refers back
      // to the data of another.
      rc = ::deflateReset(&zs_);
    }
    if (rc != Z_OK) return Fail(ZlibError("deflate init", rc, zs_));
  }

  EntryRecord entry;
  entry.name = std::string(name);
  entry.method = method;
  // FinishEntry has already emitted the previous descriptor, so offset_ is now the position of
  // this entry's local header.
  entry.offset = offset_;
  entry.flags = kFlagDataDescriptor;
  if (NeedsUtf8Flag(name)) entry.flags |= kFlagUtf8;
  if (size) {
    // Incompressible data can grow under Deflate, so an entry just below the limit may still need
    // wide sizes. deflateBound depends on the stream's settings, which is why the stream is set up
    // before this point.
    const uint64_t largest = method == ZipMethod::kDeflate
                                 ? std::max<uint64_t>(*size, ::deflateBound(&zs_, *size))
                                 : *size;
    entry.zip64_local = NeedsZip64(largest);
  }

  // With bit 3 the sizes in the local header are zero. A ZIP64 local header says so through its
  // extra field (the 32-bit fields point there), as streaming writers of large entries do.
  Bytes header;
  header.reserve(30 + name.size() + 20);
  PutLE32(header, kLocalHeaderSignature);
  PutLE16(header, entry.zip64_local || NeedsZip64(entry.offset) ? kVersion45 : kVersion20);
  PutLE16(header, entry.flags);
  PutLE16(header, static_cast<uint16_t>(method));
  PutLE16(header, 0);                               // time
  PutLE16(header, 0);                               // date
  PutLE32(header, 0);                               // CRC-32, in the descriptor
  PutLE32(header, entry.zip64_local ? kMax32 : 0);  // compressed size
  PutLE32(header, entry.zip64_local ? kMax32 : 0);  // uncompressed size
  PutLE16(header, static_cast<uint16_t>(name.size()));
  // The 20 bytes are a 2-byte id, a 2-byte length and two 8-byte sizes; the length written inside
  // the field is 16 because it leaves out the first four.
  PutLE16(header, entry.zip64_local ? 20 : 0);  // extra field length
  Append(header, AsBytes(name));
  if (entry.zip64_local) {
    PutLE16(header, kZip64ExtraId);
    PutLE16(header, 16);
    PutLE64(header, 0);  // uncompressed size
    PutLE64(header, 0);  // compressed size
  }
  entry_ = std::move(entry);
  entry_open_ = true;
  return Emit(header);
}

Status ZipWriter::DeflateInto(ByteView data, int flush) {
  // Allocated at the first use, so a writer with only Store entries does without this buffer.
  if (zs_out_.empty()) zs_out_.resize(kBufferSize);
  EntryRecord& entry = entry_;
  // Slices keep avail_in within uInt; Z_FINISH is passed only with the last one.
  do {
    // For 2.5 GiB the slices are 1, 1 and 0.5 GiB, and only the last gets the caller's flush
    // value. Empty data still makes one pass, which FinishEntry relies on to end the stream.
    const size_t n = std::min(data.size(), kZlibSlice);
    const int slice_flush = n == data.size() ? flush : Z_NO_FLUSH;
    // zlib declares next_in without const by default, but deflate only reads from it.
    zs_.next_in = const_cast<Bytef*>(data.data());
    zs_.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      zs_.next_out = zs_out_.data();
      zs_.avail_out = static_cast<uInt>(zs_out_.size());
      rc = ::deflate(&zs_, slice_flush);
      // Z_BUF_ERROR is not a failure here. If the output exactly filled the buffer, the loop calls
      // deflate once more; that call may find nothing to do, produces 0 bytes and leaves avail_out
      // above zero, which ends the loop.
      if (rc == Z_STREAM_ERROR) return Fail(ZlibError("deflate", rc, zs_));
      const size_t produced = zs_out_.size() - zs_.avail_out;
      entry.compressed_size += produced;
      if (Status s = Emit(ByteView(zs_out_.data(), produced)); !s.ok()) return s;
    } while (zs_.avail_out == 0 || (slice_flush == Z_FINISH && rc != Z_STREAM_END));
    data = data.subspan(n);
  } while (!data.empty());
  return OkStatus();
}

Status ZipWriter::Write(ByteView data) {
  if (error_) return *error_;
  if (closed_) return Error("zip: writer is closed");
  if (!entry_open_) return Error("zip: write without an open entry");
  if (data.empty()) return OkStatus();
  EntryRecord& entry = entry_;
  // The CRC and the uncompressed size cover the data before compression; for Deflate the
  // compressed size is counted in DeflateInto, as output appears.
  entry.crc = ZipCrc32(entry.crc, data);
  entry.uncompressed_size += data.size();
  if (entry.method == ZipMethod::kDeflate) return DeflateInto(data, Z_NO_FLUSH);
  entry.compressed_size += data.size();
  return Emit(data);
}

Status ZipWriter::WriteFile(int fd, const std::string& path, uint64_t size, uint32_t crc) {
  if (error_) return *error_;
  if (closed_) return Error("zip: writer is closed");
  if (!entry_open_) return Error("zip: write without an open entry");
  if (entry_.method != ZipMethod::kStore) return Error("zip: a file goes only into a Store entry");
  if (Status s = CopyFileData(fd, path, size); !s.ok()) return s;
  // Joins the CRC of what the entry already held with that of the file, using only the file's
  // length. For an entry that was still empty the first CRC is 0 and the result is `crc` itself.
  entry_.crc = static_cast<uint32_t>(::crc32_combine(entry_.crc, crc, static_cast<z_off_t>(size)));
  return OkStatus();
}

Status ZipWriter::CopyFileData(int fd, const std::string& path, uint64_t size) {
  uint64_t done = 0;
  if (size > 0) {
    // SystemCopy writes to fd_ behind the buffer's back, so the buffered local header must reach
    // the file first or the data would land ahead of it.
    if (Status s = Flush(); !s.ok()) return s;
  }
  // The kernel's copy, in pieces of at most 1 GiB, until it fails for any reason (a file system
  // or file kind it cannot copy between, or a real fault); what is left is then read and written,
  // which reports a real fault as a read or a write error.
  while (done < size) {
    const auto piece = static_cast<int64_t>(std::min<uint64_t>(size - done, kZlibSlice));
    const int64_t n = SystemCopy(fd, fd_, piece);
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
    // These bytes bypass Emit, so the position is advanced here; without it, the offsets of all
    // later headers would be wrong.
    offset_ += static_cast<uint64_t>(n);
    entry_.compressed_size += static_cast<uint64_t>(n);
    entry_.uncompressed_size += static_cast<uint64_t>(n);
  }
  Bytes chunk;
  while (done < size) {
    // The cap keeps the read from going past `size`, so extra bytes at the end of a longer file
    // stay out of the entry.
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(size - done, kEntryCopyChunk)));
    auto n = ReadSome(fd, chunk);
    if (!n.ok()) return Fail(Error::Wrap("read " + path, n.error()));
    if (*n == 0) {
      return Fail(Error(fmt::format("read {}: ended after {} of {} bytes", path, done, size)));
    }
    if (Status s = EmitStored(ByteView(chunk.data(), *n)); !s.ok()) return s;
    done += *n;
  }
  return OkStatus();
}

Status ZipWriter::EmitStored(ByteView data) {
  entry_.compressed_size += data.size();
  entry_.uncompressed_size += data.size();
  return Emit(data);
}

Status ZipWriter::FinishEntry() {
  if (!entry_open_) return OkStatus();
  entry_open_ = false;
  // A reference, not a copy: the Z_FINISH pass below still adds to compressed_size, and both the
  // central header and the descriptor must see the final value.
  const EntryRecord& entry = entry_;
  if (entry.method == ZipMethod::kDeflate) {
    if (Status s = DeflateInto(ByteView(), Z_FINISH); !s.ok()) return s;
  }
  AppendCentralHeader(entry);
  Bytes descriptor;
  PutLE32(descriptor, kDataDescriptorSignature);
  PutLE32(descriptor, entry.crc);
  if (entry.zip64_local || SizesNeedZip64(entry.compressed_size, entry.uncompressed_size)) {
    PutLE64(descriptor, entry.compressed_size);
    PutLE64(descriptor, entry.uncompressed_size);
  } else {
    PutLE32(descriptor, static_cast<uint32_t>(entry.compressed_size));
    PutLE32(descriptor, static_cast<uint32_t>(entry.uncompressed_size));
  }
  return Emit(descriptor);
}

// Sizes and offset are widened independently: a small entry past 4 GiB gets 8 bytes of ZIP64 data,
// a large one near the start 16, and one with both 24. An entry announced as ZIP64 keeps wide
// sizes even when small, so that they agree with its descriptor. Must run once per entry, because
// it also counts it.
void ZipWriter::AppendCentralHeader(const EntryRecord& entry) {
  const bool zip64_sizes =
      entry.zip64_local || SizesNeedZip64(entry.compressed_size, entry.uncompressed_size);
  const bool zip64_offset = NeedsZip64(entry.offset);
  // The ZIP64 extra field holds, in this fixed order, only the values whose 32-bit fields carry
  // the sentinel.
  const auto zip64_data = static_cast<uint16_t>((zip64_sizes ? 16 : 0) + (zip64_offset ? 8 : 0));
  const auto extra_size = static_cast<uint16_t>(zip64_data > 0 ? 4 + zip64_data : 0);
  PutLE32(central_, kCentralHeaderSignature);
  PutLE16(central_, kVersionMadeBy);
  PutLE16(central_, extra_size == 0 ? kVersion20 : kVersion45);
  PutLE16(central_, entry.flags);
  PutLE16(central_, static_cast<uint16_t>(entry.method));
  PutLE16(central_, 0);  // time
  PutLE16(central_, 0);  // date
  PutLE32(central_, entry.crc);
  PutLE32(central_, zip64_sizes ? kMax32 : static_cast<uint32_t>(entry.compressed_size));
  PutLE32(central_, zip64_sizes ? kMax32 : static_cast<uint32_t>(entry.uncompressed_size));
  PutLE16(central_, static_cast<uint16_t>(entry.name.size()));
  PutLE16(central_, extra_size);
  PutLE16(central_, 0);  // comment length
  PutLE16(central_, 0);  // disk number start
  PutLE16(central_, 0);  // internal attributes
  PutLE32(central_, 0);  // external attributes
  PutLE32(central_, zip64_offset ? kMax32 : static_cast<uint32_t>(entry.offset));
  Append(central_, AsBytes(entry.name));
  if (extra_size > 0) {
    PutLE16(central_, kZip64ExtraId);
    PutLE16(central_, zip64_data);
    if (zip64_sizes) {
      // The uncompressed size comes first here, the reverse of the 32-bit fields and of the
      // descriptor.
      PutLE64(central_, entry.uncompressed_size);
      PutLE64(central_, entry.compressed_size);
    }
    if (zip64_offset) PutLE64(central_, entry.offset);
  }
  ++entry_count_;
}

Status ZipWriter::Close() {
  if (error_) return *error_;
  if (closed_) return Error("zip: writer is closed");
  if (Status s = FinishEntry(); !s.ok()) return s;
  closed_ = true;
  if (zs_ready_) {
    ::deflateEnd(&zs_);
    // Tells the destructor that the stream is already released.
    zs_ready_ = false;
  }

  const uint64_t directory_offset = offset_;
  if (Status s = Emit(central_); !s.ok()) return s;
  central_ = Bytes();
  // Emit advanced offset_ by the directory's length. With entries ending at 120 and 105 bytes of
  // headers, the directory is recorded as 105 bytes at 120.
  const uint64_t directory_size = offset_ - directory_offset;
  const uint64_t count = entry_count_;

  Bytes end;
  const bool zip64_end =
      count >= kMax16 || NeedsZip64(directory_size) || NeedsZip64(directory_offset);
  if (zip64_end) {
    const uint64_t zip64_end_offset = offset_;
    PutLE32(end, kZip64EndSignature);
    // The count leaves out the signature and this field: 2 + 2 for the versions, 4 + 4 for the
    // disks and four 8-byte values make 44.
    PutLE64(end, 44);  // size of the rest of this record
    PutLE16(end, kVersionMadeBy);
    PutLE16(end, kVersion45);
    PutLE32(end, 0);  // this disk
    PutLE32(end, 0);  // disk with the central directory
    PutLE64(end, count);
    PutLE64(end, count);
    PutLE64(end, directory_size);
    PutLE64(end, directory_offset);
    PutLE32(end, kZip64LocatorSignature);
    PutLE32(end, 0);  // disk with the ZIP64 end record
    PutLE64(end, zip64_end_offset);
    PutLE32(end, 1);  // total disks
  }
  PutLE32(end, kEndSignature);
  PutLE16(end, 0);  // this disk
  PutLE16(end, 0);  // disk with the central directory
  // Each classic field is replaced on its own: 70,000 entries in a small archive give 0xFFFF for
  // the count but the real directory size and offset.
  const uint16_t count16 = count >= kMax16 ? 0xFFFF : static_cast<uint16_t>(count);
  PutLE16(end, count16);
  PutLE16(end, count16);
  PutLE32(end, NeedsZip64(directory_size) ? kMax32 : static_cast<uint32_t>(directory_size));
  PutLE32(end, NeedsZip64(directory_offset) ? kMax32 : static_cast<uint32_t>(directory_offset));
  PutLE16(end, 0);  // comment length
  if (Status s = Emit(end); !s.ok()) return s;
  // A small archive may reach the descriptor only here, so Close can be the first call to report a
  // full disk.
  return Flush();
}

Status WriteStoredZipEntry(ZipWriter& zw, std::string_view name, ByteView data) {
  if (Status s = zw.CreateEntry(name, ZipMethod::kStore, data.size()); !s.ok()) return s;
  return zw.Write(data);
}

Status WriteDeflatedZipEntry(ZipWriter& zw, std::string_view name, ByteView data) {
  if (Status s = zw.CreateEntry(name, ZipMethod::kDeflate, data.size()); !s.ok()) return s;
  return zw.Write(data);
}

Status WriteStoredZipFileEntry(ZipWriter& zw, std::string_view name, const std::string& path,
                               uint64_t size, uint32_t crc) {
  int64_t actual = 0;
  auto opened = OpenRegularFile(path, &actual);
  if (!opened.ok()) return opened.error();
  const ScopedFd fd = std::move(opened).value();
  // Checked before CreateEntry, so a mismatch leaves the previous entry open and the writer
  // unchanged. If the file shrinks after this check, WriteFile reports it.
  if (static_cast<uint64_t>(actual) != size) {
    return Error(fmt::format("{}: holds {} bytes, not {}", path, actual, size));
  }
  if (Status s = zw.CreateEntry(name, ZipMethod::kStore, size); !s.ok()) return s;
  return zw.WriteFile(fd.get(), path, size, crc);
}

// Reads to the end of the file, whatever size was announced. A read error is returned without
// being recorded in the writer, unlike one in WriteFile, so later calls on the writer would still
// go through. *read_failed is only ever set to true; the caller must clear it beforehand.
Status CopyFileIntoZipEntry(ZipWriter& zw, int fd, const std::string& path, bool* read_failed) {
  Bytes chunk(kEntryCopyChunk);
  for (;;) {
    auto n = ReadSome(fd, chunk);
    if (!n.ok()) {
      if (read_failed != nullptr) *read_failed = true;
      return Error::Wrap("read " + path, n.error());
    }
    if (*n == 0) return OkStatus();
    if (Status s = zw.Write(ByteView(chunk.data(), *n)); !s.ok()) return s;
  }
}

Status WriteStoredZipFileEntry(ZipWriter& zw, std::string_view name, const std::string& path) {
  int64_t size = 0;
  auto opened = OpenRegularFile(path, &size);
  if (!opened.ok()) return opened.error();
  const ScopedFd fd = std::move(opened).value();
  // The size only selects the header form. If the file grows meanwhile, the added bytes are stored
  // too and Write counts them.
  if (Status s = zw.CreateEntry(name, ZipMethod::kStore, static_cast<uint64_t>(size)); !s.ok()) {
    return s;
  }
  return CopyFileIntoZipEntry(zw, fd.get(), path);
}

}  // namespace marlin
