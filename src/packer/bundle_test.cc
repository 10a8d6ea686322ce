#include "packer/bundle.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "packer/compression.h"
#include "packer/testing_allocator.h"
#include "packer/zip_writer.h"
#include "prepack/prepack.h"
#include "tests/regex_matchers.h"
#include "tests/run_tool.h"
#include "tests/system_cases.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::marlin::testing::RunTool;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads a bundle back with Python: checks the header, decompresses the xz stream with lzma and
// lists the tar with tarfile as "name size sha256-of-payload" lines, in archive order.
constexpr const char* kReadBundle = R"(
import hashlib, io, lzma, sys, tarfile
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'NKMXZ01\n', data[:8]
assert data[8:14] == b'\xfd7zXZ\x00', data[8:14]
raw = lzma.decompress(data[8:], format=lzma.FORMAT_XZ)
assert len(raw) % 512 == 0 and raw[-1024:] == bytes(1024)
with tarfile.open(fileobj=io.BytesIO(raw), mode='r:') as tar:
    for m in tar.getmembers():
        assert m.isreg() and m.mode == 0o644 and m.uid == 0 and m.gid == 0, m
        payload = tar.extractfile(m).read()
        print(m.name, m.size, hashlib.sha256(payload).hexdigest())
)";

std::string Sha256(ByteView data) {
  const auto r = RunTool({"sha256sum"}, {.stdin_text = std::string(AsChars(data))});
  return r.out.substr(0, 64);
}

class BundleTest : public ::marlin::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    staging_ = root() + "/stage";
    std::filesystem::create_directory(staging_);
  }
  SongFileSource Streamed(const std::string& path) {
    SongFileSource f;
    f.name = FromFsPath(ToFsPath(path).filename());
    f.path = path;
    return f;
  }
  // The bundle as a file readers can open: its staged file, or its bytes written out.
  std::string BundlePath(const BundleFile& bundle) {
    if (!bundle.path.empty()) return bundle.path;
    EXPECT_EQ(bundle.size, static_cast<int64_t>(bundle.data.size()));
    return Write(fmt::format("held-{}.nkm", ++held_), bundle.data);
  }
  std::vector<std::string> StagedFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(ToFsPath(staging_))) {
      names.push_back(FromFsPath(e.path().filename()));
    }
    return names;
  }
  std::string staging_;
  int held_ = 0;
};

Bytes TinyMidi() {
  const uint8_t track[] = {0x00, 0x90, 0x3C, 0x64, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
  Bytes m = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60, 'M', 'T', 'r', 'k', 0, 0, 0,
             sizeof track};
  m.insert(m.end(), std::begin(track), std::end(track));
  return m;
}

TEST_F(BundleTest, NcnSongReadBackByRealReaders) {
  const Bytes mid = TinyMidi();
  Bytes lyr;
  for (int i = 0; i < 40; ++i) Append(lyr, AsBytes("\xA1\xA2\xA3 line\r\n"));
  Bytes cur;
  for (int i = 0; i < 200; ++i) PutLE16(cur, static_cast<uint16_t>(100 + 24 * i));
  Append(cur, AsBytes("\xFF\xFF"));

  SongMetadata song;
  song.code = "Song";
  song.files = {Streamed(Write("A/Song.MID", mid)), Streamed(Write("B/song.lyr", lyr)),
                Streamed(Write("B/SONG.cur", cur))};
  auto bundle = CreateSongBundleFile(staging_, 1, song);
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  // A song this small is held in memory: no file in staging.
  EXPECT_EQ(bundle->path, "");
  EXPECT_EQ(bundle->size, static_cast<int64_t>(bundle->data.size()));
  EXPECT_THAT(StagedFiles(), ::testing::IsEmpty());

  MARLIN_SKIP_WITHOUT_READERS();
  const auto xz_check =
      RunTool({"xz", "-t"}, {.stdin_text = std::string(AsChars(bundle->data).substr(8))});
  EXPECT_TRUE(xz_check.ok()) << xz_check.Describe();

  const auto listed = RunTool({"python3", "-c", kReadBundle, BundlePath(*bundle)});
  ASSERT_TRUE(listed.ok()) << listed.Describe();
  // Each entry holds what candidate selection chose for it, under the file's own key.
  std::string want;
  for (const auto& [name, bytes] : {std::pair{"song.mid", mid}, {"song.lyr", lyr}, {"song.cur", cur}}) {
    const Bytes payload = ChoosePreprocessedBytes(name, bytes).payload;
    want += std::string(name) + " " + std::to_string(payload.size()) + " " + Sha256(payload) + "\n";
  }
  EXPECT_EQ(listed.out, want);
}

