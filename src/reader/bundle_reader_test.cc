#include "reader/bundle_reader.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/byte_sink.h"
#include "platform/files.h"
#include "packer/bundle.h"
#include "packer/tar_writer.h"
#include "reader/testing_parts.h"
#include "tests/regex_matchers.h"
#include "tests/hex.h"
#include "tests/run_tool.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::marlin::testing::BundledPayload;
using ::marlin::testing::Cat;
using ::marlin::testing::Crc;
using ::marlin::testing::MakeSong;
using ::marlin::testing::NoiseBytes;
using ::marlin::testing::RunTool;
using ::marlin::testing::TestFile;
using ::marlin::testing::MatchesRegex;
using Json = nlohmann::json;

// One .xz stream of `data`, as xz would write it at `preset`.
Bytes Xz(ByteView data, lzma_check check = LZMA_CHECK_CRC32, uint32_t preset = 0) {
  Bytes out(lzma_stream_buffer_bound(data.size()));
  size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(preset, check, nullptr, data.data(), data.size(), out.data(),
                                    &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

Bytes Nkm(ByteView tar, lzma_check check = LZMA_CHECK_CRC32) {
  Bytes b(kBundleMagic, kBundleMagic + kBundleMagicSize);
  Append(b, Xz(tar, check));
  return b;
}

void PadToBlock(Bytes& b) { b.resize((b.size() + 511) / 512 * 512, 0); }

// A tar member: its header (mtime 0) and its payload padded to 512 bytes.
Bytes Member(std::string_view name, std::string_view payload, char type = '0') {
  Bytes b = MakeTarHeader(name, static_cast<int64_t>(payload.size()), 0, type);
  Append(b, AsBytes(payload));
  PadToBlock(b);
  return b;
}

// A pax extended header holding `records`.
Bytes Pax(std::string_view records, char type = 'x') {
  return Member("PaxHeaders.0/x", records, type);
}

// Sets the checksum of the header at `at` for its bytes as they are now.
void Recheck(Bytes& tar, size_t at = 0) {
  std::memset(&tar[at + 148], ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += tar[at + i];
  const std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(&tar[at + 148], chk.data(), 6);
  tar[at + 154] = 0;
}

const Bytes kEnd(1024, 0);

// Reads the whole bundle, every payload to its end; returns the first error's text, or empty.
std::string FirstFault(const Bytes& bundle, uint64_t memory_limit = kBundleDecoderMemoryLimit) {
  MemoryByteSource in(bundle);
  Status s = ReadBundle(
      in,
      [](const BundleEntry&, ByteSource& payload) -> Status {
        auto n = Drain(payload);
        return n.ok() ? OkStatus() : Status(n.error());
      },
      memory_limit);
  return s.ok() ? "" : s.error().message();
}

struct ReadBackFile {
  std::string name;
  Bytes data;
  int64_t mtime = 0;
};

Result<std::vector<ReadBackFile>> ReadAll(ByteSource& in) {
  std::vector<ReadBackFile> files;
  Status s = ReadBundle(in, [&](const BundleEntry& e, ByteSource& payload) -> Status {
    auto data = ReadAllBounded(payload, e.size);
    if (!data.ok()) return data.error();
    files.push_back({e.name, std::move(data).value(), e.mtime});
    return OkStatus();
  });
  if (!s.ok()) return s.error();
  return files;
}

// Python's reading of a bundle: header, xz stream, tar; each file's name, size and CRC-32.
constexpr const char* kPythonBundle = R"py(
import io, json, lzma, sys, tarfile, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'NKMXZ01\n'
raw = lzma.decompress(data[8:], format=lzma.FORMAT_XZ)
with tarfile.open(fileobj=io.BytesIO(raw), mode='r:') as tar:
    print(json.dumps([[m.name, m.size, zlib.crc32(tar.extractfile(m).read())]
                      for m in tar.getmembers()]))
)py";

// A small Standard MIDI File: a header and one track of a few notes.
Bytes SmallMidiFile() {
  Bytes m = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96};
  const Bytes track = {0x00, 0x90, 60,   100,  0x60, 0x80, 60,   0,    0x00, 0x90,
                       64,   100,  0x60, 0x80, 64,   0,    0x00, 0xFF, 0x2F, 0};
  Append(m, AsBytes("MTrk"));
  Append(m, Bytes{0, 0, 0, static_cast<uint8_t>(track.size())});
  Append(m, track);
  return m;
}

class BundleReaderTest : public ::marlin::testing::TempDirTest {
 protected:
  // The song's bundle as our writer makes it, as bytes.
  Bytes WriteBundle(const SongMetadata& song, int level) {
    const std::string stage = root() + "/stage";
    std::filesystem::create_directories(stage);
    auto bundle = CreateSongBundleFile(stage, level, song);
    EXPECT_TRUE(bundle.ok()) << bundle.error().message();
    if (!bundle.ok()) return {};
    if (bundle->path.empty()) return bundle->data;
    auto bytes = ReadFileBytes(bundle->path);
    std::filesystem::remove(bundle->path);
    return bytes.ok() ? *bytes : Bytes();
  }
};

// Bundles of our writer, compressed and stored, small and staged, with names that need a pax
// header (Thai, longer than 100 bytes), an empty file, a file of exactly one block and a MIDI file
// that may be re-encoded: the reader gives every file in order with the payload the writer put in,
// and Python's tarfile reads the same names, sizes and CRCs.
TEST_F(BundleReaderTest, ReadsBundlesOfOurWriterAsPythonDoes) {
  const std::string long_name = std::string(120, 'l') + ".txt";
  const std::vector<TestFile> files = {
      {"song.mid", SmallMidiFile()},   {"เนื้อเพลง.mp3", NoiseBytes(70000, 1)},
      {long_name, Bytes(3000, 'w')},   {"empty.txt", {}},
      {"block.midi", Bytes(512, 'b')},
  };
  const std::vector<TestFile> big = {{"big.mp3", NoiseBytes(1500000, 2)}};  // staged, stored
  const int64_t before = ::time(nullptr);
  for (const auto& [song_files, level] :
       {std::pair{files, 1}, std::pair{files, 9}, std::pair{big, 3}}) {
    const SongMetadata song = MakeSong(root(), fmt::format("s{}", level), song_files, "MP3");
    const Bytes bundle = WriteBundle(song, level);
    MemoryByteSource in(bundle);
    auto read = ReadAll(in);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_EQ(read->size(), song_files.size());
    Json ours = Json::array();
    for (size_t i = 0; i < read->size(); ++i) {
      const ReadBackFile& f = (*read)[i];
      EXPECT_EQ(f.name, song_files[i].name);
      EXPECT_EQ(f.data, BundledPayload(song_files[i].name, song_files[i].data)) << f.name;
      EXPECT_GE(f.mtime, before);
      EXPECT_LE(f.mtime, ::time(nullptr) + 1);
      ours.push_back(Json::array({f.name, f.data.size(), Crc(f.data)}));
    }
    const std::string path = root() + "/bundle.nkm";
    ASSERT_TRUE(WriteFileBytes(path, bundle).ok());
    MARLIN_SKIP_WITHOUT_READERS();
    const auto py = RunTool({"python3", "-c", kPythonBundle, path});
    ASSERT_TRUE(py.ok()) << py.Describe();
    EXPECT_EQ(Json::parse(py.out), ours) << "level " << level;
  }
}

// A large payload goes through in pieces as small as the caller likes; a payload the caller does
// not read is skipped (and still checked); a bounded read refuses a payload past its bound.
TEST_F(BundleReaderTest, StreamsPayloadsInBoundedPieces) {
  const Bytes mp3 = NoiseBytes(3 << 20, 5);
  const SongMetadata song = MakeSong(
      root(), "big", {{"big.mp3", mp3}, {"big.txt", Bytes{'l', 'y', 'r', 'i', 'c', 's'}}}, "MP3");
  const Bytes bundle = WriteBundle(song, 1);
  {
    MemoryByteSource in(bundle);
    BundleReader reader(in);
    auto first = reader.Next();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->size, mp3.size());
    uint32_t crc = 0;
    uint64_t total = 0;
    uint8_t piece[1000];
    for (;;) {
      auto n = reader.Read(piece);
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;
      crc = static_cast<uint32_t>(::crc32(crc, piece, static_cast<uInt>(*n)));
      total += *n;
    }
    EXPECT_EQ(total, mp3.size());
    EXPECT_EQ(crc, Crc(mp3));
    auto second = reader.Next();
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ((*second)->name, "big.txt");
    auto end = reader.Next();
    ASSERT_TRUE(end.ok() && !end->has_value());
  }
  {
    // The first payload skipped, the second read; then the stored stream's check fails at its
    // end because a byte of the skipped payload was flipped.
    Bytes flipped = bundle;
    flipped[flipped.size() / 2] ^= 1;
    MemoryByteSource in(flipped);
    std::vector<std::string> seen;
    Status s = ReadBundle(in, [&](const BundleEntry& e, ByteSource& payload) -> Status {
      seen.push_back(e.name);
      if (e.name == "big.txt") {
        auto text = ReadAllBounded(payload, 100);
        EXPECT_TRUE(text.ok() && AsChars(*text) == "lyrics");
      }
      return OkStatus();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"big.mp3", "big.txt"}));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "corrupt xz stream (LZMA_DATA_ERROR)");
  }
  {
    MemoryByteSource in(bundle);
    Status s = ReadBundle(in, [](const BundleEntry&, ByteSource& payload) -> Status {
      auto data = ReadAllBounded(payload, 1 << 20);
      return data.ok() ? OkStatus() : Status(data.error());
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "more than 1048576 bytes");
  }
}

