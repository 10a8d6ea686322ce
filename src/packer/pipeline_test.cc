#include "packer/pipeline.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "packer/bundle.h"
#include "packer/compression.h"
#include "packer/part_writer.h"
#include "packer/xz_stream.h"
#include "tests/regex_matchers.h"
#include "tests/run_tool.h"
#include "tests/system_cases.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

namespace fs = std::filesystem;
using ::marlin::testing::RunTool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Prints a part as the importer would see it: every entry (name, method, flag bits 3 and 11,
// size), then every row of its tracks table. Also runs the ZIP's own CRC checks.
constexpr const char* kDescribePart = R"(
import json, sqlite3, sys, tempfile, zipfile, os
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    size = '-' if i.filename.endswith('.db') else i.file_size
    print('entry', i.filename, i.compress_type, (i.flag_bits >> 3) & 1, (i.flag_bits >> 11) & 1,
          size)
db = [i for i in z.infolist() if i.filename.endswith('.db')][0]
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, 'x.db')
    open(p, 'wb').write(z.read(db))
    c = sqlite3.connect(p)
    for row in c.execute('select id, mode, type, subType, title, code, path, tempo from tracks order by id'):
        print('row', row[0], row[1], row[2], row[3], row[4], row[5], json.loads(row[6]), row[7])
)";

// Prints, for each part in a folder in part order: its file size, and the name length and data
// size of its first song's entry.
constexpr const char* kPartsInOrder = R"(
import os, sys, zipfile
d = sys.argv[1]
for p in sorted(os.listdir(d), key=lambda n: int(n.split('_')[1])):
    first = zipfile.ZipFile(os.path.join(d, p)).infolist()[1]
    print(os.path.getsize(os.path.join(d, p)), len(first.filename.encode()), first.compress_size)
)";

// Prints the time stamps of the rows of a part's catalogue.
constexpr const char* kCatalogueStamps = R"(
import os, sqlite3, sys, tempfile, zipfile
z = zipfile.ZipFile(sys.argv[1])
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, 'x.db')
    open(p, 'wb').write(z.read(z.infolist()[0]))
    db = sqlite3.connect(p)
    print(sorted(db.execute('select createdAt from tracks union select updatedAt from tracks')))
)";

