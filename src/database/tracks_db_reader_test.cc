#include "database/tracks_db_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "tests/run_tool.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::marlin::testing::RunTool;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Json = nlohmann::json;

SongRecord Record(const std::string& code, std::vector<std::string> paths) {
  SongRecord r;
  r.mode = "import_zip_tracks";
  r.type = "MIDI";
  r.sub_type = "NKM";
  r.title = code + " title";
  r.artist = code + " artist";
  r.code = code;
  r.paths = std::move(paths);
  r.lyric_title = code + " lyric";
  r.file_name = code + ".mid";
  r.key = "C";
  return r;
}

bool SameRecord(const SongRecord& a, const SongRecord& b) {
  return a.mode == b.mode && a.type == b.type && a.sub_type == b.sub_type && a.title == b.title &&
         a.artist == b.artist && a.code == b.code && a.paths == b.paths &&
         a.lyric_title == b.lyric_title && a.file_name == b.file_name && a.key == b.key;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TracksDbReaderTest : public ::marlin::testing::TempDirTest {};

// Rows written by CreateTracksDatabase come back as written: every text (empty ones, Thai, the
// characters the JSON of `path` escapes), an empty mode as the import mode, ids in order, tempo
// NULL, the time stamps SQLite set; the sqlite3 program reads the same values.
TEST_F(TracksDbReaderTest, ReadsWhatTheWriterWrote) {
  std::vector<SongRecord> records = {
      Record("a", {"import/parts/part_1_5.zip|songs/a.nkm"}),
      Record("เพลง", {"import/parts/part_1_5.zip|songs/เพลง|เพลง.mid",
                      "import/parts/part_1_5.zip|songs/เพลง|<&>\u2028\"\\.lyr"}),
      Record("empty", {}),
  };
  records[2].mode = "";
  records[2].title = "";
  const std::string path = root() + "/part.db";
  ASSERT_TRUE(CreateTracksDatabase(path, records).ok());
  const auto before = Listing(root());
  auto rows = ReadTracksDatabase(path);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), records.size());
  records[2].mode = kImportMode;
  for (size_t i = 0; i < records.size(); ++i) {
    const TracksRow& row = (*rows)[i];
    EXPECT_EQ(row.id, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(SameRecord(row.record, records[i])) << i;
    EXPECT_EQ(row.tempo, std::nullopt);
    EXPECT_THAT(row.created_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"));
    EXPECT_EQ(row.updated_at, row.created_at);
  }
  EXPECT_EQ(Listing(root()), before) << "reading leaves nothing beside the file";

  const auto cli = RunTool({"sqlite3", "-json", path,
                            "SELECT id, mode, title, code, path, tempo, createdAt FROM tracks "
                            "ORDER BY id"});
  ASSERT_TRUE(cli.ok()) << cli.Describe();
  const Json json = Json::parse(cli.out);
  ASSERT_EQ(json.size(), rows->size());
  for (size_t i = 0; i < json.size(); ++i) {
    const TracksRow& row = (*rows)[i];
    EXPECT_EQ(json[i]["id"], row.id);
    EXPECT_EQ(json[i]["mode"], row.record.mode);
    EXPECT_EQ(json[i]["title"], row.record.title);
    EXPECT_EQ(json[i]["code"], row.record.code);
    EXPECT_EQ(Json::parse(json[i]["path"].get<std::string>()), Json(row.record.paths));
    EXPECT_TRUE(json[i]["tempo"].is_null());
    EXPECT_EQ(json[i]["createdAt"], row.created_at);
  }
}

// The file is opened read-only and immutable: a file without write permission reads, and reading
// changes none of its bytes, nor its time, and leaves nothing beside it.
TEST_F(TracksDbReaderTest, NeverWritesTheFile) {
  const std::string path = root() + "/part.db";
  ASSERT_TRUE(CreateTracksDatabase(path, {Record("a", {})}).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  auto bytes = ReadFileBytes(path);
  ASSERT_TRUE(bytes.ok());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto rows = ReadTracksDatabase(path);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->size(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(*ReadFileBytes(path), *bytes);
  EXPECT_EQ(Listing(root()), std::vector<std::string>{"part.db"});
}

TEST_F(TracksDbReaderTest, Errors) {
  auto message = [](const std::string& path) {
    auto rows = ReadTracksDatabase(path);
    return rows.ok() ? std::string("ok") : rows.error().message();
  };
  EXPECT_EQ(message(root() + "/missing.db"),
            "failed to open sqlite db: unable to open database file");

  const std::string text = root() + "/text.db";
  ASSERT_TRUE(WriteFileBytes(text, AsBytes(std::string(4096, 't'))).ok());
  EXPECT_EQ(message(text), "tracks database is damaged: file is not a database");

  const std::string other = root() + "/other.db";
  ASSERT_TRUE(RunTool({"sqlite3", other, "CREATE TABLE songs (id INTEGER);"}).ok());
  EXPECT_EQ(message(other), "failed to read tracks table: no such table: tracks");

  const std::string no_tempo = root() + "/no_tempo.db";
  ASSERT_TRUE(RunTool({"sqlite3", no_tempo,
                       "CREATE TABLE tracks (id INTEGER PRIMARY KEY, mode TEXT, type TEXT, subType "
                       "TEXT, title TEXT, artist TEXT, code TEXT, path TEXT, lyricTitle TEXT, "
                       "fileName TEXT, key TEXT, createdAt TEXT, updatedAt TEXT);"})
                  .ok());
  EXPECT_EQ(message(no_tempo), "failed to read tracks table: no such column: tempo");

  for (const char* bad_path : {"'{\"a\":1}'", "'[1]'", "'not json'", "NULL"}) {
    const std::string db = root() + "/bad_path.db";
    std::filesystem::remove(db);
    ASSERT_TRUE(CreateTracksDatabase(db, {Record("a", {}), Record("b", {})}).ok());
    ASSERT_TRUE(RunTool({"sqlite3", db,
                         std::string("UPDATE tracks SET path = ") + bad_path + " WHERE id = 2;"})
                    .ok());
    EXPECT_EQ(message(db), "tracks row 2: path is not a JSON array of strings") << bad_path;
  }

  // A page of the table damaged on disk.
  const std::string damaged = root() + "/damaged.db";
  std::vector<SongRecord> many;
  for (int i = 0; i < 200; ++i) many.push_back(Record("song" + std::to_string(i), {"x"}));
  ASSERT_TRUE(CreateTracksDatabase(damaged, many).ok());
  auto bytes = ReadFileBytes(damaged);
  ASSERT_TRUE(bytes.ok());
  ASSERT_GT(bytes->size(), 3 * 4096u);
  for (size_t i = 2 * 4096; i < 2 * 4096 + 64; ++i) (*bytes)[i] ^= 0x5A;
  ASSERT_TRUE(WriteFileBytes(damaged, *bytes).ok());
  EXPECT_THAT(message(damaged), StartsWith("tracks database is damaged: "));
}

}  // namespace
}  // namespace marlin