TEST_F(BundleTest, ThaiNameAndStreamedAudio) {
  Bytes mp3(3 << 20);  // 3 MiB, streamed through without being read whole
  for (size_t i = 0; i < mp3.size(); ++i) mp3[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  SongMetadata song;
  song.code = "ทะเลยามเย็น";
  song.files = {Streamed(Write("ทะเลยามเย็น.MP3", mp3))};
  auto bundle = CreateSongBundleFile(staging_, 3, song);
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  EXPECT_THAT(bundle->path, HasSubstr("/ทะเลยามเย็น-"));
  EXPECT_EQ(StagedBundlePath(staging_, song, bundle->tag), bundle->path);
  EXPECT_EQ(bundle->size, static_cast<int64_t>(std::filesystem::file_size(ToFsPath(bundle->path))));
  EXPECT_THAT(bundle->data, ::testing::IsEmpty());

  MARLIN_SKIP_WITHOUT_READERS();
  const auto listed = RunTool({"python3", "-c", kReadBundle, bundle->path});
  ASSERT_TRUE(listed.ok()) << listed.Describe();
  EXPECT_EQ(listed.out, "ทะเลยามเย็น.mp3 3145728 " + Sha256(mp3) + "\n");

  // bsdtar takes the name from the pax "path" record too.
  const auto xz = RunTool({"python3", "-c",
                           "import sys,lzma;sys.stdout.buffer.write(lzma.decompress(open(sys.argv[1],"
                           "'rb').read()[8:]))",
                           bundle->path});
  ASSERT_TRUE(xz.ok());
  const auto bsdtar = RunTool({"bsdtar", "-tf", "-"}, {.stdin_text = xz.out});
  ASSERT_TRUE(bsdtar.ok()) << bsdtar.Describe();
  EXPECT_EQ(bsdtar.out, "ทะเลยามเย็น.mp3\n");
  EXPECT_NE(xz.out.find("path=ทะเลยามเย็น.mp3\n"), std::string::npos);
}

TEST_F(BundleTest, FallbackSongCode) {
  const struct {
    std::string code, file_name, want;
  } cases[] = {
      {"My Song.MID", "x.mid", "my song"},
      {"", "Track.kar", "track"},
      {"  ", ".mid", "unknown"},
      {"..", "..", "unknown"},  // never a folder above the song's own
      {".", "ok.mid", "ok"},
  };
  for (const auto& c : cases) {
    SongMetadata s;
    s.code = c.code;
    s.file_name = c.file_name;
    EXPECT_EQ(FallbackSongCode(s), c.want) << "code [" << c.code << "]";
  }
}

TEST_F(BundleTest, UnknownCodeNamesTheBundle) {
  SongMetadata song;
  song.files = {Streamed(Write("x.mp3", Bytes(kBundleMemoryLimit, 'x')))};  // staged
  auto bundle = CreateSongBundleFile(staging_, 1, song);
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  EXPECT_THAT(std::filesystem::path(bundle->path).filename().string(), StartsWith("unknown-"));
  EXPECT_EQ(StagedBundlePath(staging_, song, bundle->tag), bundle->path);
}

// Files that cannot be read fail the song with kErrSongFilesUnreadable, which the run takes as
// that song's alone; a song without a file name or path is an error of another kind.
TEST_F(BundleTest, SourceFileErrorsLeaveNoBundle) {
  const std::string gone_mp3 = root() + "/gone.mp3";
  const std::string gone_lyr = root() + "/gone.lyr";
  const std::string folder = root() + "/folder.mp3";
  const std::string fifo = root() + "/fifo.mp3";
  const std::string fifo_mid = root() + "/fifo.mid";
  std::filesystem::create_directory(folder);
  ::marlin::testing::WindowsLeftOut left_out;
  const char* const no_fifos = "Windows has no FIFOs";
  if (!left_out.Skip("FIFOs", no_fifos)) {
    ASSERT_TRUE(::marlin::testing::MakeFifo(fifo));
    ASSERT_TRUE(::marlin::testing::MakeFifo(fifo_mid));
  }
  SongFileSource nameless;  // neither a name nor a path to take one from
  SongFileSource empty;
  empty.name = "a.mp3";
  const std::string unreadable = "the song's files could not be read: ";
  const struct {
    const char* name;
    SongFileSource file;
    std::string error;
    bool song_files_unreadable;
    const char* not_windows = "";  // why the case does not exist on Windows
  } cases[] = {
      {"streamed file removed", Streamed(gone_mp3),
       unreadable + "failed to stat source file " + gone_mp3 + ": stat " + gone_mp3 +
           ": No such file or directory",
       true},
      {"prepack target removed", Streamed(gone_lyr),
       unreadable + "failed to read source file " + gone_lyr + ": open " + gone_lyr +
           ": No such file or directory",
       true},
      {"directory", Streamed(folder), unreadable + "source file is a directory: " + folder, true},
      {"FIFO", Streamed(fifo), unreadable + "source file is not a regular file: " + fifo, true,
       no_fifos},
      {"prepack target a FIFO", Streamed(fifo_mid),
       unreadable + "failed to read source file " + fifo_mid + ": open " + fifo_mid +
           ": not a regular file",
       true, no_fifos},
      {"no name", nameless, "song file name is empty", false},
      {"no path", empty, "song file has no path", false},
  };
  for (const auto& c : cases) {
    if (left_out.Skip(c.name, c.not_windows)) continue;
    SongMetadata song;
    song.code = "s";
    song.files = {c.file};
    auto bundle = CreateSongBundleFile(staging_, 1, song);
    ASSERT_FALSE(bundle.ok()) << c.name;
    EXPECT_EQ(bundle.error().message(), c.error) << c.name;
    EXPECT_EQ(bundle.error().Is(kErrSongFilesUnreadable), c.song_files_unreadable) << c.name;
  }
  EXPECT_THAT(StagedFiles(), ::testing::IsEmpty());
  MARLIN_SKIP_IF_LEFT_OUT(left_out);
}

// A streamed file that changes between its preparation (whose size the tar header holds) and its
// copy into the tar is that song's problem, not a broken tar; the tar's own writer is untouched.
TEST_F(BundleTest, StreamedFileChangedAfterItsHeaderIsTheSongsError) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string error;  // after the file's path
  } cases[] = {
      {"grew", [this](const std::string& p) { Write(p.substr(root().size() + 1), Bytes(5000, 1)); },
       " changed size while it was read: 4000 bytes expected"},
      {"shrank", [this](const std::string& p) { Write(p.substr(root().size() + 1), Bytes(10, 1)); },
       " changed size while it was read: 4000 bytes expected"},
      {"vanished", [](const std::string& p) { std::filesystem::remove(p); },
       ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(std::string(c.name) + ".bin", Bytes(4000, 2));
    auto entry = PrepareTarEntry(Streamed(path));
    ASSERT_TRUE(entry.ok()) << entry.error().message();
    EXPECT_EQ(entry->size, 4000);
    c.change(path);
    BytesSink out;
    TarWriter tar(out);
    const Status s = WritePreparedTarEntry(tar, *entry);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(kErrSongFilesUnreadable)) << s.error().message();
    EXPECT_THAT(s.error().message(), StartsWith("the song's files could not be read: "));
    EXPECT_THAT(s.error().message(), HasSubstr(path + c.error));
  }
}

