#include "packer/zip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../tests/hex.h"
#include "../../tests/open_fds.h"
#include "../../tests/run_tool.h"
#include "../../tests/system_cases.h"
#include "../../tests/temp_dir_test.h"
#include "platform/files.h"
#include "base/zip_format.h"

namespace marlin {
namespace {

using ::marlin::testing::OpenFdCount;
using ::marlin::testing::RunTool;
using ::marlin::testing::ToolRun;
using Json = nlohmann::json;

// Describes every entry of a ZIP file as Python's zipfile sees it, together with the raw local
// header and the raw bytes between the entry's data and the next local header (or the central
// directory), which is where the data descriptor lies. Entries larger than argv[2] bytes (if
// given) are not read back.
constexpr const char* kInspectZip = R"py(
import json, struct, sys, zipfile, zlib
path = sys.argv[1]
limit = int(sys.argv[2]) if len(sys.argv) > 2 else None
entries = []
with open(path, "rb") as raw, zipfile.ZipFile(path) as z:
    infos = z.infolist()
    bounds = [i.header_offset for i in infos[1:]] + [z.start_dir]
    for info, next_offset in zip(infos, bounds):
        raw.seek(info.header_offset)
        local = list(struct.unpack("<IHHHHHIIIHH", raw.read(30)))
        raw_name = raw.read(local[9])
        local_extra = raw.read(local[10])
        data_end = info.header_offset + 30 + local[9] + local[10] + info.compress_size
        raw.seek(data_end)
        descriptor = raw.read(next_offset - data_end)
        e = {"name": info.filename, "raw_name": raw_name.hex(), "local": local[:9],
             "local_extra": local_extra.hex(), "flags": info.flag_bits,
             "method": info.compress_type, "crc": info.CRC, "compressed": info.compress_size,
             "size": info.file_size, "offset": info.header_offset,
             "made_by": info.create_version, "system": info.create_system,
             "needed": info.extract_version, "external": info.external_attr,
             "internal": info.internal_attr, "date_time": list(info.date_time),
             "extra": info.extra.hex(), "comment": info.comment.hex(),
             "descriptor": descriptor.hex()}
        if limit is None or info.file_size <= limit:
            data = z.read(info)  # checks the CRC
            e["data_crc"] = zlib.crc32(data)
            e["data_len"] = len(data)
        entries.append(e)
    print(json.dumps({"entries": entries, "comment": z.comment.hex()}))
)py";

uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

uint64_t LE(const Bytes& b, size_t pos, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(pos + static_cast<size_t>(i));
  return v;
}

std::string ToHex(const Bytes& b) {
  static const char* k_digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += k_digits[v >> 4];
    s += k_digits[v & 15];
  }
  return s;
}

// Runs the inspection script; fails the test when Python cannot read the archive.
Json InspectZip(const std::string& path, std::optional<uint64_t> limit = std::nullopt) {
  std::vector<std::string> argv = {"python3", "-c", kInspectZip, path};
  if (limit) argv.push_back(std::to_string(*limit));
  const ToolRun r = RunTool(argv);
  EXPECT_TRUE(r.ok()) << r.Describe();
  if (!r.ok()) return Json::object({{"entries", Json::array()}});
  return Json::parse(r.out);
}

