#include "packer/xz_stream.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/files.h"
#include "packer/tar_writer.h"
#include "packer/testing_allocator.h"
#include "prepack/prepack.h"
#include "tests/run_tool.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::marlin::testing::RunTool;
using ::testing::HasSubstr;

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Text-like data that compresses, but not to nothing: words drawn at random from a small list.
Bytes WordSoup(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"ทะเล", "song ", "night ", "\r\n", "rain ", "ลม ", "42 "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// The tar of a real song from the corpus, as a bundle holds it: the karaoke MIDI re-encoded.
std::optional<Bytes> CorpusSongTar() {
  const std::filesystem::path kar =
      std::filesystem::path(MARLIN_CORPUS_DIR) / "kar" / "dmidiplayer__twinkle.kar";
  auto data = ReadFileBytes(kar.string());
  if (!data.ok()) return std::nullopt;
  const Bytes payload = ChoosePreprocessedBytes("twinkle.kar", *data).payload;
  BytesSink sink;
  TarWriter tar(sink);
  if (!tar.WriteHeader("twinkle.kar", static_cast<int64_t>(payload.size()), 1718000000).ok() ||
      !tar.Write(payload).ok() || !tar.Close().ok()) {
    return std::nullopt;
  }
  return sink.bytes();
}

Result<Bytes> Compress(XzPreset preset, ByteView input, size_t piece = 8192,
                       const lzma_allocator* allocator = nullptr) {
  BytesSink out;
  XzEncoder encoder(allocator);
  if (Status s = encoder.Start(preset, out); !s.ok()) return s.error();
  for (size_t at = 0; at < input.size(); at += piece) {
    if (Status s = encoder.Write(input.subspan(at, std::min(piece, input.size() - at))); !s.ok()) {
      return s.error();
    }
  }
  if (Status s = encoder.Finish(); !s.ok()) return s.error();
  return std::move(out.bytes());
}

Bytes Stored(uint32_t dict_size, ByteView input, size_t piece) {
  BytesSink out;
  XzStoredWriter writer;
  EXPECT_TRUE(writer.Start(dict_size, out).ok());
  for (size_t at = 0; at < input.size(); at += piece) {
    EXPECT_TRUE(writer.Write(input.subspan(at, std::min(piece, input.size() - at))).ok());
  }
  EXPECT_TRUE(writer.Finish().ok());
  return std::move(out.bytes());
}

std::string Str(ByteView b) { return std::string(AsChars(b)); }

// Every distinct preset the levels use, and the inputs, each compared with what `xz` writes
// with the four arguments of the level.
void ExpectSameBytesAsTheXzProgram(XzPreset preset) {
  struct Input {
    std::string name;
    Bytes data;
  };
  std::vector<Input> inputs = {
      {"empty", {}},
      {"one byte", {0x5A}},
      {"4 MiB random", RandomBytes(4 << 20, 7)},
      // Past LZMA2's 2 MiB chunk, our 64 KiB output pieces and the encoder's input buffers,
      // fed in odd-sized pieces.
      {"3 MiB + 1 of words", WordSoup((3 << 20) + 1, 11)},
  };
  const std::optional<Bytes> corpus_tar = CorpusSongTar();
  if (corpus_tar) inputs.push_back({"corpus song tar", *corpus_tar});
  const std::string arg = fmt::format("--lzma2=preset={},lc=2,lp=0,pb=0", XzPresetValue(preset));
  for (const Input& in : inputs) {
    auto ours = Compress(preset, in.data, in.name.starts_with("3 MiB") ? 12345 : 65536);
    ASSERT_TRUE(ours.ok()) << in.name << ": " << ours.error().message();
    // On Windows the parts' streams are remade by xz in scripts/windows-compare.sh instead.
    MARLIN_SKIP_WITHOUT_READERS();
    const auto xz = RunTool({"xz", "-T1", "-c", "--check=crc32", arg},
                            {.stdin_text = Str(in.data), .env = {"XZ_OPT=", "XZ_DEFAULTS="}});
    ASSERT_TRUE(xz.ok()) << xz.Describe();
    EXPECT_TRUE(Str(*ours) == xz.out)
        << in.name << " at preset " << XzPresetValue(preset) << ": " << ours->size()
        << " bytes from us, " << xz.out.size() << " from xz";
  }
  if (!corpus_tar) {
    GTEST_SKIP() << "the other inputs matched, but the corpus song was not checked: the shared "
                 << "corpus is missing at " << MARLIN_CORPUS_DIR
                 << " (clone the project with ../shared beside it)";
  }
}

std::string PresetName(const ::testing::TestParamInfo<XzPreset>& info) {
  return fmt::format("p{}", XzPresetValue(info.param));
}

// Each preset takes seconds, so the quick run takes one of each of liblzma's distinct ways of
// working: 0 (fast mode, hash chain of 3), 6 (normal mode, binary tree, the default) and 9
// extreme (the deepest search). The presets between them run with the slow tests.
class XzIdentityTest : public ::testing::TestWithParam<XzPreset> {};

TEST_P(XzIdentityTest, SameBytesAsTheXzProgram) { ExpectSameBytesAsTheXzProgram(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Presets, XzIdentityTest,
                         ::testing::Values(XzPreset{0}, XzPreset{6}, XzPreset{9, true}),
                         PresetName);

class XzIdentitySlowTest : public ::testing::TestWithParam<XzPreset> {};

TEST_P(XzIdentitySlowTest, SameBytesAsTheXzProgram) { ExpectSameBytesAsTheXzProgram(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Presets, XzIdentitySlowTest,
                         ::testing::Values(XzPreset{1}, XzPreset{2}, XzPreset{3}, XzPreset{4},
                                           XzPreset{5}, XzPreset{7}, XzPreset{8}, XzPreset{9}),
                         PresetName);

// A stored stream is read back whole by every reader, and xz describes it as one block with a
// CRC-32 and the declared dictionary.
class XzStoredTest : public ::marlin::testing::TempDirTest {};

TEST_F(XzStoredTest, ReadersGetTheInputBack) {
  constexpr const char* kPythonDecode =
      "import lzma,sys;sys.stdout.buffer.write(lzma.decompress(open(sys.argv[1],'rb').read(),"
      "format=lzma.FORMAT_XZ))";
  const uint32_t dict_size = 8u << 20;  // preset 6's
  for (const size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{5} << 20}) {
    SCOPED_TRACE(fmt::format("{} bytes", size));
    const Bytes input = RandomBytes(size, static_cast<uint32_t>(size));
    const Bytes xz = Stored(dict_size, input, 4000);
    const std::string path = Write(fmt::format("s{}.xz", size), xz);

    // Stored: headers, the input, 3 bytes per 64 KiB chunk, and the trailer.
    const size_t chunks = (size + 65535) / 65536;
    EXPECT_LE(xz.size(), size + 3 * chunks + 80);

    MARLIN_SKIP_WITHOUT_READERS();
    const auto test = RunTool({"xz", "-t", path});
    EXPECT_TRUE(test.ok()) << test.Describe();
    const auto xz_d = RunTool({"xz", "-dc", path});
    ASSERT_TRUE(xz_d.ok()) << xz_d.Describe();
    EXPECT_TRUE(xz_d.out == Str(input));
    const auto py = RunTool({"python3", "-c", kPythonDecode, path});
    ASSERT_TRUE(py.ok()) << py.Describe();
    EXPECT_TRUE(py.out == Str(input));
    // libarchive, as bsdtar uses it, through its raw-stream front end.
    const auto bsdcat = RunTool({"bsdcat", path});
    ASSERT_TRUE(bsdcat.ok()) << bsdcat.Describe();
    EXPECT_TRUE(bsdcat.out == Str(input));

    const auto listed = RunTool({"xz", "--robot", "-lvv", path});
    ASSERT_TRUE(listed.ok()) << listed.Describe();
    EXPECT_THAT(listed.out, HasSubstr("\nstream\t1\t1\t"));  // one stream of one block
    EXPECT_THAT(listed.out, HasSubstr("\tCRC32\t"));
    // The block line ends: ... check, check value, header size, compressed, uncompressed...
    // flags and filter chain "--lzma2=dict=8MiB".
    EXPECT_THAT(listed.out, HasSubstr("--lzma2=dict=8MiB"));
    EXPECT_THAT(listed.out, HasSubstr(fmt::format("\t{}\t", size)));
  }
}

TEST_F(XzStoredTest, TarOfACompressedSongInsideIsReadByBsdtar) {
  // The whole path a bundle takes: a tar written into a stored stream, then listed by bsdtar.
  const Bytes audio = RandomBytes(200000, 3);
  BytesSink out;
  XzStoredWriter writer;
  ASSERT_TRUE(writer.Start(1 << 20, out).ok());
  struct Forward : ByteSink {
    XzStoredWriter& w;
    explicit Forward(XzStoredWriter& writer) : w(writer) {}
    Status Write(ByteView d) override { return w.Write(d); }
  } forward(writer);
  TarWriter tar(forward);
  ASSERT_TRUE(tar.WriteHeader("ocean waves.mp3", static_cast<int64_t>(audio.size()), 0).ok());
  ASSERT_TRUE(tar.Write(audio).ok());
  ASSERT_TRUE(tar.Close().ok());
  ASSERT_TRUE(writer.Finish().ok());
  const std::string path = Write("song.tar.xz", out.bytes());
  MARLIN_SKIP_WITHOUT_READERS();
  const auto listed = RunTool({"bsdtar", "-tvf", path});
  ASSERT_TRUE(listed.ok()) << listed.Describe();
  EXPECT_THAT(listed.out, HasSubstr("200000"));
  EXPECT_THAT(listed.out, HasSubstr("ocean waves.mp3"));
}

TEST(XzEncoderTest, AllocationFailureIsAClearError) {
  const lzma_allocator& refuse = ::marlin::testing::kRefusingAllocator;
  auto out = Compress({6}, WordSoup(1000, 1), 8192, &refuse);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Cannot allocate memory (LZMA_MEM_ERROR)");
  EXPECT_TRUE(Error::Wrap("xz compression failed", out.error()).Is(kErrXzOutOfMemory));
  EXPECT_FALSE(Error(LzmaErrorText(LZMA_DATA_ERROR)).Is(kErrXzOutOfMemory));
}

// An encoder keeps its tables between streams, and Release gives every byte of them back; the
// next stream allocates afresh and is the same as a new encoder's.
TEST(XzEncoderTest, ReleaseGivesBackWhatTheEncoderKeeps) {
  struct Counting {
    std::atomic<int64_t> in_use{0};
    static void* Alloc(void* opaque, size_t count, size_t size) {
      auto* block = static_cast<int64_t*>(::malloc(count * size + 16));
      if (block == nullptr) return nullptr;
      *block = static_cast<int64_t>(count * size);
      static_cast<Counting*>(opaque)->in_use += *block;
      return block + 2;
    }
    static void Free(void* opaque, void* ptr) {
      if (ptr == nullptr) return;
      int64_t* block = static_cast<int64_t*>(ptr) - 2;
      static_cast<Counting*>(opaque)->in_use -= *block;
      ::free(block);
    }
  } counting;
  const lzma_allocator allocator = {Counting::Alloc, Counting::Free, &counting};
  const Bytes input = WordSoup(100000, 3);
  const auto fresh = Compress({3}, input);
  ASSERT_TRUE(fresh.ok());

  XzEncoder encoder(&allocator);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    BytesSink out;
    ASSERT_TRUE(encoder.Start({3}, out).ok());
    ASSERT_TRUE(encoder.Write(input).ok());
    ASSERT_TRUE(encoder.Finish().ok());
    EXPECT_EQ(out.bytes(), *fresh);
    EXPECT_GT(counting.in_use, int64_t{1} << 20) << "the tables are kept until released";
    encoder.Release();
    EXPECT_EQ(counting.in_use, 0);
  }
}

TEST(XzEncoderTest, SinkErrorsPassThroughAndTheEncoderIsReusable) {
  struct FailingSink : ByteSink {
    Status Write(ByteView) override { return Error("write x.nkm: No space left on device"); }
  } failing;
  XzEncoder encoder;
  ASSERT_TRUE(encoder.Start({0}, failing).ok());
  Status s = encoder.Write(RandomBytes(1 << 20, 5));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "write x.nkm: No space left on device");
  EXPECT_FALSE(encoder.Finish().ok());  // the failed stream stays failed

  // The same encoder then makes a whole, correct stream.
  BytesSink out;
  const Bytes input = WordSoup(100000, 9);
  ASSERT_TRUE(encoder.Start({0}, out).ok());
  ASSERT_TRUE(encoder.Write(input).ok());
  ASSERT_TRUE(encoder.Finish().ok());
  auto fresh = Compress({0}, input);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(out.bytes(), *fresh);
}

}  // namespace
}  // namespace marlin
