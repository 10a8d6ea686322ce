#include "reader/part_check.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/byte_sink.h"
#include "platform/files.h"
#include "packer/bundle.h"
#include "packer/pipeline.h"
#include "packer/zip_writer.h"
#include "parser/song_group.h"
#include "prepack/prepack.h"
#include "reader/byte_source.h"
#include "reader/testing_parts.h"
#include "reader/zip_reader.h"
#include "scanner/scanner.h"
#include "tests/midi_test_files.h"
#include "tests/temp_dir_test.h"
#include "tests/thai_text.h"

namespace marlin {
namespace {

using ::marlin::testing::NoiseBytes;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Kind = VerifyProblem::Kind;

// Scans and validates `src` as a packing run does and packs the valid songs into `out`; returns
// the parts' paths, sorted.
std::vector<std::string> PackTree(const std::string& src, const std::string& out, int level,
                                  int64_t part_bytes = int64_t{1} << 30) {
  auto groups = ScanDirectory(src);
  EXPECT_TRUE(groups.ok()) << groups.error().message();
  if (!groups.ok()) return {};
  std::vector<SongMetadata> songs;
  for (const SongSourceFiles& g : *groups) {
    if (auto song = ProcessSongGroup(g); song.ok()) songs.push_back(std::move(song).value());
  }
  std::filesystem::create_directories(out);
  PackOptions options;
  options.output_dir = out;
  options.compress_level = level;
  options.threads = 2;
  options.max_chunk_size_bytes = part_bytes;
  const Status packed = PackSongs(songs, options);
  EXPECT_TRUE(packed.ok()) << packed.error().message();
  std::vector<std::string> parts;
  for (const auto& e : std::filesystem::directory_iterator(ToFsPath(out))) {
    if (e.path().extension() == ".zip") parts.push_back(FromFsPath(e.path()));
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

struct Verified {
  VerifyReport report;
  std::vector<VerifyProblem> problems;
  std::vector<VerifyProgress> progress;
};

Verified Verify(const std::vector<std::string>& parts, const std::string& source, int threads = 2,
                std::stop_token stop = {}) {
  Verified v;
  VerifyOptions options;
  options.source_dir = source;
  options.threads = threads;
  options.stop = stop;
  options.on_problem = [&v](const VerifyProblem& p) { v.problems.push_back(p); };
  options.on_progress = [&v](const VerifyProgress& p) { v.progress.push_back(p); };
  v.report = VerifyParts(parts, options);
  return v;
}

std::vector<std::string> Texts(const std::vector<VerifyProblem>& problems) {
  std::vector<std::string> texts;
  for (const VerifyProblem& p : problems) texts.push_back(p.text);
  return texts;
}

Bytes LittleMidi(uint32_t seed) {
  std::mt19937 rng(seed);
  return axm_test::Smf({axm_test::RandomTrack(rng, 300), axm_test::RandomTrack(rng, 200)});
}

Bytes Lyrics(const std::string& title) {
  std::string text = title + "\r\nSome Artist\r\nC\r\n";
  for (int i = 0; i < 60; ++i) text += fmt::format("la la line {} of the song\r\n", i % 9);
  return Bytes(text.begin(), text.end());
}

Bytes Cursor(uint16_t start) {
  Bytes cur;
  for (uint32_t v = start; v < start + 9000u; v += 31 + v % 5)
    PutLE16(cur, static_cast<uint16_t>(v));
  Append(cur, AsBytes("\xFF\xFF"));
  return cur;
}

class PartCheckTest : public ::marlin::testing::TempDirTest {
 protected:
  // Four songs: two NCN songs (one spread over two folders), a karaoke MIDI and an MP3, which
  // bundles stream rather than hold.
  void WriteSource() {
    src_ = root() + "/src";
    Write("src/a/ncn1.mid", LittleMidi(1));
    Write("src/a/ncn1.lyr", Lyrics("First"));
    Write("src/a/ncn1.cur", Cursor(100));
    Write("src/b/ncn2.mid", LittleMidi(2));
    Write("src/c/NCN2.LYR", Lyrics("Second"));
    Write("src/c/ncn2.cur", Cursor(700));
    Write("src/kar/song.kar", LittleMidi(3));
    Write("src/audio.mp3", NoiseBytes(300000, 4));
  }

  std::vector<std::string> Pack(int level) {
    return PackTree(src_, fmt::format("{}/out{}", root(), level), level);
  }

  std::string src_;
};

// Good parts at level 0 and 1 verify clean, alone and against their source, and the report
// counts what was checked.
TEST_F(PartCheckTest, GoodPartsVerifyClean) {
  WriteSource();
  for (int level : {0, 1}) {
    SCOPED_TRACE(fmt::format("level {}", level));
    const std::vector<std::string> parts = Pack(level);
    ASSERT_EQ(parts.size(), 1u);
    for (const std::string& source : {std::string(), src_}) {
      for (int threads : {1, 3}) {
        const Verified v = Verify(parts, source, threads);
        EXPECT_THAT(Texts(v.problems), IsEmpty()) << source;
        EXPECT_TRUE(v.report.ok());
        EXPECT_EQ(v.report.parts, 1);
        EXPECT_EQ(v.report.songs, 4);
        EXPECT_EQ(v.report.files, 8);
        EXPECT_EQ(v.report.bytes, static_cast<int64_t>(std::filesystem::file_size(parts[0])));
        EXPECT_EQ(v.report.source_songs, source.empty() ? 0 : 4);
        // Progress by song, never backwards, to every song and every byte of the part.
        ASSERT_EQ(v.progress.size(), 5u);
        for (size_t i = 1; i < v.progress.size(); ++i) {
          EXPECT_GE(v.progress[i].songs, v.progress[i - 1].songs);
          EXPECT_GE(v.progress[i].bytes, v.progress[i - 1].bytes);
        }
        EXPECT_EQ(v.progress.back().songs, 4);
        EXPECT_EQ(v.progress.back().bytes, v.report.bytes);
        EXPECT_EQ(v.progress.back().bytes_total, v.report.bytes);
      }
    }
  }
}

// The listing shows every song of the part in row order with its row's texts, and each file
// with the encoding the packer chose for it and its sizes before and after decoding.
TEST_F(PartCheckTest, ListingShowsEncodingsAndSizes) {
  WriteSource();
  for (int level : {0, 1}) {
    SCOPED_TRACE(fmt::format("level {}", level));
    const std::vector<std::string> parts = Pack(level);
    ASSERT_EQ(parts.size(), 1u);
    auto listing = ListPart(parts[0]);
    ASSERT_TRUE(listing.ok()) << listing.error().message();
    EXPECT_THAT(listing->problems, IsEmpty());
    EXPECT_EQ(listing->part_file, std::filesystem::path(parts[0]).filename().string());
    ASSERT_EQ(listing->songs.size(), 4u);
    int64_t last_id = 0;
    int transformed = 0;
    for (const PartSongListing& song : listing->songs) {
      SCOPED_TRACE(song.code);
      EXPECT_GT(song.row_id, last_id);
      last_id = song.row_id;
      EXPECT_EQ(song.stem, song.code);
      EXPECT_EQ(song.bundle, level > 0);
      EXPECT_EQ(song.sub_type, level > 0              ? "NKM"
                               : song.code == "audio" ? "MP3"
                               : song.code == "song"  ? "KAR"
                                                      : "NCN");
      if (song.code == "ncn1") {
        EXPECT_EQ(song.title, "First");
        EXPECT_EQ(song.artist, "Some Artist");
      }
      for (const PartFileListing& f : song.files) {
        SCOPED_TRACE(f.name);
        const std::map<std::string, std::string> sources = {
            {"ncn1.mid", "a/ncn1.mid"},   {"ncn1.lyr", "a/ncn1.lyr"}, {"ncn1.cur", "a/ncn1.cur"},
            {"ncn2.mid", "b/ncn2.mid"},   {"ncn2.lyr", "c/NCN2.LYR"}, {"ncn2.cur", "c/ncn2.cur"},
            {"song.kar", "kar/song.kar"}, {"audio.mp3", "audio.mp3"}};
        ASSERT_TRUE(sources.contains(f.name));
        auto data = ReadFileBytes(src_ + "/" + sources.at(f.name));
        ASSERT_TRUE(data.ok());
        const Bytes stored = level > 0 ? ::marlin::testing::BundledPayload(f.name, *data) : *data;
        EXPECT_EQ(f.stored_size, stored.size());
        EXPECT_EQ(f.encoding, level > 0 ? PayloadEncoding(f.name, stored) : kRawEncoding);
        ASSERT_TRUE(f.restored_size.has_value());
        if (f.encoding.starts_with("AXM")) {
          EXPECT_EQ(*f.restored_size, RestoreFileBytes(f.name, stored)->size());
        } else {
          EXPECT_EQ(*f.restored_size, data->size());
        }
        if (f.encoding != kRawEncoding) ++transformed;
      }
    }
    // The lyrics and cursor files, at least, are re-encoded in bundles.
    if (level > 0) {
      EXPECT_GE(transformed, 4);
    }
  }
}

// Reads every entry of `part` and writes them back with `edit` applied to the list; the
// database entry stays deflated, the rest stored, as the part writer makes them.
void RewritePart(const std::string& part,
                 const std::function<void(std::vector<std::pair<std::string, Bytes>>&)>& edit) {
  std::vector<std::pair<std::string, Bytes>> entries;
  {
    auto zip = ZipReader::OpenFile(part);
    ASSERT_TRUE(zip.ok());
    for (const ZipEntry& e : zip->entries()) {
      ZipEntryReader in(*zip, e);
      auto data = ReadAllBounded(in, e.size);
      ASSERT_TRUE(data.ok());
      entries.emplace_back(e.name, std::move(data).value());
    }
  }
  edit(entries);
  const ScopedFd fd = ::marlin::testing::CreateTestFile(part);
  ZipWriter zw(fd.get());
  for (const auto& [name, data] : entries) {
    const Status s = name.ends_with(".db") ? WriteDeflatedZipEntry(zw, name, data)
                                           : WriteStoredZipEntry(zw, name, data);
    ASSERT_TRUE(s.ok());
  }
  ASSERT_TRUE(zw.Close().ok());
}

void FlipByte(const std::string& path, uint64_t offset) {
  auto bytes = ReadFileBytes(path);
  ASSERT_TRUE(bytes.ok());
  ASSERT_LT(offset, bytes->size());
  (*bytes)[offset] ^= 0x5A;
  ASSERT_TRUE(WriteFileBytes(path, *bytes).ok());
}

// The middle byte of the data of the entry named `name` (or, with `name` empty, of the entry at
// the root: the database).
uint64_t MiddleOfEntry(const std::string& part, const std::string& name) {
  auto zip = ZipReader::OpenFile(part);
  EXPECT_TRUE(zip.ok());
  for (const ZipEntry& e : zip->entries()) {
    if (e.name == name || (name.empty() && e.name.ends_with(".db"))) {
      return e.data_offset + e.compressed_size / 2;
    }
  }
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

// A bundle whose lyrics payload carries a lyrics magic but does not decode.
Bytes BundleWithBadLyrics() {
  BytesSink sink;
  const Bytes bad = {'A', 'X', 'L', '1', 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  const Status s = CompressTarWithNkm(sink, 1, [&](TarWriter& tar) -> Status {
    if (Status h = tar.WriteHeader("ncn1.lyr", static_cast<int64_t>(bad.size()), 0); !h.ok()) {
      return h;
    }
    return tar.Write(bad);
  });
  EXPECT_TRUE(s.ok());
  return sink.bytes();
}

// Each fault of a part gives problems of its own kind that name it, and nothing else is found:
// the rest of the part still checks out.
TEST_F(PartCheckTest, PartFaultsAreDamage) {
  WriteSource();
  struct Case {
    const char* name;
    int level;
    std::function<void(const std::string& part)> fault;
    const char* expected;  // a substring of one of the problems
  };
  using EntryList = std::vector<std::pair<std::string, Bytes>>;
  const Case cases[] = {
      {"byte flipped inside a bundle", 1,
       [](const std::string& p) { FlipByte(p, MiddleOfEntry(p, "songs/audio.nkm")); },
       ": songs/audio.nkm: "},
      {"byte flipped in a raw file", 0,
       [](const std::string& p) { FlipByte(p, MiddleOfEntry(p, "songs/audio/audio.mp3")); },
       "entry \"songs/audio/audio.mp3\": CRC-32 mismatch"},
      {"byte flipped in the database", 1,
       [](const std::string& p) { FlipByte(p, MiddleOfEntry(p, "")); },
       "failed to extract tracks database"},
      {"byte flipped in the central directory", 1,
       [](const std::string& p) {
         auto zip = ZipReader::OpenFile(p);
         ASSERT_TRUE(zip.ok());
         // Inside the first name of the directory: the database's.
         FlipByte(p, zip->central_directory_offset() + 46 + 2);
       },
       "local header does not match the central directory"},
      {"part truncated", 1,
       [](const std::string& p) {
         std::filesystem::resize_file(ToFsPath(p), std::filesystem::file_size(ToFsPath(p)) / 2);
       },
       "not a ZIP archive"},
      {"entry with no row", 1,
       [](const std::string& p) {
         RewritePart(p, [](EntryList& entries) {
           for (const auto& [name, data] : EntryList(entries)) {
             if (name == "songs/song.nkm") entries.emplace_back("songs/stray.nkm", data);
           }
         });
       },
       "songs/stray.nkm is referenced by no row"},
      {"row with no entry", 1,
       [](const std::string& p) {
         RewritePart(p, [](EntryList& entries) {
           std::erase_if(entries, [](const auto& e) { return e.first == "songs/ncn2.nkm"; });
         });
       },
       "(ncn2): references songs/ncn2.nkm, which the part does not hold"},
      {"raw file with no row", 0,
       [](const std::string& p) {
         RewritePart(p, [](EntryList& entries) {
           entries.emplace_back("songs/ncn1/extra.txt", Bytes{1, 2, 3});
         });
       },
       "songs/ncn1/extra.txt is referenced by no row"},
      {"payload that does not decode", 1,
       [](const std::string& p) {
         RewritePart(p, [](EntryList& entries) {
           for (auto& [name, data] : entries) {
             if (name == "songs/ncn1.nkm") data = BundleWithBadLyrics();
           }
         });
       },
       ": songs/ncn1.nkm: ncn1.lyr: corrupt AXL1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = fmt::format("{}/fault{}", root(), &c - cases);
    const std::vector<std::string> parts = PackTree(src_, out, c.level);
    ASSERT_EQ(parts.size(), 1u);
    c.fault(parts[0]);
    const Verified v = Verify(parts, "");
    EXPECT_THAT(v.problems, Contains(Field(&VerifyProblem::text, HasSubstr(c.expected))))
        << ::testing::PrintToString(Texts(v.problems));
    for (const VerifyProblem& p : v.problems) {
      EXPECT_EQ(p.kind, Kind::kDamaged) << p.text;
      EXPECT_EQ(p.part_file, std::filesystem::path(parts[0]).filename().string());
      EXPECT_TRUE(p.text.starts_with(p.part_file + ": ")) << p.text;
    }
    EXPECT_EQ(v.report.damaged, static_cast<int64_t>(v.problems.size()));
    EXPECT_FALSE(v.report.ok());
    // The same problems, in the same order, whatever the number of threads.
    EXPECT_EQ(Texts(Verify(parts, "", 1).problems), Texts(v.problems));
  }
}

// Changes to the source after packing show as differences of the file, or as songs no part
// holds, at both kinds of part.
TEST_F(PartCheckTest, SourceChangesAreFound) {
  for (int level : {0, 1}) {
    SCOPED_TRACE(fmt::format("level {}", level));
    WriteSource();
    const std::vector<std::string> parts = Pack(level);
    ASSERT_EQ(parts.size(), 1u);
    const std::string part_file = std::filesystem::path(parts[0]).filename().string();
    const std::string bundle = level > 0 ? "songs/ncn1.nkm: ncn1" : "songs/ncn1/ncn1";
    const std::string audio = level > 0 ? "songs/audio.nkm: audio" : "songs/audio/audio";

    Write("src/a/ncn1.cur", Cursor(101));
    Write("src/a/ncn1.mid", LittleMidi(11));
    Bytes mp3 = NoiseBytes(300000, 4);
    mp3[250000] ^= 1;
    Write("src/audio.mp3", mp3);
    Write("src/new/added.kar", LittleMidi(5));
    const Verified v = Verify(parts, src_);
    // Rows come in the order the songs were packed; the songs no part holds come last.
    ASSERT_EQ(v.problems.size(), 4u);
    EXPECT_EQ(v.problems.back().text, fmt::format("not in any part: {}/new/added.kar", src_));
    EXPECT_THAT(Texts(v.problems),
                UnorderedElementsAre(
                    fmt::format("{}: {}.mid differs from {}/a/ncn1.mid", part_file, bundle, src_),
                    fmt::format("{}: {}.cur differs from {}/a/ncn1.cur", part_file, bundle, src_),
                    fmt::format("{}: {}.mp3 differs from {}/audio.mp3", part_file, audio, src_),
                    fmt::format("not in any part: {}/new/added.kar", src_)));
    EXPECT_EQ(v.report.differs, 3);
    EXPECT_EQ(v.report.missing, 1);
    EXPECT_EQ(v.report.damaged, 0);
    EXPECT_EQ(v.report.source_songs, 5);
    EXPECT_EQ(v.problems.back().kind, Kind::kMissing);
    EXPECT_EQ(v.problems.back().part_file, "");

    // The song as packed again, then with files it gained and one it lost.
    std::filesystem::remove_all(src_ + "/new");
    Write("src/a/ncn1.cur", Cursor(100));
    Write("src/a/ncn1.mid", LittleMidi(1));
    Write("src/audio.mp3", NoiseBytes(300000, 4));
    EXPECT_THAT(Texts(Verify(parts, src_).problems), IsEmpty());
    Write("src/kar/song.lyr", Lyrics("Now an NCN song"));
    Write("src/kar/song.cur", Cursor(5));
    Write("src/kar/song.mid", LittleMidi(3));
    std::filesystem::remove(src_ + "/kar/song.kar");
    const Verified changed = Verify(parts, src_);
    const std::string song = level > 0 ? "songs/song.nkm" : "songs/song";
    EXPECT_THAT(
        Texts(changed.problems),
        UnorderedElementsAre(
            fmt::format("{}: {}: song.kar is not a file of the source song "
                        "{}/kar/song.mid",
                        part_file, song, src_),
            fmt::format("{}: {}: lacks song.mid ({}/kar/song.mid)", part_file, song, src_),
            fmt::format("{}: {}: lacks song.lyr ({}/kar/song.lyr)", part_file, song, src_),
            fmt::format("{}: {}: lacks song.cur ({}/kar/song.cur)", part_file, song, src_)));
    std::filesystem::remove_all(src_);
  }
}

// Songs whose names collide in a part are told apart by the hash the part writer adds, so each
// is compared with its own source.
TEST_F(PartCheckTest, CollidingNamesMatchTheirOwnSource) {
  // Songs whose keys are no usable name ("." and "..") and a song called "unknown" are all named
  // "unknown" in the part.
  Write("src/one/..kar", LittleMidi(7));
  Write("src/two/...kar", LittleMidi(8));
  Write("src/three/unknown.kar", LittleMidi(9));
  src_ = root() + "/src";
  const std::vector<std::string> parts = Pack(1);
  ASSERT_EQ(parts.size(), 1u);
  auto listing = ListPart(parts[0]);
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->songs.size(), 3u);
  for (const PartSongListing& song : listing->songs) {
    EXPECT_TRUE(song.stem.starts_with("unknown~")) << song.stem;
  }
  EXPECT_THAT(Texts(Verify(parts, src_).problems), IsEmpty());
}

// A stop ends verification early and says so.
TEST_F(PartCheckTest, StopEndsEarly) {
  WriteSource();
  const std::vector<std::string> parts = Pack(1);
  std::stop_source stop;
  stop.request_stop();
  const Verified v = Verify(parts, src_, 2, stop.get_token());
  EXPECT_TRUE(v.report.stopped);
  EXPECT_FALSE(v.report.ok());
  EXPECT_THAT(Texts(v.problems), IsEmpty());
}

// Every MIDI and karaoke file of the corpus, malformed ones included, and NCN songs with Thai
// lyrics, packed at levels 0, 1 and 22 and verified against their source: nothing is found.
// Level 22 packs slowly, so it takes the karaoke files and the Thai songs only.
TEST_F(PartCheckTest, CorpusRoundTrip) {
  const std::filesystem::path corpus(MARLIN_CORPUS_DIR);
  if (!std::filesystem::is_directory(corpus / "midi") ||
      !std::filesystem::is_directory(corpus / "thai")) {
    GTEST_SKIP() << "corpus not found under " << corpus;
  }
  // Each file under a name of its own, so that no two become one song.
  const std::string all = root() + "/all", subset = root() + "/subset";
  int n = 0;
  for (const std::filesystem::path& f : axm_test::CorpusMidiFiles()) {
    const std::string ext = f.extension() == ".kar" ? ".kar" : ".mid";
    const std::string name = fmt::format("m{:04d}{}", n++, ext);
    std::filesystem::create_directories(all);
    std::filesystem::copy_file(f, all + "/" + name);
    if (ext == ".kar") {
      std::filesystem::create_directories(subset);
      std::filesystem::copy_file(f, subset + "/" + name);
    }
  }
  const std::vector<std::filesystem::path> midi = axm_test::CorpusMidiFiles();
  int t = 0;
  for (const auto& e : std::filesystem::directory_iterator(corpus / "thai")) {
    const auto lines = ::marlin::testing::LoadThaiLinesCp874(e.path().string());
    ASSERT_TRUE(lines.has_value()) << e.path();
    for (size_t first : {size_t{0}, lines->size() / 2}) {
      const Bytes lyrics = ::marlin::testing::JoinCrLf(*lines, first, 4000);
      const Bytes cursor = Cursor(static_cast<uint16_t>(t * 10));
      const Bytes song = axm_test::ReadFileBytes(midi[static_cast<size_t>(t) % midi.size()]);
      for (const std::string& dir : {all, subset}) {
        ASSERT_TRUE(WriteFileBytes(fmt::format("{}/thai{}.lyr", dir, t), lyrics).ok());
        ASSERT_TRUE(WriteFileBytes(fmt::format("{}/thai{}.cur", dir, t), cursor).ok());
        ASSERT_TRUE(WriteFileBytes(fmt::format("{}/thai{}.mid", dir, t), song).ok());
      }
      ++t;
    }
  }
  for (int level : {0, 1, 22}) {
    SCOPED_TRACE(fmt::format("level {}", level));
    const std::string& src = level == 22 ? subset : all;
    const std::vector<std::string> parts =
        PackTree(src, fmt::format("{}/out{}", root(), level), level, int64_t{4} << 20);
    ASSERT_FALSE(parts.empty());
    const Verified v = Verify(parts, src);
    EXPECT_THAT(Texts(v.problems), IsEmpty());
    EXPECT_GT(v.report.songs, 50);
    EXPECT_EQ(v.report.songs, v.report.source_songs);
  }
}

}  // namespace
}  // namespace marlin
