// Reading a part's ZIP: the end records (classic and ZIP64), the central directory, and each
// entry streamed out of the archive, Store or Deflate, with its size and CRC-32 checked as it is
// read.
//
// The reader takes what the part writer makes and refuses the rest, each with its own reason:
// encrypted entries, methods other than Store (0) and Deflate (8), a version needed above 4.5,
// entries that are directories, links or any other non-regular file (a name ending in "/", the
// DOS directory attribute, or a Unix file type other than regular in the external attributes),
// names that are empty, absolute, hold a backslash or a NUL byte, or have an empty, "." or ".."
// element, duplicate names, and archives spread over several disks. Every entry's local header
// and, with general flag bit 3, its data descriptor (signature, CRC-32, 4- or 8-byte sizes) are
// read when the archive is opened and must agree with the central directory: flags, method,
// time, date and name equal; CRC-32 and sizes in the local header either equal or zero (bit 3)
// or the ZIP64 sentinel. The archive must hold nothing between its central directory and its
// end records, and every entry (local header, data, descriptor) must lie before the central
// directory without overlapping another.
//
// Layout read (little-endian):
//   ... entries ... | central directory | [ZIP64 end record | ZIP64 locator] | end record [comment]
// A 32-bit field holding 0xFFFFFFFF (16-bit: 0xFFFF) takes its value from the ZIP64 extra field
// (id 0x0001: size, compressed size, offset, in that order, each present only when its field
// holds the sentinel) or from the ZIP64 end record. Other extra fields are skipped. A data
// descriptor has 8-byte sizes when the entry's sizes are ZIP64 ones in the central directory or
// its local header has a ZIP64 field, as the writer makes them; its signature is required.
//
// Errors are of two kinds. One that leaves the entries unknown (no end record, a damaged central
// directory, a multi-disk archive) fails Open. One that concerns a single entry (a refused name,
// a local header that disagrees) leaves that entry out of entries() and is kept in problems(),
// so that the other entries of a damaged part can still be listed, checked and restored. Data
// errors (CRC-32, sizes, corrupt or overlong Deflate data) show when the entry is read.
//
// Entry errors read "entry \"<name>\": <reason>" with control characters in the name escaped.
// Thread-safety: a ZipReader is not changed by reading; several ZipEntryReaders, each used by one
// thread, may read one ZipReader at the same time.
#ifndef MARLIN_READER_ZIP_READER_H_
#define MARLIN_READER_ZIP_READER_H_

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "reader/byte_source.h"

namespace marlin {

inline constexpr uint16_t kZipStored = 0;
inline constexpr uint16_t kZipDeflated = 8;

// One entry as the central directory describes it, with its values from ZIP64 fields applied.
struct ZipEntry {
  std::string name;  // the bytes of the central directory's name
  uint16_t method = kZipStored;
  uint16_t flags = 0;  // general-purpose bits (3: data descriptor, 11: UTF-8 name)
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;           // uncompressed
  uint64_t header_offset = 0;  // of the local header
  uint64_t data_offset = 0;    // of the first byte of data, after the local header
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint32_t external_attributes = 0;
  bool zip64 = false;  // a size or the offset came from a ZIP64 extra field
};

class ZipReader {
 public:
  // Opens the part at `path`. Errors: "open <path>: ..." and those of Open below.
  static Result<ZipReader> OpenFile(const std::string& path);

