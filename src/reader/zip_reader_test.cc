#include "reader/zip_reader.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "packer/zip_writer.h"
#include "reader/testing_parts.h"
#include "tests/regex_matchers.h"
#include "tests/run_tool.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::marlin::testing::Crc;
using ::marlin::testing::MakeSong;
using ::marlin::testing::NoiseBytes;
using ::marlin::testing::PackTestParts;
using ::marlin::testing::RunTool;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

Bytes RawDeflate(ByteView data) {
  z_stream zs{};
  EXPECT_EQ(::deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(::deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(::deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  ::deflateEnd(&zs);
  return out;
}

Result<ZipReader> OpenBytes(Bytes zip) {
  return ZipReader::Open(std::make_unique<MemoryRandomAccess>(std::move(zip)));
}

// Reads the whole entry and returns its bytes, or the error text.
Result<Bytes> ReadEntry(const ZipReader& zip, const ZipEntry& entry, uint64_t limit = 1 << 28) {
  ZipEntryReader in(zip, entry);
  return ReadAllBounded(in, limit);
}

// The first thing wrong with an archive: the error of opening it, its first problem, or the
// first error of reading its entries in order; empty when it reads well throughout.
std::string FirstZipFault(Bytes bytes) {
  auto zip = OpenBytes(std::move(bytes));
  if (!zip.ok()) return zip.error().message();
  if (!zip->problems().empty()) return zip->problems()[0].message();
  for (const ZipEntry& e : zip->entries()) {
    auto data = ReadEntry(*zip, e);
    if (!data.ok()) return data.error().message();
  }
  return "";
}

// An entry of a hand-made archive, whose local header and central directory header agree unless
// a field says otherwise. No data descriptor; sizes and CRC from the fields as they are.
struct RawEntry {
  std::string name;
  Bytes data;  // as it lies in the archive (compressed for Deflate)
  uint16_t method = kZipStored;
  uint32_t crc = 0;
  uint64_t size = 0;  // uncompressed
  uint16_t flags = 0;
  uint16_t made_by = 20;
  uint16_t needed = 20;
  uint32_t external = 0;
  const char* local_name = nullptr;  // another name in the local header
  bool has_local = true;             // false: a central directory header only
  int64_t offset = -1;               // the directory's offset for it; -1: where it was written
};

RawEntry Stored(std::string name, std::string_view text) {
  RawEntry e;
  e.name = std::move(name);
  e.data = Bytes(text.begin(), text.end());
  e.crc = Crc(e.data);
  e.size = e.data.size();
  return e;
}

RawEntry Deflated(std::string name, ByteView plain) {
  RawEntry e;
  e.name = std::move(name);
  e.data = RawDeflate(plain);
  e.method = kZipDeflated;
  e.crc = Crc(plain);
  e.size = plain.size();
  return e;
}

Bytes LocalHeader(const RawEntry& e) {
  const std::string name = e.local_name != nullptr ? e.local_name : e.name;
  Bytes h;
  PutLE32(h, 0x04034b50);
  PutLE16(h, e.needed);
  PutLE16(h, e.flags);
  PutLE16(h, e.method);
  PutLE32(h, 0);  // time, date
  PutLE32(h, e.crc);
  PutLE32(h, static_cast<uint32_t>(e.data.size()));
  PutLE32(h, static_cast<uint32_t>(e.size));
  PutLE16(h, static_cast<uint16_t>(name.size()));
  PutLE16(h, 0);
  Append(h, AsBytes(name));
  return h;
}

// A classic archive of `entries`; `edit_end` may change the 22-byte end record.
Bytes BuildZip(const std::vector<RawEntry>& entries,
               const std::function<void(Bytes& end)>& edit_end = nullptr) {
  Bytes zip, dir;
  for (const RawEntry& e : entries) {
    const auto offset = static_cast<uint32_t>(e.offset >= 0 ? e.offset : zip.size());
    if (e.has_local) {
      Append(zip, LocalHeader(e));
      Append(zip, e.data);
    }
    PutLE32(dir, 0x02014b50);
    PutLE16(dir, e.made_by);
    PutLE16(dir, e.needed);
    PutLE16(dir, e.flags);
    PutLE16(dir, e.method);
    PutLE32(dir, 0);  // time, date
    PutLE32(dir, e.crc);
    PutLE32(dir, static_cast<uint32_t>(e.data.size()));
    PutLE32(dir, static_cast<uint32_t>(e.size));
    PutLE16(dir, static_cast<uint16_t>(e.name.size()));
    PutLE16(dir, 0);  // extra
    PutLE16(dir, 0);  // comment
    PutLE16(dir, 0);  // disk
    PutLE16(dir, 0);  // internal attributes
    PutLE32(dir, e.external);
    PutLE32(dir, offset);
    Append(dir, AsBytes(e.name));
  }
  Bytes end;
  PutLE32(end, 0x06054b50);
  PutLE32(end, 0);  // disks
  PutLE16(end, static_cast<uint16_t>(entries.size()));
  PutLE16(end, static_cast<uint16_t>(entries.size()));
  PutLE32(end, static_cast<uint32_t>(dir.size()));
  PutLE32(end, static_cast<uint32_t>(zip.size()));
  PutLE16(end, 0);
  if (edit_end) edit_end(end);
  Append(zip, dir);
  Append(zip, end);
  return zip;
}

// Every entry as Python's zipfile lists it, after it has read every entry and checked its CRC.
constexpr const char* kPythonListing = R"py(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, i.compress_type, i.CRC, i.compress_size, i.file_size,
                       i.header_offset, i.flag_bits] for i in z.infolist()]))
)py";