// Checks the encoding rules every entry obeys, whatever its content: the local header with bit 3
// and zero CRC and sizes (or the ZIP64 form of zero sizes), no time or date, version made by 2.0
// on MS-DOS, no attributes, no extra field but ZIP64 ones, and a data descriptor with its
// signature that repeats the central directory's CRC and sizes.
void ExpectEntryEncoding(const Json& e) {
  SCOPED_TRACE("entry " + e["name"].get<std::string>());
  const auto& local = e["local"];
  const uint16_t flags = e["flags"];
  const bool zip64_local = !e["local_extra"].get<std::string>().empty();
  const uint64_t size = e["size"], compressed = e["compressed"], offset = e["offset"];
  const bool zip64_sizes = zip64_local || size >= kMax32 || compressed >= kMax32;
  const bool zip64 = zip64_sizes || offset >= kMax32;

  EXPECT_EQ(local[0], 0x04034b50u);
  EXPECT_EQ(local[1], zip64_local || offset >= kMax32 ? 45 : 20) << "local version needed";
  EXPECT_EQ(local[2], flags) << "local flags";
  EXPECT_NE(flags & 0x8, 0) << "flag bit 3";
  EXPECT_EQ(flags & ~0x808, 0) << "only bits 3 and 11";
  EXPECT_EQ(local[3], e["method"]);
  EXPECT_EQ(local[4], 0) << "DOS time";
  EXPECT_EQ(local[5], 0) << "DOS date";
  EXPECT_EQ(local[6], 0) << "local CRC";
  if (zip64_local) {
    EXPECT_EQ(local[7], kMax32);
    EXPECT_EQ(local[8], kMax32);
    EXPECT_EQ(e["local_extra"], "0100100000000000000000000000000000000000") << "ZIP64 zero sizes";
  } else {
    EXPECT_EQ(local[7], 0) << "local compressed size";
    EXPECT_EQ(local[8], 0) << "local size";
  }

  EXPECT_EQ(e["made_by"], 20);
  EXPECT_EQ(e["system"], 0);
  EXPECT_EQ(e["needed"], zip64 ? 45 : 20);
  EXPECT_EQ(e["external"], 0);
  EXPECT_EQ(e["internal"], 0);
  EXPECT_EQ(e["date_time"], Json::array({1980, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e["comment"], "");
  if (zip64) {
    EXPECT_EQ(e["extra"].get<std::string>().substr(0, 4), "0100") << "ZIP64 extra id";
  } else {
    EXPECT_EQ(e["extra"], "") << "no extra field without ZIP64";
  }

  const Bytes d = ::marlin::testing::Hex(e["descriptor"].get<std::string>());
  const int width = zip64_sizes ? 8 : 4;
  ASSERT_EQ(d.size(), static_cast<size_t>(8 + 2 * width)) << "descriptor length";
  EXPECT_EQ(LE(d, 0, 4), 0x08074b50u) << "descriptor signature";
  EXPECT_EQ(LE(d, 4, 4), e["crc"]) << "descriptor CRC";
  EXPECT_EQ(LE(d, 8, width), compressed) << "descriptor compressed size";
  EXPECT_EQ(LE(d, 8 + width, width), size) << "descriptor size";
  if (e.contains("data_crc")) {
    EXPECT_EQ(e["data_crc"], e["crc"]) << "CRC of the data read back";
  }
}

class ZipWriterTest : public ::marlin::testing::TempDirTest {
 protected:
  std::string Path(const std::string& name) const { return root() + "/" + name; }

  // Writes an archive through `body` and closes it; fails the test on any error.
  std::string WriteZip(const std::string& name, const std::function<void(ZipWriter&)>& body) {
    const std::string path = Path(name);
    auto fd = CreateFile(path, CreateMode::kTruncate);
    EXPECT_TRUE(fd.ok()) << fd.error().message();
    if (!fd.ok()) return path;
    {
      ZipWriter zw(fd->get());
      body(zw);
      const Status s = zw.Close();
      EXPECT_TRUE(s.ok()) << s.error().message();
    }
    EXPECT_TRUE(fd->Close().ok());
    return path;
  }

};

#define ASSERT_OK(expr)                                         \
  do {                                                          \
    const Status s_ = (expr);                                   \
    ASSERT_TRUE(s_.ok()) << #expr ": " << s_.error().message(); \
  } while (0)

// The exact bytes of an archive with one Store and one Deflate entry.
TEST_F(ZipWriterTest, ExactBytesOfStoreAndDeflateEntries) {
  const std::string path = WriteZip("exact.zip", [](ZipWriter& zw) {
    ASSERT_OK(WriteStoredZipEntry(zw, "a.txt", AsBytes("hello")));
    ASSERT_OK(WriteDeflatedZipEntry(zw, "d/\xc3\xa9.txt", AsBytes("hello hello hello hello")));
  });
  const std::string want =
      // local header of a.txt at 0
      "50 4b 03 04  14 00  08 00  00 00  00 00  00 00  00 00 00 00  00 00 00 00  00 00 00 00"
      "  05 00  00 00  61 2e 74 78 74"
      "  68 65 6c 6c 6f"                                      // "hello"
      "  50 4b 07 08  86 a6 10 36  05 00 00 00  05 00 00 00"  // descriptor
      // local header of d/é.txt at 56: flags 0x0808 (UTF-8), method 8
      "  50 4b 03 04  14 00  08 08  08 00  00 00  00 00  00 00 00 00  00 00 00 00  00 00 00 00"
      "  08 00  00 00  64 2f c3 a9 2e 74 78 74"
      "  cb 48 cd c9 c9 57 c8 40 27 01"                       // raw Deflate, level 5
      "  50 4b 07 08  e3 51 3d 8d  0a 00 00 00  17 00 00 00"  // descriptor
      // central directory at 120
      "  50 4b 01 02  14 00  14 00  08 00  00 00  00 00  00 00  86 a6 10 36  05 00 00 00"
      "  05 00 00 00  05 00  00 00  00 00  00 00  00 00  00 00 00 00  00 00 00 00"
      "  61 2e 74 78 74"
      "  50 4b 01 02  14 00  14 00  08 08  08 00  00 00  00 00  e3 51 3d 8d  0a 00 00 00"
      "  17 00 00 00  08 00  00 00  00 00  00 00  00 00  00 00 00 00  38 00 00 00"
      "  64 2f c3 a9 2e 74 78 74"
      // end of central directory: 2 entries, directory of 105 bytes at 120, no comment
      "  50 4b 05 06  00 00  00 00  02 00  02 00  69 00 00 00  78 00 00 00  00 00";
  auto got = ReadFileBytes(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ToHex(*got), ToHex(::marlin::testing::Hex(want)));
}

// A Deflate entry fed in pieces of any size is byte for byte the entry fed at once: the parts
// stream their tracks database from its file instead of holding it. The data (about 1.2 MB of
// text with repeats, so that matches cross the piece boundaries) is larger than the writer's
// 256 KiB output buffer and than the 32 KiB Deflate window.
TEST_F(ZipWriterTest, DeflateEntryInPiecesEqualsEntryAtOnce) {
  std::string text;
  for (int i = 0; text.size() < 1'200'000; ++i) {
    text += "row " + std::to_string(i * 7919 % 100003) + " import/parts/part_1.zip|songs/" +
            std::to_string(i % 977) + ".nkm\n";
  }
  const ByteView data = AsBytes(text);
  const std::string whole = WriteZip("whole.zip", [&](ZipWriter& zw) {
    ASSERT_OK(WriteStoredZipEntry(zw, "before", AsBytes("x")));
    ASSERT_OK(WriteDeflatedZipEntry(zw, "part_1.db", data));
  });
  auto want = ReadFileBytes(whole);
  ASSERT_TRUE(want.ok());
  for (const size_t piece : {size_t{1} << 16, size_t{4093}, size_t{1}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    const std::string pieces = WriteZip("pieces.zip", [&](ZipWriter& zw) {
      ASSERT_OK(WriteStoredZipEntry(zw, "before", AsBytes("x")));
      ASSERT_OK(zw.CreateEntry("part_1.db", ZipMethod::kDeflate, data.size()));
      for (size_t at = 0; at < data.size(); at += piece) {
        ASSERT_OK(zw.Write(data.subspan(at, std::min(piece, data.size() - at))));
      }
    });
    auto got = ReadFileBytes(pieces);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == *want) << "the archives differ";
  }
  MARLIN_SKIP_WITHOUT_READERS();
  const Json zip = InspectZip(whole);
  ASSERT_EQ(zip["entries"].size(), 2u);
  EXPECT_EQ(zip["entries"][1]["data_len"], text.size());
  EXPECT_LT(zip["entries"][1]["compressed"].get<uint64_t>(), text.size() / 4) << "compressed";
}

// An archive with every kind of entry, read back by four readers: Python's zipfile (fields and
// data), unzip -t (CRCs), bsdtar on the file (central directory) and bsdtar on a pipe, which
// cannot seek and so finds each entry's end through its data descriptor.
TEST_F(ZipWriterTest, RealReadersReadEveryKindOfEntry) {
  struct Want {
    std::string name;
    ZipMethod method;
    std::string data;
  };
  std::string text;  // compressible, several Deflate output buffers long
  for (int i = 0; text.size() < 600 * 1024; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  std::string noise(700 * 1024, '\0');  // larger than one copy chunk, not a multiple of it
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
  std::string streamed;
  for (int i = 0; i < 1000; ++i) streamed += "piece " + std::to_string(i) + "\n";
  const std::vector<Want> want = {
      {"part_1_1718000000000.db", ZipMethod::kDeflate, text},
      {"songs/\xe0\xb9\x80\xe0\xb8\x9e\xe0\xb8\xa5\xe0\xb8\x87.nkm", ZipMethod::kStore, noise},
      {"empty-stored", ZipMethod::kStore, ""},
      {"empty-deflated", ZipMethod::kDeflate, ""},
      {"streamed.txt", ZipMethod::kDeflate, streamed},
      {"songs/abc/abc.mid", ZipMethod::kStore, "MThd first"},
      {"songs/abc/abc.mid", ZipMethod::kStore, "MThd second, same name"},
  };
  ASSERT_OK(WriteFileBytes(Path("bundle.nkm"), AsBytes(noise)));

  const std::string path = WriteZip("all.zip", [&](ZipWriter& zw) {
    ASSERT_OK(WriteDeflatedZipEntry(zw, want[0].name, AsBytes(want[0].data)));
    ASSERT_OK(WriteStoredZipFileEntry(zw, want[1].name, Path("bundle.nkm")));
    ASSERT_OK(WriteStoredZipEntry(zw, want[2].name, {}));
    ASSERT_OK(WriteDeflatedZipEntry(zw, want[3].name, {}));
    ASSERT_OK(zw.CreateEntry(want[4].name, ZipMethod::kDeflate));
    for (size_t i = 0; i < streamed.size(); i += 7) {
      ASSERT_OK(zw.Write(AsBytes(std::string_view(streamed).substr(i, 7))));
    }
    ASSERT_OK(WriteStoredZipEntry(zw, want[5].name, AsBytes(want[5].data)));
    ASSERT_OK(WriteStoredZipEntry(zw, want[6].name, AsBytes(want[6].data)));
  });

  MARLIN_SKIP_WITHOUT_READERS();
  const Json zip = InspectZip(path);
  ASSERT_EQ(zip["entries"].size(), want.size());
  EXPECT_EQ(zip["comment"], "");
  std::string all_data, names;
  for (size_t i = 0; i < want.size(); ++i) {
    const Json& e = zip["entries"][i];
    SCOPED_TRACE("entry " + std::to_string(i) + " " + want[i].name);
    ExpectEntryEncoding(e);
    EXPECT_EQ(e["name"], want[i].name);
    EXPECT_EQ(e["method"], static_cast<int>(want[i].method));
    EXPECT_EQ(e["size"], want[i].data.size());
    EXPECT_EQ(e["crc"], Crc(want[i].data));
    EXPECT_EQ(e["data_len"], want[i].data.size());
    if (want[i].method == ZipMethod::kStore) {
      EXPECT_EQ(e["compressed"], want[i].data.size());
    }
    all_data += want[i].data;
    names += want[i].name + "\n";
  }
  EXPECT_LT(zip["entries"][0]["compressed"].get<size_t>(), text.size() / 3) << "Deflate works";

  const ToolRun unzip = RunTool({"unzip", "-t", path});
  EXPECT_TRUE(unzip.ok()) << unzip.Describe();
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;

  const std::vector<std::string> utf8 = {"LC_ALL=C.UTF-8"};
  const ToolRun listed = RunTool({"bsdtar", "-tvf", path}, {.env = utf8});
  EXPECT_TRUE(listed.ok() && listed.err.empty()) << listed.Describe();
  const ToolRun named = RunTool({"bsdtar", "-tf", path}, {.env = utf8});
  EXPECT_TRUE(named.ok() && named.err.empty()) << named.Describe();
  EXPECT_EQ(named.out, names);

  const ToolRun streaming = RunTool(
      {"bsdtar", "-xOf", "-"}, {.stdin_file = path, .stdin_file_through_pipe = true, .env = utf8});
  EXPECT_TRUE(streaming.ok() && streaming.err.empty()) << streaming.Describe();
  EXPECT_TRUE(streaming.out == all_data)
      << "streaming read returned " << streaming.out.size() << " bytes, want " << all_data.size();
}

// Bit 11 is set exactly for valid UTF-8 names that hold a character below 0x20, above 0x7D or
// equal to 0x5C; Python decodes flagged names as UTF-8.
TEST_F(ZipWriterTest, Utf8FlagRule) {
  struct Case {
    const char* label;
    std::string name;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"plain ASCII", "songs/abc-1_2.nkm", false},
      {"every printable up to 0x7D but backslash", " !\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}", false},
      {"tilde 0x7E", "a~b", true},
      {"DEL 0x7F", "a\x7f", true},
      {"backslash", "a\\b", true},
      {"tab", "a\tb", true},
      {"Thai", "songs/\xe0\xb9\x80\xe0\xb8\x9e\xe0\xb8\xa5\xe0\xb8\x87.nkm", true},
      {"e acute", "caf\xc3\xa9", true},
      {"four-byte character", "\xf0\x9f\x8e\xa4.mid", true},
      {"lone 0xFF: not UTF-8", "\xff.mid", false},
      {"Windows-874 bytes: not UTF-8", "\xe0\xbe\xc5\xa7.lyr", false},
      {"overlong slash: not UTF-8", "a\xc0\xaf", false},
      {"surrogate: not UTF-8", "a\xed\xa0\x80", false},
      {"truncated sequence: not UTF-8", "a\xe0\xb9", false},
      {"above U+10FFFF: not UTF-8", "a\xf4\x90\x80\x80", false},
  };
  const std::string path = WriteZip("names.zip", [&](ZipWriter& zw) {
    for (const Case& c : cases) ASSERT_OK(WriteStoredZipEntry(zw, c.name, AsBytes(c.label)));
  });
  MARLIN_SKIP_WITHOUT_READERS();
  const Json zip = InspectZip(path);
  ASSERT_EQ(zip["entries"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json& e = zip["entries"][i];
    SCOPED_TRACE(cases[i].label);
    ExpectEntryEncoding(e);
    EXPECT_EQ(e["raw_name"], ToHex(Bytes(cases[i].name.begin(), cases[i].name.end())));
    EXPECT_EQ((e["flags"].get<int>() & 0x800) != 0, cases[i].flag);
    if (cases[i].flag) {
      EXPECT_EQ(e["name"], cases[i].name) << "decoded as UTF-8";
    }
  }
}

// The classic end record holds up to 65,534 entries; at 65,535 (the "see ZIP64" value) the ZIP64
// end record and its locator carry the count.
TEST_F(ZipWriterTest, EntryCountAtTheClassicLimit) {
  struct Case {
    uint32_t count;
    bool zip64;
  };
  for (const Case& c : {Case{65534, false}, Case{65535, true}, Case{65536, true}}) {
    SCOPED_TRACE(std::to_string(c.count) + " entries");
    const std::string name = "count-" + std::to_string(c.count) + ".zip";
    const std::string path = WriteZip(name, [&](ZipWriter& zw) {
      char entry[32];
      for (uint32_t i = 0; i < c.count; ++i) {
        std::snprintf(entry, sizeof entry, "e/%05u", i);
        ASSERT_OK(WriteStoredZipEntry(zw, entry, AsBytes(std::string_view(entry + 2, 1))));
      }
    });
    auto bytes = ReadFileBytes(path);
    ASSERT_TRUE(bytes.ok());
    const Bytes& b = *bytes;
    const size_t end = b.size() - 22;
    ASSERT_EQ(LE(b, end, 4), 0x06054b50u);
    const uint64_t dir_size = LE(b, end + 12, 4), dir_offset = LE(b, end + 16, 4);
    EXPECT_EQ(dir_offset + dir_size, c.zip64 ? end - 76 : end)
        << "end records follow the directory";
    if (!c.zip64) {
      EXPECT_EQ(LE(b, end + 8, 2), c.count);
      EXPECT_EQ(LE(b, end + 10, 2), c.count);
      EXPECT_NE(LE(b, end - 20, 4), 0x07064b50u) << "no ZIP64 locator";
    } else {
      EXPECT_EQ(LE(b, end + 8, 2), 0xFFFFu);
      EXPECT_EQ(LE(b, end + 10, 2), 0xFFFFu);
      const size_t locator = end - 20, record = end - 76;
      EXPECT_EQ(LE(b, locator, 4), 0x07064b50u);
      EXPECT_EQ(LE(b, locator + 4, 4), 0u);
      EXPECT_EQ(LE(b, locator + 8, 8), record);
      EXPECT_EQ(LE(b, locator + 16, 4), 1u);
      EXPECT_EQ(LE(b, record, 4), 0x06064b50u);
      EXPECT_EQ(LE(b, record + 4, 8), 44u);
      EXPECT_EQ(LE(b, record + 12, 2), 20u) << "made by";
      EXPECT_EQ(LE(b, record + 14, 2), 45u) << "needed";
      EXPECT_EQ(LE(b, record + 24, 8), c.count);
      EXPECT_EQ(LE(b, record + 32, 8), c.count);
      EXPECT_EQ(LE(b, record + 40, 8), dir_size);
      EXPECT_EQ(LE(b, record + 48, 8), dir_offset);
    }

    MARLIN_SKIP_WITHOUT_READERS();
    const ToolRun py = RunTool({"python3", "-c", R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
print(len(names), names[0], names[-1], z.read(names[-1]).decode())
)",
                                path});
    ASSERT_TRUE(py.ok()) << py.Describe();
    char last[32];
    std::snprintf(last, sizeof last, "e/%05u", c.count - 1);
    EXPECT_EQ(py.out,
              std::to_string(c.count) + " e/00000 " + last + " " + std::string(1, last[2]) + "\n");
    const ToolRun unzip = RunTool({"unzip", "-tq", path});
    EXPECT_TRUE(unzip.ok()) << unzip.Describe();
    const ToolRun bsdtar = RunTool({"bsdtar", "-tf", path});
    ASSERT_TRUE(bsdtar.ok()) << bsdtar.Describe();
    EXPECT_EQ(static_cast<uint32_t>(std::count(bsdtar.out.begin(), bsdtar.out.end(), '\n')),
              c.count);
  }
}

// Write failures (here: a full disk) come back at the call that meets them, with the system
// error, and every later call returns the same error.
TEST_F(ZipWriterTest, WriteFailuresAreReportedAndSticky) {
  MARLIN_SKIP_ON_WINDOWS("writes fail through /dev/full, a device that Windows has not");
  struct Case {
    const char* label;
    size_t entry_size;
    bool fails_at_write;
  };
  for (const Case& c : {Case{"small entry, found when the buffer is flushed at Close", 10, false},
                        Case{"large entry, found at once", 4 << 20, true}}) {
    SCOPED_TRACE(c.label);
    auto fd = CreateFile("/dev/full", CreateMode::kTruncate);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ZipWriter zw(fd->get());
    ASSERT_OK(zw.CreateEntry("a", ZipMethod::kStore));
    const Status write = zw.Write(Bytes(c.entry_size, 'x'));
    EXPECT_EQ(write.ok(), !c.fails_at_write);
    const Status close = zw.Close();
    ASSERT_FALSE(close.ok());
    EXPECT_EQ(close.error().message(), "write: No space left on device");
    EXPECT_EQ(close.error().sys_errno(), ENOSPC);
    const Status again = zw.CreateEntry("b", ZipMethod::kStore);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), close.error().message());
    EXPECT_FALSE(zw.Write(AsBytes("x")).ok());
    EXPECT_FALSE(zw.Close().ok());
  }
}