class PipelineTest : public ::marlin::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    out_ = root() + "/out";
  }
  // A song of one file, `code` + `ext`, of `size` bytes that repeat the code's first byte. Songs
  // with the same bytes share one source file.
  SongMetadata Song(const std::string& code, size_t size, const std::string& ext = ".mp3") {
    SongMetadata s;
    s.code = code;
    s.title = code + " title";
    s.type = "AUDIO";
    s.sub_type = "MP3";
    SongFileSource f;
    f.name = code + ext;
    f.path = root() + fmt::format("/src/{:02x}-{}", static_cast<uint8_t>(code[0]), size);
    if (!fs::exists(f.path)) Write(f.path.substr(root().size() + 1), Bytes(size, code[0]));
    f.size = static_cast<int64_t>(size);
    s.files = {f};
    s.file_name = f.name;
    s.total_size = f.size;
    return s;
  }
  // A song of one file of `size` bytes that do not compress, and a title of `title_size`
  // printable characters that do not either (when not 0).
  SongMetadata RandomSong(const std::string& code, size_t size, size_t title_size = 0) {
    std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>()(code)));
    SongMetadata s = Song(code, 0);
    Bytes data(size);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    s.files[0].path = Write(fmt::format("src/{}-{}.bin", code, size), data);
    s.files[0].size = static_cast<int64_t>(size);
    s.total_size = s.files[0].size;
    if (title_size > 0) {
      s.title.clear();
      for (size_t i = 0; i < title_size; ++i) s.title += static_cast<char>('!' + rng() % 90);
    }
    return s;
  }
  std::vector<SongMetadata> SmallSongs(const std::string& tag) {
    std::vector<SongMetadata> songs;
    for (int i = 0; i < 30; ++i) {
      songs.push_back(RandomSong(fmt::format("s{}-{}", i, tag), 1000 + 997 * i % 3000));
    }
    return songs;
  }
  std::vector<SongMetadata> SmallSongsAndOneLarge(const std::string& tag) {
    std::vector<SongMetadata> songs = SmallSongs(tag);
    songs.resize(12);
    songs.insert(songs.begin() + 5, RandomSong("large" + tag, 40000));
    return songs;
  }
  std::vector<SongMetadata> SongsWithLongTitles(const std::string& tag) {
    std::vector<SongMetadata> songs;
    for (int i = 0; i < 24; ++i) {
      songs.push_back(RandomSong(fmt::format("t{}-{}", i, tag), 1000 + 331 * i % 1500, 1500));
    }
    return songs;
  }
  // The time stamps of a part's catalogue rows.
  std::string Stamps(const std::string& part) {
    const auto r = RunTool({"python3", "-c", kCatalogueStamps, part});
    EXPECT_TRUE(r.ok()) << r.Describe();
    return r.out;
  }
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    if (!fs::exists(out_)) return names;
    for (const auto& e : fs::directory_iterator(ToFsPath(out_))) {
      names.push_back(FromFsPath(e.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Songs left out for their unreadable files ("<code>: <why>") and the parts written.
  static void CollectSkipsAndParts(PackOptions& opt, std::vector<std::string>& skipped,
                                   std::vector<WrittenPart>& parts) {
    opt.on_song_skipped = [&skipped](const SongMetadata& song, const Error& why) {
      EXPECT_TRUE(why.Is(kErrSongFilesUnreadable));
      skipped.push_back(song.code + ": " + why.message());
    };
    opt.on_part = [&parts](const WrittenPart& part) { parts.push_back(part); };
  }
  std::string Describe(const std::string& part_file) {
    const auto r = RunTool({"python3", "-c", kDescribePart, out_ + "/" + part_file});
    EXPECT_TRUE(r.ok()) << r.Describe();
    return r.out;
  }
  std::string out_;
};

TEST_F(PipelineTest, EmptyListCreatesNothing) {
  EXPECT_TRUE(PackSongs({}, PackOptions{}).ok());
  PackOptions opt;
  opt.output_dir = out_;
  EXPECT_TRUE(PackSongs({}, opt).ok());
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(PipelineTest, OptionErrors) {
  const std::vector<SongMetadata> songs = {Song("a", 3)};
  Status no_dir = PackSongs(songs, PackOptions{});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message(), "output directory is required");

  ASSERT_TRUE(!Write("file", "x").empty());
  PackOptions opt;
  opt.output_dir = root() + "/file/sub";
  Status bad_dir = PackSongs(songs, opt);
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_THAT(bad_dir.error().message(), ::testing::StartsWith("failed to create output directory: "));
}

// With one worker, songs finish in list order, so the cut points are exact. The limit counts the
// whole part file: a part of a and b, with 100 bytes to spare, has no room for c (150 bytes and
// its entry's headers), so c starts the next part; d fits beside c, e does not.
TEST_F(PipelineTest, PartsCloseBeforeTheSongThatWouldPassTheLimit) {
  const std::vector<SongMetadata> songs = {Song("a", 40), Song("b", 60), Song("c", 150),
                                           Song("d", 10), Song("e", 90)};
  PackOptions probe;
  probe.output_dir = out_ + "-probe";
  probe.compress_level = 0;
  probe.now_ms = [] { return int64_t{1700000000000}; };
  ASSERT_TRUE(PackSongs({songs[0], songs[1]}, probe).ok());
  const auto a_and_b =
      static_cast<int64_t>(fs::file_size(probe.output_dir + "/part_1_1700000000000.zip"));

  std::vector<std::string> progress;
  std::vector<WrittenPart> parts;
  PackOptions opt = probe;
  opt.output_dir = out_;
  opt.max_chunk_size_bytes = a_and_b + 100;
  opt.threads = 1;
  opt.on_progress = [&](int part, const std::string& code, int64_t bytes, int done, int total) {
    progress.push_back(std::to_string(part) + " " + code + " " + std::to_string(bytes) + " " +
                       std::to_string(done) + "/" + std::to_string(total));
  };
  opt.on_part = [&](const WrittenPart& part) { parts.push_back(part); };
  ASSERT_TRUE(PackSongs(songs, opt).ok());
  EXPECT_THAT(progress, ElementsAre("1 a 40 1/5", "1 b 100 2/5", "2 c 250 3/5", "2 d 260 4/5",
                                    "3 e 350 5/5"));
  const auto files = Listing();
  ASSERT_EQ(files.size(), 3u);
  const std::string stamp = "1700000000000";
  EXPECT_THAT(files, ElementsAre("part_1_" + stamp + ".zip", "part_2_" + stamp + ".zip",
                                 "part_3_" + stamp + ".zip"));
  ASSERT_EQ(parts.size(), 3u);
  for (const WrittenPart& part : parts) {
    EXPECT_EQ(part.bytes, static_cast<int64_t>(fs::file_size(part.path))) << part.path;
    EXPECT_LE(part.bytes, opt.max_chunk_size_bytes) << part.path;
    EXPECT_EQ(part.oversized_song, "") << part.path;
  }
  const std::string ref = "import/parts/part_1_" + stamp + ".zip|songs/";
  MARLIN_SKIP_WITHOUT_READERS();
  EXPECT_EQ(Describe(files[0]),
            "entry part_1_" + stamp + ".db 8 1 0 -\n"
            "entry songs/a/a.mp3 0 1 0 40\n"
            "entry songs/b/b.mp3 0 1 0 60\n"
            "row 1 import_zip_tracks AUDIO MP3 a title a ['" + ref + "a|a.mp3'] None\n"
            "row 2 import_zip_tracks AUDIO MP3 b title b ['" + ref + "b|b.mp3'] None\n");
  EXPECT_THAT(Describe(files[1]), HasSubstr("entry songs/c/c.mp3 0 1 0 150\n"
                                            "entry songs/d/d.mp3 0 1 0 10\n"));
  const auto unzip = RunTool({"unzip", "-t", out_ + "/" + files[2]});
  EXPECT_TRUE(unzip.ok()) << unzip.Describe();
  const auto bsdtar = RunTool({"bsdtar", "-tf", out_ + "/" + files[2]});
  EXPECT_EQ(bsdtar.out, "part_3_" + stamp + ".db\nsongs/e/e.mp3\n");
}

// Every part file is within the limit, except a part that holds one song too large for any
// part, alone; and every part ends before a song that would not fit beside it (the first song of
// the next part, whose entry alone passes the room left). The parts read back whole, each song
// in one of them. Rows that do not compress are estimated too low, so their parts are planned
// over the limit and hand their last songs on to the next part, spooled bundles included. Levels
// 0 and 1, two workers.
TEST_F(PipelineTest, EveryPartIsWithinTheLimit) {
  constexpr int64_t kLimit = 24 << 10;
  const struct {
    const char* name;
    std::function<std::vector<SongMetadata>(const std::string& tag)> songs;
    const char* oversized;  // the song that goes alone into a part larger than the limit
    // Whether a part's room can be checked from outside: a row of short texts takes little next
    // to its entry, but how much a row of text that does not compress takes once deflated with
    // the others is known only to the part's plan (ASongThatFillsThePartExactlyStays checks the
    // room to the byte).
    bool check_room;
  } libraries[] = {
      {"many small songs", [this](const std::string& tag) { return SmallSongs(tag); }, nullptr,
       true},
      {"one song larger than the limit among small ones",
       [this](const std::string& tag) { return SmallSongsAndOneLarge(tag); }, "large", true},
      {"catalogue rows that do not compress",
       [this](const std::string& tag) { return SongsWithLongTitles(tag); }, nullptr, false},
  };
  int run = 0;
  for (const auto& library : libraries) {
    for (const int level : {0, 1}) {
      SCOPED_TRACE(fmt::format("{} at level {}", library.name, level));
      const std::string tag = std::to_string(run++);
      const std::vector<SongMetadata> songs = library.songs(tag);
      std::vector<WrittenPart> parts;
      PackOptions opt;
      opt.output_dir = out_ + tag;
      opt.max_chunk_size_bytes = kLimit;
      opt.threads = 2;
      opt.compress_level = level;
      opt.on_part = [&](const WrittenPart& part) { parts.push_back(part); };
      const Status s = PackSongs(songs, opt);
      ASSERT_TRUE(s.ok()) << s.error().message();

      MARLIN_SKIP_WITHOUT_READERS();
      const auto checked =
          RunTool({"python3", MARLIN_SOURCE_DIR "/tests/cli/check_parts.py", opt.output_dir,
                   std::to_string(songs.size()), level == 0 ? "RAW" : "NKM"});
      ASSERT_TRUE(checked.ok()) << checked.Describe();
      ASSERT_GE(parts.size(), 3u);
      std::vector<std::string> oversized;
      for (const WrittenPart& part : parts) {
        EXPECT_EQ(part.bytes, static_cast<int64_t>(fs::file_size(part.path))) << part.path;
        if (part.oversized_song.empty()) {
          EXPECT_LE(part.bytes, kLimit) << part.path;
        } else {
          EXPECT_GT(part.bytes, kLimit) << part.path;
          EXPECT_EQ(part.songs, 1) << part.path;
          oversized.push_back(
              part.oversized_song.substr(0, part.oversized_song.size() - tag.size()));
        }
      }
      if (library.oversized == nullptr) {
        EXPECT_THAT(oversized, IsEmpty());
      } else {
        EXPECT_THAT(oversized, ElementsAre(library.oversized));
      }
      const auto sizes = RunTool({"python3", "-c", kPartsInOrder, opt.output_dir});
      ASSERT_TRUE(sizes.ok()) << sizes.Describe();
      std::istringstream lines(sizes.out);
      std::vector<std::array<int64_t, 3>> order;  // file size, first entry's name and data bytes
      for (std::array<int64_t, 3> p; lines >> p[0] >> p[1] >> p[2];) order.push_back(p);
      ASSERT_EQ(order.size(), parts.size());
      for (size_t k = 0; library.check_room && k + 1 < order.size(); ++k) {
        // The next song's entry: local and central headers with its name, descriptor, data. Its
        // catalogue row would take some bytes more once deflated with the others, a few dozen
        // for these short texts, which only the part's plan knows exactly (that room is checked
        // to the byte by ASongThatFillsThePartExactlyStays): the part ended early only if even a
        // generous row's worth would have fitted.
        constexpr int64_t kRowAllowance = 256;
        const int64_t next_entry = 92 + 2 * order[k + 1][1] + order[k + 1][2];
        EXPECT_GT(order[k][0] + next_entry + kRowAllowance, kLimit)
            << "part " << k + 1 << " ended early";
      }
    }
  }
}

// A song that makes its part exactly as large as the limit stays in it; one byte more and it
// starts the next part. At level 0 the song's own size is made to fill the room left to the byte
// (its size is not in the catalogue); at level 1 the limit is set to the part's size and one
// byte below it.
TEST_F(PipelineTest, ASongThatFillsThePartExactlyStays) {
  const auto pack = [&](const std::vector<SongMetadata>& songs, int level, int64_t limit,
                        const std::string& dir) {
    std::vector<WrittenPart> parts;
    PackOptions opt;
    opt.output_dir = dir;
    opt.max_chunk_size_bytes = limit;
    opt.threads = 1;
    opt.compress_level = level;
    opt.now_ms = [] { return int64_t{1700000000000}; };
    opt.on_part = [&](const WrittenPart& part) { parts.push_back(part); };
    const Status s = PackSongs(songs, opt);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return parts;
  };
  const auto song_counts = [](const std::vector<WrittenPart>& parts) {
    std::vector<int> counts;
    for (const WrittenPart& p : parts) counts.push_back(p.songs);
    return counts;
  };
  // The catalogue's time stamps are in its compressed bytes: runs compared byte for byte must
  // write them in the same second, so a comparison that spans a change of second is made again.
  int run = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(fmt::format("attempt {}", attempt));
    const std::string tag = std::to_string(attempt);
    const std::vector<SongMetadata> songs = {
        RandomSong("a" + tag, 3000), RandomSong("b" + tag, 2000), RandomSong("c" + tag, 2500)};
    // Level 0: the room left beside a and b, measured with c of one byte.
    std::vector<SongMetadata> one_byte = songs;
    one_byte[2] = RandomSong("c" + tag, 1);
    const auto probe = pack(one_byte, 0, int64_t{1} << 30, out_ + std::to_string(run++));
    ASSERT_EQ(probe.size(), 1u);
    const int64_t limit = probe[0].bytes + 2000;
    std::vector<SongMetadata> fills = songs;
    fills[2] = RandomSong("c" + tag, 2001);
    std::vector<SongMetadata> over = songs;
    over[2] = RandomSong("c" + tag, 2002);
    MARLIN_SKIP_WITHOUT_READERS();
    const std::string stamp = Stamps(probe[0].path);
    const auto filled = pack(fills, 0, limit, out_ + std::to_string(run++));
    const auto passed = pack(over, 0, limit, out_ + std::to_string(run++));
    // Level 1: the part of all three, then a limit of its size and one byte less.
    const auto whole = pack(songs, 1, int64_t{1} << 30, out_ + std::to_string(run++));
    ASSERT_EQ(whole.size(), 1u);
    const auto exact = pack(songs, 1, whole[0].bytes, out_ + std::to_string(run++));
    const auto short_by_one = pack(songs, 1, whole[0].bytes - 1, out_ + std::to_string(run++));
    ASSERT_FALSE(filled.empty() || exact.empty());
    if (Stamps(filled[0].path) != stamp || Stamps(exact[0].path) != Stamps(whole[0].path)) {
      continue;
    }
    EXPECT_THAT(song_counts(filled), ElementsAre(3));
    EXPECT_EQ(filled[0].bytes, limit);
    EXPECT_THAT(song_counts(passed), ElementsAre(2, 1));
    EXPECT_THAT(song_counts(exact), ElementsAre(3));
    EXPECT_EQ(exact[0].bytes, whole[0].bytes);
    EXPECT_THAT(song_counts(short_by_one), ElementsAre(2, 1));
    EXPECT_LT(passed[0].bytes, limit);
    EXPECT_LT(short_by_one[0].bytes, whole[0].bytes - 1);
    return;
  }
  FAIL() << "every attempt spanned a change of second";
}

TEST_F(PipelineTest, BundledPartsReadBack) {
  std::vector<SongMetadata> songs;
  for (int i = 0; i < 6; ++i) songs.push_back(Song("song" + std::to_string(i), 5000 + i));
  songs.push_back(Song("เพลง", 100, ".kar"));
  songs.back().type = "MIDI";
  songs.back().sub_type = "KAR";
  PackOptions opt;
  opt.output_dir = out_;
  opt.threads = 3;
  opt.compress_level = 1;
  ASSERT_TRUE(PackSongs(songs, opt).ok());
  const auto files = Listing();
  ASSERT_EQ(files.size(), 1u) << "no staging folder or temporary file may be left";
  const std::string part = files[0];
  MARLIN_SKIP_WITHOUT_READERS();
  const std::string described = Describe(part);
  for (const auto& s : songs) {
    const std::string entry = "songs/" + s.code + ".nkm";
    EXPECT_THAT(described, HasSubstr("entry " + entry + " 0 1 " + (s.code == "เพลง" ? "1" : "0")));
    EXPECT_THAT(described, HasSubstr(" NKM " + s.title + " " + s.code + " ['import/parts/" + part +
                                     "|" + entry + "'] None\n"));
  }
  const auto unzip = RunTool({"unzip", "-t", out_ + "/" + part});
  EXPECT_TRUE(unzip.ok()) << unzip.Describe();
}

// Small bundles travel through the spool and large ones through staged files; both kinds share
// parts, and each part holds exactly its own songs' bundles, whole, after the spool is emptied
// for the next part.
TEST_F(PipelineTest, SpooledAndStagedBundlesAcrossParts) {
  std::vector<SongMetadata> songs;
  for (int i = 0; i < 12; ++i) songs.push_back(Song(fmt::format("s{:02}", i), 3000 + 700 * i));
  songs.push_back(Song("big", kBundleMemoryLimit + 1000));  // staged as a file
  songs.push_back(Song("tail", 10));
  PackOptions opt;
  opt.output_dir = out_;
  opt.threads = 2;
  opt.compress_level = 1;
  opt.max_chunk_size_bytes = 20000;
  ASSERT_TRUE(PackSongs(songs, opt).ok());
  const auto files = Listing();
  ASSERT_GE(files.size(), 3u);
  // Every bundle's tar holds its song's one file, the song's first letter repeated.
  constexpr const char* kBundles = R"(
import io, lzma, sys, tarfile, zipfile
for part in sys.argv[1:]:
    z = zipfile.ZipFile(part)
    assert z.testzip() is None
    for i in z.infolist():
        if not i.filename.endswith('.nkm'):
            continue
        data = z.read(i)
        assert data[:8] == b'NKMXZ01\n'
        tar = tarfile.open(fileobj=io.BytesIO(lzma.decompress(data[8:])))
        (m,) = tar.getmembers()
        payload = tar.extractfile(m).read()
        assert payload == payload[:1] * len(payload) and payload[:1] == m.name[:1].encode(), m.name
        print(m.name, len(payload))
)";
  std::vector<std::string> argv = {"python3", "-c", kBundles};
  for (const std::string& f : files) argv.push_back(out_ + "/" + f);
  MARLIN_SKIP_WITHOUT_READERS();
  const auto r = RunTool(argv);
  ASSERT_TRUE(r.ok()) << r.Describe();
  std::vector<std::string> lines;
  for (const SongMetadata& s : songs)
    lines.push_back(fmt::format("{}.mp3 {}", s.code, s.files[0].size));
  std::vector<std::string> got;
  std::string line;
  for (char c : r.out) {
    if (c != '\n') {
      line += c;
    } else {
      got.push_back(std::exchange(line, {}));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, lines);
}

// The spool gives back every bundle appended since it was last emptied, read in order or not,
// whatever their sizes against its buffer; what was released is gone, and its disk space with it
// where the file system can punch holes.
TEST_F(PipelineTest, BundleSpoolReadsBackWhatWasAppended) {
  auto spool = BundleSpool::Create(root());
  ASSERT_TRUE(spool.ok()) << spool.error().message();
  ::marlin::testing::WindowsLeftOut left_out;
  const bool check_space =
      !left_out.Skip("the space given back", "how much disk space a file takes is not told");
  for (int round = 0; round < 2; ++round) {
    std::vector<Bytes> bundles;
    std::vector<int64_t> offsets;
    for (const size_t size : {size_t{8}, size_t{700000}, size_t{500000}, size_t{9 << 20}, size_t{1},
                              size_t{(1 << 20) - 1}}) {
      Bytes b(size);
      for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + size + round);
      auto offset = spool->Append(b);
      ASSERT_TRUE(offset.ok()) << offset.error().message();
      offsets.push_back(*offset);
      bundles.push_back(std::move(b));
    }
    auto expect_read = [&](size_t i) {
      auto got = spool->Read(offsets[i], static_cast<int64_t>(bundles[i].size()));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(std::equal(got->begin(), got->end(), bundles[i].begin(), bundles[i].end()))
          << "round " << round << " bundle " << i;
    };
    for (const size_t i : {0, 1, 2, 3, 4, 5, 3, 0}) expect_read(i);
    EXPECT_FALSE(spool->Read(offsets.back(), static_cast<int64_t>(bundles.back().size()) + 1).ok());

    const uint64_t size_before = fs::file_size(spool->path());
    const std::optional<int64_t> allocated_before =
        ::marlin::testing::AllocatedBytes(spool->path());
    spool->Release(offsets[4]);  // past the 9 MiB bundle
    EXPECT_FALSE(spool->Read(offsets[1], static_cast<int64_t>(bundles[1].size())).ok());
    expect_read(5);
    expect_read(4);
    EXPECT_EQ(fs::file_size(spool->path()), size_before);
    if (check_space) {
      ASSERT_TRUE(allocated_before.has_value());
      EXPECT_LT(::marlin::testing::AllocatedBytes(spool->path()), allocated_before)
          << "no hole punched in " << spool->path();
    }

    ASSERT_TRUE(spool->Clear().ok());
    EXPECT_EQ(fs::file_size(spool->path()), 0u);
  }
  MARLIN_SKIP_IF_LEFT_OUT(left_out);
}

