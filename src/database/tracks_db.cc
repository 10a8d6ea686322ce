/*
 * Writes song records into a new SQLite file with a single table. Both CreateTracksDatabase
 * overloads go through CreateWithRows, which tries to remove an earlier file, creates the schema,
 * inserts the rows with one prepared statement in one transaction, commits and closes. A failure
 * while the transaction is open rolls it back, and errors carry a prefix naming the step. Each
 * record's path list is stored as JSON text in one column.
 */
#include "database/tracks_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>

#include "base/text.h"
#include "platform/files.h"

namespace marlin {
namespace {

// The table, its index and the statement that fills it, with the names defined once.
std::string SchemaSql() {
  // Names cannot be bound as parameters, so they are formatted into the SQL unescaped; the mode
  // constant must not contain a single quote.
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "mode TEXT NOT NULL DEFAULT '{1}', "
      "type TEXT, "
      "subType TEXT, "
      "title TEXT, "
      "artist TEXT, "
      "code TEXT, "
      "path TEXT, "
      "lyricTitle TEXT, "
      "fileName TEXT, "
      "key TEXT, "
      "tempo TEXT, "
      "createdAt DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "updatedAt DATETIME DEFAULT CURRENT_TIMESTAMP"
      ");"
      "CREATE INDEX IF NOT EXISTS idx_{0}_mode ON {0}(mode);",
      kTracksTable, kImportMode);
}

// The column order must match the `values` array in InsertRecord. Columns left out take their
// defaults: tempo is NULL and both dates are the current time.
std::string InsertSql() {
  return fmt::format(
      "INSERT INTO {} (mode, type, subType, title, artist, code, path, lyricTitle, fileName, "
      "key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      kTracksTable);
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// SQLite's text for the last error on `db`, or for `code` when there is no connection.
Error SqliteError(sqlite3* db, int code) {
  if (db != nullptr) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(code));
}

// The result is ignored because callers report the error that led here.
void Rollback(sqlite3* db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

Status InsertRecord(sqlite3* db, sqlite3_stmt* stmt, const SongRecord& r) {
  const std::string paths = EncodePathsJson(r.paths);
  // Pointers avoid copying the fields; their order is that of the placeholders in InsertSql.
  const std::string* values[] = {&r.mode, &r.type, &r.sub_type,    &r.title,     &r.artist,
                                 &r.code, &paths,  &r.lyric_title, &r.file_name, &r.key};
  // An empty mode is replaced here because the column's DEFAULT applies only when an INSERT omits
  // the column.
  const std::string mode = r.mode.empty() ? kImportMode : r.mode;
  values[0] = &mode;
  // A statement that has been stepped must be reset before it can be bound again. Old bindings
  // survive a reset, but all ten are overwritten below.
  sqlite3_reset(stmt);
  for (int i = 0; i < 10; ++i) {
    // An empty field is stored as empty text, not NULL, since data() is not a null pointer. SQLite
    // numbers parameters from 1, hence i + 1 in the bind.
    const std::string& v = *values[i];
    // SQLITE_TRANSIENT: SQLite copies the text, so nothing here has to outlive the step.
    const int rc =
        sqlite3_bind_text64(stmt, i + 1, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return SqliteError(db, rc);
  }
  const int rc = sqlite3_step(stmt);
  // An INSERT without RETURNING yields no rows, so SQLITE_DONE is the only success.
  if (rc != SQLITE_DONE) return SqliteError(db, rc);
  return OkStatus();
}

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xF];
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      char32_t c;
      const size_t n = DecodeUtf8(s, i, c);
      if (n == 0) {
        AppendHex4(out, 0xFFFD);  // this byte only; decoding resumes at the next one
        ++i;
      } else {
        // JSON allows these two separators unescaped, but older JavaScript treats them as line
        // ends inside a string literal.
        if (c == 0x2028 || c == 0x2029) {
          AppendHex4(out, static_cast<unsigned>(c));
        } else {
          out.append(s.substr(i, n));
        }
        i += n;
      }
      // `i` has already moved past the character, so the increment at the loop's end must be
      // skipped.
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        AppendHex4(out, b);
        break;
      default:
        // JSON requires escapes only below 0x20, so 0x7F is copied as it is.
        if (b < 0x20) {
          AppendHex4(out, b);
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

// An empty list gives "[]", so the column still holds valid JSON.
std::string EncodePathsJson(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, paths[i]);
  }
  out += ']';
  return out;
}

namespace {

// Writes the database with the `count` rows that `row(i)` returns, in order.
Status CreateWithRows(const std::string& path, size_t count,
                      const std::function<const SongRecord&(size_t)>& row) {
  (void)RemoveFile(path);  // a missing file is fine; anything else shows up at open

  sqlite3* raw_db = nullptr;
  const int open_rc =
      sqlite3_open_v2(path.c_str(), &raw_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DbHandle db(raw_db);  // sqlite3_open_v2 may return a handle even when it fails
  if (open_rc != SQLITE_OK) {
    return Error::Wrap("failed to open sqlite db", SqliteError(db.get(), open_rc));
  }

  sqlite3_exec(db.get(), "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr);
  sqlite3_exec(db.get(), "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);

  if (const int rc = sqlite3_exec(db.get(), SchemaSql().c_str(), nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return Error::Wrap("failed to create tracks table", SqliteError(db.get(), rc));
  }
  // Without an explicit transaction each INSERT would commit on its own, which is far slower and
  // could leave part of the rows behind.
  if (const int rc = sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return Error::Wrap("failed to begin transaction", SqliteError(db.get(), rc));
  }

  sqlite3_stmt* raw_stmt = nullptr;
  const int prepare_rc = sqlite3_prepare_v2(db.get(), InsertSql().c_str(), -1, &raw_stmt, nullptr);
  // Declared after `db`, so an early return finalizes the statement first; sqlite3_close refuses a
  // connection that still has one.
  StmtHandle stmt(raw_stmt);
  if (prepare_rc != SQLITE_OK) {
    // Fetched before the rollback, which would replace the connection's last error.
    Error cause = SqliteError(db.get(), prepare_rc);
    Rollback(db.get());
    return Error::Wrap("failed to prepare insert statement", std::move(cause));
  }

  for (size_t i = 0; i < count; ++i) {
    // The reference may point to a record that the next row(i) call overwrites, so it is used only
    // within this pass.
    const SongRecord& record = row(i);
    if (Status s = InsertRecord(db.get(), stmt.get(), record); !s.ok()) {
      stmt.reset();  // a statement still running would keep the rollback from finishing
      Rollback(db.get());
      return Error::Wrap("failed to insert song record (" + record.code + ")", s.error());
    }
  }
  stmt.reset();

  if (const int rc = sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    Error cause = SqliteError(db.get(), rc);
    Rollback(db.get());  // COMMIT can fail and leave the transaction open (SQLITE_BUSY)
    return Error::Wrap("failed to commit transaction", std::move(cause));
  }

  // Ownership is released so that the close result can be checked without DbCloser closing the
  // handle a second time.
  sqlite3* handle = db.release();
  if (const int rc = sqlite3_close(handle); rc != SQLITE_OK) {
    sqlite3_close_v2(handle);  // frees the connection once whatever holds it is done
    return Error::Wrap("failed to close sqlite db", Error(sqlite3_errstr(rc)));
  }
  return OkStatus();
}

}  // namespace

Status CreateTracksDatabase(const std::string& path, const std::vector<SongRecord>& records) {
  return CreateWithRows(path, records.size(),
                        [&records](size_t i) -> const SongRecord& { return records[i]; });
}

// One record is reused for all rows, so `row` must set every field: one it leaves alone keeps the
// previous row's value.
Status CreateTracksDatabase(const std::string& path, size_t count, const SongRecordSource& row) {
  SongRecord record;
  return CreateWithRows(path, count, [&](size_t i) -> const SongRecord& {
    row(i, record);
    return record;
  });
}

}  // namespace marlin