// Calls out of order, unknown methods and names that do not fit the 16-bit length field are
// refused without damaging the archive: the entry that was open stays as it was written.
TEST_F(ZipWriterTest, MisuseIsRefused) {
  const std::string longest(65535, 'n');
  const std::string path = WriteZip("misuse.zip", [&](ZipWriter& zw) {
    const Status early = zw.Write(AsBytes("x"));
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().message(), "zip: write without an open entry");
    ASSERT_OK(WriteStoredZipEntry(zw, "kept", AsBytes("kept")));
    const Status too_long = zw.CreateEntry(std::string(65536, 'n'), ZipMethod::kStore);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message(), "zip: entry name too long (65536 bytes)");
    const Status method = zw.CreateEntry("m", static_cast<ZipMethod>(12));
    ASSERT_FALSE(method.ok());
    EXPECT_EQ(method.error().message(), "zip: unsupported compression method 12");
    EXPECT_FALSE(zw.Write(AsBytes("lost")).ok()) << "a refused entry takes no data";
    ASSERT_OK(WriteStoredZipEntry(zw, longest, AsBytes("fits")));
  });
  MARLIN_SKIP_WITHOUT_READERS();
  const Json zip = InspectZip(path);
  ASSERT_EQ(zip["entries"].size(), 2u);
  EXPECT_EQ(zip["entries"][0]["name"], "kept");
  EXPECT_EQ(zip["entries"][0]["crc"], Crc("kept")) << "nothing was added to the open entry";
  EXPECT_EQ(zip["entries"][1]["name"], longest);
  EXPECT_EQ(zip["entries"][1]["crc"], Crc("fits"));

  auto fd = CreateFile(Path("closed.zip"), CreateMode::kExclusive);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ZipWriter zw(fd->get());
  ASSERT_OK(zw.Close());
  for (const Status& s : {zw.Close(), zw.CreateEntry("x", ZipMethod::kStore), zw.Write({})}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "zip: writer is closed");
  }
  ASSERT_OK(fd->Close());
  auto empty = ReadFileBytes(Path("closed.zip"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ToHex(*empty), "504b0506" + std::string(36, '0')) << "an empty archive";
}