// Emptying the spool but for the bundles handed on to the next part moves them, whole, to its
// start, whatever their sizes against its buffer and whether they were still waiting to be
// written to the file; bundles appended after them follow them. Bytes already given back (by
// Release) cannot be kept.
TEST_F(PipelineTest, BundleSpoolKeepsTheBundlesHandedOn) {
  auto spool = BundleSpool::Create(root());
  ASSERT_TRUE(spool.ok()) << spool.error().message();
  const auto bundle = [](size_t size, int seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
  };
  const auto expect_at = [&](int64_t offset, const Bytes& want) {
    auto got = spool->Read(offset, static_cast<int64_t>(want.size()));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(std::equal(got->begin(), got->end(), want.begin(), want.end())) << offset;
  };
  const std::vector<Bytes> written = {bundle(9 << 20, 1), bundle(300, 2)};
  const std::vector<Bytes> handed_on = {bundle(3 << 20, 3), bundle((1 << 20) + 5, 4),
                                        bundle(17, 5)};
  int64_t keep_from = 0;
  for (const Bytes& b : written) keep_from = *spool->Append(b) + static_cast<int64_t>(b.size());
  for (const Bytes& b : handed_on) ASSERT_TRUE(spool->Append(b).ok());
  spool->Release(keep_from);  // the part's bundles were copied
  const Status too_early = spool->KeepFrom(keep_from - 1);
  ASSERT_FALSE(too_early.ok());
  EXPECT_THAT(too_early.error().message(), HasSubstr("spool offset"));
  ASSERT_TRUE(spool->KeepFrom(keep_from).ok());
  int64_t offset = 0;
  for (const Bytes& b : handed_on) {
    expect_at(offset, b);
    offset += static_cast<int64_t>(b.size());
  }
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(spool->path())), offset);
  const Bytes later = bundle(1000, 6);
  auto at = spool->Append(later);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, offset);
  expect_at(*at, later);
  expect_at(0, handed_on[0]);
}