Json OurListing(const ZipReader& zip) {
  Json list = Json::array();
  for (const ZipEntry& e : zip.entries()) {
    list.push_back(Json::array(
        {e.name, e.method, e.crc32, e.compressed_size, e.size, e.header_offset, e.flags}));
  }
  return list;
}

class ZipReaderTest : public ::marlin::testing::TempDirTest {
 protected:
  // Writes an archive with our ZIP writer into the temporary folder.
  std::string WriteZip(const std::string& name, const std::function<void(ZipWriter&)>& fill) {
    const std::string path = root() + "/" + name;
    const ScopedFd fd = ::marlin::testing::CreateTestFile(path);
    EXPECT_TRUE(fd.valid());
    ZipWriter zw(fd.get());
    fill(zw);
    EXPECT_TRUE(zw.Close().ok());
    return path;
  }

  // Checks that Python's zipfile lists exactly what we list, and reads every entry the same.
  void ExpectPythonAgrees(const std::string& path) {
    auto zip = ZipReader::OpenFile(path);
    ASSERT_TRUE(zip.ok()) << zip.error().message();
    EXPECT_THAT(zip->problems(), IsEmpty());
    for (const ZipEntry& e : zip->entries()) {
      auto data = ReadEntry(*zip, e);
      ASSERT_TRUE(data.ok()) << data.error().message();
      EXPECT_EQ(Crc(*data), e.crc32) << e.name;
    }
    const auto py = RunTool({"python3", "-c", kPythonListing, path});
    ASSERT_TRUE(py.ok()) << py.Describe();
    EXPECT_EQ(Json::parse(py.out), OurListing(*zip)) << path;
  }
};

