#include "scanner/scanner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/files.h"
#include "platform/folder.h"
#include "tests/system_cases.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

namespace fs = std::filesystem;

using Stage = ScanProgress::Stage;

// A progress report as the tests compare it: (stage, files, groups).
using Report = std::tuple<Stage, int64_t, int64_t>;

class ScanTest : public ::marlin::testing::TempDirTest {
 protected:
  std::string Touch(const std::string& rel) { return Write(rel, "x"); }
  std::map<std::string, SongSourceFiles> ScanByKey(std::vector<Report>* reports = nullptr,
                                                   std::vector<ScanSkip>* skipped = nullptr) {
    std::mutex mu;
    auto result = ScanDirectory(
        root(),
        [&](const ScanProgress& p) {
          std::lock_guard lock(mu);
          if (reports) reports->emplace_back(p.stage, p.files, p.groups);
        },
        skipped);
    EXPECT_TRUE(result.ok()) << result.error().message();
    std::map<std::string, SongSourceFiles> by_key;
    if (!result.ok()) return by_key;
    for (auto& g : *result) {
      EXPECT_TRUE(by_key.emplace(g.base_name, g).second) << "duplicate group " << g.base_name;
    }
    return by_key;
  }
};

TEST_F(ScanTest, GroupsAcrossFoldersBySongKey) {
  const std::string mid = Touch("A/Song.mid");
  const std::string lyr = Touch("B/song.LYR");
  const std::string cur = Touch("B/deeper/  Song  .cur");
  const std::string kar = Touch("Other.KAR");
  Touch("cover.jpg");
  Touch("Song.mid.xz");
  Touch("Song.nkm");
  Touch(".mid");  // empty key: neither grouped nor counted
  const std::string mp3 = Touch("x/y/z/Track.mp3");

  std::vector<Report> reports;
  auto groups = ScanByKey(&reports);
  ASSERT_THAT(groups, ::testing::SizeIs(4));
  // Eight files have a song key; ".mid" has none.
  EXPECT_THAT(reports, ::testing::ElementsAre(Report(Stage::kStarted, 0, 0),
                                              Report(Stage::kFinished, 8, 4)));
  const SongSourceFiles& song = groups["song"];
  EXPECT_EQ(song.mid_path, mid);
  EXPECT_EQ(song.lyr_path, lyr);
  EXPECT_EQ(song.cur_path, cur);
  EXPECT_EQ(song.kar_path, "");
  EXPECT_EQ(groups["other"].kar_path, kar);
  EXPECT_EQ(groups["track"].mp3_path, mp3);
  const SongSourceFiles& cover = groups["cover"];
  EXPECT_EQ(cover.mid_path + cover.lyr_path + cover.cur_path + cover.kar_path + cover.mp3_path, "");
}

TEST_F(ScanTest, MidAndMidiShareTheSlot) {
  const std::string a = Touch("Song.mid");
  const std::string b = Touch("sub/Song.MIDI");
  auto groups = ScanByKey();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_THAT(groups["song"].mid_path, ::testing::AnyOf(a, b));
}

TEST_F(ScanTest, ProgressReports) {
  for (int i = 0; i < 12000; ++i) Touch(fmt::format("d{}/s{}.mid", i % 50, i));
  std::vector<Report> reports;
  auto groups = ScanByKey(&reports);
  EXPECT_EQ(groups.size(), 12000u);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports.front(), Report(Stage::kStarted, 0, 0));
  // The two interim reports may arrive in either order.
  EXPECT_THAT(std::vector<Report>(reports.begin() + 1, reports.begin() + 3),
              ::testing::UnorderedElementsAre(Report(Stage::kWalking, 5000, 0),
                                              Report(Stage::kWalking, 10000, 0)));
  EXPECT_EQ(reports.back(), Report(Stage::kFinished, 12000, 12000));
}

TEST_F(ScanTest, EmptyRoot) {
  std::vector<Report> reports;
  EXPECT_TRUE(ScanByKey(&reports).empty());
  EXPECT_THAT(reports, ::testing::ElementsAre(Report(Stage::kStarted, 0, 0),
                                              Report(Stage::kFinished, 0, 0)));
}

TEST_F(ScanTest, RootErrors) {
  const std::string file = Touch("file.mid");
  auto not_dir = ScanDirectory(file);
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), "selected path is not a directory: " + file);

  const std::string missing = root() + "/missing";
  auto absent = ScanDirectory(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "stat " + missing + ": No such file or directory");
  EXPECT_TRUE(absent.error().Is(Error::FromErrno(ENOENT)));
}

