/*
 * Turns an AXL1 to AXL6 payload back into the bytes it encodes. The head is checked first, and its
 * magic then picks one decoding method of a restorer built for that single call. That method takes
 * its fields in order from one shared reader, compares them with each other, and returns either
 * the rebuilt bytes or an error naming the first disagreement. The two line formats, the two
 * column formats and the byte code format build their output directly, while the block-sorted one
 * goes through the inverse move-to-front and inverse block sort steps.
 */
#include "prepack/lyric_unpack.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "prepack/lyric_byte_pack.h"

namespace marlin {
namespace {

constexpr std::string_view kLyricMagics[] = {"AXL1", "AXL2", "AXL3", "AXL4", "AXL5", "AXL6"};
constexpr std::string_view kLyricKind = "lyrics";
constexpr uint64_t kMinLines = 2;             // a line format is only written for text with CR LF
constexpr uint64_t kMaxAlphabet = 128;        // AXL3

// The bound is written as i + 1 < size because size - 1 would wrap around on an empty line. A CR
// or LF on its own is ordinary content and does not count.
bool HasCrLf(ByteView line) {
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] == '\r' && line[i + 1] == '\n') return true;
  }
  return false;
}

// Restores one payload. Each format's reader reads every field first, then checks what they say
// against each other before it builds the file.
class LyricRestorer {
 public:
  // The 5 bytes skipped are the four of the magic and the version byte, so the head has to be
  // accepted before a restorer is built: a shorter payload has no such subspan.
  LyricRestorer(std::string_view magic, ByteView payload, size_t max_size)
      : magic_(magic),
        payload_size_(payload.size()),
        in_(payload.subspan(5)),
        max_size_(max_size) {}

  // AXL4 has no branch of its own: it shares the last return with AXL6. A magic added to
  // kLyricMagics therefore needs a branch here too, or its payload would be read as plain columns.
  Result<Bytes> Run() {
    if (magic_ == "AXL1") return Lines();
    if (magic_ == "AXL2") return Dictionary();
    if (magic_ == "AXL3") return ByteCodes();
    if (magic_ == "AXL5") return BlockSorted();
    return Columns(/*deltas=*/magic_ == "AXL6");
  }

 private:
  Error Corrupt(std::string_view detail) const {
    return CorruptPayload(magic_, kLyricKind, detail);
  }

  // The reader's first fault, or bytes after the last field; nullopt when neither.
  std::optional<Error> ReadFault() const {
    // A failed read comes first, because after one the bytes still left say nothing about where
    // the last field ends.
    if (!in_.ok()) return Corrupt(in_.failure());
    if (!in_.AtEnd()) {
      return Corrupt(fmt::format("{} after the last field", CountOf(in_.remaining(), "byte")));
    }
    return std::nullopt;
  }

  std::optional<Error> CheckLineCount(uint64_t count, uint64_t at_least) const {
    if (count < at_least) {
      return Corrupt(
          fmt::format("{}; the format holds at least {}", CountOf(count, "line"), at_least));
    }
    return std::nullopt;
  }

