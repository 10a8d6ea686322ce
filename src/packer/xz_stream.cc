/*
 * Produces .xz streams in two ways, compressed by liblzma or stored in uncompressed LZMA2 chunks,
 * and passes them to a ByteSink. XzEncoder sends both Write and Finish through one loop around
 * lzma_code, which empties a fixed output buffer into the sink. XzStoredWriter builds the
 * container itself: Start writes the headers, Write gathers input into chunks, and Finish adds the
 * end marker, check, index and footer from the running totals. In both, a non-null out_ marks an
 * open stream, so Start must come first and a completed Finish closes it.
 */
#include "packer/xz_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace marlin {
namespace {

constexpr size_t kOutputChunk = 64 * 1024;
constexpr size_t kStoredChunkMax = 64 * 1024;  // LZMA2's largest uncompressed chunk
constexpr size_t kChunkHeader = 3;             // control byte, then size - 1 (big-endian)
// An LZMA2 decoder rejects a stream whose first chunk does not reset the dictionary; later chunks
// use the other value.
constexpr uint8_t kStoredResetDict = 0x01;
constexpr uint8_t kStoredKeepDict = 0x02;
constexpr uint8_t kLzma2End = 0x00;

constexpr lzma_check kCheck = LZMA_CHECK_CRC32;
// Must match kCheck, and so must the CRC-32 that XzStoredWriter computes and appends by hand: the
// index records a block size that includes these bytes.
constexpr size_t kCheckSize = 4;

Error LzmaError(lzma_ret ret) {
  if (ret == LZMA_MEM_ERROR) return kErrXzOutOfMemory;
  return Error(LzmaErrorText(ret));
}

// The one-filter chain of a stream; `options` must outlive its use.
struct FilterChain {
  explicit FilterChain(lzma_options_lzma* options) {
    filters[0] = {LZMA_FILTER_LZMA2, options};
    // liblzma reads the array up to this id, so the terminator must follow the last real filter.
    filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
  }
  lzma_filter filters[2];
};

}  // namespace

const Error kErrXzOutOfMemory(LzmaErrorText(LZMA_MEM_ERROR));

Result<lzma_options_lzma> Lzma2OptionsForPreset(XzPreset preset) {
  lzma_options_lzma options;
  const uint32_t flags =
      static_cast<uint32_t>(preset.preset) | (preset.extreme ? LZMA_PRESET_EXTREME : 0);
  // lzma_lzma_preset returns true on failure. It also fills in the options, so the overrides below
  // have to come after it.
  if (lzma_lzma_preset(&options, flags)) {
    return Error(fmt::format("xz preset {} is not supported", XzPresetValue(preset)));
  }
  options.lc = 2;
  options.lp = 0;
  options.pb = 0;
  return options;
}

std::string LzmaErrorText(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      // The wording comes from the C library, so it can differ between platforms.
      return fmt::format("{} (LZMA_MEM_ERROR)", std::strerror(ENOMEM));
    case LZMA_MEMLIMIT_ERROR:
      return "Memory usage limit reached (LZMA_MEMLIMIT_ERROR)";
    case LZMA_FORMAT_ERROR:
      return "File format not recognized (LZMA_FORMAT_ERROR)";
    case LZMA_OPTIONS_ERROR:
      return "Unsupported options (LZMA_OPTIONS_ERROR)";
    case LZMA_DATA_ERROR:
      return "Compressed data is corrupt (LZMA_DATA_ERROR)";
    case LZMA_BUF_ERROR:
      return "Unexpected end of input (LZMA_BUF_ERROR)";
    case LZMA_PROG_ERROR:
      return "Internal error (LZMA_PROG_ERROR)";
    default:
      return fmt::format("Internal error (liblzma code {})", static_cast<int>(ret));
  }
}

XzEncoder::XzEncoder(const lzma_allocator* allocator) { strm_.allocator = allocator; }

XzEncoder::~XzEncoder() { lzma_end(&strm_); }

// The allocator is saved because LZMA_STREAM_INIT would reset it to null, and later streams would
// then bypass it. Swapping buf_ with an empty one frees its capacity; Start sizes it again.
void XzEncoder::Release() {
  const lzma_allocator* allocator = strm_.allocator;
  lzma_end(&strm_);
  strm_ = LZMA_STREAM_INIT;
  strm_.allocator = allocator;
  out_ = nullptr;
  Bytes().swap(buf_);
}

