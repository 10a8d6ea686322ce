#include "database/tracks_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/regex_matchers.h"
#include "../../tests/open_fds.h"
#include "../../tests/run_tool.h"
#include "../../tests/system_cases.h"
#include "../../tests/temp_dir_test.h"
#include "platform/files.h"
#include "platform/folder.h"

namespace marlin {
namespace {

using ::marlin::testing::OpenFdCount;
using ::marlin::testing::RunTool;
using ::marlin::testing::ToolRun;
using ::marlin::testing::MatchesRegex;
using Json = nlohmann::json;

// Reads a tracks database with Python's sqlite3 and prints what the tests check as JSON. The
// connection may write: after a failed run it rolls back what a hot journal beside the file
// holds, as any reader does. Printed: the schema as SQLite reports it, the file header's journal
// format, and every row with the type of each value, the time stamps' distance from now, and `path`
// decoded by Python's json.
constexpr const char* kReadDatabase = R"py(
import datetime, json, sqlite3, sys
path = sys.argv[1]
with open(path, "rb") as f:
    header = f.read(20)
con = sqlite3.connect(path)
out = {
    "header": header[:16].decode("latin-1"),
    "format": [header[18], header[19]],
    "objects": [list(r) for r in con.execute(
        "SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name")],
    "table_sql": con.execute("SELECT sql FROM sqlite_master WHERE name = 'tracks'").fetchone()[0],
    "columns": [list(r) for r in con.execute("PRAGMA table_info(tracks)")],
    "index_columns": [r[2] for r in con.execute("PRAGMA index_info(idx_tracks_mode)")],
    "integrity": con.execute("PRAGMA integrity_check").fetchone()[0],
    "sequence": [list(r) for r in con.execute("SELECT name, seq FROM sqlite_sequence")],
}
columns = ["mode", "type", "subType", "title", "artist", "code", "path", "lyricTitle",
           "fileName", "key", "tempo", "createdAt", "updatedAt"]
now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
rows = []
for r in con.execute("SELECT id, " + ", ".join(columns) + ", " +
                     ", ".join("typeof(%s)" % c for c in columns) + " FROM tracks ORDER BY id"):
    row = {"id": r[0], "values": list(r[1:14]), "types": list(r[14:])}
    row["paths"] = json.loads(r[7])
    for name, value in (("created", r[12]), ("updated", r[13])):
        t = datetime.datetime.strptime(value, "%Y-%m-%d %H:%M:%S")
        row[name + "_age"] = abs((now - t).total_seconds())
    rows.append(row)
out["rows"] = rows
print(json.dumps(out))
)py";

class TracksDbTest : public ::marlin::testing::TempDirTest {
 protected:
  std::string Path(const std::string& name) const { return root() + "/" + name; }

  // The database as Python sees it; fails the test when Python cannot read it.
  static Json Read(const std::string& path) {
    const ToolRun r = RunTool({"python3", "-c", kReadDatabase, path});
    EXPECT_TRUE(r.ok()) << r.Describe();
    return r.ok() ? Json::parse(r.out) : Json::object({{"rows", Json::array()}});
  }

  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    auto folder = Folder::Open(root());
    EXPECT_TRUE(folder.ok()) << folder.error().message();
    if (!folder.ok()) return names;
    EXPECT_TRUE(folder->ForEachEntry([&](const char* name, FileKind) { names.push_back(name); }).ok());
    std::sort(names.begin(), names.end());
    return names;
  }

};

SongRecord Song(const std::string& code) {
  return {.mode = "import_zip_tracks",
          .type = "MIDI",
          .sub_type = "NKM",
          .title = "Title " + code,
          .artist = "Artist " + code,
          .code = code,
          .paths = {"import/parts/part_1_1718000000000.zip|songs/" + code + ".nkm"},
          .lyric_title = "Lyric " + code,
          .file_name = code + ".mid",
          .key = "C"};
}

