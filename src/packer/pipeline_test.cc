#include "packer/pipeline.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "base/file_util.h"
#include "packer/bundle.h"
#include "packer/part_writer.h"
#include "tests/run_tool.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

namespace fs = std::filesystem;
using ::marlin::testing::RunTool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    if (!fs::exists(out_)) return names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

// With one worker, songs finish in list order, so the cut points are exact.
TEST_F(PipelineTest, PartsAreCutWhenThePayloadReachesTheLimit) {
  const std::vector<SongMetadata> songs = {Song("a", 40), Song("b", 60), Song("c", 150),
                                           Song("d", 10), Song("e", 90)};
  std::vector<std::string> progress;
  PackOptions opt;
  opt.output_dir = out_;
  opt.max_chunk_size_bytes = 100;
  opt.threads = 1;
  opt.compress_level = 0;
  opt.on_progress = [&](int part, const std::string& code, int64_t bytes, int done, int total) {
    progress.push_back(std::to_string(part) + " " + code + " " + std::to_string(bytes) + " " +
                       std::to_string(done) + "/" + std::to_string(total));
  };
  ASSERT_TRUE(PackSongs(songs, opt).ok());
  // a+b reach 100 exactly (at least, not more than); c alone passes it; d+e reach it and no
  // empty part follows.
  EXPECT_THAT(progress, ElementsAre("1 a 40 1/5", "1 b 100 2/5", "2 c 250 3/5", "3 d 260 4/5",
                                    "3 e 350 5/5"));
  const auto files = Listing();
  ASSERT_EQ(files.size(), 3u);
  const std::string stamp = files[0].substr(7, files[0].size() - 11);
  EXPECT_THAT(files, ElementsAre("part_1_" + stamp + ".zip", "part_2_" + stamp + ".zip",
                                 "part_3_" + stamp + ".zip"));
  const std::string ref = "import/parts/part_1_" + stamp + ".zip|songs/";
  EXPECT_EQ(Describe(files[0]),
            "entry part_1_" + stamp + ".db 8 1 0 -\n"
            "entry songs/a/a.mp3 0 1 0 40\n"
            "entry songs/b/b.mp3 0 1 0 60\n"
            "row 1 import_zip_tracks AUDIO MP3 a title a ['" + ref + "a|a.mp3'] None\n"
            "row 2 import_zip_tracks AUDIO MP3 b title b ['" + ref + "b|b.mp3'] None\n");
  EXPECT_THAT(Describe(files[1]), HasSubstr("entry songs/c/c.mp3 0 1 0 150\n"));
  const auto unzip = RunTool({"unzip", "-t", out_ + "/" + files[2]});
  EXPECT_TRUE(unzip.ok()) << unzip.Describe();
  const auto bsdtar = RunTool({"bsdtar", "-tf", out_ + "/" + files[2]});
  EXPECT_EQ(bsdtar.out, "part_3_" + stamp + ".db\nsongs/d/d.mp3\nsongs/e/e.mp3\n");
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

    struct stat before {};
    ASSERT_EQ(::stat(spool->path().c_str(), &before), 0);
    spool->Release(offsets[4]);  // past the 9 MiB bundle
    EXPECT_FALSE(spool->Read(offsets[1], static_cast<int64_t>(bundles[1].size())).ok());
    expect_read(5);
    expect_read(4);
    struct stat after {};
    ASSERT_EQ(::stat(spool->path().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_LT(after.st_blocks, before.st_blocks) << "no hole punched in " << spool->path();

    ASSERT_TRUE(spool->Clear().ok());
    EXPECT_EQ(fs::file_size(spool->path()), 0u);
  }
}

TEST_F(PipelineTest, FailureKeepsFinishedPartsOnly) {
  const std::string doomed = root() + "/doomed.mp3";
  ASSERT_TRUE(WriteFileBytes(doomed, AsBytes("abc")).ok());
  std::vector<SongMetadata> songs = {Song("a", 100), Song("b", 100), Song("c", 100)};
  SongFileSource f;
  f.name = "doomed.mp3";
  f.path = doomed;
  songs[2].files = {f};
  fs::remove(doomed);  // removed between validation and packing
  PackOptions opt;
  opt.output_dir = out_;
  opt.max_chunk_size_bytes = 1;
  opt.threads = 1;
  opt.compress_level = 1;
  Status s = PackSongs(songs, opt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to process song c: failed to stat source file " + doomed +
                                     ": stat " + doomed + ": No such file or directory");
  const auto files = Listing();
  ASSERT_EQ(files.size(), 2u) << "parts 1 and 2 stay; no staging folder, no partial part";
  EXPECT_THAT(files[0], ::testing::StartsWith("part_1_"));
  EXPECT_THAT(files[1], ::testing::StartsWith("part_2_"));
  for (const auto& file : files) EXPECT_TRUE(RunTool({"unzip", "-tq", out_ + "/" + file}).ok());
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
    EXPECT_THAT(file, ::testing::MatchesRegex("part_[12]_[0-9]+\\.zip"));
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
  const std::string before = Describe("part_1_1700000000000.zip");

  Status second = PackSongs({Song("second", 1000)}, opt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "failed to close output file: rename " + out_ +
                                          "/part_1_1700000000000.zip: File exists");
  EXPECT_THAT(Listing(), ElementsAre("part_1_1700000000000.zip"));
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
  EXPECT_THAT(names, ElementsAre(::testing::MatchesRegex("unknown~[0-9a-f]{8}"),
                                 ::testing::MatchesRegex("unknown~[0-9a-f]{8}"),
                                 ::testing::MatchesRegex("unknown~[0-9a-f]{8}"), "solo"));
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
  const std::string described = Describe(parts[0]);
  for (const std::string& name : names) {
    EXPECT_THAT(described, HasSubstr("entry songs/" + name + ".nkm "));
    EXPECT_THAT(described, HasSubstr("|songs/" + name + ".nkm'"));
  }
}

// Parts get the mode any new file gets: 0666 less the umask.
TEST_F(PipelineTest, PartModeFollowsTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
    const mode_t old = ::umask(mask);
    PackOptions opt;
    opt.output_dir = out_ + std::to_string(mask);
    const Status s = PackSongs({Song("s", 10)}, opt);
    ::umask(old);
    ASSERT_TRUE(s.ok()) << s.error().message();
    for (const auto& e : fs::directory_iterator(opt.output_dir)) {
      struct stat st;
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << e.path();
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
  EXPECT_EQ(*size, 1);  // one key, and the later file wins
  ASSERT_EQ(RawFilesByKey(s).size(), 1u);
  EXPECT_EQ(RawFilesByKey(s).at("x.mid")->path, one);

  SongFileSource nameless;  // neither a name nor a path to take one from
  s.files = {nameless};
  EXPECT_EQ(RawFilesSize(s).error().message(), "empty file name");

  SongFileSource gone;
  gone.name = "g.mp3";
  gone.path = "/nonexistent/g.mp3";
  s.files = {gone};
  EXPECT_EQ(
      RawFilesSize(s).error().message(),
      "failed to read /nonexistent/g.mp3: open /nonexistent/g.mp3: No such file or directory");

  SongFileSource device;
  device.name = "d.mp3";
  device.path = "/dev/zero";
  s.files = {device};
  EXPECT_EQ(RawFilesSize(s).error().message(),
            "failed to read /dev/zero: open /dev/zero: not a regular file");
}

}  // namespace
}  // namespace marlin
