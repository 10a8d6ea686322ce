#include "scanner/scanner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/file_util.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

namespace fs = std::filesystem;

class ScanTest : public ::marlin::testing::TempDirTest {
 protected:
  std::string Touch(const std::string& rel) { return Write(rel, "x"); }
  std::map<std::string, SongSourceFiles> ScanByKey(std::vector<std::string>* messages = nullptr) {
    std::mutex mu;
    auto result = ScanDirectory(root(), [&](int64_t, const std::string& m) {
      std::lock_guard lock(mu);
      if (messages) messages->push_back(m);
    });
    EXPECT_TRUE(result.ok()) << result.error().message();
    std::map<std::string, SongSourceFiles> by_key;
    if (!result.ok()) return by_key;
    for (auto& g : *result) {
      EXPECT_TRUE(by_key.emplace(g.BaseName, g).second) << "duplicate group " << g.BaseName;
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

  auto groups = ScanByKey();
  ASSERT_THAT(groups, ::testing::SizeIs(4));
  const SongSourceFiles& song = groups["song"];
  EXPECT_EQ(song.MidPath, mid);
  EXPECT_EQ(song.LyrPath, lyr);
  EXPECT_EQ(song.CurPath, cur);
  EXPECT_EQ(song.KarPath, "");
  EXPECT_EQ(groups["other"].KarPath, kar);
  EXPECT_EQ(groups["track"].Mp3Path, mp3);
  const SongSourceFiles& cover = groups["cover"];
  EXPECT_EQ(cover.MidPath + cover.LyrPath + cover.CurPath + cover.KarPath + cover.Mp3Path, "");
}

TEST_F(ScanTest, MidAndMidiShareTheSlot) {
  const std::string a = Touch("Song.mid");
  const std::string b = Touch("sub/Song.MIDI");
  auto groups = ScanByKey();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_THAT(groups["song"].MidPath, ::testing::AnyOf(a, b));
}

TEST_F(ScanTest, ProgressMessages) {
  for (int i = 0; i < 12000; ++i) Touch(fmt::format("d{}/s{}.mid", i % 50, i));
  std::vector<std::string> messages;
  auto groups = ScanByKey(&messages);
  EXPECT_EQ(groups.size(), 12000u);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages.front(), "🗂️  กำลังค้นหาไฟล์ทั้งหมดในโฟลเดอร์แบบ Multi-thread...");
  // The two interim reports may arrive in either order.
  EXPECT_THAT(std::vector<std::string>(messages.begin() + 1, messages.begin() + 3),
              ::testing::UnorderedElementsAre("📂 อ่านไฟล์แล้ว 5000 ไฟล์...",
                                              "📂 อ่านไฟล์แล้ว 10000 ไฟล์..."));
  EXPECT_EQ(messages.back(), "✅ สแกนเสร็จแล้ว: 12000 ไฟล์ → 12000 กลุ่มเพลง");
}

TEST_F(ScanTest, EmptyRoot) {
  std::vector<std::string> messages;
  EXPECT_TRUE(ScanByKey(&messages).empty());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "✅ สแกนเสร็จแล้ว: 0 ไฟล์ → 0 กลุ่มเพลง");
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
  Touch("real/Song.mid");
  fs::create_directory_symlink(root(), fs::path(root()) / "real" / "loop");
  fs::create_directory_symlink(fs::path(root()) / "real", fs::path(root()) / "alias");
  fs::create_symlink(fs::path(root()) / "real" / "Song.mid", fs::path(root()) / "Linked.kar");
  auto groups = ScanByKey();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups["song"].MidPath, root() + "/real/Song.mid");
  EXPECT_EQ(groups["linked"].KarPath, root() + "/Linked.kar");
}

TEST_F(ScanTest, UnreadableFolderIsSkipped) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder; permission test not possible";
  Touch("open/A.kar");
  Touch("closed/B.kar");
  ASSERT_EQ(chmod((root() + "/closed").c_str(), 0), 0);
  auto groups = ScanByKey();
  chmod((root() + "/closed").c_str(), 0755);
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups.count("a"));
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