// Parts packed by the pipeline, raw (level 0, many small stored files) and bundled (level 1),
// with names Python only reads right through the UTF-8 flag: we list what Python lists, and every
// entry reads back whole with its CRC checked.
TEST_F(ZipReaderTest, ReadsPartsOfOurWriterAsPythonDoes) {
  std::vector<SongMetadata> songs;
  for (int i = 0; i < 5; ++i) {
    const std::string code = i == 2 ? "เพลงไทย" : fmt::format("song{}", i);
    songs.push_back(MakeSong(
        root(), code,
        {{code + ".mp3", NoiseBytes(3000 + 997 * i, i)}, {code + ".txt", Bytes(400 * i, 'x')}},
        "MP3"));
  }
  for (int level : {0, 1}) {
    auto parts = PackTestParts(songs, root() + fmt::format("/out{}", level), level);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    ASSERT_EQ(parts->size(), 1u);
    MARLIN_SKIP_WITHOUT_READERS();
    ExpectPythonAgrees(parts->front());
    auto zip = ZipReader::OpenFile(parts->front());
    ASSERT_TRUE(zip.ok());
    EXPECT_EQ(zip->entries().size(), level == 0 ? 1 + 2 * songs.size() : 1 + songs.size());
    EXPECT_EQ(zip->entries()[0].method, kZipDeflated);
    if (level == 0) {
      const ZipEntry* thai = zip->Find("songs/เพลงไทย/เพลงไทย.mp3");
      ASSERT_NE(thai, nullptr);
      auto data = ReadEntry(*zip, *thai);
      ASSERT_TRUE(data.ok());
      EXPECT_EQ(*data, NoiseBytes(3000 + 997 * 2, 2));
    }
  }
}

