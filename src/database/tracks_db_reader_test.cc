/*
 * Checks ReadTracksDatabase on files from two sources: CreateTracksDatabase for well-formed
 * catalogues, and the sqlite3 program for content the writer does not produce. Most tests go
 * through ReadFile, which loads a file under root() and hands its bytes to the reader. Expected
 * errors are compared by message, so a change of wording in the reader shows up here. Work that
 * needs the sqlite3 program comes after MARLIN_SKIP_WITHOUT_READERS in its test.
 */
#include "database/tracks_db_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/regex_matchers.h"
#include "tests/run_tool.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::marlin::testing::RunTool;
using ::marlin::testing::MatchesRegex;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Each text gets a value of its own, "a title", "a artist", "a lyric", "a.mid" for code "a", so
// two columns swapped on writing or reading make SameRecord fail.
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

// Compares every field of SongRecord. A field added there must be added here too, or the round
// trip would pass without checking it.
bool SameRecord(const SongRecord& a, const SongRecord& b) {
  return a.mode == b.mode && a.type == b.type && a.sub_type == b.sub_type && a.title == b.title &&
         a.artist == b.artist && a.code == b.code && a.paths == b.paths &&
         a.lyric_title == b.lyric_title && a.file_name == b.file_name && a.key == b.key;
}

