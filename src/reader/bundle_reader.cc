/*
 * Reads a bundle, a short magic followed by one xz stream that holds a ustar archive of regular
 * files, strictly forward and without seeking. Next() parses the headers up to the next file,
 * Read() hands out that file's payload, and the following Next() discards whatever was left
 * unread, so an entry's bytes must be taken before moving on. Archive bytes come through Decode(),
 * which refills in_buf_ from the source and runs the xz decoder straight into the buffer it is
 * given. Errors met by Next() or Read() are kept in error_, and later calls return the same one.
 * ReadBundle() drives the whole loop for a callback.
 */
#include "reader/bundle_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace marlin {
namespace {

// The tar unit: headers take one block, and payloads are padded with zeros to a multiple of it.
constexpr size_t kBlock = 512;
// Must be at least kBundleMagicSize, because ReadMagic() gathers the magic in a buffer of this
// size.
constexpr size_t kInputChunk = 64 * 1024;
// A pax header of a bundle holds a name and perhaps a size: a few hundred bytes.
constexpr uint64_t kMaxPaxHeader = 64 * 1024;

// Offsets of the ustar header fields used here.
constexpr size_t kNameField = 0, kNameSize = 100;
constexpr size_t kSizeField = 124, kMtimeField = 136, kNumberSize = 12;
constexpr size_t kChecksumField = 148, kChecksumSize = 8;
constexpr size_t kTypeField = 156;
constexpr size_t kMagicField = 257;
constexpr size_t kPrefixField = 345, kPrefixSize = 155;
// Split into two literals because "\000" in one piece would be read as a single octal escape.
constexpr char kUstarMagic[] =
    "ustar\0"
    "00";  // magic and version, 8 bytes

// Parses a zero-padded octal field: optional leading spaces, digits, then NULs or spaces.
std::optional<uint64_t> ParseOctal(const uint8_t* field, size_t width) {
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  // Each digit adds three bits: "644" goes through 6 and 52 to 420.
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Beyond this value the shift would push set bits out of the top. The 8- and 12-byte fields
    // read here cannot get that far.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
  }
  // A field of nothing but spaces or NULs is no number, rather than zero.
  if (digits == 0) return std::nullopt;
  for (; i < width; ++i) {
    if (field[i] != 0 && field[i] != ' ') return std::nullopt;
  }
  return value;
}

// Nineteen digits reach at most 10^19 - 1, which is below 2^64, so the loop needs no overflow
// check.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A name that fills its field has no terminating NUL, so the search stops at the width.
std::string FieldText(const uint8_t* field, size_t width) {
  const auto* p = reinterpret_cast<const char*>(field);
  return std::string(p, strnlen(p, width));
}

// True for an empty range, which Next() relies on when a pax body ends exactly on a block
// boundary.
bool AllZero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The records of a pax extended header that the reader uses.
struct PaxRecords {
  // Unset means that the value from the ustar header stays in force.
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};

// Parses "<len> <key>=<value>\n" records filling all of `data`.
std::optional<PaxRecords> ParsePax(std::string_view data) {
  PaxRecords records;
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto len = ParseDecimal(data.substr(0, space));
    // The length counts the whole record with its own digits, the space and the newline: "12
    // path=a.c\n" is 12 bytes. Requiring more than space + 1 keeps the size of the body below from
    // wrapping under zero.
    if (!len || *len <= space + 1 || *len > data.size()) return std::nullopt;
    const std::string_view record = data.substr(0, static_cast<size_t>(*len));
    if (record.back() != '\n') return std::nullopt;
    const std::string_view body = record.substr(space + 1, record.size() - space - 2);
    // The first '=' ends the key, so a value may hold further ones.
    const size_t eq = body.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string_view key = body.substr(0, eq), value = body.substr(eq + 1);
    // Other keys are skipped, and a repeated key overrides the earlier record.
    if (key == "path") {
      records.path = std::string(value);
    } else if (key == "size") {
      records.size = ParseDecimal(value);
      if (!records.size || *records.size > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    }
    data.remove_prefix(record.size());
  }
  return records;
}