// The schema as SQLite reports it, column by column, for an empty list and for a list of songs,
// and the rows as written: in list order, with the default mode for an empty Mode, empty texts
// as '' (not NULL), tempo NULL, both time stamps set by SQLite to the current UTC time, and the
// paths decodable by a JSON reader. The same whether the rows come as a list or one at a time
// from a source, which is asked for each row once, in order.
TEST_F(TracksDbTest, SchemaAndRows) {
  SongRecord thai = Song("tha01");
  thai.title = "\xe0\xb8\x97\xe0\xb8\xb0\xe0\xb9\x80\xe0\xb8\xa5";  // ทะเล
  thai.sub_type = "NCN";
  thai.paths = {"import/parts/part_2_1.zip|songs/tha01|tha01.mid",
                "import/parts/part_2_1.zip|songs/tha01|rock&roll <live>.lyr"};
  SongRecord bare;  // every text empty, no paths
  bare.code = "";
  SongRecord no_mode = Song("nomode");
  no_mode.mode = "";

  struct Case {
    const char* label;
    std::vector<SongRecord> records;
  };
  const std::vector<Case> cases = {
      {"empty list", {}},
      {"four songs", {Song("abc123"), thai, bare, no_mode}},
  };
  for (const auto& run : {std::pair{cases[0], false}, std::pair{cases[1], false},
                          std::pair{cases[0], true}, std::pair{cases[1], true}}) {
    // (Not a structured binding: clang 14 cannot capture one in the lambda below.)
    const auto& c = run.first;
    const bool from_source = run.second;
    SCOPED_TRACE(std::string(c.label) + (from_source ? ", from a source" : ", from a list"));
    const std::string path = Path("part.db");
    Status s;
    if (from_source) {
      std::vector<size_t> asked;
      s = CreateTracksDatabase(path, c.records.size(), [&](size_t i, SongRecord& record) {
        asked.push_back(i);
        record = c.records[i];
      });
      std::vector<size_t> want(c.records.size());
      for (size_t i = 0; i < want.size(); ++i) want[i] = i;
      EXPECT_EQ(asked, want);
    } else {
      s = CreateTracksDatabase(path, c.records);
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"part.db"}) << "nothing beside the file";

    MARLIN_SKIP_WITHOUT_READERS();
    const Json db = Read(path);
    EXPECT_EQ(db["header"], std::string("SQLite format 3\0", 16));
    EXPECT_EQ(db["format"], Json::array({1, 1})) << "rollback journal, not WAL";
    EXPECT_EQ(db["integrity"], "ok");
    EXPECT_EQ(db["objects"], Json::parse(R"([["index", "idx_tracks_mode", "tracks"],
                                             ["table", "sqlite_sequence", "sqlite_sequence"],
                                             ["table", "tracks", "tracks"]])"));
    EXPECT_THAT(db["table_sql"].get<std::string>(),
                ::testing::HasSubstr("id INTEGER PRIMARY KEY AUTOINCREMENT"));
    // cid, name, declared type, not null, default, primary key
    EXPECT_EQ(db["columns"], Json::parse(R"([
        [0, "id", "INTEGER", 0, null, 1],
        [1, "mode", "TEXT", 1, "'import_zip_tracks'", 0],
        [2, "type", "TEXT", 0, null, 0],
        [3, "subType", "TEXT", 0, null, 0],
        [4, "title", "TEXT", 0, null, 0],
        [5, "artist", "TEXT", 0, null, 0],
        [6, "code", "TEXT", 0, null, 0],
        [7, "path", "TEXT", 0, null, 0],
        [8, "lyricTitle", "TEXT", 0, null, 0],
        [9, "fileName", "TEXT", 0, null, 0],
        [10, "key", "TEXT", 0, null, 0],
        [11, "tempo", "TEXT", 0, null, 0],
        [12, "createdAt", "DATETIME", 0, "CURRENT_TIMESTAMP", 0],
        [13, "updatedAt", "DATETIME", 0, "CURRENT_TIMESTAMP", 0]])"));
    EXPECT_EQ(db["index_columns"], Json::array({"mode"}));

    const Json& rows = db["rows"];
    ASSERT_EQ(rows.size(), c.records.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const SongRecord& r = c.records[i];
      const Json& row = rows[i];
      SCOPED_TRACE("row " + std::to_string(i) + " (" + r.code + ")");
      EXPECT_EQ(row["id"], i + 1);
      const std::string mode = r.mode.empty() ? "import_zip_tracks" : r.mode;
      const Json want_values = {mode,
                                r.type,
                                r.sub_type,
                                r.title,
                                r.artist,
                                r.code,
                                EncodePathsJson(r.paths),
                                r.lyric_title,
                                r.file_name,
                                r.key,
                                nullptr};
      for (size_t k = 0; k < want_values.size(); ++k) {
        EXPECT_EQ(row["values"][k], want_values[k]) << "column " << k + 1;
      }
      EXPECT_EQ(row["types"], Json::parse(R"(["text", "text", "text", "text", "text", "text",
          "text", "text", "text", "text", "null", "text", "text"])"));
      EXPECT_EQ(row["paths"], r.paths) << "path decoded by Python's json";
      EXPECT_LT(row["created_age"], 300) << row["values"][11];
      EXPECT_LT(row["updated_age"], 300) << row["values"][12];
    }
    if (!c.records.empty()) {
      EXPECT_EQ(db["sequence"], Json::parse(R"([["tracks", 4]])"));
    }
  }
}