Status XzEncoder::Start(XzPreset preset, ByteSink& out, uint32_t dict_size_cap) {
  auto options = Lzma2OptionsForPreset(preset);
  if (!options.ok()) return options.error();
  if (dict_size_cap != 0) {
    // The cap can only lower the preset's dictionary, and not below liblzma's 4 KiB minimum. With
    // an 8 MiB preset, a cap of 1 MiB gives 1 MiB, 64 MiB leaves 8 MiB, and 100 bytes gives 4096.
    options->dict_size = std::clamp(dict_size_cap, LZMA_DICT_SIZE_MIN, options->dict_size);
  }
  FilterChain chain(&options.value());
  // Initialising a stream that was used before keeps its allocations where it can.
  const lzma_ret ret = lzma_stream_encoder(&strm_, chain.filters, kCheck);
  // Cleared before the check so that, after a failed initialisation, Write reports a missing
  // stream instead of using the previous sink.
  out_ = nullptr;
  if (ret != LZMA_OK) return LzmaError(ret);
  out_ = &out;
  if (buf_.size() != kOutputChunk) buf_.resize(kOutputChunk);
  // Set for each stream, which also drops output left in the buffer by an abandoned one.
  strm_.next_out = buf_.data();
  strm_.avail_out = buf_.size();
  return OkStatus();
}

Status XzEncoder::Write(ByteView in) { return Run(in, LZMA_RUN); }

Status XzEncoder::Finish() {
  Status s = Run({}, LZMA_FINISH);
  out_ = nullptr;
  return s;
}

// Feeds `in` to liblzma until the action is complete. LZMA_RUN ends once the input is consumed,
// though output may still wait in buf_ or inside liblzma; LZMA_FINISH ends only at
// LZMA_STREAM_END. An error from liblzma or the sink clears out_, so the stream cannot be
// continued.
Status XzEncoder::Run(ByteView in, lzma_action action) {
  if (out_ == nullptr) return Error("xz encoder used without a stream");
  strm_.next_in = in.data();
  strm_.avail_in = in.size();
  for (;;) {
    const lzma_ret ret = lzma_code(&strm_, action);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      out_ = nullptr;
      return LzmaError(ret);
    }
    // Output leaves in full pieces; what is left over waits for more, or for the stream's end.
    const bool done = ret == LZMA_STREAM_END || (action == LZMA_RUN && strm_.avail_in == 0);
    // The second condition sends the final partial piece but no empty one: with 65000 of 65536
    // bytes free at the end, 536 are written.
    if (strm_.avail_out == 0 || (ret == LZMA_STREAM_END && strm_.avail_out != buf_.size())) {
      const size_t n = buf_.size() - strm_.avail_out;
      if (Status s = out_->Write(ByteView(buf_.data(), n)); !s.ok()) {
        out_ = nullptr;
        return s;
      }
      strm_.next_out = buf_.data();
      strm_.avail_out = buf_.size();
    }
    if (done) return OkStatus();
  }
}

Status XzStoredWriter::Start(uint32_t dict_size, ByteSink& out) {
  out_ = &out;
  first_chunk_ = true;
  data_size_ = 0;
  uncompressed_ = 0;
  crc_ = 0;
  chunk_.clear();
  chunk_.reserve(kChunkHeader + kStoredChunkMax);
  // Reserves the 3 header bytes, which FlushChunk fills in once the data length is known.
  chunk_.resize(kChunkHeader);

  // Stream header: magic, version-0 flags with the check type, CRC-32 of the flags.
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = kCheck;
  uint8_t head[LZMA_STREAM_HEADER_SIZE + LZMA_BLOCK_HEADER_SIZE_MAX];
  if (lzma_ret ret = lzma_stream_header_encode(&flags, head); ret != LZMA_OK) {
    return LzmaError(ret);
  }
  // One block header without sizes, as a streaming encoder writes it: the filter chain is the
  // LZMA2 filter, whose only property is the dictionary size.
  lzma_options_lzma options;
  std::memset(&options, 0, sizeof options);
  options.dict_size = std::max(dict_size, LZMA_DICT_SIZE_MIN);
  FilterChain chain(&options);
  lzma_block block{};
  block.version = 0;
  block.check = kCheck;
  block.compressed_size = LZMA_VLI_UNKNOWN;
  block.uncompressed_size = LZMA_VLI_UNKNOWN;
  block.filters = chain.filters;
  // Sets block.header_size, which the encode call below requires.
  if (lzma_ret ret = lzma_block_header_size(&block); ret != LZMA_OK) return LzmaError(ret);
  if (lzma_ret ret = lzma_block_header_encode(&block, head + LZMA_STREAM_HEADER_SIZE);
      ret != LZMA_OK) {
    return LzmaError(ret);
  }
  // Kept for Finish, since the index entry counts the block header too.
  header_size_ = block.header_size;
  return out_->Write(ByteView(head, LZMA_STREAM_HEADER_SIZE + header_size_));
}