// Why `name` cannot name a file of a bundle, or empty when it can.
std::string TarNameProblem(std::string_view name) {
  if (name.empty()) return "name is empty";
  if (name.front() == '/') return "name is absolute";
  // Checks the elements between slashes, including the empty one after a trailing slash. This runs
  // before the folder test, so "../a" is reported for its ".." and not for its folder.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "name has a \"..\" element";
    start = end + 1;
  }
  if (name == ".") return "name is \".\"";
  if (name.find('/') != std::string_view::npos) return "name has a folder part";
  if (name.find('\0') != std::string_view::npos) return "name holds a NUL byte";
  return "";
}

// Returns an empty string for a regular file, which old archives mark with a NUL type. Next()
// handles 'x' and 'g' before it asks here.
std::string TypeProblem(char type) {
  switch (type) {
    case '0':
    case '\0':
      return "";
    case '1':
      return "is a hard link";
    case '2':
      return "is a symbolic link";
    case '5':
      return "is a directory";
    case '3':
    case '4':
    case '6':
      return "is a device or FIFO";
    default:
      if (type >= 0x20 && type < 0x7F) return fmt::format("unsupported entry type '{}'", type);
      return fmt::format("unsupported entry type 0x{:02x}", static_cast<uint8_t>(type));
  }
}

Error XzError(lzma_ret ret, const lzma_stream& strm, uint64_t memory_limit) {
  constexpr uint64_t kMiB = 1 << 20;
  switch (ret) {
    // Decode() offers output space and refills the input until the source ends, so the decoder can
    // only get stuck when the stream stops early.
    case LZMA_BUF_ERROR:
      return Error("truncated xz stream");
    case LZMA_DATA_ERROR:
      return Error("corrupt xz stream (LZMA_DATA_ERROR)");
    case LZMA_FORMAT_ERROR:
      return Error("not an xz stream (LZMA_FORMAT_ERROR)");
    case LZMA_OPTIONS_ERROR:
      return Error("xz stream uses unsupported options (LZMA_OPTIONS_ERROR)");
    case LZMA_MEMLIMIT_ERROR:
      // The need is rounded up and the limit down: one byte over a 64 MiB limit reads as 65
      // against 64, not as two equal numbers.
      return Error(fmt::format(
          "xz stream needs {} MiB of memory, more than the limit of {} MiB (LZMA_MEMLIMIT_ERROR)",
          (lzma_memusage(&strm) + kMiB - 1) / kMiB, memory_limit / kMiB));
    case LZMA_MEM_ERROR:  // this machine's failure, not the bundle's: it carries ENOMEM
      return Error::Wrap("out of memory decoding the xz stream (LZMA_MEM_ERROR)",
                         Error::FromErrno(ENOMEM));
    case LZMA_NO_CHECK:
      return Error("xz stream has no integrity check");
    case LZMA_UNSUPPORTED_CHECK:
      return Error("xz stream's integrity check is not supported");
    default:
      return Error(fmt::format("xz decoder error {}", static_cast<int>(ret)));
  }
}

}  // namespace

// Reads nothing yet; the magic and the decoder setup wait for the first Next().
BundleReader::BundleReader(ByteSource& in, uint64_t memory_limit)
    : in_(in), memory_limit_(memory_limit) {}

BundleReader::~BundleReader() { lzma_end(&strm_); }

// Keeps the first error and returns that one, whatever is passed later. An error from Read()
// inside SkipPayload() therefore goes through here twice without changing.
Error BundleReader::Fail(Error error) {
  if (!error_) error_ = std::make_unique<Error>(std::move(error));
  return *error_;
}