// WriteStoredZipFileEntry reports the open and read errors as they are, adds no entry for a file
// it cannot open, and closes the file on every path.
TEST_F(ZipWriterTest, FileEntryErrorsCloseTheFile) {
  ASSERT_OK(WriteFileBytes(Path("ok.bin"), AsBytes("content")));
  ASSERT_OK(MakeFolder(Path("a-directory")));
  const int fds_before = OpenFdCount();
  const std::string path = WriteZip("files.zip", [&](ZipWriter& zw) {
    const Status missing = WriteStoredZipFileEntry(zw, "missing", Path("missing.bin"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "open " + Path("missing.bin") + ": No such file or directory");
    EXPECT_EQ(missing.error().sys_errno(), ENOENT);
    ASSERT_OK(WriteStoredZipFileEntry(zw, "ok", Path("ok.bin")));
  });
  EXPECT_EQ(OpenFdCount(), fds_before) << "a file was left open";
  MARLIN_SKIP_WITHOUT_READERS();
  const Json zip = InspectZip(path);
  ASSERT_EQ(zip["entries"].size(), 1u) << "no entry for the missing file";
  EXPECT_EQ(zip["entries"][0]["name"], "ok");
  EXPECT_EQ(zip["entries"][0]["crc"], Crc("content"));

  {
    auto fd = CreateFile(Path("dir.zip"), CreateMode::kExclusive);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ZipWriter zw(fd->get());
    const Status dir = WriteStoredZipFileEntry(zw, "dir", Path("a-directory"));
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "open " + Path("a-directory") + ": not a regular file");
  }
  EXPECT_EQ(OpenFdCount(), fds_before) << "a file was left open";
}