// A root with thousands of folders that each hold subfolders puts far more directories in
// flight than any fixed queue size; the walk must still finish.
TEST_F(ScanTest, ManyNestedFoldersDoNotDeadlock) {
  for (int i = 0; i < 3000; ++i) {
    const fs::path d = fs::path(root()) / fmt::format("f{}", i);
    fs::create_directories(d / "a" / "b");
    fs::create_directories(d / "c");
    if (i % 100 == 0) Touch(fmt::format("f{}/a/b/s{}.kar", i, i));
  }
  EXPECT_EQ(ScanByKey().size(), 30u);
}

TEST_F(ScanTest, SymbolicLinksAreNotFollowed) {
  MARLIN_SKIP_ON_WINDOWS(::marlin::testing::kNoSymlinksReason);
  Touch("real/Song.mid");
  fs::create_directory_symlink(root(), fs::path(root()) / "real" / "loop");
  fs::create_directory_symlink(fs::path(root()) / "real", fs::path(root()) / "alias");
  fs::create_symlink(fs::path(root()) / "real" / "Song.mid", fs::path(root()) / "Linked.kar");
  auto groups = ScanByKey();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups["song"].mid_path, root() + "/real/Song.mid");
  EXPECT_EQ(groups["linked"].kar_path, root() + "/Linked.kar");
}

std::map<std::string, std::string> ReasonByPath(const std::vector<ScanSkip>& skipped) {
  std::map<std::string, std::string> by_path;
  for (const ScanSkip& s : skipped) {
    EXPECT_TRUE(by_path.emplace(s.path, s.reason).second) << "reported twice: " << s.path;
  }
  return by_path;
}

// Every kind of entry a walk can meet. Only regular files, and links to them, are song files;
// everything else is left out, and reported when its name is a song file's (so the user learns why
// a song is missing) and quietly otherwise.
TEST_F(ScanTest, OnlyRegularFilesAreSongFiles) {
  MARLIN_SKIP_ON_WINDOWS("the entries it is made of (FIFOs, Unix sockets, links to devices) do "
                         "not exist there");
  const std::string r = root() + "/";
  Touch("plain.mid");
  Touch("target.bin");
  fs::create_directory(r + "folder");
  for (const char* fifo : {"f.mid", "LOUD.MIDI", "pipe.txt"}) {
    ASSERT_TRUE(::marlin::testing::MakeFifo(r + fifo));
  }
  ASSERT_TRUE(::marlin::testing::MakeSocketFile(root(), "s.lyr"));
  const struct {
    const char* target;
    const char* link;
  } links[] = {
      {"/dev/null", "d.cur"},   {"f.mid", "lf.kar"},      {"nowhere.kar", "gone.kar"},
      {"loop.lyr", "loop.lyr"}, {"target.bin", "ln.mp3"}, {"folder", "dir.mid"},
  };
  for (const auto& l : links) {
    std::error_code ec;
    fs::create_symlink(l.target, r + l.link, ec);
    ASSERT_FALSE(ec) << l.link << ": " << ec.message();
  }

  enum Outcome { kFound, kReported, kQuiet };
  const struct {
    const char* what;
    const char* name;
    const char* key;
    Outcome outcome;
    std::string SongSourceFiles::*slot;  // kFound: where the path is filed
    const char* reason;                  // kReported: the reported reason
  } cases[] = {
      {"regular file", "plain.mid", "plain", kFound, &SongSourceFiles::mid_path, ""},
      {"link to a regular file", "ln.mp3", "ln", kFound, &SongSourceFiles::mp3_path, ""},
      {"FIFO", "f.mid", "f", kReported, nullptr, "not a regular file (FIFO)"},
      {"FIFO, upper-case extension", "LOUD.MIDI", "loud", kReported, nullptr,
       "not a regular file (FIFO)"},
      {"socket", "s.lyr", "s", kReported, nullptr, "not a regular file (socket)"},
      {"link to /dev/null", "d.cur", "d", kReported, nullptr,
       "not a regular file (link to a character device)"},
      {"link to a FIFO", "lf.kar", "lf", kReported, nullptr, "not a regular file (link to a FIFO)"},
      {"dangling link", "gone.kar", "gone", kReported, nullptr,
       "broken link (its target does not exist)"},
      {"link to itself", "loop.lyr", "loop", kReported, nullptr,
       "cannot follow link: Too many levels of symbolic links"},
      {"FIFO without a song extension", "pipe.txt", "pipe", kQuiet, nullptr, ""},
      {"link to a folder", "dir.mid", "dir", kQuiet, nullptr, ""},
  };

  std::vector<ScanSkip> skipped;
  auto groups = ScanByKey(nullptr, &skipped);
  const std::map<std::string, std::string> reasons = ReasonByPath(skipped);
  size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = r + c.name;
    const auto group = groups.find(c.key);
    const auto skip = reasons.find(path);
    if (c.outcome == kFound) {
      if (group == groups.end()) {
        ADD_FAILURE() << "not found";
      } else {
        EXPECT_EQ(group->second.*c.slot, path);
      }
    } else {
      EXPECT_EQ(group, groups.end()) << "filed as a song file";
    }
    if (c.outcome == kReported) {
      ++reported;
      if (skip == reasons.end()) {
        ADD_FAILURE() << "not reported";
      } else {
        EXPECT_EQ(skip->second, c.reason);
      }
    } else {
      EXPECT_EQ(skip, reasons.end()) << "reported: " << skip->second;
    }
  }
  EXPECT_EQ(skipped.size(), reported);
  // The three song files and "target.bin", which makes a group without song files.
  EXPECT_EQ(groups.size(), 3u);
}