// Whatever lies at the path is replaced, not added to.
TEST_F(TracksDbTest, ReplacesAnExistingFile) {
  const std::string path = Path("part.db");
  const std::vector<SongRecord> earlier = {Song("old1"), Song("old2"), Song("old3")};
  struct Case {
    const char* label;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"an earlier database", [&] { ASSERT_TRUE(CreateTracksDatabase(path, earlier).ok()); }},
      {"a file that is not a database",
       [&] { ASSERT_TRUE(WriteFileBytes(path, AsBytes(std::string(10000, 'x'))).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.make();
    const Status s = CreateTracksDatabase(path, {Song("new1")});
    ASSERT_TRUE(s.ok()) << s.error().message();
    MARLIN_SKIP_WITHOUT_READERS();
    const Json db = Read(path);
    ASSERT_EQ(db["rows"].size(), 1u);
    EXPECT_EQ(db["rows"][0]["id"], 1);
    EXPECT_EQ(db["rows"][0]["values"][5], "new1");
  }
}

// The exact JSON text, and what Python's json makes of it. Invalid UTF-8 becomes one U+FFFD per
// byte that is not part of a well-formed sequence.
TEST_F(TracksDbTest, PathsJson) {
  const std::string kFffd = "\xef\xbf\xbd";
  struct Case {
    const char* label;
    std::vector<std::string> paths;
    std::string json;
    std::vector<std::string> decoded;  // empty: the same as `paths`
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "[]"},
      {"a level-1 reference",
       {"import/parts/part_2_1718000000000.zip|songs/abc123.nkm"},
       R"(["import/parts/part_2_1718000000000.zip|songs/abc123.nkm"])"},
      {"two references, no spaces", {"a|b", "c d"}, R"(["a|b","c d"])"},
      {"empty string", {""}, R"([""])"},
      {"HTML characters", {"<a>&b"}, R"(["\u003ca\u003e\u0026b"])"},
      {"quote and backslash", {"say \"hi\"\\"}, R"(["say \"hi\"\\"])"},
      {"control characters",
       {std::string("\b\f\n\r\t\x01\x1f\x7f", 8) + std::string(1, '\0')},
       "[\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000\"]"},
      {"line and paragraph separators",
       {"a\xe2\x80\xa8"
        "b\xe2\x80\xa9"},
       R"(["a\u2028b\u2029"])"},
      {"Thai and a four-byte character kept as they are",
       {"songs/\xe0\xb8\x97\xe0\xb8\xb0|\xf0\x9f\x8e\xa4"},
       "[\"songs/\xe0\xb8\x97\xe0\xb8\xb0|\xf0\x9f\x8e\xa4\"]"},
      {"lone 0xFF",
       {"a\xff"
        "b"},
       R"(["a\ufffdb"])",
       {"a" + kFffd + "b"}},
      {"lone continuation byte", {"\x80"}, R"(["\ufffd"])", {kFffd}},
      {"truncated three-byte sequence",
       {"a\xe0\xb8"},
       R"(["a\ufffd\ufffd"])",
       {"a" + kFffd + kFffd}},
      {"overlong slash", {"\xc0\xaf"}, R"(["\ufffd\ufffd"])", {kFffd + kFffd}},
      {"encoded surrogate", {"\xed\xa0\x80"}, R"(["\ufffd\ufffd\ufffd"])", {kFffd + kFffd + kFffd}},
      {"past U+10FFFF",
       {"\xf4\x90\x80\x80"},
       R"(["\ufffd\ufffd\ufffd\ufffd"])",
       {kFffd + kFffd + kFffd + kFffd}},
      {"Windows-874 bytes, then valid Thai",
       {"\xb7\xd0|\xe0\xb8\x97"},
       "[\"\\ufffd\\ufffd|\xe0\xb8\x97\"]",
       {kFffd + kFffd + "|\xe0\xb8\x97"}},
  };
  std::vector<std::string> argv = {"python3", "-c", R"(
import json, sys
for text in sys.argv[1:]:
    print(json.dumps(json.loads(text.encode("utf-8", "surrogateescape").decode("utf-8"))))
)"};
  for (const Case& c : cases) {
    const std::string got = EncodePathsJson(c.paths);
    EXPECT_EQ(got, c.json) << c.label;
    argv.push_back(got);
  }
  MARLIN_SKIP_WITHOUT_READERS();
  const ToolRun py = RunTool(argv, {.env = {"LC_ALL=C.UTF-8"}});
  ASSERT_TRUE(py.ok()) << py.Describe();
  std::vector<std::string> lines;
  for (size_t start = 0; start < py.out.size();) {
    const size_t end = py.out.find('\n', start);
    lines.push_back(py.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json want = cases[i].decoded.empty() ? cases[i].paths : cases[i].decoded;
    EXPECT_EQ(Json::parse(lines[i]), want) << cases[i].label;
  }
}

// A record that SQLite refuses (a text longer than its limit of 1,000,000,000 bytes) fails its
// insert; the rows inserted before it are rolled back, the file stays usable, and nothing is left
// beside it.
TEST_F(TracksDbTest, RefusedRecordRollsBackEveryRow) {
  std::vector<SongRecord> records = {Song("first"), Song("second"), Song("huge"), Song("after")};
  records[2].title.assign(1'000'000'001, 't');
  const std::string path = Path("part.db");
  const int fds_before = OpenFdCount();
  const Status s = CreateTracksDatabase(path, records);
  records[2].title = std::string();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to insert song record (huge): string or blob too big");
  EXPECT_EQ(OpenFdCount(), fds_before) << "the connection was left open";
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"part.db"}) << "nothing beside the file";
  MARLIN_SKIP_WITHOUT_READERS();
  const Json db = Read(path);
  EXPECT_EQ(db["integrity"], "ok");
  EXPECT_EQ(db["rows"].size(), 0u);
}