// A file whose size and CRC-32 the caller knows (a staged bundle) makes exactly the entry that
// reading it would make, whether the kernel copies it (file to file) or it is read and written
// (from a pipe, which copy_file_range refuses). A file shorter than announced is an error.
TEST_F(ZipWriterTest, FileOfKnownCrcEqualsFileReadBack) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{60000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    const uint32_t crc = ZipCrc32(0, data);
    ASSERT_OK(WriteFileBytes(Path("f.bin"), data));
    auto zip_with = [&](const std::string& name, const std::function<Status(ZipWriter&)>& add) {
      return WriteZip(name, [&](ZipWriter& zw) {
        ASSERT_OK(WriteStoredZipEntry(zw, "first", AsBytes("before the file")));
        ASSERT_OK(add(zw));
        ASSERT_OK(WriteStoredZipEntry(zw, "last", AsBytes("after it")));
      });
    };
    const auto read_back = ReadFileBytes(zip_with("read.zip", [&](ZipWriter& zw) {
      return WriteStoredZipFileEntry(zw, "songs/f.nkm", Path("f.bin"));
    }));
    ASSERT_TRUE(read_back.ok());
    const std::string copied = zip_with("copied.zip", [&](ZipWriter& zw) {
      return WriteStoredZipFileEntry(zw, "songs/f.nkm", Path("f.bin"), size, crc);
    });
    EXPECT_EQ(ToHex(*ReadFileBytes(copied)), ToHex(*read_back)) << "copied by the kernel";
    if (size <= 60000) {  // what a pipe holds
      ScopedFd pipe_in, pipe_out;
      ASSERT_TRUE(::marlin::testing::MakePipe(pipe_out, pipe_in));
      ASSERT_OK(WriteAll(pipe_in.get(), data));
      ASSERT_OK(pipe_in.Close());
      const std::string piped = zip_with("piped.zip", [&](ZipWriter& zw) {
        if (Status s = zw.CreateEntry("songs/f.nkm", ZipMethod::kStore, size); !s.ok()) return s;
        return zw.WriteFile(pipe_out.get(), "pipe", size, crc);
      });
      EXPECT_EQ(ToHex(*ReadFileBytes(piped)), ToHex(*read_back)) << "read and written";
    }
  }

  ASSERT_OK(WriteFileBytes(Path("short.bin"), AsBytes("abc")));
  auto fd = CreateFile(Path("short.zip"), CreateMode::kExclusive);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  {
    ZipWriter zw(fd->get());
    const Status size_differs = WriteStoredZipFileEntry(zw, "x", Path("short.bin"), 10, 0);
    ASSERT_FALSE(size_differs.ok());
    EXPECT_EQ(size_differs.error().message(), Path("short.bin") + ": holds 3 bytes, not 10");
    auto in = OpenRegularFile(Path("short.bin"));
    ASSERT_TRUE(in.ok()) << in.error().message();
    ASSERT_OK(zw.CreateEntry("x", ZipMethod::kStore, 10));
    const Status ended = zw.WriteFile(in->get(), "short.bin", 10, 0);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message(), "read short.bin: ended after 3 of 10 bytes");
  }
}