// Reports come from all the walker threads at once; none may be lost or doubled.
TEST_F(ScanTest, SkipsFromManyFoldersAreAllReported) {
  MARLIN_SKIP_ON_WINDOWS("the skipped entries are FIFOs, which Windows has not");
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string dir = fmt::format("d{}/e{}", i % 30, i);
    Touch(fmt::format("{}/s{}.mid", dir, i));
    const std::string fifo = fmt::format("{}/{}/p{}.lyr", root(), dir, i);
    ASSERT_TRUE(::marlin::testing::MakeFifo(fifo));
    expected[fifo] = "not a regular file (FIFO)";
  }
  std::vector<ScanSkip> skipped;
  EXPECT_EQ(ScanByKey(nullptr, &skipped).size(), 300u);
  EXPECT_EQ(ReasonByPath(skipped), expected);
}

// Removes `name` below the folder `dir` with everything in it, through open folders only, so
// that paths past PATH_MAX are no obstacle. Returns false if anything stayed.
bool RemoveTreeAt(const Folder& dir, const std::string& name) {
  std::vector<std::string> names;
  bool ok = true;
  {
    auto child = dir.OpenChild(name);
    if (!child.ok()) return dir.RemoveFile(name).ok();
    ok = child->ForEachEntry([&](const char* n, FileKind) { names.emplace_back(n); }).ok();
    for (const std::string& n : names) ok = RemoveTreeAt(*child, n) && ok;
  }
  return dir.RemoveFolder(name).ok() && ok;
}

// The text the scan gives for a path of `length` bytes.
std::string TooLongReason(size_t length) {
  const auto grouped = [](size_t n) {
    return n >= 1000 ? fmt::format("{},{:03}", n / 1000, n % 1000) : fmt::format("{}", n);
  };
  return fmt::format("path too long ({} bytes, the limit is {})", grouped(length),
                     grouped(PATH_MAX - 1));
}

// The level of the tree below that holds as many folders as `level` does in a tree made for a
// PATH_MAX of 4096, so that the test keeps its shape where paths are shorter (MAX_PATH, 260, on
// Windows).
constexpr int Level(int level) { return level * PATH_MAX / 4096; }

