// A streaming ZIP writer for the parts. Entries are written one after another straight to a file
// descriptor: a local header with zero CRC and sizes (general flag bit 3), the data, then a data
// descriptor; the central directory and the end records follow on Close. An entry's central
// directory header is encoded as soon as the entry is finished and kept, as bytes, until Close:
// about 46 bytes plus the name per entry, never its data.
//
// Layout of one entry (all integers little-endian):
//   local header   signature 0x04034b50, version needed, flags, method, DOS time 0, DOS date 0,
//                  CRC 0, compressed size 0, uncompressed size 0, name length, extra length 0,
//                  name (a ZIP64 local header differs, see below)
//   data           stored bytes, or raw Deflate (level 5)
//   descriptor     signature 0x08074b50, CRC-32, compressed size, uncompressed size; the sizes
//                  are 8 bytes each when the entry is ZIP64, 4 bytes otherwise
// Central directory header: signature 0x02014b50, version made by 20 (host 0, MS-DOS), version
// needed, flags, method, time 0, date 0, CRC, sizes, name length, extra length, comment length 0,
// disk 0, internal attributes 0, external attributes 0, local header offset, name, then the ZIP64
// extended information extra field (id 0x0001) when one of the entry's values does not fit.
// End of central directory record, preceded by the ZIP64 end of central directory record and its
// locator when the entry count, the directory's size or its offset does not fit. No comment.
//
// ZIP64. A 32-bit field holding 0xFFFFFFFF (16-bit: 0xFFFF) means "see the ZIP64 record", so a
// value is moved to a ZIP64 record as soon as it reaches that sentinel, not only past it.
//   - Sizes, known in advance: an entry created with a size that reaches 0xFFFFFFFF (for Deflate:
//     whose worst-case compressed size does) gets a ZIP64 local header: version 45, both size
//     fields 0xFFFFFFFF and a ZIP64 extra field holding the two sizes as zero (they follow in the
//     descriptor). Its descriptor has 8-byte sizes, and its central directory header carries both
//     sizes in a ZIP64 extra field, even if fewer bytes than announced were written. Streaming
//     readers, which see only the local header, learn from it that the descriptor is the 24-byte
//     one.
//   - Sizes, not known in advance: an entry that turns out to reach 0xFFFFFFFF after a classic
//     local header (version 20, no extra field) gets the 8-byte descriptor and the ZIP64 central
//     directory fields all the same. Readers that go by the central directory (Python's zipfile,
//     unzip, bsdtar on a file) read it; a streaming reader that decides the descriptor's width
//     from the local header alone (libarchive on a pipe) does not. Pass the size when it is known:
//     the entry writers below always do.
//   - Offset: an entry whose local header starts at or past 0xFFFFFFFF gets its offset in the
//     ZIP64 extra field of its central directory header. That is known when the entry starts, so
//     its local header already says version 45. Its descriptor keeps 4-byte sizes unless the sizes
//     need 8.
//   - Version needed is 45 for every entry that has a ZIP64 field anywhere, 20 otherwise.
//   - The end records: a ZIP64 end of central directory record and locator when the entry count
//     reaches 0xFFFF or the directory's size or offset reaches 0xFFFFFFFF; the classic record
//     then holds the sentinel in each field that does not fit.
//
// The UTF-8 flag (bit 11) is set when the name is valid UTF-8 and holds a character below 0x20,
// above 0x7D or equal to 0x5C: a name made only of printable ASCII other than backslash and tilde
// reads the same in the common legacy code pages and is left unflagged, and a name that is not
// UTF-8 at all cannot claim to be.
//
// Errors. Every write is checked; the first failure is kept and every later call returns it. An
// entry whose data could not be supplied in full (a read error in WriteStoredZipFileEntry) holds
// what was written of it once the next CreateEntry or Close finishes it: the caller discards the
// archive after any error.
// Not thread-safe: one thread at a time per writer.
#ifndef MARLIN_PACKER_ZIP_WRITER_H_
#define MARLIN_PACKER_ZIP_WRITER_H_

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace marlin {

enum class ZipMethod : uint16_t { kStore = 0, kDeflate = 8 };

class ZipWriter {
 public:
  // `fd` is open for writing and positioned at 0. The writer does not own it: the caller closes
  // it after Close (and flushes it to disk if needed).
  explicit ZipWriter(int fd);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();  // frees the compressor; writes nothing

  // Finishes the open entry, if any, and starts a new one. `size`, when known, is the number of
  // bytes the caller will Write (uncompressed); it only decides whether the local header is a
  // ZIP64 one, the recorded sizes are always the real ones. Errors: a name longer than 65,535
  // bytes, a method other than Store or Deflate, a failed write.
  Status CreateEntry(std::string_view name, ZipMethod method,
                     std::optional<uint64_t> size = std::nullopt);

  // Appends to the open entry. Error when no entry is open or the writer is closed.
  Status Write(ByteView data);

  // Appends `size` bytes of the open file `fd` (named `path` in errors), from its current
  // offset, to the open Store entry. `crc` is their CRC-32, which the caller already has: the
  // writer does not read them to compute it, and the kernel copies them (copy_file_range) where
  // it can, so that they never pass through this process. Where it cannot, they are read and
  // written. A file that ends early is an error ("read <path>: ended after N of M bytes"); a
  // wrong `crc` is not detected, and makes an archive whose readers report the entry as damaged.
  Status WriteFile(int fd, const std::string& path, uint64_t size, uint32_t crc);

  // Finishes the last entry and writes the central directory and the end records. The writer
  // cannot be used afterwards; a second Close is an error.
  Status Close();

  // The bytes handed to the file descriptor so far: those still in the writer's buffer are not
  // counted.
  uint64_t written() const { return offset_ - buffer_.size(); }

 private:
  struct EntryRecord {
    std::string name;
    uint16_t flags = 0;
    ZipMethod method = ZipMethod::kStore;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t offset = 0;
    bool zip64_local = false;  // the local header announced ZIP64 sizes
  };

  Status FinishEntry();
  Status CopyFileData(int fd, const std::string& path, uint64_t size);
  Status EmitStored(ByteView data);  // entry data whose CRC is accounted for elsewhere
  void AppendCentralHeader(const EntryRecord& entry);
  Status DeflateInto(ByteView data, int flush);
  Status Emit(ByteView data);  // buffered write to fd_
  Status Flush();
  Status Fail(Error error);  // records the first error and returns it

  int fd_;
  Bytes buffer_;
  uint64_t offset_ = 0;  // bytes emitted so far (written or buffered)
  EntryRecord entry_;    // the open entry, or the last one
  bool entry_open_ = false;
  uint64_t entry_count_ = 0;  // finished entries
  Bytes central_;             // their central directory headers, in order
  bool closed_ = false;
  std::optional<Error> error_;

  // The Deflate stream of the open entry; initialised once, reset per entry.
  z_stream zs_{};
  bool zs_ready_ = false;
  Bytes zs_out_;
};

// One Store entry from bytes in memory.
Status WriteStoredZipEntry(ZipWriter& zw, std::string_view name, ByteView data);

// One Deflate entry (level 5) from bytes in memory.
Status WriteDeflatedZipEntry(ZipWriter& zw, std::string_view name, ByteView data);

// One Store entry streamed from the file at `path` in fixed-size chunks, never held whole. The
// file is opened before the entry is created, so a missing file adds no entry; its size at that
// moment is passed to CreateEntry. The file is closed
// on every path. Errors come back as they are: "open <path>: <system error>", "read <path>:
// <system error>", or the writer's own.
Status WriteStoredZipFileEntry(ZipWriter& zw, std::string_view name, const std::string& path);

// One Store entry holding the file at `path`, which holds `size` bytes whose CRC-32 is `crc` (see
// ZipWriter::WriteFile). A file of another size is an error, and adds no entry.
Status WriteStoredZipFileEntry(ZipWriter& zw, std::string_view name, const std::string& path,
                               uint64_t size, uint32_t crc);

// The CRC-32 that ZIP records, of `data` after the bytes whose CRC-32 is `crc` (0 to begin).
uint32_t ZipCrc32(uint32_t crc, ByteView data);

// Copies what is left of the open file `fd` (named `path` in errors) into the entry being
// written, in pieces. A read failure is "read <path>: <system error>" and sets *read_failed when
// given; a write failure is the writer's error.
Status CopyFileIntoZipEntry(ZipWriter& zw, int fd, const std::string& path,
                            bool* read_failed = nullptr);

}  // namespace marlin

#endif  // MARLIN_PACKER_ZIP_WRITER_H_