// A failure that is not one song's (here: the name of part 3 taken while part 2 was written)
// ends the call; the parts finished before it stay whole, and nothing else is left.
TEST_F(PipelineTest, FailureKeepsFinishedPartsOnly) {
  const std::vector<SongMetadata> songs = {Song("a", 100), Song("b", 100), Song("c", 100)};
  PackOptions opt;
  opt.output_dir = out_;
  opt.max_chunk_size_bytes = 1;
  opt.threads = 1;
  opt.compress_level = 1;
  opt.now_ms = [] { return int64_t{1700000000000}; };
  opt.on_part = [this](const WrittenPart& part) {
    if (part.path.ends_with("/part_2_1700000000000.zip")) {
      Write("out/part_3_1700000000000.zip", "taken");
    }
  };
  Status s = PackSongs(songs, opt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to close output file: rename " + out_ +
                                     "/part_3_1700000000000.zip: File exists");
  EXPECT_THAT(Listing(), ElementsAre("part_1_1700000000000.zip", "part_2_1700000000000.zip",
                                     "part_3_1700000000000.zip"))
      << "no staging folder, no partial part";
  for (const char* part : {"part_1_1700000000000.zip", "part_2_1700000000000.zip"}) {
    MARLIN_SKIP_WITHOUT_READERS();
    EXPECT_TRUE(RunTool({"unzip", "-tq", out_ + "/" + part}).ok()) << part;
  }
}