// 120 nested folders of 50-character names reach about 6,100 bytes of path. The walk goes down to
// the last folder whose path fits, finds the songs above it, and reports the first folder that
// does not fit (everything below it is out of reach by path) and a song file whose own name takes
// its path past the limit.
TEST_F(ScanTest, PathsPastPathMaxAreReported) {
  MARLIN_SKIP_ON_WINDOWS(
      "Windows takes paths of up to 32,000 bytes, deeper than Linux's folders under Wine can go; "
      "there a folder past Linux's PATH_MAX is left out as one that cannot be listed (the Windows "
      "command-line tests check it)");
  constexpr int kLevels = Level(120);
  constexpr int kFirstSong = Level(51);
  auto top = Folder::Open(root());
  ASSERT_TRUE(top.ok()) << top.error().message();
  const std::string first_name = fmt::format("{:03}{}", 1, std::string(47, 'd'));
  struct TreeRemover {
    const Folder& top;
    std::string name;
    ~TreeRemover() { EXPECT_TRUE(RemoveTreeAt(top, name)) << "deep tree left behind"; }
  } remover{*top, first_name};

  std::vector<std::string> folder = {root()};  // folder[n]: the full path of level n
  std::map<int, std::string> songs;            // level -> the song file's full path
  std::string edge;                            // the song whose name passes the limit
  int last_listed = 0;
  auto opened = Folder::Open(root());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::optional<Folder> dir(std::move(opened).value());
  const auto create_file = [&](const std::string& name) {
    auto f = dir->CreateFile(name);
    ASSERT_TRUE(f.ok()) << name << ": " << f.error().message();
    EXPECT_TRUE(WriteAll(f->get(), AsBytes("x")).ok());
    EXPECT_TRUE(f->Close().ok());
  };
  for (int level = 1; level <= kLevels; ++level) {
    const std::string name = fmt::format("{:03}{}", level, std::string(47, 'd'));
    const Status made = dir->MakeFolder(name);
    ASSERT_TRUE(made.ok()) << "level " << level << ": " << made.error().message();
    auto next = dir->OpenChild(name);
    ASSERT_TRUE(next.ok()) << "level " << level << ": " << next.error().message();
    dir.emplace(std::move(next).value());
    folder.push_back(folder.back() + "/" + name);
    if (level == kFirstSong || level == Level(80) || level == Level(100) || level == kLevels) {
      const std::string song = fmt::format("s{}.kar", level);
      create_file(song);
      songs[level] = folder.back() + "/" + song;
    }
    if (folder.back().size() < PATH_MAX && folder.back().size() + 51 >= PATH_MAX) {
      last_listed = level;
      const std::string song = std::string(56, 'e') + ".kar";
      create_file(song);
      edge = folder.back() + "/" + song;
    }
  }
  dir.reset();
  ASSERT_LT(songs[kFirstSong].size(), PATH_MAX)
      << "the temporary folder's path is too long for this test";
  ASSERT_GT(last_listed, kFirstSong);
  ASSERT_GE(edge.size(), PATH_MAX);

  std::vector<ScanSkip> skipped;
  auto groups = ScanByKey(nullptr, &skipped);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[fmt::format("s{}", kFirstSong)].kar_path, songs[kFirstSong]);
  const std::string& cut = folder[last_listed + 1];
  // Paths compared with each folder shortened to its level number, so that a failure stays legible.
  const auto shorten = [](const std::map<std::string, std::string>& by_path) {
    const std::string padding(47, 'd');
    std::map<std::string, std::string> short_paths;
    for (const auto& [path, reason] : by_path) {
      std::string short_path = path;
      for (size_t at; (at = short_path.find(padding)) != std::string::npos;) {
        short_path.erase(at, padding.size());
      }
      short_paths[short_path] = reason;
    }
    return short_paths;
  };
  EXPECT_EQ(shorten(ReasonByPath(skipped)), shorten({
                                                {cut, TooLongReason(cut.size())},
                                                {edge, TooLongReason(edge.size())},
                                            }));
  for (int level : {Level(80), Level(100), kLevels}) {
    EXPECT_TRUE(songs[level].starts_with(cut + "/")) << "level " << level << " not below " << cut;
  }
}

TEST_F(ScanTest, UnreadableFolderIsReported) {
  MARLIN_SKIP_ON_WINDOWS("a folder is closed to its owner through permission bits, which Windows "
                         "has not");
  if (::marlin::testing::RunsAsSuperUser()) {
    GTEST_SKIP() << "root reads every folder; permission test not possible";
  }
  Touch("open/A.kar");
  Touch("closed/B.kar");
  ASSERT_TRUE(::marlin::testing::SetMode(root() + "/closed", 0));
  std::vector<ScanSkip> skipped;
  auto groups = ScanByKey(nullptr, &skipped);
  EXPECT_TRUE(::marlin::testing::SetMode(root() + "/closed", 0755));
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups.count("a"));
  EXPECT_EQ(ReasonByPath(skipped),
            (std::map<std::string, std::string>{
                {root() + "/closed", "cannot list folder: Permission denied"}}));
}

TEST(ShardTest, FnvOfKeyBytes) {
  const struct {
    std::string key;
    uint32_t shard;
  } cases[] = {
      // Published FNV-1a 32-bit test vectors.
      {"", 0x811C9DC5u & 63},
      {"a", 0xE40C292Cu & 63},
      {"foobar", 0xBF9CF968u & 63},
  };
  for (const auto& c : cases) EXPECT_EQ(ShardOfKey(c.key), c.shard) << "key " << c.key;
}

}  // namespace
}  // namespace marlin
