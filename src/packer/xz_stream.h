// .xz streams made in this process with liblzma, in the two forms a bundle uses.
//
// XzEncoder compresses: it makes exactly the stream that
//   xz -T1 -c --check=crc32 --lzma2=preset=P,lc=2,lp=0,pb=0
// writes, because that command runs the same single-threaded liblzma stream encoder with one
// LZMA2 filter (the preset's options with lc=2, lp=0, pb=0) and a CRC-32 check.
//
// XzStoredWriter stores: the same container (stream header, one block, CRC-32, index, footer)
// around LZMA2 chunks that are all uncompressed, at most 64 KiB each, then the end marker. It is
// the shape xz itself writes for input it cannot compress, so every .xz reader takes it, and it
// costs no more than a copy and a CRC.
#ifndef MARLIN_PACKER_XZ_STREAM_H_
#define MARLIN_PACKER_XZ_STREAM_H_

#include <lzma.h>

#include <cstdint>
#include <string>

#include "base/byte_sink.h"
#include "base/bytes.h"
#include "base/error.h"
#include "packer/compression.h"

namespace marlin {

// The LZMA2 options of `preset`: the preset's own, then lc=2, lp=0, pb=0.
Result<lzma_options_lzma> Lzma2OptionsForPreset(XzPreset preset);

// What a liblzma return code means, in the words of the xz program, with the code's name:
// "Cannot allocate memory (LZMA_MEM_ERROR)".
std::string LzmaErrorText(lzma_ret ret);

// The error of an encoder or writer that liblzma could not give its memory (LZMA_MEM_ERROR), as
// every one of them returns it: tell it apart with Is() through any wrapping.
extern const Error kErrXzOutOfMemory;

class XzEncoder {
 public:
  // Every allocation of the encoder goes through `allocator` (null: malloc and free).
  explicit XzEncoder(const lzma_allocator* allocator = nullptr);
  ~XzEncoder();
  XzEncoder(const XzEncoder&) = delete;
  XzEncoder& operator=(const XzEncoder&) = delete;

  // Starts a new stream whose output goes to `out` (not owned) in pieces of up to 64 KiB. The
  // encoder keeps its tables from one stream to the next when their sizes allow it, so a worker
  // that reuses one encoder allocates them once. A non-zero `dict_size_cap` lowers the
  // dictionary: the output then differs from xz's, but not in size for inputs no larger than it.
  Status Start(XzPreset preset, ByteSink& out, uint32_t dict_size_cap = 0);
  Status Write(ByteView in);
  // Writes the rest of the stream: the last block, the index and the footer.
  Status Finish();
  // Gives back every allocation the encoder keeps between streams; the next Start allocates
  // afresh. A stream in progress is abandoned.
  void Release();

 private:
  Status Run(ByteView in, lzma_action action);

  lzma_stream strm_ = LZMA_STREAM_INIT;
  ByteSink* out_ = nullptr;
  Bytes buf_;
};

class XzStoredWriter {
 public:
  // Writes the stream header and the block header to `out` (not owned). The block header
  // declares an LZMA2 dictionary of `dict_size`, as the compressed stream of the same level
  // does, so a reader needs no more memory for one form than for the other.
  Status Start(uint32_t dict_size, ByteSink& out);
  Status Write(ByteView in);
  // Writes the last chunk, the end marker, the block's padding and CRC-32, the index and footer.
  Status Finish();

 private:
  Status FlushChunk();

  ByteSink* out_ = nullptr;
  Bytes chunk_;               // the chunk's 3-byte header, then its data
  bool first_chunk_ = true;   // the first chunk also resets the dictionary
  uint32_t header_size_ = 0;  // of the block header
  uint64_t data_size_ = 0;    // LZMA2 bytes of the block so far
  uint64_t uncompressed_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace marlin

#endif  // MARLIN_PACKER_XZ_STREAM_H_