// A level-22 bundle declares a 64 MiB dictionary: the default limit admits it, a lower one
// refuses it before anything is allocated for it.
TEST_F(BundleReaderTest, MemoryLimit) {
  BytesSink sink;
  NkmOptions store;
  store.store = true;  // the stored form declares the level's dictionary too, at no cost to make
  ASSERT_TRUE(CompressTarWithNkm(
                  sink, 22,
                  [](TarWriter& tar) -> Status {
                    if (Status s = tar.WriteHeader("a.mp3", 5, 0); !s.ok()) return s;
                    return tar.Write(AsBytes("hello"));
                  },
                  store)
                  .ok());
  EXPECT_EQ(FirstFault(sink.bytes()), "");
  EXPECT_THAT(FirstFault(sink.bytes(), 32 << 20),
              MatchesRegex("xz stream needs 6[4-9] MiB of memory, more than the limit of 32 MiB "
                           "\\(LZMA_MEMLIMIT_ERROR\\)"));
}

// Bundles with one thing our writer never makes, each refused with its reason.
TEST_F(BundleReaderTest, RefusesWhatOurWriterNeverMakes) {
  const Bytes good_tar = Cat({Member("a.mid", "MThd data"), kEnd});
  const Bytes good = Nkm(good_tar);
  ASSERT_EQ(FirstFault(good), "");
  Bytes words;
  for (int i = 0; i < 3000; ++i) Append(words, AsBytes(fmt::format("word{} ", i % 97)));
  const Bytes noise = NoiseBytes(20000, 9);
  auto edited = [](Bytes b, const std::function<void(Bytes&)>& edit) {
    edit(b);
    return b;
  };
  auto header_edit = [&](const std::function<void(Bytes&)>& edit) {
    Bytes tar = Member("a.mid", "abc");
    edit(tar);
    Recheck(tar);
    return Nkm(Cat({tar, kEnd}));
  };
  struct Case {
    const char* what;
    Bytes bundle;
    const char* error;
  };
  const Case cases[] = {
      // The bundle and its xz stream.
      {"bad header", edited(good, [](Bytes& b) { b[6] = '2'; }), "bundle header is not NKMXZ01"},
      {"shorter than the header", Bytes(kBundleMagic, kBundleMagic + 5),
       "bundle is shorter than its 8-byte header"},
      {"empty", Bytes(), "bundle is shorter than its 8-byte header"},
      {"not xz", edited(good, [](Bytes& b) { b[8] = 'x'; }),
       "not an xz stream (LZMA_FORMAT_ERROR)"},
      {"truncated xz", edited(good, [](Bytes& b) { b.resize(b.size() > 7 ? b.size() - 7 : 0); }),
       "truncated xz stream"},
      {"truncated xz in a payload",
       edited(Nkm(Cat({Member("a.mp3", AsChars(noise)), kEnd})),
              [](Bytes& b) { b.resize(b.size() / 2); }),
       "truncated xz stream"},
      {"flipped byte in compressed data",
       edited(Nkm(Cat({Member("a.lyr", AsChars(words)), kEnd})),
              [](Bytes& b) { b[b.size() / 2] ^= 0x20; }),
       "corrupt xz stream (LZMA_DATA_ERROR)"},
      {"flipped byte in stored data, caught by the CRC",
       edited(Nkm(Cat({Member("a.mp3", AsChars(noise)), kEnd})),
              [](Bytes& b) { b[b.size() / 2] ^= 0x20; }),
       "corrupt xz stream (LZMA_DATA_ERROR)"},
      {"a byte after the stream", edited(good, [](Bytes& b) { b.push_back(0); }),
       "data after the xz stream"},
      {"a second stream", edited(good, [&](Bytes& b) { Append(b, Xz(good_tar)); }),
       "data after the xz stream"},
      {"no integrity check", Nkm(good_tar, LZMA_CHECK_NONE), "xz stream has no integrity check"},
      // The tar's entries.
      {"symbolic link", Nkm(Cat({Member("link", "", '2'), kEnd})),
       "tar entry \"link\": is a symbolic link"},
      {"hard link", Nkm(Cat({Member("link", "", '1'), kEnd})),
       "tar entry \"link\": is a hard link"},
      {"directory", Nkm(Cat({Member("dir", "", '5'), kEnd})), "tar entry \"dir\": is a directory"},
      {"fifo", Nkm(Cat({Member("fifo", "", '6'), kEnd})),
       "tar entry \"fifo\": is a device or FIFO"},
      {"GNU long name", Nkm(Cat({Member("././@LongLink", "x", 'L'), kEnd})),
       "tar entry \"././@LongLink\": unsupported entry type 'L'"},
      {"dot-dot", Nkm(Cat({Member("../evil.mid", "x"), kEnd})),
       "tar entry \"../evil.mid\": name has a \"..\" element"},
      {"dot-dot in a pax path",
       Nkm(Cat({Pax(PaxPathRecord("a/../../evil")), Member("evil", "x"), kEnd})),
       "tar entry \"a/../../evil\": name has a \"..\" element"},
      {"absolute", Nkm(Cat({Member("/etc/passwd", "x"), kEnd})),
       "tar entry \"/etc/passwd\": name is absolute"},
      {"folder", Nkm(Cat({Member("songs/a.mid", "x"), kEnd})),
       "tar entry \"songs/a.mid\": name has a folder part"},
      {"folder in the prefix field", header_edit([](Bytes& h) { std::memcpy(&h[345], "dir", 3); }),
       "tar entry \"dir/a.mid\": name has a folder part"},
      {"empty name", Nkm(Cat({Member("", "x"), kEnd})), "tar entry \"\": name is empty"},
      {"NUL in a pax path",
       Nkm(Cat({Pax(PaxPathRecord(std::string("a\0b", 3))), Member("ab", "x"), kEnd})),
       "tar entry \"a\\x00b\": name holds a NUL byte"},
      // The tar's headers.
      {"checksum", Nkm(edited(Cat({Member("a.mid", "abc"), kEnd}), [](Bytes& t) { t[0] = 'b'; })),
       "tar header at offset 0: checksum mismatch"},
      {"not ustar", header_edit([](Bytes& h) { std::memcpy(&h[257], "ustar  \0", 8); }),
       "tar header at offset 0: not a ustar header"},
      {"size not a number", header_edit([](Bytes& h) { h[124] = 'x'; }),
       "tar header at offset 0: size field is not a number"},
      {"size in base-256", header_edit([](Bytes& h) { h[124] = 0x80; }),
       "tar header at offset 0: size field is not a number"},
      {"mtime not a number", header_edit([](Bytes& h) { h[136] = '9'; }),
       "tar header at offset 0: mtime field is not a number"},
      {"damaged pax record", Nkm(Cat({Pax("99 path=x\n"), Member("x", "x"), kEnd})),
       "tar header at offset 0: pax header is damaged"},
      {"pax header at the end", Nkm(Cat({Pax(PaxPathRecord("x")), kEnd})),
       "tar header at offset 1024: pax header is not followed by a file"},
      {"two pax headers",
       Nkm(Cat({Pax(PaxPathRecord("x")), Pax(PaxPathRecord("y")), Member("x", "x"), kEnd})),
       "tar header at offset 1024: pax header is not followed by a file"},
      {"global pax header", Nkm(Cat({Pax(PaxPathRecord("x"), 'g'), Member("x", "x"), kEnd})),
       "tar header at offset 0: global pax header is not supported"},
      {"pax header too large", Nkm(Cat({Pax(std::string(70000, 'p')), kEnd})),
       "tar header at offset 0: pax header is too large (70000 bytes)"},
      // The tar's layout.
      {"size past the end",
       Nkm(edited(Member("a.mid", "abc"),
                  [](Bytes& t) {
                    std::memcpy(&t[124], "00000023420", 11);  // 10000
                    Recheck(t);
                  })),
       "tar entry \"a.mid\": size 10000 runs past the end of the archive"},
      {"no end marker", Nkm(Member("a.mid", "abc")),
       "tar archive ends without its end-of-archive marker"},
      {"half an end marker", Nkm(Cat({Member("a.mid", "abc"), Bytes(512, 0)})),
       "tar end-of-archive marker is incomplete"},
      {"cut inside a header", Nkm(Cat({Member("a.mid", "abc"), Bytes(100, 0)})),
       "tar archive is truncated"},
      {"data after the end marker", Nkm(Cat({good_tar, Bytes(512, 0)})),
       "data after the tar end-of-archive marker"},
      {"padding not zero",
       Nkm(edited(Cat({Member("a.mid", "abc"), kEnd}), [](Bytes& t) { t[600] = 1; })),
       "tar entry \"a.mid\": padding is not zero"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstFault(c.bundle), c.error) << c.what;
  }
  // A pax "size" record replaces the header's size field, as for files of 8 GiB and more.
  Bytes sized = Member("a.mid", "abc");
  std::memcpy(&sized[124], "00000000000", 11);
  Recheck(sized);
  const Bytes bundle = Nkm(Cat({Pax(PaxRecord("size", "3")), sized, kEnd}));
  MemoryByteSource in(bundle);
  auto files = ReadAll(in);
  ASSERT_TRUE(files.ok()) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(AsChars((*files)[0].data), "abc");
}