// Reads the form of a bundle's stream from its first LZMA2 control byte, after the stream and
// block headers: 0x01 starts a stored stream, 0x80 and above a compressed one.
std::string StreamForm(const std::string& nkm) {
  auto data = ReadFileBytes(nkm);
  if (!data.ok() || data->size() < 8 + 12 + 1) return "unreadable";
  const size_t block_header = (size_t{(*data)[8 + 12]} + 1) * 4;
  const size_t at = 8 + 12 + block_header;
  if (data->size() <= at) return "unreadable";
  const uint8_t control = (*data)[at];
  return control == 0x01 ? "stored" : control >= 0x80 ? "compressed" : "other";
}

// What `xz` writes for the tar inside the bundle, with the level's arguments.
std::string XzOfBundleTar(const std::string& nkm, int level) {
  const auto tar =
      RunTool({"python3", "-c",
               "import sys,lzma;sys.stdout.buffer.write(lzma.decompress(open(sys.argv[1],"
               "'rb').read()[8:]))",
               nkm});
  EXPECT_TRUE(tar.ok()) << tar.Describe();
  std::vector<std::string> argv = {"xz"};
  for (const std::string& a : XzArgsForLevel(level)) argv.push_back(a);
  const auto xz = RunTool(argv, {.stdin_text = tar.out, .env = {"XZ_OPT=", "XZ_DEFAULTS="}});
  EXPECT_TRUE(xz.ok()) << xz.Describe();
  return xz.out;
}