// Sorted because a directory iterator gives names in no set order, and two listings are compared
// for equality.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(ToFsPath(dir))) {
    names.push_back(FromFsPath(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TracksDbReaderTest : public ::marlin::testing::TempDirTest {};

// Reads the database file at `path` as a part's catalogue is read: from its bytes in memory.
Result<std::vector<TracksRow>> ReadFile(const std::string& path,
                                        const TracksReadOptions& options = {}) {
  auto bytes = ReadFileBytes(path);
  // A file that cannot be loaded gives the loading error, so it is not mistaken for a finding of
  // the reader.
  if (!bytes.ok()) return bytes.error();
  // `bytes` outlives the call, as reading in place requires, and the returned rows do not point
  // into it.
  return ReadTracksDatabase(*bytes, options);
}

// Rows written by CreateTracksDatabase come back as written: every text (empty ones, Thai, the
// characters the JSON of `path` escapes), an empty mode as the import mode, ids in order, tempo
// NULL, the time stamps SQLite set; the sqlite3 program reads the same values.
TEST_F(TracksDbReaderTest, ReadsWhatTheWriterWrote) {
  // The third record has no paths: it is stored as [] and must come back as an empty list, not as
  // an error.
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
  // Taken after the writer is done, so a difference later can come only from reading, such as a
  // journal left beside the file.
  const auto before = Listing(root());
  auto rows = ReadFile(path);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), records.size());
  // The record was written with an empty mode; from here on it holds what the database should
  // contain.
  records[2].mode = kImportMode;
  for (size_t i = 0; i < records.size(); ++i) {
    const TracksRow& row = (*rows)[i];
    // Row ids of a new table start at 1, so record 0 has id 1.
    EXPECT_EQ(row.id, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(SameRecord(row.record, records[i])) << i;
    EXPECT_EQ(row.tempo, std::nullopt);
    // The last eight characters are the time, as in 12:34:56.
    EXPECT_THAT(row.created_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"));
    // Both columns take their default in the same insert, and SQLite keeps the current time fixed
    // within one step, so they are equal to the second.
    EXPECT_EQ(row.updated_at, row.created_at);
  }
  EXPECT_EQ(Listing(root()), before) << "reading leaves nothing beside the file";

  // The checks above need only the library; those below compare with a second reader of the same
  // file.
  MARLIN_SKIP_WITHOUT_READERS();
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

// SQLite reads the image in place: reading changes none of its bytes.
TEST_F(TracksDbReaderTest, NeverWritesTheImage) {
  const std::string path = root() + "/part.db";
  ASSERT_TRUE(CreateTracksDatabase(path, {Record("a", {}), Record("b", {})}).ok());
  auto bytes = ReadFileBytes(path);
  ASSERT_TRUE(bytes.ok());
  // The reader takes a span of mutable bytes, so the type does not keep it from writing. The copy
  // is what gets read, and the original shows whether anything changed.
  Bytes image = *bytes;
  auto rows = ReadTracksDatabase(image);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(image, *bytes);
}

// Covers faults found at different steps: bytes that are no database and a broken page stop at the
// integrity check, while a wrong path value passes it and is refused when its row is read.
TEST_F(TracksDbReaderTest, Errors) {
  auto message = [](const std::string& path) {
    auto rows = ReadFile(path);
    return rows.ok() ? std::string("ok") : rows.error().message();
  };
  const std::string text = root() + "/text.db";
  // 4096 letters are as long as a common page but lack the header a SQLite file starts with.
  ASSERT_TRUE(WriteFileBytes(text, AsBytes(std::string(4096, 't'))).ok());
  EXPECT_EQ(message(text), "tracks database is damaged: file is not a database");

  // These are SQL literals with their own quotes, put into the UPDATE as they stand; NULL has none
  // and reads as empty text, which is not JSON. Changing row 2 and leaving row 1 good shows that
  // the message names the failing row.
  for (const char* bad_path : {"'{\"a\":1}'", "'[1]'", "'not json'", "NULL"}) {
    const std::string db = root() + "/bad_path.db";
    std::filesystem::remove(db);
    ASSERT_TRUE(CreateTracksDatabase(db, {Record("a", {}), Record("b", {})}).ok());
    MARLIN_SKIP_WITHOUT_READERS();
    ASSERT_TRUE(RunTool({"sqlite3", db,
                         std::string("UPDATE tracks SET path = ") + bad_path + " WHERE id = 2;"})
                    .ok());
    EXPECT_EQ(message(db), "tracks row 2: path is not a JSON array of strings") << bad_path;
  }

  // A page of the table damaged on disk.
  const std::string damaged = root() + "/damaged.db";
  // 200 rows make the file long enough to have a third page to damage, which the size check below
  // confirms.
  std::vector<SongRecord> many;
  for (int i = 0; i < 200; ++i) many.push_back(Record("song" + std::to_string(i), {"x"}));
  ASSERT_TRUE(CreateTracksDatabase(damaged, many).ok());
  auto bytes = ReadFileBytes(damaged);
  ASSERT_TRUE(bytes.ok());
  ASSERT_GT(bytes->size(), 3 * 4096u);
  // Bytes 8192 to 8255 are the start of the third page at 4096 bytes a page, where a b-tree page
  // keeps its header. XOR with a nonzero value changes each of the 64 bytes, whatever it held.
  for (size_t i = 2 * 4096; i < 2 * 4096 + 64; ++i) (*bytes)[i] ^= 0x5A;
  ASSERT_TRUE(WriteFileBytes(damaged, *bytes).ok());
  // Only the start is compared, because the rest is SQLite's description of the damage.
  EXPECT_THAT(message(damaged), StartsWith("tracks database is damaged: "));
}

// A catalogue comes from outside. Whatever its schema asks for is not run: a view or virtual
// table named tracks, a table of other columns or another key, values and row counts past the
// limits are each refused with their reason, promptly, and nothing grows without bound.
TEST_F(TracksDbReaderTest, HostileCatalogues) {
  // Leaves out id, so each case can declare it in its own way, and gives no types, which SQLite
  // allows.
  const std::string columns =
      "mode, type, subType, title, artist, code, path, lyricTitle, fileName, key, tempo, "
      "createdAt, updatedAt";
  // The recursion has no limit, so a reader that ran this query would not finish. The column names
  // are the right ones, which leaves the kind of object as the reason to refuse it.
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x id, '' mode, '' "
      "type, '' subType, '' title, '' artist, '' code, '[]' path, '' lyricTitle, '' fileName, "
      "'' key, NULL tempo, '' createdAt, '' updatedAt FROM c";
  // `name` only labels failures. `error` is the whole expected message, or "ok" when the rows must
  // be read.
  struct Case {
    const char* name;
    std::string sql;  // run on a new database
    int64_t max_rows;
    std::string error;
  };
  // hex() doubles the length. 9999 zero bytes give 19998 digits, and the brackets and quotes make
  // 20002: under the 1,048,576 byte limit of SQLite's values, so the row arrives, but over the
  // 16384 allowed for a path. 1,000,000 zero bytes give a title of 2,000,000, which fails inside
  // SQLite. The table with a TEXT id has every column, so it gets past that check to the one on
  // the key. In the last case the trigger is made after the insert, so it does not fire while the
  // file is built.
  const std::vector<Case> cases = {
      {"an endless view", "CREATE VIEW tracks AS " + endless, 10,
       "tracks database: tracks is a view, not a plain table"},
      {"a view of huge values",
       "CREATE VIEW Tracks AS SELECT 1 id, hex(randomblob(100000000)) mode, 2 type, 3 subType, 4 "
       "title, 5 artist, 6 code, '[]' path, 7 lyricTitle, 8 fileName, 9 key, 10 tempo, 11 "
       "createdAt, 12 updatedAt",
       10, "tracks database: tracks is a view, not a plain table"},
      {"a virtual table", "CREATE VIRTUAL TABLE tracks USING fts4(" + columns + ")", 10,
       "tracks database: tracks is a virtual table, not a plain table"},
      {"no tracks table", "CREATE TABLE songs (id INTEGER);", 10,
       "tracks database has no tracks table"},
      {"a column missing",
       "CREATE TABLE tracks (id INTEGER PRIMARY KEY, mode TEXT, type TEXT, subType TEXT, title "
       "TEXT, artist TEXT, code TEXT, path TEXT, lyricTitle TEXT, fileName TEXT, key TEXT, "
       "createdAt TEXT, updatedAt TEXT);",
       10, "tracks database: tracks table has no column tempo"},
      {"id not the row id", "CREATE TABLE tracks (id TEXT, " + columns + ");", 10,
       "tracks database: tracks table's id is not its INTEGER PRIMARY KEY"},
      {"more rows than entries",
       "CREATE TABLE tracks (id INTEGER PRIMARY KEY, " + columns +
           "); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 100000) "
           "INSERT INTO tracks(id, path) SELECT x, '[]' FROM c;",
       99999, "tracks database has 100000 rows, more than its part can hold (99999)"},
      {"a path of 20,000 bytes",
       "CREATE TABLE tracks (id INTEGER PRIMARY KEY, " + columns +
           "); INSERT INTO tracks(id, path) VALUES (7, '[\"' || hex(zeroblob(9999)) || '\"]');",
       10, "tracks row 7: path is too long (20002 bytes)"},
      {"a title of 2 MB",
       "CREATE TABLE tracks (id INTEGER PRIMARY KEY, " + columns +
           "); INSERT INTO tracks(id, title, path) VALUES (1, hex(zeroblob(1000000)), '[]');",
       10, "failed to read tracks table: string or blob too big"},
      {"a trigger and a view beside the table",
       "CREATE TABLE tracks (id INTEGER PRIMARY KEY, " + columns +
           "); INSERT INTO tracks(id, path) VALUES (1, '[]'); CREATE VIEW v AS " + endless +
           "; CREATE TRIGGER t AFTER INSERT ON tracks BEGIN SELECT * FROM v; END;",
       10, "ok"},
  };
  for (const Case& c : cases) {
    const std::string db = root() + "/hostile.db";
    // The sqlite3 program opens an existing file and adds to it, so without this the next CREATE
    // would meet the tables of the case before.
    std::filesystem::remove(db);
    MARLIN_SKIP_WITHOUT_READERS();
    auto made = RunTool({"sqlite3", db, c.sql});
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.Describe();
    TracksReadOptions options;
    options.max_rows = c.max_rows;
    auto rows = ReadFile(db, options);
    EXPECT_EQ(rows.ok() ? std::string("ok") : rows.error().message(), c.error) << c.name;
    if (!rows.ok()) {
      // A system error number would mean this machine failed; these files must be blamed on the
      // database.
      EXPECT_EQ(rows.error().sys_errno(), 0) << c.name << ": damage, not a failure";
    }
  }
}

// A stop request ends the reading of a large catalogue with the stop's error.
TEST_F(TracksDbReaderTest, StopRequest) {
  const std::string db = root() + "/large.db";
  // The stop is looked at once in 4096 steps of SQLite's machine, so a very small catalogue could
  // be read before the first look. 20000 rows take far more steps than that.
  std::vector<SongRecord> many(20000, Record("song", {"import/parts/part_1_5.zip|songs/a.nkm"}));
  ASSERT_TRUE(CreateTracksDatabase(db, many).ok());
  std::stop_source stop;
  // Requested before reading starts, so the result does not depend on timing between threads.
  stop.request_stop();
  TracksReadOptions options;
  options.stop = stop.get_token();
  auto rows = ReadFile(db, options);
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().Is(kErrTracksReadStopped)) << rows.error().message();
  // The same file read without a stop gives all 20000 rows, which shows that the stop and not the
  // file ended the first reading.
  EXPECT_EQ(ReadFile(db).value().size(), many.size());
}

}  // namespace
}  // namespace marlin