// A song is a handful of files: a bundle of kMaxBundleFiles reads whole; one more file, with a
// pax header in front of it or not, is refused once the files before it have been given.
TEST_F(BundleReaderTest, RefusesMoreFilesThanABundleMayHold) {
  Bytes full;
  for (size_t i = 0; i < kMaxBundleFiles; ++i) Append(full, Member(fmt::format("f{}.mp3", i), "x"));
  const auto files_before_fault = [](const Bytes& bundle, size_t& files) -> std::string {
    files = 0;
    MemoryByteSource in(bundle);
    Status s = ReadBundle(in, [&](const BundleEntry&, ByteSource&) -> Status {
      ++files;
      return OkStatus();
    });
    return s.ok() ? "" : s.error().message();
  };
  size_t files = 0;
  EXPECT_EQ(files_before_fault(Nkm(Cat({full, kEnd})), files), "");
  EXPECT_EQ(files, kMaxBundleFiles);
  for (const Bytes& more :
       {Member("one more.mp3", "x"), Cat({Pax(PaxPathRecord("one more.mp3")), Member("x", "x")})}) {
    EXPECT_EQ(files_before_fault(Nkm(Cat({full, more, kEnd})), files),
              "bundle holds more than 4,096 files");
    EXPECT_EQ(files, kMaxBundleFiles);
  }
}

}  // namespace
}  // namespace marlin