Status BundleReader::ReadMagic() {
  in_buf_.resize(kInputChunk);
  size_t got = 0;
  // The source may deliver fewer bytes than asked for, so reads add up until the magic is
  // complete.
  while (got < kBundleMagicSize) {
    auto n = in_.Read(std::span(in_buf_).subspan(got));
    if (!n.ok()) return n.error();
    if (*n == 0) {
      in_end_ = true;
      return Error("bundle is shorter than its 8-byte header");
    }
    got += *n;
  }
  if (std::memcmp(in_buf_.data(), kBundleMagic, kBundleMagicSize) != 0) {
    return Error("bundle header is not NKMXZ01");
  }
  // With these flags the decoder reports a stream whose integrity check is absent or unknown, and
  // Decode() turns that into an error. Without them such data would be decoded unverified.
  const uint32_t flags = LZMA_TELL_NO_CHECK | LZMA_TELL_UNSUPPORTED_CHECK;
  if (const lzma_ret ret = lzma_stream_decoder(&strm_, memory_limit_, flags); ret != LZMA_OK) {
    return XzError(ret, strm_, memory_limit_);
  }
  // The reads above usually fetch more than the magic; the surplus is the start of the xz stream
  // and must reach the decoder.
  strm_.next_in = in_buf_.data() + kBundleMagicSize;
  strm_.avail_in = got - kBundleMagicSize;
  return OkStatus();
}

// Returns between 1 and out.size() bytes, or 0 once the stream has ended. An empty buffer also
// gives 0, so a caller that takes 0 for the end must pass room for at least one byte.
Result<size_t> BundleReader::Decode(std::span<uint8_t> out) {
  if (xz_end_ || out.empty()) return size_t{0};
  strm_.next_out = out.data();
  strm_.avail_out = out.size();
  for (;;) {
    // Refills only when the decoder has used up the chunk, since next_in points into in_buf_ and
    // an earlier read would overwrite unread input.
    if (strm_.avail_in == 0 && !in_end_) {
      auto n = in_.Read(in_buf_);
      if (!n.ok()) return n.error();
      in_end_ = *n == 0;
      strm_.next_in = in_buf_.data();
      strm_.avail_in = *n;
    }
    // LZMA_FINISH says that no input will follow, so a cut-off stream ends in LZMA_BUF_ERROR
    // instead of looping forever.
    const lzma_ret ret = lzma_code(&strm_, in_end_ ? LZMA_FINISH : LZMA_RUN);
    const size_t got = out.size() - strm_.avail_out;
    // Counts decompressed bytes. The loop goes round again only while got is 0, so nothing is
    // counted twice.
    tar_offset_ += got;
    if (ret == LZMA_STREAM_END) {
      xz_end_ = true;
      // Checked before the last bytes are handed out, so trailing data fails the very read that
      // completes the stream.
      if (Status s = CheckNothingFollows(); !s.ok()) return s.error();
      return got;
    }
    if (ret != LZMA_OK) return XzError(ret, strm_, memory_limit_);
    // The decoder can consume headers or other input without producing output; returning 0 then
    // would look like the end of the stream.
    if (got > 0) return got;
  }
}

// Looks at the input the decoder left over, then asks the source until it reports its end. A
// second xz stream or padding after the first is refused too.
Status BundleReader::CheckNothingFollows() {
  if (strm_.avail_in > 0) return Error("data after the xz stream");
  while (!in_end_) {
    auto n = in_.Read(in_buf_);
    if (!n.ok()) return n.error();
    if (*n > 0) return Error("data after the xz stream");
    in_end_ = true;
  }
  return OkStatus();
}

// An empty buffer succeeds at once, as ReadBlock() needs when its first Decode() already filled
// the block.
Status BundleReader::ReadExact(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = Decode(out.subspan(got));
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("tar archive is truncated");
    got += *n;
  }
  return OkStatus();
}

