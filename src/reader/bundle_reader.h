// Reading a song's .nkm bundle from a stream, for example straight out of its ZIP entry: the
// 8-byte header "NKMXZ01\n", then exactly one .xz stream (decoded by liblzma with a memory limit;
// its integrity check verified), whose content is a ustar archive of the song's files.
//
// The archive is read as the bundle writer makes it and nothing else is taken: ustar headers
// (magic "ustar\0", version "00") with a valid checksum; regular files ('0') only, each optionally
// preceded by one pax extended header ('x') whose "path" and "size" records replace the header's
// name and size (other records are ignored); payloads padded with zero bytes to 512; then the two
// zero blocks of the end marker, and nothing after them, nor after the .xz stream. Names must be
// a bare file name: not empty, not "." or "..", without "/" or a NUL byte. Two entries may have
// the same name (a song with two files of one file key); the reader does not check. A song is a
// handful of files, so a bundle of more than kMaxBundleFiles is refused as damaged: it could only
// be made to have its readers create, or keep track of, files by the hundred thousand.
//
// Not thread-safe: one thread at a time per reader.
#ifndef MARLIN_READER_BUNDLE_READER_H_
#define MARLIN_READER_BUNDLE_READER_H_

#include <lzma.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "reader/byte_source.h"

namespace marlin {

inline constexpr char kBundleMagic[] = "NKMXZ01\n";  // the first 8 bytes of every bundle
inline constexpr size_t kBundleMagicSize = 8;

// The decoder's memory limit: enough for the largest dictionary a bundle is made with (64 MiB at
// level 22) and the decoder's own state, and no more.
inline constexpr uint64_t kBundleDecoderMemoryLimit = uint64_t{96} << 20;

// The most files a bundle may hold.
inline constexpr size_t kMaxBundleFiles = 4096;

// One file of a bundle.
struct BundleEntry {
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since 1970
};

// Reads the files of a bundle one after another:
//   BundleReader bundle(in);
//   for (;;) {
//     auto entry = bundle.Next();          // error, or nullopt at the end
//     ...  bundle.Read(buf) ...            // the entry's payload, 0 at its end
//   }
// Next skips what is left of the previous payload (it is still decoded and checked). Only once
// Next has returned nullopt is the whole bundle known to be good: the end marker read, the .xz
// stream ended with its check verified, and `in` at its end (and thus checked, when `in` is a
// ZIP entry).
//
// Errors, the first of which every later call returns again:
//   bundle: "bundle is shorter than its 8-byte header", "bundle header is not NKMXZ01"
//   xz: "truncated xz stream", "corrupt xz stream (LZMA_DATA_ERROR)" (corrupt data, or a CRC or
//     size that does not match it), "not an xz stream (LZMA_FORMAT_ERROR)",
//     "xz stream uses unsupported options (LZMA_OPTIONS_ERROR)",
//     "xz stream needs <n> MiB of memory, more than the limit of <m> MiB (LZMA_MEMLIMIT_ERROR)",
//     "xz stream has no integrity check", "xz stream's integrity check is not supported",
//     "out of memory decoding the xz stream (LZMA_MEM_ERROR): <ENOMEM text>" (with ENOMEM, a
//     failure of this machine), "data after the xz stream"
//   tar, for a header at some offset of the archive, "tar header at offset <o>: " and then
//     "checksum mismatch", "not a ustar header", "size field is not a number",
//     "mtime field is not a number", "pax header is too large (<n> bytes)",
//     "pax header is damaged", "pax header is not followed by a file",
//     "global pax header is not supported";
//   tar, for a file, "tar entry \"<name>\": " and then
//     "is a hard link", "is a symbolic link", "is a directory",
//     "is a device or FIFO", "unsupported entry type '<c>'", "name is empty",
//     "name is absolute", "name has a \"..\" element", "name is \".\"",
//     "name has a folder part", "name holds a NUL byte",
//     "size <n> runs past the end of the archive", "padding is not zero";
//   tar, for the archive: "tar archive is truncated", "tar archive ends without its
//     end-of-archive marker", "tar end-of-archive marker is incomplete",
//     "data after the tar end-of-archive marker", and "bundle holds more than 4,096 files" in
//     place of the file after the kMaxBundleFiles-th;
//   and the errors of `in` as they are.
class BundleReader : public ByteSource {
 public:
  // `in` (not owned) must outlive the reader.
  explicit BundleReader(ByteSource& in, uint64_t memory_limit = kBundleDecoderMemoryLimit);
  ~BundleReader() override;
  BundleReader(const BundleReader&) = delete;
  BundleReader& operator=(const BundleReader&) = delete;

  // The next file, or nullopt once the bundle has ended well.
  Result<std::optional<BundleEntry>> Next();

  // Reads the payload of the file Next returned last; 0 at its end.
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  Status ReadMagic();
  Result<size_t> Decode(std::span<uint8_t> out);
  Status CheckNothingFollows();
  Result<bool> ReadBlock(uint8_t* block);
  Status ReadExact(std::span<uint8_t> out);
  Status SkipPayload();
  Result<std::optional<BundleEntry>> Finish();
  Error Fail(Error error);

  ByteSource& in_;
  uint64_t memory_limit_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool started_ = false;   // header read and decoder set up
  bool in_end_ = false;    // `in` returned 0
  bool xz_end_ = false;    // the .xz stream ended
  bool finished_ = false;  // Next returned nullopt
  Bytes in_buf_;
  uint64_t tar_offset_ = 0;  // decoded bytes so far
  size_t files_ = 0;         // files Next has returned
  BundleEntry entry_;
  uint64_t payload_left_ = 0;
  size_t padding_left_ = 0;
  std::unique_ptr<Error> error_;
};

// Calls `fn` for every file of the bundle in `in`, in order, with its payload as a stream; what
// `fn` leaves unread is skipped. Stops at the first error, of the bundle or of `fn`, and returns
// it.
using BundleEntryFn = std::function<Status(const BundleEntry& entry, ByteSource& payload)>;
Status ReadBundle(ByteSource& in, const BundleEntryFn& fn,
                  uint64_t memory_limit = kBundleDecoderMemoryLimit);

}  // namespace marlin

#endif  // MARLIN_READER_BUNDLE_READER_H_