// Failures at each step that can be made to fail for real, here by a full disk: the error names
// the step (and, for an insert, the record), the connection is closed on every path, and once a
// reader has rolled back what the failed run left in its journal, the file holds the table and
// no row. Beginning the transaction and preparing the insert cannot be made to fail on a
// database that has just been created, short of running out of memory.
TEST_F(TracksDbTest, FailuresNameTheStepAndLeaveNoRows) {
  std::vector<SongRecord> many;  // about 4 MB: more than SQLite's page cache holds
  for (int i = 0; i < 40; ++i) {
    SongRecord r = Song("song-" + std::to_string(i));
    r.title = std::string(100 * 1024, 'a' + i % 26);
    many.push_back(r);
  }
  std::vector<SongRecord> few;  // about 300 KB: fits in the cache, not in the file limit
  for (int i = 0; i < 3; ++i) {
    SongRecord r = Song("small-" + std::to_string(i));
    r.title = std::string(100 * 1024, 'z');
    few.push_back(r);
  }
  struct Case {
    const char* label;
    std::string path;
    std::optional<uint64_t> file_limit;
    const std::vector<SongRecord>* records;
    std::string error;        // regular expression
    bool table_without_rows;  // the file then holds the table and no row
  };
  const std::vector<Case> cases = {
      {"directory missing", Path("missing/part.db"), std::nullopt, &few,
       "failed to open sqlite db: unable to open database file", false},
      {"no room for the schema", Path("part.db"), 0, &few,
       "failed to create tracks table: disk I/O error", false},
      {"no room when the cache spills during the inserts", Path("part.db"), 64 * 1024, &many,
       R"(failed to insert song record \(song-[0-9]+\): disk I/O error)", true},
      {"no room at commit", Path("part.db"), 64 * 1024, &few,
       "failed to commit transaction: disk I/O error", true},
  };
  ::marlin::testing::WindowsLeftOut left_out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (left_out.Skip(c.label, c.file_limit ? "the disk is filled through a file-size limit, "
                                              "which Windows has not"
                                            : "")) {
      continue;
    }
    const int fds_before = OpenFdCount();
    Status s;
    {
      std::optional<::marlin::testing::FileSizeLimit> limit;
      if (c.file_limit) {
        limit.emplace(*c.file_limit);
        ASSERT_TRUE(limit->ok());
      }
      s = CreateTracksDatabase(c.path, *c.records);
    }
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), MatchesRegex(c.error));
    ASSERT_NE(s.error().cause(), nullptr) << "the cause is kept";
    EXPECT_EQ(OpenFdCount(), fds_before) << "the connection was left open";
    if (c.table_without_rows) {
      MARLIN_SKIP_WITHOUT_READERS();
      const Json db = Read(c.path);
      EXPECT_EQ(db["integrity"], "ok");
      EXPECT_EQ(db["rows"].size(), 0u);
    }
  }
  MARLIN_SKIP_IF_LEFT_OUT(left_out);
}

}  // namespace
}  // namespace marlin