// ---- ZIP64 sizes and offsets: entries past 4 GiB. Each test writes about 4 GiB to the temporary
// directory (deleted afterwards) and reads it back in full, so they take a minute or more.

constexpr uint64_t kBigSize = (uint64_t{4} << 30) + (1 << 20) + 7;

bool HasFreeSpace(const std::string& dir, uint64_t bytes) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(ToFsPath(dir), ec);
  return !ec && space.available > bytes;
}

uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(ToFsPath(path), ec);
  return ec ? 0 : size;
}

using ZipWriterSlowTest = ZipWriterTest;

// Checks the end records of an archive whose central directory starts past 4 GiB: the ZIP64 end
// record and locator, and the classic record with the sentinel for the offset.
void ExpectZip64EndRecords(const std::string& path, uint64_t entries) {
  auto fd = OpenRegularFile(path);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  const uint64_t size = FileSize(path);
  Bytes tail(98);
  const auto read = ReadSome(fd->get(), tail, static_cast<int64_t>(size - tail.size()));
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(*read, tail.size());
  const size_t record = 0, locator = 56, end = 76;
  EXPECT_EQ(LE(tail, record, 4), 0x06064b50u);
  EXPECT_EQ(LE(tail, record + 24, 8), entries);
  const uint64_t dir_size = LE(tail, record + 40, 8), dir_offset = LE(tail, record + 48, 8);
  EXPECT_GT(dir_offset, kMax32);
  EXPECT_EQ(dir_offset + dir_size, size - tail.size());
  EXPECT_EQ(LE(tail, locator, 4), 0x07064b50u);
  EXPECT_EQ(LE(tail, locator + 8, 8), size - tail.size());
  EXPECT_EQ(LE(tail, end, 4), 0x06054b50u);
  EXPECT_EQ(LE(tail, end + 8, 2), entries) << "the count still fits";
  EXPECT_EQ(LE(tail, end + 12, 4), dir_size) << "the size still fits";
  EXPECT_EQ(LE(tail, end + 16, 4), kMax32) << "the offset does not";
}