  // Reads the end records and the central directory of `source`, and every entry's local header
  // and data descriptor. Errors that fail it:
  //   "not a ZIP archive: no end of central directory record"
  //   "multi-disk ZIP archives are not supported"
  //   "ZIP64 end of central directory record is missing" (a sentinel in the end record, no
  //     locator), "ZIP64 end of central directory record is damaged" (not where its locator
  //     says, bad signature or size)
  //   "end of central directory records disagree"
  //   "central directory lies outside the archive"
  //   "central directory does not end where the end records begin"
  //   "central directory is too large" (past 1 GiB)
  //   "central directory is damaged at entry <i>" (a header's signature or lengths)
  //   "central directory holds <n> entries, the end record says <m>"
  //   and read errors of `source`.
  // Problems of single entries, kept in problems(), each "entry \"<name>\": " and then:
  //   "is encrypted", "unsupported compression method <m>", "needs ZIP version <v>",
  //   "is a directory", "is a symbolic link", "is not a regular file (external attributes <hex>)",
  //   "name is empty", "name is absolute", "name holds a backslash", "name holds a NUL byte",
  //   "name has a \"..\" element", "name has an empty or \".\" element", "duplicate name",
  //   "ZIP64 extra field is missing or damaged", "extra field is damaged",
  //   "stored entry's sizes differ (compressed <c>, size <s>)",
  //   "lies outside the archive" (local header, data or descriptor past the central directory),
  //   "overlaps entry \"<other>\"", "no local header at offset <o>",
  //   "local header does not match the central directory (<field>)",
  //   "data descriptor is missing or damaged",
  //   "data descriptor does not match the central directory".
  static Result<ZipReader> Open(std::unique_ptr<RandomAccessSource> source);

  ZipReader(ZipReader&&) noexcept = default;
  ZipReader& operator=(ZipReader&&) noexcept = default;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The entries that can be read, in central directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Why the other entries were left out, in central directory order.
  const std::vector<Error>& problems() const { return problems_; }
  // The readable entry named `name`, or null. Constant time.
  const ZipEntry* Find(const std::string& name) const;

  const RandomAccessSource& source() const { return *source_; }
  // Where the central directory lies, and whether the archive has ZIP64 end records.
  uint64_t central_directory_offset() const { return directory_offset_; }
  uint64_t central_directory_size() const { return directory_size_; }
  bool zip64_end() const { return zip64_end_; }

 private:
  explicit ZipReader(std::unique_ptr<RandomAccessSource> source) : source_(std::move(source)) {}
  Status ReadDirectory();

  std::unique_ptr<RandomAccessSource> source_;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, size_t> index_;  // entry name to its place in entries_
  std::vector<Error> problems_;
  uint64_t directory_offset_ = 0;
  uint64_t directory_size_ = 0;
  bool zip64_end_ = false;
};

// Streams one entry's uncompressed data. The ZipReader must outlive it (moving the ZipReader is
// fine: its source stays where it is). Read delivers at most the entry's declared size; at the
// end of the data it checks the sizes and the CRC-32 and returns 0, or the error, each
// "entry \"<name>\": " and then:
//   "CRC-32 mismatch (central directory <hex>, data <hex>)"
//   "data inflates past its declared size of <n> bytes" (nothing past the declared size is
//     inflated, whatever the compressed data would give)
//   "data ends after <got> of its declared <n> bytes"
//   "Deflate stream ends before its declared compressed size (<used> of <c> bytes)"
//   "Deflate stream does not end within its compressed size of <c> bytes"
//   "corrupt Deflate data: <zlib's text>"
//   and read errors of the archive.
class ZipEntryReader : public ByteSource {
 public:
  ZipEntryReader(const ZipReader& zip, const ZipEntry& entry);
  ~ZipEntryReader() override;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  Result<size_t> ReadStored(std::span<uint8_t> buf);
  Result<size_t> ReadDeflated(std::span<uint8_t> buf);
  Result<size_t> Finish();
  Error Fail(std::string_view reason);
  Error Fail(const Error& cause);

  const RandomAccessSource& source_;
  ZipEntry entry_;
  uint64_t read_offset_;  // next compressed byte in the archive
  uint64_t compressed_left_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
  std::unique_ptr<Error> error_;
  // Deflate only.
  z_stream zs_{};
  bool zs_ready_ = false;
  bool stream_end_ = false;
  Bytes in_;
};

}  // namespace marlin

#endif  // MARLIN_READER_ZIP_READER_H_