uint32_t XorShift(uint32_t& x) {
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  return x;
}

Bytes Noise(size_t n) {
  Bytes b(n);
  uint32_t x = 2463534242u;
  for (auto& c : b) c = static_cast<uint8_t>(XorShift(x));
  return b;
}

// Text that compresses well, but not to almost nothing: words in random order.
Bytes Words(size_t n) {
  const std::string_view words[] = {"rain ", "song ", "night\r\n", "sea ", "wind "};
  Bytes b;
  uint32_t x = 88172645u;
  while (b.size() < n) Append(b, AsBytes(words[XorShift(x) % 5]));
  b.resize(n);
  return b;
}

// 300 KiB of noise, then 1 MiB of words: the sample before the 256 KiB mark says "incompressible".
Bytes NoiseThenWords() {
  Bytes b = Noise(300 << 10);
  Append(b, Words(1 << 20));
  return b;
}

// Each song's tar is compressed when that saves 1 % or more, else stored; a song that is one
// .mp3 is stored without a trial, and a large song of MIDI, lyrics and cursor files is compressed
// without one. A compressed stream is byte for byte what `xz` writes.
TEST_F(BundleTest, CompressedOrStoredPerSong) {
  const struct {
    const char* name;
    std::string file;  // the song's one file
    Bytes data;
    int level;
    const char* form;
  } cases[] = {
      {"small compressible", "a.txt", Words(50000), 1, "compressed"},
      // The tar's headers and end blocks are compressible: 1,536 of its 251,904 bytes.
      {"small incompressible", "a.bin", Noise(250000), 1, "stored"},
      // Larger than the 256 KiB sample: the trial on the sample decides.
      {"large compressible", "a.txt", Words(1 << 20), 3, "compressed"},
      {"large incompressible", "a.bin", Noise(1 << 20), 3, "stored"},
      {"noise, then words past the sample", "a.bin", NoiseThenWords(), 1, "stored"},
      {"one .mp3, even a compressible one", "a.mp3", Words(300000), 1, "stored"},
      // Song data is compressed past the sample whatever the first 256 KiB hold ("xz": what
      // `xz` writes, whose first chunk is a stored one here); below it the 1 % rule holds.
      {"large .kar, noise then words", "a.kar", NoiseThenWords(), 1, "xz"},
      {"small .mid of noise", "a.mid", Noise(250000), 1, "stored"},
      {"one .mp3 at level 22", "a.mp3", Noise(100000), 22, "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SongMetadata song;
    song.code = "s";
    song.files = {Streamed(Write(c.file, c.data))};
    auto bundle = CreateSongBundleFile(staging_, c.level, song);
    ASSERT_TRUE(bundle.ok()) << bundle.error().message();
    const std::string path = BundlePath(*bundle);
    if (!bundle->path.empty()) {
      EXPECT_EQ(bundle->crc, ZipCrc32(0, *ReadFileBytes(path))) << "the CRC-32 the part records";
    }
    if (std::string(c.form) != "xz") {
      EXPECT_EQ(StreamForm(path), c.form);
    }
    MARLIN_SKIP_WITHOUT_READERS();
    const auto listed = RunTool({"python3", "-c", kReadBundle, path});
    ASSERT_TRUE(listed.ok()) << listed.Describe();
    EXPECT_EQ(listed.out,
              c.file + " " + std::to_string(c.data.size()) + " " + Sha256(c.data) + "\n");
    const auto test = RunTool({"xz", "-t"}, {.stdin_text = [&] {
                                auto b = ReadFileBytes(path);
                                return std::string(AsChars(*b).substr(8));
                              }()});
    EXPECT_TRUE(test.ok()) << test.Describe();
    if (std::string(c.form) != "stored") {
      auto b = ReadFileBytes(path);
      EXPECT_TRUE(std::string(AsChars(*b).substr(8)) == XzOfBundleTar(path, c.level))
          << "not the stream xz writes";
    }
    EXPECT_TRUE(RemoveFile(path).ok());
  }
}

// Writes that fail (here: past a file-size limit, as on a full disk) end a bundle that outgrew
// memory with the system's words; no bundle file is left, in any of the stream's ways of
// writing. A bundle held in memory writes no file at all.
TEST_F(BundleTest, WriteFailuresLeaveNothing) {
  Bytes seven_bits = Noise(3 << 20);  // compresses by about an eighth: past the limit still
  for (uint8_t& b : seven_bits) b &= 0x7F;
  const struct {
    const char* name;
    std::string file;
    Bytes data;
    bool fails;
  } cases[] = {
      {"compressed in memory", "a.txt", Words(200000), false},
      {"stored in memory", "a.mp3", Noise(500000), false},
      {"compressed while streaming", "a.bin", seven_bits, true},
      {"stored while streaming", "a.mp3", Noise(2 << 20), true},
      {"stored after the trial", "a.bin", Noise(2 << 20), true},
  };
  MARLIN_SKIP_ON_WINDOWS("writes are made to fail through a file-size limit, which Windows has "
                         "not");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SongMetadata song;
    song.code = "s";
    song.files = {Streamed(Write(c.file, c.data))};
    std::optional<Result<BundleFile>> bundle_or;
    {
      const ::marlin::testing::FileSizeLimit limit(4096);  // bytes any file of ours may grow to
      ASSERT_TRUE(limit.ok());
      bundle_or.emplace(CreateSongBundleFile(staging_, 1, song));
    }
    auto& bundle = *bundle_or;
    EXPECT_THAT(StagedFiles(), ::testing::IsEmpty());
    if (!c.fails) {
      ASSERT_TRUE(bundle.ok()) << bundle.error().message();
      EXPECT_EQ(bundle->path, "");
      continue;
    }
    ASSERT_FALSE(bundle.ok());
    EXPECT_THAT(
        bundle.error().message(),
        ::marlin::testing::MatchesRegex("xz compression failed: write .*/s-[0-9]+\\.nkm: File too large"));
  }
}

TEST_F(BundleTest, EncoderOutOfMemory) {
  const lzma_allocator& refuse = ::marlin::testing::kRefusingAllocator;
  NkmOptions options;
  options.allocator = &refuse;
  BytesSink out;
  const Status written = CompressTarWithNkm(
      out, 9,
      [](TarWriter& tar) -> Status {
        const Bytes text = Words(1000);
        if (Status s = tar.WriteHeader("a.txt", static_cast<int64_t>(text.size()), 0); !s.ok())
          return s;
        return tar.Write(text);
      },
      options);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(),
            "xz compression failed: Cannot allocate memory (LZMA_MEM_ERROR)");
  EXPECT_TRUE(written.error().Is(kErrXzOutOfMemory));
}

TEST_F(BundleTest, StopEndsTheBuild) {
  std::stop_source stop;
  stop.request_stop();
  SongMetadata song;
  song.code = "s";
  song.files = {Streamed(Write("s.mp3", Bytes(1 << 20, 7)))};
  auto bundle = CreateSongBundleFile(staging_, 1, song, stop.get_token());
  ASSERT_FALSE(bundle.ok());
  EXPECT_TRUE(bundle.error().Is(kErrPackingStopped));
  EXPECT_THAT(StagedFiles(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace marlin