// Entries of every size class our writer makes: empty, small, one that Deflate leaves larger,
// one of many read pieces; a stored entry announced with a size past 4 GiB gets ZIP64 local and
// central records and an 8-byte descriptor, all of which are read.
TEST_F(ZipReaderTest, ReadsEveryEncodingOfOurWriter) {
  const Bytes noise = NoiseBytes(300000, 7);
  const Bytes text(200000, 'a');
  const std::string path = WriteZip("kinds.zip", [&](ZipWriter& zw) {
    EXPECT_TRUE(WriteStoredZipEntry(zw, "empty", {}).ok());
    EXPECT_TRUE(WriteDeflatedZipEntry(zw, "empty.deflated", {}).ok());
    EXPECT_TRUE(WriteStoredZipEntry(zw, "noise", noise).ok());
    EXPECT_TRUE(WriteDeflatedZipEntry(zw, "noise.deflated", noise).ok());
    EXPECT_TRUE(WriteDeflatedZipEntry(zw, "text.deflated", text).ok());
    EXPECT_TRUE(zw.CreateEntry("zip64.stored", ZipMethod::kStore, uint64_t{5} << 30).ok());
    EXPECT_TRUE(zw.Write(AsBytes("announced large, written small")).ok());
    EXPECT_TRUE(zw.CreateEntry("zip64.deflated", ZipMethod::kDeflate, uint64_t{5} << 30).ok());
    EXPECT_TRUE(zw.Write(text).ok());
  });
  MARLIN_SKIP_WITHOUT_READERS();
  ExpectPythonAgrees(path);
  auto zip = ZipReader::OpenFile(path);
  ASSERT_TRUE(zip.ok());
  std::vector<std::string> zip64;
  for (const ZipEntry& e : zip->entries()) {
    if (e.zip64) zip64.push_back(e.name);
  }
  EXPECT_THAT(zip64, ElementsAre("zip64.stored", "zip64.deflated"));
  auto read = ReadEntry(*zip, *zip->Find("zip64.stored"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(AsChars(*read), "announced large, written small");
  read = ReadEntry(*zip, *zip->Find("noise.deflated"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, noise);
  read = ReadEntry(*zip, *zip->Find("zip64.deflated"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, text);

  // Read in pieces of one byte, the entry reader gives the same bytes.
  ZipEntryReader in(*zip, *zip->Find("text.deflated"));
  Bytes pieces;
  uint8_t byte;
  for (;;) {
    auto n = in.Read(std::span(&byte, 1));
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    pieces.push_back(byte);
  }
  EXPECT_EQ(pieces, text);
}

// 65,535 entries: the writer moves the count into the ZIP64 end record and its locator.
TEST_F(ZipReaderTest, ReadsZip64EndRecords) {
  const std::string path = WriteZip("many.zip", [](ZipWriter& zw) {
    for (int i = 0; i < 65535; ++i) {
      ASSERT_TRUE(
          WriteStoredZipEntry(zw, fmt::format("{}", i), AsBytes(i % 7 == 0 ? "x" : "")).ok());
    }
  });
  auto zip = ZipReader::OpenFile(path);
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  EXPECT_TRUE(zip->zip64_end());
  EXPECT_THAT(zip->problems(), IsEmpty());
  ASSERT_EQ(zip->entries().size(), 65535u);
  EXPECT_EQ(zip->entries().back().name, "65534");
  MARLIN_SKIP_WITHOUT_READERS();
  ExpectPythonAgrees(path);
}

// A source that holds 4 GiB of zeros between two pieces of real bytes, without the memory.
class HoleSource : public RandomAccessSource {
 public:
  HoleSource(Bytes head, uint64_t hole, Bytes tail)
      : head_(std::move(head)), hole_(hole), tail_(std::move(tail)) {}
  uint64_t size() const override { return head_.size() + hole_ + tail_.size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset + buf.size() > size()) return Error("unexpected end of file");
    for (size_t i = 0; i < buf.size(); ++i) {
      const uint64_t at = offset + i;
      buf[i] = at < head_.size()           ? head_[at]
               : at < head_.size() + hole_ ? 0
                                           : tail_[at - head_.size() - hole_];
    }
    return OkStatus();
  }

 private:
  Bytes head_;
  uint64_t hole_;
  Bytes tail_;
};

// An entry past 4 GiB, laid out as our writer lays it out there: its offset in the ZIP64 extra
// field of its central directory header, the directory's offset in the ZIP64 end record.
TEST_F(ZipReaderTest, ReadsEntriesPast4GiB) {
  const uint64_t big = uint64_t{1} << 32;
  Bytes head;  // the big entry's ZIP64 local header; its 4 GiB of zeros are the hole
  PutLE32(head, 0x04034b50);
  PutLE16(head, 45);
  PutLE16(head, 8);  // data descriptor
  PutLE16(head, 0);
  PutLE32(head, 0);
  PutLE32(head, 0);
  PutLE32(head, 0xFFFFFFFF);
  PutLE32(head, 0xFFFFFFFF);
  PutLE16(head, 7);
  PutLE16(head, 20);
  Append(head, AsBytes("big.bin"));
  PutLE16(head, 1);
  PutLE16(head, 16);
  PutLE64(head, 0);
  PutLE64(head, 0);
  const uint64_t after_offset = head.size() + big + 24;
  Bytes tail;
  PutLE32(tail, 0x08074b50);  // the big entry's 8-byte descriptor
  PutLE32(tail, 0x12345678);
  PutLE64(tail, big);
  PutLE64(tail, big);
  PutLE32(tail, 0x04034b50);  // "after": a classic local header at an offset past 4 GiB
  PutLE16(tail, 45);
  PutLE16(tail, 8);
  PutLE16(tail, 0);
  PutLE32(tail, 0);
  PutLE32(tail, 0);
  PutLE32(tail, 0);
  PutLE32(tail, 0);
  PutLE16(tail, 5);
  PutLE16(tail, 0);
  Append(tail, AsBytes("after"));
  Append(tail, AsBytes("after data"));
  PutLE32(tail, 0x08074b50);
  PutLE32(tail, Crc(AsBytes("after data")));
  PutLE32(tail, 10);
  PutLE32(tail, 10);
  const uint64_t dir_offset = head.size() + big + tail.size();
  const size_t dir_start = tail.size();
  auto central = [&](std::string_view name, uint32_t crc, uint32_t size32, uint32_t offset32,
                     const Bytes& zip64) {
    PutLE32(tail, 0x02014b50);
    PutLE16(tail, 20);
    PutLE16(tail, 45);
    PutLE16(tail, 8);
    PutLE16(tail, 0);
    PutLE32(tail, 0);
    PutLE32(tail, crc);
    PutLE32(tail, size32);
    PutLE32(tail, size32);
    PutLE16(tail, static_cast<uint16_t>(name.size()));
    PutLE16(tail, static_cast<uint16_t>(4 + zip64.size()));
    PutLE32(tail, 0);  // comment length, disk
    PutLE16(tail, 0);
    PutLE32(tail, 0);
    PutLE32(tail, offset32);
    Append(tail, AsBytes(name));
    PutLE16(tail, 1);
    PutLE16(tail, static_cast<uint16_t>(zip64.size()));
    Append(tail, zip64);
  };
  Bytes sizes, offset;
  PutLE64(sizes, big);
  PutLE64(sizes, big);
  PutLE64(offset, after_offset);
  central("big.bin", 0x12345678, 0xFFFFFFFF, 0, sizes);
  central("after", Crc(AsBytes("after data")), 10, 0xFFFFFFFF, offset);
  const uint64_t dir_size = tail.size() - dir_start;
  const uint64_t record = head.size() + big + tail.size();
  PutLE32(tail, 0x06064b50);
  PutLE64(tail, 44);
  PutLE16(tail, 20);
  PutLE16(tail, 45);
  PutLE64(tail, 0);  // disks
  PutLE64(tail, 2);
  PutLE64(tail, 2);
  PutLE64(tail, dir_size);
  PutLE64(tail, dir_offset);
  PutLE32(tail, 0x07064b50);
  PutLE32(tail, 0);
  PutLE64(tail, record);
  PutLE32(tail, 1);
  PutLE32(tail, 0x06054b50);
  PutLE32(tail, 0);
  PutLE16(tail, 2);
  PutLE16(tail, 2);
  PutLE32(tail, static_cast<uint32_t>(dir_size));
  PutLE32(tail, 0xFFFFFFFF);
  PutLE16(tail, 0);

  auto zip = ZipReader::Open(std::make_unique<HoleSource>(head, big, tail));
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  EXPECT_THAT(zip->problems(), IsEmpty());
  ASSERT_EQ(zip->entries().size(), 2u);
  EXPECT_EQ(zip->entries()[0].size, big);
  EXPECT_EQ(zip->entries()[1].header_offset, after_offset);
  auto data = ReadEntry(*zip, zip->entries()[1]);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(AsChars(*data), "after data");
}

// Hand-made archives with one thing our writer never makes, each refused with its reason: when
// the archive is opened (a whole-archive error, or the entry's problem), or when the entry is
// read (its data).
TEST_F(ZipReaderTest, RefusesWhatOurWriterNeverMakes) {
  const Bytes zeros(1 << 20, 0);
  struct Case {
    const char* what;
    std::function<Bytes()> zip;
    const char* error;
  };
  auto one = [](RawEntry e) { return [e] { return BuildZip({e}); }; };
  auto with = [](RawEntry e, const std::function<void(RawEntry&)>& edit) {
    edit(e);
    return e;
  };
  const RawEntry ok = Stored("songs/a.mid", "MThd data");
  const Case cases[] = {
      {"dot-dot name", one(Stored("../evil.txt", "x")),
       "entry \"../evil.txt\": name has a \"..\" element"},
      {"dot-dot inside", one(Stored("songs/../../evil", "x")),
       "entry \"songs/../../evil\": name has a \"..\" element"},
      {"absolute name", one(Stored("/etc/passwd", "x")), "entry \"/etc/passwd\": name is absolute"},
      {"backslash", one(Stored("songs\\a.mid", "x")),
       "entry \"songs\\a.mid\": name holds a backslash"},
      {"empty element", one(Stored("songs//a.mid", "x")),
       "entry \"songs//a.mid\": name has an empty or \".\" element"},
      {"dot element", one(Stored("songs/./a.mid", "x")),
       "entry \"songs/./a.mid\": name has an empty or \".\" element"},
      {"control character", one(Stored(std::string("a\nb\0c", 5), "x")),
       "entry \"a\\nb\\x00c\": name holds a NUL byte"},
      {"symbolic link",
       one(with(Stored("songs/link", "/etc/passwd"),
                [](RawEntry& e) {
                  e.made_by = 0x0314;  // Unix
                  e.external = 0120777u << 16;
                })),
       "entry \"songs/link\": is a symbolic link"},
      {"fifo",
       one(with(Stored("songs/fifo", ""),
                [](RawEntry& e) {
                  e.made_by = 0x0314;
                  e.external = 0010644u << 16;
                })),
       "entry \"songs/fifo\": is not a regular file (external attributes 0x11a40000)"},
      {"directory by name", one(Stored("songs/", "")), "entry \"songs/\": is a directory"},
      {"directory by DOS attribute",
       one(with(Stored("songs", ""), [](RawEntry& e) { e.external = 0x10; })),
       "entry \"songs\": is a directory"},
      {"encrypted", one(with(ok, [](RawEntry& e) { e.flags = 1; })),
       "entry \"songs/a.mid\": is encrypted"},
      {"strong encryption", one(with(ok, [](RawEntry& e) { e.flags = 1 << 6; })),
       "entry \"songs/a.mid\": is encrypted"},
      {"unknown method", one(with(ok, [](RawEntry& e) { e.method = 12; })),
       "entry \"songs/a.mid\": unsupported compression method 12"},
      {"newer version", one(with(ok, [](RawEntry& e) { e.needed = 63; })),
       "entry \"songs/a.mid\": needs ZIP version 6.3"},
      {"stored sizes lie", one(with(ok, [](RawEntry& e) { e.size = 4; })),
       "entry \"songs/a.mid\": stored entry's sizes differ (compressed 9, size 4)"},
      {"duplicate name",
       [&] {
         return BuildZip({ok, ok});
       },
       "entry \"songs/a.mid\": duplicate name"},
      {"local name differs", one(with(ok, [](RawEntry& e) { e.local_name = "songs/b.mid"; })),
       "entry \"songs/a.mid\": local header does not match the central directory (name)"},
      {"offset past the directory", one(with(ok, [](RawEntry& e) { e.offset = 1000; })),
       "entry \"songs/a.mid\": lies outside the archive"},
      {"no local header there", one(with(ok, [](RawEntry& e) { e.offset = 2; })),
       "entry \"songs/a.mid\": no local header at offset 2"},
      {"overlapping entries",
       [&] {
         // "b"'s local header and data lie inside "a"'s data, where its directory entry points.
         RawEntry b = Stored("b", "inner");
         RawEntry a = Stored("a", "");
         a.data = LocalHeader(b);
         Append(a.data, b.data);
         a.crc = Crc(a.data);
         a.size = a.data.size();
         b.has_local = false;
         b.offset = 30 + 1;
         return BuildZip({a, b});
       },
       "entry \"b\": overlaps entry \"a\""},
      {"multi-disk", [&] { return BuildZip({ok}, [](Bytes& end) { end[4] = 1; }); },
       "multi-disk ZIP archives are not supported"},
      {"count disagrees", [&] { return BuildZip({ok}, [](Bytes& end) { end[8] = end[10] = 2; }); },
       "central directory holds 1 entries, the end record says 2"},
      {"data before the archive",
       [&] {
         Bytes z(6, 'p');
         Append(z, BuildZip({ok}));
         return z;
       },
       "central directory does not end where the end records begin"},
      {"not a zip", [] { return Bytes(100, 'z'); },
       "not a ZIP archive: no end of central directory record"},
      {"data after the end record",
       [&] {
         Bytes z = BuildZip({ok});
         z.push_back(0);
         return z;
       },
       "not a ZIP archive: no end of central directory record"},
      // Data errors, found while the entry is read.
      {"CRC-32", one(with(ok, [](RawEntry& e) { e.crc ^= 1; })),
       "entry \"songs/a.mid\": CRC-32 mismatch (central directory 7ef24176, data 7ef24177)"},
      {"Deflate bomb",
       one(with(Deflated("songs/bomb.mid", zeros),
                [](RawEntry& e) {
                  e.size = 100;
                  e.crc = Crc(Bytes(100, 0));
                })),
       "entry \"songs/bomb.mid\": data inflates past its declared size of 100 bytes"},
      {"Deflate size lies short",
       one(with(Deflated("songs/a.mid", AsBytes("deflated text")),
                [](RawEntry& e) { e.size = 20; })),
       "entry \"songs/a.mid\": data ends after 13 of its declared 20 bytes"},
      {"Deflate compressed size lies long",
       one(with(Deflated("songs/a.mid", AsBytes("deflated text")),
                [](RawEntry& e) {
                  e.data.insert(e.data.end(), {1, 2, 3});
                })),
       "entry \"songs/a.mid\": Deflate stream ends before its declared compressed size (15 of 18 "
       "bytes)"},
      {"Deflate cut short",
       one(with(Deflated("songs/a.mid", NoiseBytes(5000, 3)),
                [](RawEntry& e) { e.data.resize(e.data.size() / 2); })),
       "entry \"songs/a.mid\": Deflate stream does not end within its compressed size of 2502 "
       "bytes"},
      {"corrupt Deflate",
       one(with(Deflated("songs/a.mid", AsBytes("text")),
                [](RawEntry& e) { e.data.assign(8, 0xFF); })),
       "entry \"songs/a.mid\": corrupt Deflate data: invalid block type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstZipFault(c.zip()), c.error) << c.what;
  }
  // The refused entry is left out; the good one beside it is still read.
  auto zip = OpenBytes(BuildZip({Stored("../evil", "x"), ok}));
  ASSERT_TRUE(zip.ok());
  ASSERT_EQ(zip->entries().size(), 1u);
  EXPECT_EQ(zip->entries()[0].name, "songs/a.mid");
  EXPECT_EQ(zip->problems().size(), 1u);
}

// A bomb that claims the size it really inflates to is read to the end, never past the limit
// its reader sets; a bomb that lies is stopped one byte past its declared size, however far its
// data would go.
TEST_F(ZipReaderTest, DeflateBombIsBounded) {
  const Bytes zeros(64 << 20, 0);  // 64 MiB of zeros deflate to about 64 KiB
  RawEntry honest = Deflated("honest", zeros);
  RawEntry liar = honest;
  liar.name = "liar";
  liar.size = 10;
  auto zip = OpenBytes(BuildZip({honest, liar}));
  ASSERT_TRUE(zip.ok());
  auto limited = ReadEntry(*zip, zip->entries()[0], 1 << 20);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message(), "more than 1048576 bytes");
  ZipEntryReader in(*zip, zip->entries()[1]);
  Bytes buf(1 << 20);
  auto first = in.Read(buf);
  ASSERT_FALSE(first.ok()) << "the first read already passes the declared size";
  EXPECT_EQ(first.error().message(),
            "entry \"liar\": data inflates past its declared size of 10 bytes");
}

// Every byte of a small archive of our writer matters: flipped, it is caught when the archive is
// opened or when its entries are read, except in the fields nothing depends on (version made by,
// internal attributes, and the bits of the external attributes that say nothing for a DOS host).
TEST_F(ZipReaderTest, EveryFlippedByteIsCaught) {
  const std::string path = WriteZip("small.zip", [](ZipWriter& zw) {
    EXPECT_TRUE(WriteStoredZipEntry(zw, "a.txt", AsBytes("stored text")).ok());
    EXPECT_TRUE(WriteDeflatedZipEntry(zw, "b.txt", AsBytes("deflated text, deflated text")).ok());
  });
  auto bytes = ReadFileBytes(path);
  ASSERT_TRUE(bytes.ok());
  ASSERT_EQ(FirstZipFault(*bytes), "");
  // The unchecked bytes of each central directory header.
  const size_t end = bytes->size() - 22;
  size_t at = bytes->at(end + 16) | (bytes->at(end + 17) << 8);
  std::set<size_t> unchecked;
  while (at < end) {
    for (size_t off : {4, 5, 36, 37, 39, 40, 41}) unchecked.insert(at + off);
    at += 46 + (bytes->at(at + 28) | (bytes->at(at + 29) << 8)) +
          (bytes->at(at + 30) | (bytes->at(at + 31) << 8));
  }
  std::vector<size_t> missed;
  for (size_t i = 0; i < bytes->size(); ++i) {
    Bytes flipped = *bytes;
    flipped[i] ^= 0xFF;
    const bool caught = !FirstZipFault(flipped).empty();
    if (caught == unchecked.contains(i)) missed.push_back(i);
  }
  EXPECT_THAT(missed, IsEmpty()) << "offsets whose flip went the other way than expected";
}

// Faults in a real bundled part: a flipped byte in a bundle's data, in the central directory,
// and a part cut short.
TEST_F(ZipReaderTest, FaultsInARealPart) {
  const SongMetadata song = MakeSong(root(), "abc", {{"abc.mp3", NoiseBytes(20000, 1)}}, "MP3");
  auto parts = PackTestParts({song}, root() + "/out", 1);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  auto good = ReadFileBytes(parts->front());
  ASSERT_TRUE(good.ok());
  auto zip = OpenBytes(*good);
  ASSERT_TRUE(zip.ok());
  const ZipEntry bundle = *zip->Find("songs/abc.nkm");

  Bytes flipped = *good;
  flipped[bundle.data_offset + bundle.compressed_size / 2] ^= 0x10;
  EXPECT_THAT(FirstZipFault(flipped),
              ::marlin::testing::MatchesRegex("entry \"songs/abc.nkm\": CRC-32 mismatch \\(central "
                                      "directory [0-9a-f]{8}, data [0-9a-f]{8}\\)"));

  // The last letter of the bundle's name, at the end of the last central directory header.
  Bytes renamed = *good;
  renamed[renamed.size() - 22 - 1] ^= 0x01;
  auto renamed_zip = OpenBytes(renamed);
  ASSERT_TRUE(renamed_zip.ok());
  ASSERT_EQ(renamed_zip->problems().size(), 1u);
  EXPECT_EQ(renamed_zip->problems()[0].message(),
            "entry \"songs/abc.nkl\": local header does not match the central directory (name)");

  // The bundle's central directory header lies: about its sizes (both one less, so that its data
  // descriptor is looked for a byte early), or about its CRC-32 (which its descriptor gives).
  const size_t header = good->size() - 22 - 46 - std::string("songs/abc.nkm").size();
  ASSERT_EQ(good->at(header), 0x50);
  ASSERT_NE(good->at(header + 20), 0);
  struct Lie {
    std::vector<size_t> bytes;
    const char* problem;
  };
  for (const Lie& lie : {Lie{{header + 20, header + 24},
                             "entry \"songs/abc.nkm\": data descriptor is missing or damaged"},
                         Lie{{header + 16},
                             "entry \"songs/abc.nkm\": data descriptor does not "
                             "match the central directory"}}) {
    Bytes lying = *good;
    for (size_t at : lie.bytes) lying[at] -= 1;
    auto lying_zip = OpenBytes(lying);
    ASSERT_TRUE(lying_zip.ok());
    ASSERT_EQ(lying_zip->problems().size(), 1u);
    EXPECT_EQ(lying_zip->problems()[0].message(), lie.problem);
  }

  for (const size_t keep : {good->size() - 1, good->size() / 2, size_t{10}}) {
    EXPECT_EQ(FirstZipFault(Bytes(good->begin(), good->begin() + static_cast<ptrdiff_t>(keep))),
              "not a ZIP archive: no end of central directory record")
        << keep;
  }
}

}  // namespace
}  // namespace marlin