// A bundle file past 4 GiB (sparse, so it costs no disk) streamed into a Store entry: its size is
// known when the entry starts, so even its local header is ZIP64, and a streaming reader that
// sees only local headers and descriptors (bsdtar on a pipe) reads every entry and checks every
// CRC. The entry after it lies past 4 GiB: its offset goes into a ZIP64 field.
TEST_F(ZipWriterSlowTest, FileEntryPast4GiB) {
  if (!HasFreeSpace(root(), kBigSize + (1 << 30))) {
    GTEST_SKIP() << "needs 5 GiB free in " << root();
  }
  const std::string big = Path("big.nkm");
  {
    auto fd = CreateFile(big, CreateMode::kTruncate);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ASSERT_OK(TruncateFile(fd->get(), static_cast<int64_t>(kBigSize)));
    ASSERT_OK(WriteAllAt(fd->get(), AsBytes("head"), 0));
    ASSERT_OK(WriteAllAt(fd->get(), AsBytes("tail"), static_cast<int64_t>(kBigSize - 4)));
    ASSERT_OK(fd->Close());
  }
  const std::string path = WriteZip("big-file.zip", [&](ZipWriter& zw) {
    ASSERT_OK(WriteStoredZipEntry(zw, "first.txt", AsBytes("first")));
    ASSERT_OK(WriteStoredZipFileEntry(zw, "songs/big.nkm", big));
    ASSERT_OK(WriteDeflatedZipEntry(zw, "after.txt", AsBytes("after after after")));
  });
  EXPECT_TRUE(RemoveFile(big).ok());

  MARLIN_SKIP_WITHOUT_READERS();
  const Json zip = InspectZip(path, 1 << 20);
  ASSERT_EQ(zip["entries"].size(), 3u);
  for (const Json& e : zip["entries"]) ExpectEntryEncoding(e);
  const Json& first = zip["entries"][0];
  const Json& large = zip["entries"][1];
  const Json& after = zip["entries"][2];
  EXPECT_EQ(first["extra"], "");
  EXPECT_EQ(large["name"], "songs/big.nkm");
  EXPECT_EQ(large["size"], kBigSize);
  EXPECT_NE(large["local_extra"], "") << "ZIP64 local header";
  // Both sizes in the ZIP64 extra field; the offset 60 still fits.
  EXPECT_EQ(large["extra"], "01001000" + ToHex(Bytes{0x07, 0, 0x10, 0, 1, 0, 0, 0}) +
                                ToHex(Bytes{0x07, 0, 0x10, 0, 1, 0, 0, 0}));
  EXPECT_EQ(after["name"], "after.txt");
  EXPECT_GT(after["offset"].get<uint64_t>(), kMax32);
  EXPECT_EQ(after["local_extra"], "") << "small entry: classic local header";
  EXPECT_EQ(after["data_crc"], Crc("after after after"));
  EXPECT_EQ(after["extra"].get<std::string>().substr(0, 8), "01000800") << "only the offset";
  ExpectZip64EndRecords(path, 3);

  const ToolRun listed = RunTool({"bsdtar", "-tvf", path});
  EXPECT_TRUE(listed.ok() && listed.err.empty()) << listed.Describe();
  EXPECT_NE(listed.out.find(" 4296015879 "), std::string::npos) << listed.out;
  const std::string extracted = Path("streamed.out");
  const ToolRun streaming =
      RunTool({"bsdtar", "-xOf", "-"},
              {.stdin_file = path, .stdin_file_through_pipe = true, .stdout_file = extracted});
  EXPECT_TRUE(streaming.ok() && streaming.err.empty()) << streaming.Describe();
  EXPECT_EQ(FileSize(extracted), 5 + kBigSize + 17);
  EXPECT_TRUE(RemoveFile(extracted).ok());
}

