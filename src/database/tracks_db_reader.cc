/*
 * Turns the bytes of a SQLite file into TracksRow values through a private connection whose main
 * database is replaced by those bytes. Read sets the order: switches and limits, attaching the
 * image, the integrity check, the schema check, the row count and last the rows, each step relying
 * on what the earlier ones refused. The queries go through EachRow, which owns the statement, and
 * SqlError sorts failures into those of the machine, of the stop request and of the database.
 * Calls share no connection, and SQLite keeps a pointer to the caller's stop token for as long as
 * the connection lives.
 */
#include "database/tracks_db_reader.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string_view>

namespace marlin {

// The extern declaration in the header gives this constant external linkage. SqlError returns it
// without a context, so it is the same error whichever statement was interrupted.
const Error kErrTracksReadStopped("reading the tracks database stopped");

namespace {

// Closing with the v2 call is allowed while statements are still open; SQLite then puts the real
// close off until the last one is finalized.
struct ReaderDbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct ReaderStmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using ReaderDbHandle = std::unique_ptr<sqlite3, ReaderDbCloser>;
using ReaderStmtHandle = std::unique_ptr<sqlite3_stmt, ReaderStmtFinalizer>;

// The columns the writer makes, in the order the query reads them.
constexpr std::string_view kColumns[] = {
    "id",   "mode",       "type",     "subType", "title", "artist",    "code",
    "path", "lyricTitle", "fileName", "key",     "tempo", "createdAt", "updatedAt",
};

// Steps of SQLite's virtual machine between two looks at the stop request.
constexpr int kProgressSteps = 4096;

// A nonzero result makes SQLite abandon the running statement with SQLITE_INTERRUPT, which
// SqlError turns into the stop's error. A default-made token has no stop state and gives false.
int OnProgress(void* stop) { return static_cast<const std::stop_token*>(stop)->stop_requested(); }

// ENOMEM gives the error a system error number, by which a caller tells a failure of this machine
// from a damaged database.
Error OutOfMemory() {
  return Error::Wrap("failed to read tracks database", Error::FromErrno(ENOMEM));
}

// The error of a failed SQLite call: running out of memory is this machine's failure and an
// interrupt is the stop request; anything else is the database's fault, under `context`.
Error SqlError(sqlite3* db, int rc, std::string_view context) {
  if (rc == SQLITE_NOMEM || rc == SQLITE_IOERR_NOMEM) return OutOfMemory();
  if (rc == SQLITE_INTERRUPT) return kErrTracksReadStopped;
  // sqlite3_errmsg describes the connection's latest call, so this has to run before any other
  // call on `db`. Without a connection only the code's general text is available.
  return Error::Wrap(context, Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

Error Damaged(sqlite3* db, int rc) { return SqlError(db, rc, "tracks database is damaged"); }

// Switches off everything of SQLite that could run what a database file asks for, or grow
// without bound, before the file's schema is first read.
Status Harden(sqlite3* db, const std::stop_token* stop) {
  const int settings[][2] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},   {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_VIEW, 0}, {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
      {SQLITE_DBCONFIG_ENABLE_FKEY, 0}, {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
  };
  for (const auto& [option, value] : settings) {
    const int rc = sqlite3_db_config(db, option, value, nullptr);
    if (rc != SQLITE_OK) return SqlError(db, rc, "failed to configure sqlite");
  }
  // This limit covers whole rows as well as single values. A title of 2,000,000 bytes is over 1 <<
  // 20 = 1,048,576, so the statement fails with "string or blob too big" and no such row reaches a
  // callback.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxTracksValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 64 * 1024);
  sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 256);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 4);
  sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 8);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
  // With no worker threads a statement does its work on the calling thread.
  sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, 0);
  // SQLite stores the pointer, not the token, so the token must outlive the last statement on
  // `db`. The cast only fits the void* parameter; OnProgress reads it as const again.
  sqlite3_progress_handler(db, kProgressSteps, OnProgress,
                           const_cast<void*>(static_cast<const void*>(stop)));
  // Sorting and temporary tables in memory: nothing of the database reaches the disk.
  const int rc = sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqlError(db, rc, "failed to configure sqlite");
  return OkStatus();
}