// A song whose file is gone or replaced after the scan is left out, reported once with the cause,
// and the others are packed: whether the worker finds it (level 1), the sizing of its raw files
// (level 0), or the part writer, which reads the raw files only when the part is written and
// writes the part again without the song. The part keeps no row and no entry of it.
TEST_F(PipelineTest, SongsWhoseFilesChangeAreLeftOut) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* cause;
    const char* not_windows = "";  // why the change cannot be made on Windows
  } changes[] = {
      {"vanished", [](const std::string& p) { fs::remove(p); }, "No such file or directory"},
      {"a FIFO",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_TRUE(::marlin::testing::MakeFifo(p));
       },
       "not a regular file", "Windows has no FIFOs"},
      {"a folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "(directory|not a regular file)"},
      {"a dangling link",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_symlink(p + ".gone", p);
       },
       "No such file or directory", ::marlin::testing::kNoSymlinksReason},
  };
  enum class When { kBeforePacking, kBeforeThePartIsWritten };
  const struct {
    int level;
    When when;
  } stages[] = {
      {1, When::kBeforePacking}, {0, When::kBeforePacking}, {0, When::kBeforeThePartIsWritten}};
  ::marlin::testing::WindowsLeftOut left_out;
  int run = 0;
  for (const auto& stage : stages) {
    for (const auto& change : changes) {
      if (left_out.Skip(change.name, change.not_windows)) continue;
      SCOPED_TRACE(fmt::format(
          "{} at level {}, {}", change.name, stage.level,
          stage.when == When::kBeforePacking ? "before packing" : "before the part is written"));
      const std::string tag = std::to_string(run++);
      std::vector<SongMetadata> songs = {Song("a" + tag, 30), Song("b" + tag, 40),
                                         Song("c" + tag, 50)};
      const std::string doomed = songs[1].files[0].path;
      if (stage.when == When::kBeforePacking) change.change(doomed);
      std::vector<std::string> skipped;
      std::vector<WrittenPart> parts;
      int done = 0;
      PackOptions opt;
      opt.output_dir = out_ + tag;
      opt.threads = 1;  // every song is sized before the one part is written
      opt.compress_level = stage.level;
      opt.on_progress = [&](int, const std::string&, int64_t, int n, int) {
        done = n;
        if (n == 3 && stage.when == When::kBeforeThePartIsWritten) change.change(doomed);
      };
      CollectSkipsAndParts(opt, skipped, parts);
      const Status s = PackSongs(songs, opt);
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(done, 3);
      const std::string prefix = "b" + tag + ": the song's files could not be read: ";
      ASSERT_THAT(skipped,
                  ElementsAre(::testing::AllOf(::testing::StartsWith(prefix), HasSubstr(doomed),
                                               ::marlin::testing::ContainsRegex(change.cause))));
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_EQ(parts[0].songs, 2);
      EXPECT_EQ(parts[0].song_bytes, 80);
      const std::string part = fs::path(parts[0].path).filename().string();
      if (::marlin::testing::kReadersRun) {
        const auto described =
            RunTool({"python3", "-c", kDescribePart, opt.output_dir + "/" + part});
        ASSERT_TRUE(described.ok()) << described.Describe();
        EXPECT_THAT(described.out, Not(HasSubstr("b" + tag)));
        EXPECT_THAT(described.out, HasSubstr(" a" + tag + " title a" + tag + " "));
        EXPECT_THAT(described.out, HasSubstr(" c" + tag + " title c" + tag + " "));
        const auto unzip = RunTool({"unzip", "-tq", opt.output_dir + "/" + part});
        EXPECT_TRUE(unzip.ok()) << unzip.Describe();
      }
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(opt.output_dir)) {
        left.push_back(e.path().filename().string());
      }
      EXPECT_THAT(left, ElementsAre(part)) << "nothing but the part";
      fs::remove_all(doomed);
    }
  }
  if (!::marlin::testing::kReadersRun) {
    left_out.Skip("reading the parts back", ::marlin::testing::kNoReadersReason);
  }
  MARLIN_SKIP_IF_LEFT_OUT(left_out);
}