// An entry created without its size that grows past 4 GiB: the local header was a classic one, so
// the writer records the sizes in an 8-byte descriptor and in ZIP64 central directory fields.
// Readers that go by the central directory read it: Python's zipfile, bsdtar on the file, and
// unzip -t, which checks the CRC of all of it.
TEST_F(ZipWriterSlowTest, UnsizedEntryPast4GiB) {
  if (!HasFreeSpace(root(), kBigSize + (1 << 30))) {
    GTEST_SKIP() << "needs 5 GiB free in " << root();
  }
  Bytes chunk(1 << 20);
  uint32_t x = 99;
  for (uint8_t& b : chunk) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 23);
  const std::string path = WriteZip("big-stream.zip", [&](ZipWriter& zw) {
    ASSERT_OK(WriteStoredZipEntry(zw, "first.txt", AsBytes("first")));
    ASSERT_OK(zw.CreateEntry("big.bin", ZipMethod::kStore));
    for (uint64_t done = 0; done < kBigSize;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kBigSize - done));
      ASSERT_OK(zw.Write(ByteView(chunk.data(), n)));
      done += n;
    }
    ASSERT_OK(WriteDeflatedZipEntry(zw, "after.txt", AsBytes("after after after")));
  });

  MARLIN_SKIP_WITHOUT_READERS();
  const Json zip = InspectZip(path, 1 << 20);
  ASSERT_EQ(zip["entries"].size(), 3u);
  for (const Json& e : zip["entries"]) ExpectEntryEncoding(e);
  const Json& large = zip["entries"][1];
  EXPECT_EQ(large["size"], kBigSize);
  EXPECT_EQ(large["local_extra"], "") << "classic local header";
  EXPECT_EQ(large["local"][1], 20);
  EXPECT_EQ(large["needed"], 45);
  EXPECT_EQ(zip["entries"][2]["data_crc"], Crc("after after after"));
  ExpectZip64EndRecords(path, 3);

  const ToolRun listed = RunTool({"bsdtar", "-tvf", path});
  EXPECT_TRUE(listed.ok() && listed.err.empty()) << listed.Describe();
  EXPECT_NE(listed.out.find(" 4296015879 "), std::string::npos) << listed.out;
  const ToolRun unzip = RunTool({"unzip", "-t", path});
  EXPECT_TRUE(unzip.ok()) << unzip.Describe();
  EXPECT_NE(unzip.out.find("testing: big.bin                  OK"), std::string::npos) << unzip.out;
}

}  // namespace
}  // namespace marlin