// The text must be fetched before its length: sqlite3_column_text may convert the value, and
// sqlite3_column_bytes then counts the converted bytes. Taking the length from SQLite keeps
// embedded zero bytes. A NULL gives an empty string, and a number its text, so 2 becomes "2".
std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// Runs `sql` and calls `row` for each result row until it returns false. Errors are SqlError's
// under `context`.
template <typename F>
Status EachRow(sqlite3* db, const char* sql, std::string_view context, F row) {
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  // A failed prepare leaves `raw` null, so there is nothing to finalize yet.
  if (prepared != SQLITE_OK) return SqlError(db, prepared, context);
  const ReaderStmtHandle stmt(raw);
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return OkStatus();
    if (rc != SQLITE_ROW) return SqlError(db, rc, context);
    // Stopping early counts as success, so a callback that refuses a row must leave its reason in
    // a captured variable, as ReadRows does with `bad_row`. A query without rows also succeeds,
    // with the callback not called.
    if (!row(stmt.get())) return OkStatus();
  }
}

// A sound file gives one row, "ok"; otherwise the rows are findings, of which the first is kept.
// Bytes that are no database fail inside EachRow with SQLite's own text.
Status QuickCheck(sqlite3* db) {
  std::string first;
  if (Status s = EachRow(db, "PRAGMA quick_check", "tracks database is damaged",
                         [&](sqlite3_stmt* s) {
                           first = ColumnText(s, 0);
                           return false;
                         });
      !s.ok()) {
    return s;
  }
  // If no row came at all, `first` is empty and the database is refused too.
  if (first != "ok") return Error::Wrap("tracks database is damaged", Error(first));
  return OkStatus();
}

// `tracks` is a plain table with the writer's columns, `id` its row id: reading it then runs no
// query the file brought, and its id order needs no sorting.
Status CheckSchema(sqlite3* db) {
  std::string kind;
  bool stored = false;
  // SQLite matches table names without regard to case, so an object called Tracks would answer to
  // FROM tracks; the lookup has to find it as well.
  Status s = EachRow(db,
                     "SELECT type, rootpage, sql FROM sqlite_schema WHERE name = 'tracks' "
                     "COLLATE NOCASE",
                     "tracks database is damaged", [&](sqlite3_stmt* row) {
                       kind = ColumnText(row, 0);
                       const std::string sql = ColumnText(row, 2);
                       // A view or virtual table has no root page of its own, and a virtual
                       // table's text begins with CREATE VIRTUAL TABLE. The 12 characters are the
                       // length of "CREATE TABLE".
                       stored = sqlite3_column_int64(row, 1) > 0 &&
                                std::string_view(sql).substr(0, 12) == "CREATE TABLE";
                       // sqlite_schema gives virtual tables the type "table" too, so they are told
                       // apart here.
                       if (kind == "table" && !stored) kind = "virtual table";
                       // Going on after a plain table lets any later entry of the same name, such
                       // as a trigger, replace `kind` and be refused.
                       return kind == "table";
                     });
  if (!s.ok()) return s;
  if (kind.empty()) return Error("tracks database has no tracks table");
  if (kind != "table") {
    return Error(fmt::format("tracks database: tracks is a {}, not a plain table", kind));
  }
  bool seen[std::size(kColumns)] = {};
  bool id_is_row_id = false;
  // table_info gives the name in column 1, the declared type in 2 and the place in the primary key
  // in 5, where 0 means not part of it. It leaves out generated columns, so a table that computes
  // a needed column is refused as lacking it. Extra columns are ignored.
  s = EachRow(
      db, "PRAGMA table_info('tracks')", "tracks database is damaged", [&](sqlite3_stmt* row) {
        const std::string name = ColumnText(row, 1);
        for (size_t i = 0; i < std::size(kColumns); ++i) {
          if (name == kColumns[i]) seen[i] = true;
        }
        const int64_t pk = sqlite3_column_int64(row, 5);
        if (name == "id") {
          // Only the exact type INTEGER, in any case, makes a single-column key another name for
          // the row id; INT would not.
          id_is_row_id = pk == 1 && sqlite3_stricmp(ColumnText(row, 2).c_str(), "INTEGER") == 0;
        } else if (pk > 0) {
          id_is_row_id = false;  // a key of several columns
          return false;
        }
        return true;
      });
  if (!s.ok()) return s;
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    if (!seen[i]) {
      return Error(fmt::format("tracks database: tracks table has no column {}", kColumns[i]));
    }
  }
  if (!id_is_row_id) {
    return Error("tracks database: tracks table's id is not its INTEGER PRIMARY KEY");
  }
  return OkStatus();
}

Status CheckRowCount(sqlite3* db, int64_t max_rows) {
  int64_t rows = 0;
  Status s = EachRow(db, "SELECT count(*) FROM tracks", "failed to read tracks table",
                     [&](sqlite3_stmt* row) {
                       rows = sqlite3_column_int64(row, 0);
                       return false;
                     });
  if (!s.ok()) return s;
  // Counting first refuses an oversized table before ReadRows collects anything. A count equal to
  // the limit passes: with max_rows 99999, 99999 rows are read and 100000 are refused.
  if (rows > max_rows) {
    return Error(fmt::format("tracks database has {} rows, more than its part can hold ({})", rows,
                             max_rows));
  }
  return OkStatus();
}