Status XzStoredWriter::Write(ByteView in) {
  if (out_ == nullptr) return Error("stored xz writer used without a stream");
  crc_ = lzma_crc32(in.data(), in.size(), crc_);
  uncompressed_ += in.size();
  while (!in.empty()) {
    const size_t room = kChunkHeader + kStoredChunkMax - chunk_.size();
    const size_t take = std::min(room, in.size());
    chunk_.insert(chunk_.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(take));
    in = in.subspan(take);
    // Flushing as soon as the chunk is full keeps `room` above zero on the next pass; otherwise
    // the loop would make no progress. An input of 65537 bytes sends one full chunk and leaves 1
    // byte for Finish.
    if (chunk_.size() == kChunkHeader + kStoredChunkMax) {
      if (Status s = FlushChunk(); !s.ok()) return s;
    }
  }
  return OkStatus();
}

Status XzStoredWriter::FlushChunk() {
  const size_t n = chunk_.size() - kChunkHeader;
  // The size field holds n - 1, so an empty chunk cannot be expressed.
  if (n == 0) return OkStatus();
  chunk_[0] = first_chunk_ ? kStoredResetDict : kStoredKeepDict;
  // 65536 bytes are stored as FF FF, 4000 as 0F 9F and 1 as 00 00.
  chunk_[1] = static_cast<uint8_t>((n - 1) >> 8);
  chunk_[2] = static_cast<uint8_t>(n - 1);
  first_chunk_ = false;
  data_size_ += chunk_.size();
  Status s = out_->Write(chunk_);
  chunk_.resize(kChunkHeader);
  return s;
}

Status XzStoredWriter::Finish() {
  if (out_ == nullptr) return Error("stored xz writer used without a stream");
  if (Status s = FlushChunk(); !s.ok()) return s;

  // End marker, zero padding to a multiple of four, then the check of the uncompressed data.
  Bytes tail = {kLzma2End};
  data_size_ += 1;
  // The outer % 4 turns a padding of 4 into 0. One input byte gives 3 + 1 + 1 = 5 bytes and 3
  // zeros; a full chunk gives 65540 and none. The block header is already a multiple of four, so
  // it need not be counted.
  tail.resize(tail.size() + (4 - data_size_ % 4) % 4, 0);
  PutLE32(tail, crc_);

  // The index of the one block, then the footer that points back at it.
  const lzma_vli unpadded = header_size_ + data_size_ + kCheckSize;
  auto index_end = [](lzma_index* i) { lzma_index_end(i, nullptr); };
  std::unique_ptr<lzma_index, decltype(index_end)> index(lzma_index_init(nullptr), index_end);
  if (index == nullptr) return LzmaError(LZMA_MEM_ERROR);
  if (lzma_ret ret = lzma_index_append(index.get(), nullptr, unpadded, uncompressed_);
      ret != LZMA_OK) {
    return LzmaError(ret);
  }
  const size_t index_size = static_cast<size_t>(lzma_index_size(index.get()));
  const size_t at = tail.size();
  tail.resize(at + index_size + LZMA_STREAM_HEADER_SIZE);
  size_t pos = at;
  // The limit at + index_size keeps the index out of the space reserved for the footer.
  if (lzma_ret ret = lzma_index_buffer_encode(index.get(), tail.data(), &pos, at + index_size);
      ret != LZMA_OK) {
    return LzmaError(ret);
  }
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = kCheck;
  // Lets a reader starting from the end of the stream find the index, so it must equal the encoded
  // index size.
  flags.backward_size = index_size;
  if (lzma_ret ret = lzma_stream_footer_encode(&flags, tail.data() + at + index_size);
      ret != LZMA_OK) {
    return LzmaError(ret);
  }
  Status s = out_->Write(tail);
  out_ = nullptr;
  return s;
}

}  // namespace marlin