// At level 0 a song's files go into the part only when it is written, after the song was sized
// and the part planned: a song whose files then hold more or fewer bytes is left out, so that the
// part keeps the size it was planned with.
TEST_F(PipelineTest, RawSongThatChangesSizeBeforeItsPartIsWrittenIsLeftOut) {
  const struct {
    const char* name;
    std::uintmax_t size;
  } changes[] = {{"grown", 45}, {"shrunk", 35}};
  int run = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string tag = std::to_string(run++);
    const std::vector<SongMetadata> songs = {RandomSong("a" + tag, 30), RandomSong("b" + tag, 40),
                                             RandomSong("c" + tag, 50)};
    std::vector<std::string> skipped;
    std::vector<WrittenPart> parts;
    PackOptions opt;
    opt.output_dir = out_ + tag;
    opt.threads = 1;
    opt.compress_level = 0;
    opt.on_progress = [&](int, const std::string&, int64_t, int n, int) {
      if (n == 3) fs::resize_file(songs[1].files[0].path, change.size);
    };
    CollectSkipsAndParts(opt, skipped, parts);
    const Status s = PackSongs(songs, opt);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_THAT(skipped, ElementsAre("b" + tag +
                                     ": the song's files could not be read: its files changed "
                                     "size after it was sized: 40 bytes expected"));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].songs, 2);
    MARLIN_SKIP_WITHOUT_READERS();
    const auto described = RunTool({"python3", "-c", kDescribePart, parts[0].path});
    ASSERT_TRUE(described.ok()) << described.Describe();
    EXPECT_THAT(described.out, HasSubstr("entry songs/a" + tag + "/a" + tag + ".mp3 0 1 0 30\n"));
    EXPECT_THAT(described.out, HasSubstr("entry songs/c" + tag + "/c" + tag + ".mp3 0 1 0 50\n"));
    EXPECT_THAT(described.out, Not(HasSubstr("b" + tag)));
  }
}

// A liblzma allocator that gives the encoders `budget` bytes in all, as a memory limit does.
// The first encoder that gets most of an encoder's worth waits (10 s at most) until another
// has been refused, so that two workers surely meet at the limit.
class BudgetAllocator {
 public:
  explicit BudgetAllocator(size_t budget) : budget_(budget) {}
  const lzma_allocator* get() const { return &allocator_; }
  size_t in_use() const { return in_use_; }
  int refused() const { return refused_; }

 private:
  static constexpr size_t kHeader = 16;

