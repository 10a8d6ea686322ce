#include "packer/part_writer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "packer/bundle.h"
#include "packer/pipeline.h"
#include "packer/zip_writer.h"
#include "tests/run_tool.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

namespace fs = std::filesystem;
using ::marlin::testing::RunTool;

// Reads a part with Python's zipfile and prints its entry count; checks the CRCs of a part of
// fewer entries (reading 65,000 entries one by one takes seconds).
constexpr const char* kCountEntries = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
n = len(z.infolist())
assert n > 10000 or z.testzip() is None
print(n)
)";

class PartPlanTest : public ::marlin::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    staging_ = root() + "/stage";
    out_ = root() + "/out";
    fs::create_directories(staging_);
    fs::create_directories(out_);
    auto spool = BundleSpool::Create(staging_);
    ASSERT_TRUE(spool.ok()) << spool.error().message();
    spool_.emplace(std::move(spool).value());
  }

  // A song named `code` whose files are `files` (name, bytes); files with the same bytes share
  // one source file.
  const SongMetadata& Song(const std::string& code,
                           const std::vector<std::pair<std::string, size_t>>& files) {
    SongMetadata& s = songs_.emplace_back();
    s.code = code;
    s.title = code + " title";
    s.type = "MIDI";
    s.sub_type = "NCN";
    for (const auto& [name, size] : files) {
      SongFileSource f;
      f.name = name;
      f.path = root() + fmt::format("/src/{}", size);
      if (!fs::exists(f.path)) Write(f.path.substr(root().size() + 1), Bytes(size, 'm'));
      f.size = static_cast<int64_t>(size);
      s.files.push_back(f);
      s.total_size += f.size;
    }
    s.file_name = s.files.empty() ? code : s.files[0].name;
    return s;
  }

  // The song at level 0, sized as the pipeline sizes it.
  PartSong Raw(const SongMetadata& s) {
    PartSong p;
    p.song = &s;
    auto raw = RawFilesSize(s);
    EXPECT_TRUE(raw.ok()) << raw.error().message();
    if (raw.ok()) {
      p.payload_size = raw->bytes;
      p.entries = raw->entries;
    }
    return p;
  }

  // The song with a bundle of `size` made-up bytes, held in the spool or staged as a file.
  PartSong Bundle(const SongMetadata& s, size_t size, bool staged) {
    PartSong p;
    p.song = &s;
    p.payload_size = static_cast<int64_t>(size);
    p.entries = BundleEntries(s, p.payload_size);
    const Bytes data(size, static_cast<uint8_t>(s.code.size()));
    if (staged) {
      p.bundle_tag = 7 + static_cast<uint32_t>(songs_.size());
      EXPECT_TRUE(WriteFileBytes(StagedBundlePath(staging_, s, p.bundle_tag), data).ok());
      p.bundle_crc = ZipCrc32(0, data);
    } else {
      p.spool_offset = *spool_->Append(data);
    }
    return p;
  }

  std::string staging_, out_;
  std::optional<BundleSpool> spool_;
  std::deque<SongMetadata> songs_;
};

// The size a plan gives is the size of the file written from it, byte for byte: bundles and raw
// files, several files a song, empty files, names that take a suffix or are not ASCII, and a part
// of more than 65,534 entries, which needs the ZIP64 end records.
TEST_F(PartPlanTest, PlannedSizeIsTheWrittenSize) {
  const struct {
    const char* name;
    PayloadKind kind;
    std::function<std::vector<PartSong>()> songs;
  } cases[] = {
      {"bundles in the spool and staged", PayloadKind::kBundle,
       [&] {
         return std::vector<PartSong>{Bundle(Song("a1", {{"a1.kar", 10}}), 5000, false),
                                      Bundle(Song("b22", {{"b.kar", 10}}), 3000, true),
                                      Bundle(Song("c", {{"c.kar", 10}}), 1, false)};
       }},
      {"raw files, several a song, one empty", PayloadKind::kRawFiles,
       [&] {
         return std::vector<PartSong>{
             Raw(Song("ncn", {{"ncn.mid", 700}, {"ncn.lyr", 0}, {"ncn.cur", 2000}})),
             Raw(Song("kar", {{"Kar.KAR", 300}}))};
       }},
      {"names that collide or are not ASCII", PayloadKind::kBundle,
       [&] {
         return std::vector<PartSong>{Bundle(Song("..", {{"x/...kar", 1}}), 100, false),
                                      Bundle(Song("unknown", {{"unknown.kar", 2}}), 100, true),
                                      Bundle(Song(".", {{"y/..kar", 3}}), 100, false),
                                      Bundle(Song("เพลงไทย", {{"t.kar", 4}}), 100, false)};
       }},
      {"raw names that collide", PayloadKind::kRawFiles,
       [&] {
         return std::vector<PartSong>{Raw(Song("same", {{"same.mid", 5}, {"same.cur", 6}})),
                                      Raw(Song("same", {{"same.kar", 7}}))};
       }},
      {"65,540 entries", PayloadKind::kRawFiles,
       [&] {
         std::vector<std::pair<std::string, size_t>> files;
         for (int i = 0; i < 65540; ++i) files.emplace_back(fmt::format("f{}.mp3", i), 0);
         return std::vector<PartSong>{Raw(Song("many", files))};
       }},
  };
  int part = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PartSong> songs = c.songs();
    auto plan = PartPlan::Make(part++, 1700000000000, songs, staging_, c.kind);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->songs(), songs.size());
    const Status written = WritePartZip(*plan, songs, out_, staging_, &*spool_);
    ASSERT_TRUE(written.ok()) << written.error().message();
    ASSERT_TRUE(spool_->Clear().ok());
    const std::string path = out_ + "/" + plan->name() + ".zip";
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), plan->bytes());
    size_t entries = 1;
    for (const PartSong& p : songs) entries += p.entries.count;
    MARLIN_SKIP_WITHOUT_READERS();
    const auto read = RunTool({"python3", "-c", kCountEntries, path});
    ASSERT_TRUE(read.ok()) << read.Describe();
    EXPECT_EQ(read.out, fmt::format("{}\n", entries));
  }
}

// A plan is for the songs it was made for: writing another list from it is refused.
TEST_F(PartPlanTest, PlanIsForItsOwnSongs) {
  const std::vector<PartSong> two = {Raw(Song("a", {{"a.kar", 3}})),
                                     Raw(Song("b", {{"b.kar", 4}}))};
  auto plan = PartPlan::Make(1, 5, two, staging_, PayloadKind::kRawFiles);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  const Status s = WritePartZip(*plan, {two[0]}, out_, staging_, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "the plan of part_1_5 is for 2 songs, not 1");
  EXPECT_TRUE(fs::is_empty(out_));
}

}  // namespace
}  // namespace marlin