  // `count` uvarint lengths that use up `section` exactly and add up to `total` bytes.
  Result<std::vector<size_t>> Lengths(ByteView section, uint64_t count, size_t total,
                                      const char* what) const {
    // Every length takes at least one byte: a count beyond that is refused before reserving.
    if (count > section.size()) {
      return Corrupt(fmt::format("{} claimed, but their lengths section holds {}",
                                 CountOf(count, what), CountOf(section.size(), "byte")));
    }
    std::vector<size_t> lengths;
    lengths.reserve(static_cast<size_t>(count));
    PayloadReader r(section);
    size_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t len = r.Uvarint("length");
      if (!r.ok()) return Corrupt(fmt::format("{} {}: {}", what, i, r.failure()));
      // sum never exceeds total, so the subtraction cannot wrap, whereas sum + len could for a
      // huge len. With 3 bytes of text and lengths 2 and 5, the second is compared with 3 - 2 = 1
      // and refused. Later code relies on this to cut the text without checking each slice again.
      if (len > total - sum) {
        return Corrupt(
            fmt::format("the {} lengths add up to more than the {} bytes of text", what, total));
      }
      sum += static_cast<size_t>(len);
      lengths.push_back(static_cast<size_t>(len));
    }
    if (!r.AtEnd()) {
      return Corrupt(
          fmt::format("{} after the last {} length", CountOf(r.remaining(), "byte"), what));
    }
    if (sum != total) {
      return Corrupt(fmt::format("the {} lengths add up to {}, but the text holds {} bytes", what,
                                 sum, total));
    }
    return lengths;
  }

  // The size of `count` lines of `text_bytes` bytes joined with CR LF, if within the limit.
  Result<size_t> JoinedSize(size_t text_bytes, uint64_t count) const {
    // count must be at least 1, or count - 1 wraps; callers run CheckLineCount first. Dividing the
    // room left by 2 avoids the overflow that doubling a large count could cause. With a limit of
    // 10 and 6 bytes of text, 3 lines pass (2 separators against 4 / 2) and 4 lines fail.
    if (text_bytes > max_size_ || (count - 1) > (max_size_ - text_bytes) / 2) {
      return Corrupt(
          fmt::format("the lyrics restore to more than the limit of {} bytes", max_size_));
    }
    return text_bytes + 2 * static_cast<size_t>(count - 1);
  }

  // Looking inside single lines is enough: a line ending in CR and a next line starting with LF
  // are kept apart by the CR LF written between them.
  std::optional<Error> CheckNoCrLf(ByteView line, size_t index, const char* what) const {
    if (HasCrLf(line)) return Corrupt(fmt::format("{} {} holds a CR LF", what, index));
    return std::nullopt;
  }

  // Cuts the text into consecutive slices by the stored lengths and joins them with CR LF. The
  // lengths have to pass Lengths before any slice is taken.
  Result<Bytes> Lines() {
    const uint64_t count = in_.Uvarint("line count");
    const ByteView lengths_section = in_.Section("lengths section");
    const ByteView text = in_.Section("text section");
    if (auto e = ReadFault()) return *e;
    if (auto e = CheckLineCount(count, kMinLines)) return *e;
    Result<std::vector<size_t>> lengths = Lengths(lengths_section, count, text.size(), "line");
    if (!lengths.ok()) return lengths.error();
    Result<size_t> size = JoinedSize(text.size(), count);
    if (!size.ok()) return size.error();

    Bytes out;
    out.reserve(*size);
    size_t at = 0;
    for (size_t i = 0; i < lengths->size(); ++i) {
      const ByteView line = text.subspan(at, (*lengths)[i]);
      if (auto e = CheckNoCrLf(line, i, "line")) return *e;
      // The separator goes before every line but the first, so a file ending in CR LF is stored
      // with an empty last line: "ab\r\n" is the two lines "ab" and "".
      if (i > 0) Append(out, AsBytes("\r\n"));
      Append(out, line);
      at += line.size();
    }
    return out;
  }

  // Stores each distinct line once and the file as a list of entry numbers. For "ab", "cd", "ab"
  // the entries are "ab" and "cd" and the indexes 0, 1, 0.
  Result<Bytes> Dictionary() {
    const uint64_t count = in_.Uvarint("line count");
    const uint64_t entry_count = in_.Uvarint("entry count");
    const ByteView lengths_section = in_.Section("entry lengths section");
    const ByteView text = in_.Section("entry text section");
    const ByteView indexes = in_.Section("line indexes section");
    if (auto e = ReadFault()) return *e;
    if (auto e = CheckLineCount(count, kMinLines)) return *e;
    if (entry_count == 0 || entry_count >= count) {
      return Corrupt(
          fmt::format("{} entries for {} lines; a dictionary holds at least one entry "
                      "and is only written when a line repeats",
                      entry_count, count));
    }
    // Each index takes at least one byte, so this bounds count by real payload bytes before
    // line_entries reserves room for it.
    if (count > indexes.size()) {
      return Corrupt(fmt::format("{} claimed, but their indexes section holds {}",
                                 CountOf(count, "line"), CountOf(indexes.size(), "byte")));
    }
    Result<std::vector<size_t>> lengths =
        Lengths(lengths_section, entry_count, text.size(), "entry");
    if (!lengths.ok()) return lengths.error();

    std::vector<ByteView> entries;
    entries.reserve(lengths->size());
    // The set and the entries list hold views into the payload, not copies, so the payload must
    // stay alive and unchanged until the output is built.
    std::unordered_set<std::string_view> distinct;
    distinct.reserve(lengths->size());
    size_t at = 0;
    for (size_t len : *lengths) {
      const ByteView entry = text.subspan(at, len);
      at += len;
      if (auto e = CheckNoCrLf(entry, entries.size(), "entry")) return *e;
      if (!distinct.insert(AsChars(entry)).second) {
        return Corrupt(fmt::format("entry {} repeats an earlier entry", entries.size()));
      }
      entries.push_back(entry);
    }

    // The entries are numbered in order of first use, so each line names a known entry or the
    // next new one. The restored size is summed before anything is built: repeated long entries
    // can describe a file far larger than the payload.
    std::vector<uint32_t> line_entries;
    line_entries.reserve(static_cast<size_t>(count));
    PayloadReader r(indexes);
    uint64_t used = 0;
    size_t text_bytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t index = r.Uvarint("entry index");
      if (!r.ok()) return Corrupt(fmt::format("line {}: {}", i, r.failure()));
      if (index >= entry_count) {
        return Corrupt(fmt::format("line {} names entry {} of {}", i, index, entry_count));
      }
      if (index > used) {
        return Corrupt(
            fmt::format("line {} names entry {} before entry {} was used", i, index, used));
      }
      // used is both the number of entries named so far and the next new index. For indexes 0, 1,
      // 0 it goes 1, 2, 2.
      if (index == used) ++used;
      // text_bytes stays within max_size_ on every pass, which keeps this subtraction from
      // wrapping. The separators are not counted yet; JoinedSize adds them after the loop.
      if (entries[index].size() > max_size_ - text_bytes) {
        return Corrupt(
            fmt::format("the lyrics restore to more than the limit of {} bytes", max_size_));
      }
      text_bytes += entries[index].size();
      line_entries.push_back(static_cast<uint32_t>(index));
    }
    if (!r.AtEnd()) {
      return Corrupt(fmt::format("{} after the last entry index", CountOf(r.remaining(), "byte")));
    }
    // used grows by one for each new entry, so reaching entry_count proves that every entry was
    // named.
    if (used != entry_count) {
      return Corrupt(fmt::format("only {} of {} entries are used", used, entry_count));
    }
    Result<size_t> size = JoinedSize(text_bytes, count);
    if (!size.ok()) return size.error();

    Bytes out;
    out.reserve(*size);
    for (size_t i = 0; i < line_entries.size(); ++i) {
      if (i > 0) Append(out, AsBytes("\r\n"));
      Append(out, entries[line_entries[i]]);
    }
    return out;
  }

  // Each output byte is stored as a fixed-width index into a sorted alphabet, packed from the low
  // bits of each code byte upwards. With alphabet "abc" and width 2, the byte 0x24 holds 0, 1, 2,
  // 0 and gives "abca".
  Result<Bytes> ByteCodes() {
    const uint64_t n = in_.Uvarint("byte count");
    const uint8_t width = in_.Byte("bit width");
    const uint64_t alphabet_size = in_.Uvarint("alphabet size");
    const ByteView alphabet = in_.Take(alphabet_size, "alphabet");
    const ByteView codes = in_.Section("codes section");
    if (auto e = ReadFault()) return *e;
    if (alphabet_size == 0 || alphabet_size > kMaxAlphabet) {
      return Corrupt(fmt::format("an alphabet of {} values; the format holds 1 to {}",
                                 alphabet_size, kMaxAlphabet));
    }
    const int want_width = BitWidth(static_cast<size_t>(alphabet_size));
    if (width != want_width) {
      return Corrupt(fmt::format("bit width {} for an alphabet of {} values, which takes {}", width,
                                 alphabet_size, want_width));
    }
    // Strictly ascending also rules out duplicates, so every byte value has just one code.
    for (size_t i = 1; i < alphabet.size(); ++i) {
      if (alphabet[i] <= alphabet[i - 1]) return Corrupt("the alphabet is not in ascending order");
    }
    // n codes of `width` bits fill exactly ceil(n * width / 8) bytes; n is bounded by the
    // section first, so the product cannot overflow.
    if (n == 0 || n > uint64_t{codes.size()} * 8 || (n * width + 7) / 8 != uint64_t{codes.size()}) {
      return Corrupt(
          fmt::format("{} codes of {} bits do not fill the {} bytes of the codes section", n, width,
                      codes.size()));
    }
    if (n > max_size_) {
      return Corrupt(
          fmt::format("the lyrics restore to more than the limit of {} bytes", max_size_));
    }
    // payload_size_ counts the five head bytes too, so the comparison is between the whole payload
    // and the whole file.
    if (payload_size_ >= n) {
      return Corrupt(fmt::format("the payload is not shorter than the {} bytes it restores", n));
    }

    Bytes out;
    out.reserve(static_cast<size_t>(n));
    std::array<bool, 256> used{};
    uint32_t acc = 0;
    int held = 0;
    size_t pos = 0;
    const uint32_t mask = (1u << width) - 1;
    for (uint64_t i = 0; i < n; ++i) {
      // One byte is enough to refill, since a code is no wider than 8 bits. The new byte goes
      // above the bits still held, which belong to the earlier part of the stream.
      if (held < width) {
        acc |= uint32_t{codes[pos++]} << held;
        held += 8;
      }
      const uint32_t code = acc & mask;
      acc >>= width;
      held -= width;
      // An alphabet whose size is not a power of two leaves spare codes: 3 values at width 2 leave
      // code 3. This has to come before the code indexes used and alphabet.
      if (code >= alphabet_size) {
        return Corrupt(fmt::format("code {} of byte {} is outside the alphabet", code, i));
      }
      used[code] = true;
      out.push_back(alphabet[code]);
    }
    // Whatever remains in acc is the unused top of the last byte. For 19 codes of 2 bits in 5
    // bytes, that is 40 - 38 = 2 bits.
    if (acc != 0) return Corrupt("the padding bits of the last code byte are not zero");
    for (size_t code = 0; code < alphabet_size; ++code) {
      if (!used[code]) return Corrupt(fmt::format("alphabet value {} is never used", code));
    }
    return out;
  }

  // The text is stored column by column: the first byte of each line, then the second of each line
  // that has one, and so on. "ab", "cd", "ab" is stored as "acabdb". With deltas, each byte is the
  // difference from the one above it in the same column.
  Result<Bytes> Columns(bool deltas) {
    const uint64_t count = in_.Uvarint("line count");
    const uint64_t width = deltas ? in_.Uvarint("width") : 0;
    const ByteView lengths_section = in_.Section("lengths section");
    const ByteView columns = in_.Section(deltas ? "column deltas section" : "columns section");
    if (auto e = ReadFault()) return *e;
    if (auto e = CheckLineCount(count, deltas ? kMinColumnSplitLines : kMinLines)) return *e;
    Result<std::vector<size_t>> lengths = Lengths(lengths_section, count, columns.size(), "line");
    if (!lengths.ok()) return lengths.error();
    // The dereference relies on CheckLineCount: a list of at least two lengths has a largest one.
    const size_t longest = *std::max_element(lengths->begin(), lengths->end());
    if (deltas && (longest == 0 || width != longest)) {
      return Corrupt(fmt::format("width {}, but the longest line has {} bytes", width, longest));
    }
    Result<size_t> size = JoinedSize(columns.size(), count);
    if (!size.ok()) return size.error();

    // Lay out the lines with their CR LF, then fill them column by column. Only the lines still
    // long enough stay in the active list, so the walk is linear in the text even when one long
    // line sits among many short ones.
    Bytes out(*size);
    std::vector<size_t> starts;
    starts.reserve(lengths->size());
    std::vector<size_t> active;
    size_t at = 0;
    for (size_t i = 0; i < lengths->size(); ++i) {
      if (i > 0) {
        out[at++] = '\r';
        out[at++] = '\n';
      }
      // starts holds where each line's text begins in out. For lengths 2, 2, 0, 1 it is 0, 4, 8,
      // 10, and out has 11 bytes.
      starts.push_back(at);
      // Empty lines have no byte even in column 0, so they must never enter the list: the loop
      // below takes a byte for each line in it before looking at its length.
      if ((*lengths)[i] > 0) active.push_back(i);
      at += (*lengths)[i];
    }
    size_t pos = 0;
    for (size_t column = 0; !active.empty(); ++column) {
      // Differences restart from zero in each column, so its first byte is stored as it is. A
      // column "a", "a", "b" is stored as "a", 0, 1, and the addition wraps modulo 256.
      uint8_t previous = 0;
      size_t kept = 0;
      for (size_t line : active) {
        uint8_t b = columns[pos++];
        if (deltas) b = static_cast<uint8_t>(b + previous);
        previous = b;
        out[starts[line] + column] = b;
        // The list is compacted while it is being read. That works because kept never passes the
        // read position, and it preserves the file order that the column data and the deltas
        // depend on.
        if ((*lengths)[line] > column + 1) active[kept++] = line;
      }
      active.resize(kept);
    }
    // A line's bytes are scattered over the columns, so a CR LF inside it can only be seen once
    // all columns are filled.
    for (size_t i = 0; i < lengths->size(); ++i) {
      const ByteView line = ByteView(out).subspan(starts[i], (*lengths)[i]);
      if (auto e = CheckNoCrLf(line, i, "line")) return *e;
    }
    return out;
  }

  // Undoes the two steps in reverse: move-to-front first, which gives the last column of the
  // sorted rotations, then the block sort. The result is sorted again to confirm that it leads
  // back to the same column.
  Result<Bytes> BlockSorted() {
    const uint64_t n = in_.Uvarint("byte count");
    const uint64_t primary = in_.Uvarint("primary index");
    const ByteView data = in_.Section("data section");
    if (auto e = ReadFault()) return *e;
    if (n < kBwtMinInput || n > kBwtMaxInput) {
      return Corrupt(
          fmt::format("{} bytes; the format holds {} to {}", n, kBwtMinInput, kBwtMaxInput));
    }
    if (data.size() != n) {
      return Corrupt(fmt::format("the data section holds {} bytes for {}", data.size(), n));
    }
    if (n > max_size_) {
      return Corrupt(
          fmt::format("the lyrics restore to more than the limit of {} bytes", max_size_));
    }
    if (primary >= n) return Corrupt(fmt::format("primary index {} is not below {}", primary, n));
    const Bytes last_column = InverseMtfTransform(data);
    Result<Bytes> text = InverseBwt(last_column, static_cast<size_t>(primary));
    if (!text.ok()) return Corrupt(text.error().message());
    // Not every column is the last column of some text's sorted rotations; such data would
    // still walk back to n bytes, but not to any text the packer saw.
    const std::optional<BwtResult> again = Bwt(*text);
    // For the column "aaaabbbb" with primary index 0, every row leads back to itself, so the walk
    // gives eight times "a", whose own sort cannot end in that column.
    if (!again || again->last_column != last_column) {
      return Corrupt("the data is not the block sort of any text");
    }
    return text;
  }

  std::string_view magic_;
  size_t payload_size_;
  // Reading moves this forward, so a restorer can serve one Run only.
  PayloadReader in_;
  size_t max_size_;
};

}  // namespace