// False means that the stream ended exactly between two blocks. An end after 1 to 511 bytes is a
// truncation error instead.
Result<bool> BundleReader::ReadBlock(uint8_t* block) {
  auto n = Decode(std::span(block, kBlock));
  if (!n.ok()) return n.error();
  if (*n == 0) return false;
  if (Status s = ReadExact(std::span(block + *n, kBlock - *n)); !s.ok()) return s.error();
  return true;
}

Status BundleReader::SkipPayload() {
  uint8_t scratch[4096];
  // Goes through Read() because it lowers payload_left_ and turns an early end into an error, so
  // the loop cannot spin.
  while (payload_left_ > 0) {
    auto n = Read(scratch);
    if (!n.ok()) return n.error();
  }
  while (padding_left_ > 0) {
    const size_t n = std::min(padding_left_, sizeof scratch);
    if (Status s = ReadExact(std::span(scratch, n)); !s.ok()) return s;
    if (!AllZero(ByteView(scratch, n))) {
      return Error(fmt::format("tar entry \"{}\": padding is not zero",
                               EscapeControlCharacters(entry_.name)));
    }
    padding_left_ -= n;
  }
  return OkStatus();
}

Result<std::optional<BundleEntry>> BundleReader::Finish() {
  // After the end marker the archive, and with it the .xz stream, must end.
  uint8_t extra[1];
  // Asking for one more byte drives the decoder to the end of the xz stream, which also runs its
  // final checks. Zero blocks beyond the two of the marker count as data and fail.
  auto n = Decode(extra);
  if (!n.ok()) return Fail(n.error());
  if (*n > 0) return Fail(Error("data after the tar end-of-archive marker"));
  finished_ = true;
  return std::optional<BundleEntry>();
}