// Without exceptions, malformed text parses to a discarded value, which is not an array, so it is
// refused together with {"a":1}. [1] is an array but fails on its item, while [] gives an empty
// list, not nullopt.
std::optional<std::vector<std::string>> DecodePaths(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const nlohmann::json& item : json) {
    if (!item.is_string()) return std::nullopt;
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

Result<std::vector<TracksRow>> ReadRows(sqlite3* db) {
  std::vector<TracksRow> rows;
  std::optional<Error> bad_row;
  // The column numbers used below are places in kColumns: 0 is id, 7 path, 13 updatedAt.
  // Reordering that list means changing them too.
  const std::string query =
      fmt::format("SELECT {} FROM tracks ORDER BY id", fmt::join(kColumns, ", "));
  Status s = EachRow(db, query.c_str(), "failed to read tracks table", [&](sqlite3_stmt* s) {
    TracksRow row;
    row.id = sqlite3_column_int64(s, 0);
    SongRecord& r = row.record;
    r.mode = ColumnText(s, 1);
    r.type = ColumnText(s, 2);
    r.sub_type = ColumnText(s, 3);
    r.title = ColumnText(s, 4);
    r.artist = ColumnText(s, 5);
    r.code = ColumnText(s, 6);
    const std::string path = ColumnText(s, 7);
    // Checked before decoding, so the JSON parser gets at most 16384 bytes.
    if (path.size() > kMaxTracksPathBytes) {
      bad_row =
          Error(fmt::format("tracks row {}: path is too long ({} bytes)", row.id, path.size()));
      return false;
    }
    auto paths = DecodePaths(path);
    if (!paths) {
      bad_row = Error(fmt::format("tracks row {}: path is not a JSON array of strings", row.id));
      return false;
    }
    r.paths = std::move(*paths);
    r.lyric_title = ColumnText(s, 8);
    r.file_name = ColumnText(s, 9);
    r.key = ColumnText(s, 10);
    // The type is asked before the text is fetched, since a conversion may change it. This keeps a
    // NULL tempo apart from an empty one.
    if (sqlite3_column_type(s, 11) != SQLITE_NULL) row.tempo = ColumnText(s, 11);
    row.created_at = ColumnText(s, 12);
    row.updated_at = ColumnText(s, 13);
    rows.push_back(std::move(row));
    return true;
  });
  if (!s.ok()) return s.error();
  // EachRow reported success for a row refused above, so the reason is picked up here and the rows
  // collected so far are dropped.
  if (bad_row) return *bad_row;
  return rows;
}

Result<std::vector<TracksRow>> Read(std::span<uint8_t> image, const TracksReadOptions& options) {
  sqlite3* raw_db = nullptr;
  const int open_rc = sqlite3_open_v2(":memory:", &raw_db, SQLITE_OPEN_READWRITE, nullptr);
  // A failed open can still hand back a connection, so it is owned before the result code is
  // looked at.
  const ReaderDbHandle db(raw_db);
  if (open_rc != SQLITE_OK) return SqlError(db.get(), open_rc, "failed to open sqlite db");
  if (Status s = Harden(db.get(), &options.stop); !s.ok()) return s.error();
  // Read-only and not resizable: SQLite reads the image in place and never writes or frees it.
  const int rc =
      sqlite3_deserialize(db.get(), "main", image.data(), static_cast<sqlite3_int64>(image.size()),
                          static_cast<sqlite3_int64>(image.size()), SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) return Damaged(db.get(), rc);
  if (Status s = QuickCheck(db.get()); !s.ok()) return s.error();
  // This has to pass before the two queries on `tracks` below, so that neither is prepared against
  // a view or a virtual table.
  if (Status s = CheckSchema(db.get()); !s.ok()) return s.error();
  if (Status s = CheckRowCount(db.get(), options.max_rows); !s.ok()) return s.error();
  // The rows own their strings, so they stay valid after the connection closes and the image is
  // gone.
  return ReadRows(db.get());
}

}  // namespace

Result<std::vector<TracksRow>> ReadTracksDatabase(std::span<uint8_t> image,
                                                  const TracksReadOptions& options) {
  // SQLite reports its own allocation failures; these are the strings and vectors of the rows
  // and the JSON of their paths.
  try {
    // Row callbacks run between calls of sqlite3_step, not inside SQLite, so an exception from
    // them unwinds C++ frames only, and the handles finalize the statement and close the
    // connection on the way.
    return Read(image, options);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

}  // namespace marlin