Result<Bytes> UnpackLyricBytes(ByteView payload, size_t max_size) {
  Result<std::string_view> magic = ReadPayloadHead(payload, kLyricMagics, kLyricKind);
  if (!magic.ok()) return magic.error();
  return LyricRestorer(*magic, payload, max_size).Run();
}

// Rebuilds the text by a counting sort of the last column, without forming any rotation. "nnbaaa"
// with primary index 3 gives the row links 4, 5, 3, 0, 1, 2; the walk from row 3 reads a, n, a, n,
// a, b, which is "banana" from its end.
Result<Bytes> InverseBwt(ByteView last_column, size_t primary_index) {
  const size_t n = last_column.size();
  if (n == 0) return Error("block-sorted data is empty");
  if (primary_index >= n) {
    return Error(fmt::format("primary index {} is not below {}", primary_index, n));
  }
  // lf[r] is the row of row r's rotation turned right by one byte, the rotation that starts with
  // last_column[r]; walking it from the primary row yields the text from its end.
  std::array<size_t, 257> first{};
  // Counting one slot up makes the running sum leave in first[v] the number of bytes smaller than
  // v, which is the first row starting with v. The 257th slot takes the count for byte 255.
  for (uint8_t b : last_column) ++first[b + 1];
  for (size_t v = 1; v < first.size(); ++v) first[v] += first[v - 1];
  std::array<size_t, 256> seen{};
  std::vector<size_t> lf(n);
  // Equal bytes keep their relative order between the last and the first column, so the k-th "a"
  // in the last column belongs to the k-th row starting with "a".
  for (size_t i = 0; i < n; ++i) lf[i] = first[last_column[i]] + seen[last_column[i]]++;
  Bytes out(n);
  size_t row = primary_index;
  // lf is a permutation of the rows, so the walk stays in range for any column, even one that no
  // text sorts to.
  for (size_t i = n; i-- > 0;) {
    out[i] = last_column[row];
    row = lf[row];
  }
  return out;
}

}  // namespace marlin