  static void* Alloc(void* opaque, size_t count, size_t size) {
    auto& self = *static_cast<BudgetAllocator*>(opaque);
    const size_t bytes = count * size;
    const size_t now = self.in_use_.fetch_add(bytes) + bytes;
    if (now > self.budget_) {
      self.in_use_ -= bytes;
      ++self.refused_;
      return nullptr;
    }
    auto* block = static_cast<uint8_t*>(::malloc(bytes + kHeader));
    if (block == nullptr) {
      self.in_use_ -= bytes;
      return nullptr;
    }
    std::memcpy(block, &bytes, sizeof bytes);
    if (now > self.budget_ / 2 && !self.held_.exchange(true)) {
      for (int i = 0; i < 10000 && self.refused_ == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return block + kHeader;
  }
  static void Free(void* opaque, void* ptr) {
    if (ptr == nullptr) return;
    auto& self = *static_cast<BudgetAllocator*>(opaque);
    uint8_t* block = static_cast<uint8_t*>(ptr) - kHeader;
    size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    self.in_use_ -= bytes;
    ::free(block);
  }

  const size_t budget_;
  std::atomic<size_t> in_use_{0};
  std::atomic<int> refused_{0};
  std::atomic<bool> held_{false};
  const lzma_allocator allocator_{Alloc, Free, this};
};

// What `xz` writes for the tar inside a bundle, with the level's arguments; and the bundle's own
// stream.
std::pair<std::string, std::string> BundleStreamAndXz(ByteView nkm, int level) {
  const std::string stream(AsChars(nkm).substr(8));
  const auto tar = RunTool({"python3", "-c",
                            "import sys,lzma;sys.stdout.buffer.write(lzma.decompress("
                            "sys.stdin.buffer.read()))"},
                           {.stdin_text = stream});
  EXPECT_TRUE(tar.ok()) << tar.Describe();
  std::vector<std::string> argv = {"xz"};
  for (const std::string& a : XzArgsForLevel(level)) argv.push_back(a);
  const auto xz = RunTool(argv, {.stdin_text = tar.out, .env = {"XZ_OPT=", "XZ_DEFAULTS="}});
  EXPECT_TRUE(xz.ok()) << xz.Describe();
  return {stream, xz.out};
}

// Two workers whose encoders do not both fit in memory: the one refused builds its song again
// once the other has finished its song and given its encoders' memory back, and every stream is
// still byte for byte what `xz` writes. A song that cannot get its memory even alone fails the
// call, after its retry, with liblzma's error.
TEST_F(PipelineTest, EncoderShortOfMemoryIsRetriedAlone) {
  constexpr int kLevel = 9;
  auto options = Lzma2OptionsForPreset(XzProfileForLevel(kLevel));
  ASSERT_TRUE(options.ok());
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &*options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint64_t one_encoder = lzma_raw_encoder_memusage(filters);
  ASSERT_NE(one_encoder, UINT64_MAX);
  const struct {
    const char* name;
    uint64_t budget;
    bool packs;
  } cases[] = {
      {"room for one encoder and a half", one_encoder * 3 / 2, true},
      {"room for half an encoder", one_encoder / 2, false},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(run++);
    std::vector<SongMetadata> songs;
    for (int i = 0; i < 4; ++i) {
      songs.push_back(
          Song(fmt::format("{}{}", static_cast<char>('p' + i), tag), 20000 + i, ".txt"));
    }
    BudgetAllocator budget(static_cast<size_t>(c.budget));
    std::vector<std::string> retried;
    PackOptions opt;
    opt.output_dir = out_ + tag;
    opt.threads = 2;
    opt.compress_level = kLevel;
    opt.encoder_allocator = budget.get();
    opt.on_retried_alone = [&](const SongMetadata& song) { retried.push_back(song.code); };
    const Status s = PackSongs(songs, opt);
    EXPECT_GT(budget.refused(), 0);
    EXPECT_THAT(retried, Not(IsEmpty()));
    EXPECT_EQ(budget.in_use(), 0u) << "the workers' encoders were not given back";
    if (!c.packs) {
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.error().message(),
                  ::marlin::testing::MatchesRegex("failed to process song [p-s]" + tag +
                                          ": xz compression failed: Cannot allocate memory "
                                          "\\(LZMA_MEM_ERROR\\)"));
      EXPECT_THAT(retried, ElementsAre(s.error().message().substr(23, 1 + tag.size())));
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    std::vector<std::string> parts;
    for (const auto& e : fs::directory_iterator(opt.output_dir)) parts.push_back(FromFsPath(e.path()));
    ASSERT_EQ(parts.size(), 1u);
    MARLIN_SKIP_WITHOUT_READERS();
    const auto listed = RunTool({"unzip", "-Z1", parts[0]});
    ASSERT_TRUE(listed.ok()) << listed.Describe();
    int bundles = 0;
    for (const SongMetadata& song : songs) {
      const std::string entry = "songs/" + song.code + ".nkm";
      const auto nkm = RunTool({"unzip", "-p", parts[0], entry});
      ASSERT_TRUE(nkm.ok()) << nkm.Describe();
      const auto [stream, xz] = BundleStreamAndXz(AsBytes(nkm.out), kLevel);
      EXPECT_TRUE(stream == xz) << song.code << ": not the stream xz writes";
      ++bundles;
    }
    EXPECT_EQ(bundles, 4);
  }
}

TEST_F(PipelineTest, StopEndsInOrder) {
  std::vector<SongMetadata> songs;
  for (int i = 0; i < 400; ++i) songs.push_back(Song(fmt::format("s{}", i), 200000));
  std::stop_source stop;
  int reported = 0;
  PackOptions opt;
  opt.output_dir = out_;
  opt.max_chunk_size_bytes = 1;  // one part per song
  opt.threads = 2;
  opt.compress_level = 1;
  opt.stop = stop.get_token();
  opt.on_progress = [&](int, const std::string&, int64_t, int done, int) {
    reported = done;
    if (done == 3) stop.request_stop();
  };
  Status s = PackSongs(songs, opt);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(kErrPackingStopped)) << s.error().message();
  EXPECT_EQ(reported, 3);
  const auto files = Listing();
  // The two parts finished before the stop stay whole; the third was being written when the
  // stop came and is gone, as are the staging folder and every temporary file.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_THAT(file, ::marlin::testing::MatchesRegex("part_[12]_[0-9]+\\.zip"));
    MARLIN_SKIP_WITHOUT_READERS();
    EXPECT_TRUE(RunTool({"unzip", "-tq", out_ + "/" + file}).ok());
  }
}