Result<std::optional<BundleEntry>> BundleReader::Next() {
  if (error_) return *error_;
  if (finished_) return std::optional<BundleEntry>();
  if (!started_) {
    if (Status s = ReadMagic(); !s.ok()) return Fail(s.error());
    started_ = true;
  } else if (Status s = SkipPayload(); !s.ok()) {
    return Fail(s.error());
  }

  // Holds the records of an 'x' header until the file header that they describe arrives in the
  // next round.
  std::optional<PaxRecords> pax;
  uint8_t h[kBlock];
  for (;;) {
    // Taken before the block is read, so that errors name the offset where the header starts.
    const uint64_t at = tar_offset_;
    auto header_error = [at](std::string_view reason) {
      return Error(fmt::format("tar header at offset {}: {}", at, reason));
    };
    auto read = ReadBlock(h);
    if (!read.ok()) return Fail(read.error());
    if (!*read) {
      return Fail(pax ? header_error("pax header is not followed by a file")
                      : Error("tar archive ends without its end-of-archive marker"));
    }
    if (AllZero(ByteView(h, kBlock))) {
      if (pax) return Fail(header_error("pax header is not followed by a file"));
      // The end marker is two zero blocks; a lone one is an error.
      auto second = ReadBlock(h);
      if (!second.ok()) return Fail(second.error());
      if (!*second || !AllZero(ByteView(h, kBlock))) {
        return Fail(Error("tar end-of-archive marker is incomplete"));
      }
      return Finish();
    }

    const auto checksum = ParseOctal(h + kChecksumField, kChecksumSize);
    uint32_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      // The checksum field itself counts as eight spaces, since the sum was formed before the
      // field was filled in.
      sum += (i >= kChecksumField && i < kChecksumField + kChecksumSize) ? ' ' : h[i];
    }
    if (!checksum || *checksum != sum) return Fail(header_error("checksum mismatch"));
    if (std::memcmp(h + kMagicField, kUstarMagic, 8) != 0) {
      return Fail(header_error("not a ustar header"));
    }
    const auto field_size = ParseOctal(h + kSizeField, kNumberSize);
    if (!field_size) return Fail(header_error("size field is not a number"));
    const char type = static_cast<char>(h[kTypeField]);

    if (type == 'x') {
      if (pax) return Fail(header_error("pax header is not followed by a file"));
      // Tested before the allocation below, which a header could otherwise make as large as its
      // size field allows.
      if (*field_size > kMaxPaxHeader) {
        return Fail(header_error(fmt::format("pax header is too large ({} bytes)", *field_size)));
      }
      const size_t size = static_cast<size_t>(*field_size);
      // Rounds up to whole blocks: 700 bytes leave 188 in the last block, so 324 are added to make
      // 1024. The outer modulo turns a full 512 into 0.
      Bytes data(size + (kBlock - size % kBlock) % kBlock);
      if (Status s = ReadExact(data); !s.ok()) return Fail(s.error());
      pax = ParsePax(AsChars(ByteView(data.data(), size)));
      if (!pax || !AllZero(ByteView(data).subspan(size))) {
        return Fail(header_error("pax header is damaged"));
      }
      continue;
    }
    if (type == 'g') return Fail(header_error("global pax header is not supported"));
    // Tested before the count goes up, so exactly kMaxBundleFiles files still pass. Pax headers
    // are not counted.
    if (files_ == kMaxBundleFiles) {
      return Fail(Error(fmt::format("bundle holds more than {} files",
                                    GroupThousands(static_cast<int64_t>(kMaxBundleFiles)))));
    }

    std::string name;
    if (pax && pax->path) {
      name = *pax->path;
    } else {
      name = FieldText(h + kNameField, kNameSize);
      const std::string prefix = FieldText(h + kPrefixField, kPrefixSize);
      // The slash joined in here makes TarNameProblem() refuse the entry, with the full name in
      // the message.
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Refers to `name` itself, so it must not be called after the name is moved into entry_.
    auto entry_error = [&name](std::string_view reason) {
      return Error(fmt::format("tar entry \"{}\": {}", EscapeControlCharacters(name), reason));
    };
    if (std::string p = TypeProblem(type); !p.empty()) return Fail(entry_error(p));
    if (std::string p = TarNameProblem(name); !p.empty()) return Fail(entry_error(p));
    const auto mtime = ParseOctal(h + kMtimeField, kNumberSize);
    if (!mtime || *mtime > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(header_error("mtime field is not a number"));
    }
    ++files_;
    entry_.name = std::move(name);
    // A pax size takes precedence over the header field, and both the payload and padding counts
    // follow from the result.
    entry_.size = pax && pax->size ? *pax->size : *field_size;
    entry_.mtime = static_cast<int64_t>(*mtime);
    payload_left_ = entry_.size;
    padding_left_ = static_cast<size_t>((kBlock - entry_.size % kBlock) % kBlock);
    return std::optional<BundleEntry>(entry_);
  }
}

Result<size_t> BundleReader::Read(std::span<uint8_t> buf) {
  if (error_) return *error_;
  if (payload_left_ == 0 || buf.empty()) return size_t{0};
  // Stops at the end of the payload, so the padding stays in the stream for SkipPayload() to
  // check.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), payload_left_));
  auto n = Decode(buf.first(want));
  if (!n.ok()) return Fail(n.error());
  // `want` is at least 1 here, so 0 can only mean that the archive ended inside the payload.
  if (*n == 0) {
    return Fail(Error(fmt::format("tar entry \"{}\": size {} runs past the end of the archive",
                                  EscapeControlCharacters(entry_.name), entry_.size)));
  }
  payload_left_ -= *n;
  return *n;
}

Status ReadBundle(ByteSource& in, const BundleEntryFn& fn, uint64_t memory_limit) {
  BundleReader bundle(in, memory_limit);
  for (;;) {
    auto entry = bundle.Next();
    if (!entry.ok()) return entry.error();
    if (!entry->has_value()) return OkStatus();
    // The callback may leave the payload partly or wholly unread. An error from it stops the loop
    // at once, so the rest of the archive goes unchecked; success means that Next() reached the
    // end marker and the end of the stream.
    if (Status s = fn(**entry, bundle); !s.ok()) return s;
  }
}

}  // namespace marlin