// A part never replaces a file: a second run that takes the same pack time T (a frozen clock,
// two runs in one millisecond) fails instead, and the first run's part stays as it was.
TEST_F(PipelineTest, APartNeverReplacesAnExistingFile) {
  PackOptions opt;
  opt.output_dir = out_;
  opt.threads = 2;
  opt.now_ms = [] { return int64_t{1700000000000}; };
  ASSERT_TRUE(PackSongs({Song("first", 1000)}, opt).ok());
  ASSERT_THAT(Listing(), ElementsAre("part_1_1700000000000.zip"));
  const std::string part = out_ + "/part_1_1700000000000.zip";
  const auto bytes_before = ReadFileBytes(part);
  ASSERT_TRUE(bytes_before.ok()) << bytes_before.error().message();
  const std::string before =
      ::marlin::testing::kReadersRun ? Describe("part_1_1700000000000.zip") : "";

  Status second = PackSongs({Song("second", 1000)}, opt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "failed to close output file: rename " + out_ +
                                          "/part_1_1700000000000.zip: File exists");
  EXPECT_THAT(Listing(), ElementsAre("part_1_1700000000000.zip"));
  const auto bytes_after = ReadFileBytes(part);
  ASSERT_TRUE(bytes_after.ok()) << bytes_after.error().message();
  EXPECT_TRUE(*bytes_after == *bytes_before) << "the first part was changed";
  MARLIN_SKIP_WITHOUT_READERS();
  EXPECT_EQ(Describe("part_1_1700000000000.zip"), before);
}

// Names that clean to one entry name ("..", "unknown" and "." all become "unknown"; two names of
// invalid UTF-8 both become U+FFFD) get suffixes that depend only on each song's own file, and
// every row names the entry that holds its song.
TEST_F(PipelineTest, CollidingNamesGetStableSuffixes) {
  auto song = [this](const std::string& code, const std::string& rel) {
    SongMetadata s = Song(code, 10);
    s.files[0].path = Write(rel, "0123456789");  // the suffix's origin
    return s;
  };
  const std::vector<SongMetadata> songs = {song("..", "lib/a/...kar"),
                                           song("unknown", "lib/unknown.kar"),
                                           song(".", "lib/b/..kar"), song("solo", "lib/solo.kar")};
  std::vector<PartSong> forward, backward;
  for (size_t i = 0; i < songs.size(); ++i) forward.push_back({&songs[i], static_cast<int>(i)});
  for (size_t i = songs.size(); i-- > 0;) backward.push_back({&songs[i], static_cast<int>(i)});
  const std::vector<std::string> names = PartEntryNames(forward);
  EXPECT_THAT(names, ElementsAre(::marlin::testing::MatchesRegex("unknown~[0-9a-f]{8}"),
                                 ::marlin::testing::MatchesRegex("unknown~[0-9a-f]{8}"),
                                 ::marlin::testing::MatchesRegex("unknown~[0-9a-f]{8}"), "solo"));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4u);
  std::vector<std::string> reversed = PartEntryNames(backward);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(reversed, names) << "a song's name depends on the order of arrival";

  PackOptions opt;
  opt.output_dir = out_;
  opt.threads = 2;
  ASSERT_TRUE(PackSongs(songs, opt).ok());
  const auto parts = Listing();
  ASSERT_EQ(parts.size(), 1u);
  MARLIN_SKIP_WITHOUT_READERS();
  const std::string described = Describe(parts[0]);
  for (const std::string& name : names) {
    EXPECT_THAT(described, HasSubstr("entry songs/" + name + ".nkm "));
    EXPECT_THAT(described, HasSubstr("|songs/" + name + ".nkm'"));
  }
}

// Parts get the mode any new file gets: 0666 less the umask.
TEST_F(PipelineTest, PartModeFollowsTheUmask) {
  MARLIN_SKIP_ON_WINDOWS("files have no permission bits and no umask there");
  for (const unsigned mask : {022u, 002u, 077u}) {
    const unsigned old = ::marlin::testing::SetUmask(mask);
    PackOptions opt;
    opt.output_dir = out_ + std::to_string(mask);
    const Status s = PackSongs({Song("s", 10)}, opt);
    ::marlin::testing::SetUmask(old);
    ASSERT_TRUE(s.ok()) << s.error().message();
    for (const auto& e : fs::directory_iterator(opt.output_dir)) {
      EXPECT_EQ(::marlin::testing::ModeOf(e.path().string()), 0666 & ~mask) << e.path();
    }
  }
}

class RawFilesSizeTest : public ::marlin::testing::TempDirTest {};

TEST_F(RawFilesSizeTest, KeysAndErrors) {
  const std::string three = Write("a", "123");
  const std::string one = Write("b", "1");
  SongMetadata s;
  SongFileSource a, b;
  a.name = "X.MID";
  a.path = three;
  b.name = "dir/x.mid";
  b.path = one;
  s.files = {a, b};
  auto size = RawFilesSize(s);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->bytes, 1);  // one key, and the later file wins
  EXPECT_EQ(size->entries.count, 1u);
  EXPECT_EQ(size->entries.zip64, 0u);
  s.code = "Song";
  EXPECT_EQ(RawFilesSize(s)->entries.name_bytes, std::ssize(std::string_view("songs/song/x.mid")));
  ASSERT_EQ(RawFilesByKey(s).size(), 1u);
  EXPECT_EQ(RawFilesByKey(s).at("x.mid")->path, one);

  SongFileSource nameless;  // neither a name nor a path to take one from
  s.files = {nameless};
  EXPECT_EQ(RawFilesSize(s).error().message(), "empty file name");
  EXPECT_FALSE(RawFilesSize(s).error().Is(kErrSongFilesUnreadable));

  SongFileSource gone;
  gone.name = "g.mp3";
  gone.path = "/nonexistent/g.mp3";
  s.files = {gone};
  EXPECT_EQ(RawFilesSize(s).error().message(),
            "the song's files could not be read: failed to read /nonexistent/g.mp3: open "
            "/nonexistent/g.mp3: No such file or directory");
  EXPECT_TRUE(RawFilesSize(s).error().Is(kErrSongFilesUnreadable));

  SongFileSource device;
  device.name = "d.mp3";
  device.path = ::marlin::testing::kEndlessDevicePath;
  s.files = {device};
  EXPECT_EQ(RawFilesSize(s).error().message(),
            fmt::format("the song's files could not be read: failed to read {0}: open {0}: not a "
                        "regular file",
                        device.path));
}

}  // namespace
}  // namespace marlin
