#include "database/tracks_db_reader.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace marlin {
namespace {

struct ReaderDbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct ReaderStmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using ReaderDbHandle = std::unique_ptr<sqlite3, ReaderDbCloser>;
using ReaderStmtHandle = std::unique_ptr<sqlite3_stmt, ReaderStmtFinalizer>;

// "file:<path>?immutable=1", with every byte of the path that a URI could misread escaped.
std::string ImmutableUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?immutable=1";
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

std::optional<std::vector<std::string>> DecodePaths(const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const nlohmann::json& item : json) {
    if (!item.is_string()) return std::nullopt;
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

Status QuickCheck(sqlite3* db) {
  auto damaged = [](std::string_view what) {
    return Error::Wrap("tracks database is damaged", Error(std::string(what)));
  };
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK) {
    return damaged(sqlite3_errmsg(db));
  }
  const ReaderStmtHandle stmt(raw);
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return damaged(sqlite3_errmsg(db));
  const std::string first = ColumnText(stmt.get(), 0);
  if (first != "ok") return damaged(first);
  return OkStatus();
}

}  // namespace

Result<std::vector<TracksRow>> ReadTracksDatabase(const std::string& path) {
  sqlite3* raw_db = nullptr;
  const int open_rc = sqlite3_open_v2(ImmutableUri(path).c_str(), &raw_db,
                                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  const ReaderDbHandle db(raw_db);
  if (open_rc != SQLITE_OK) {
    return Error::Wrap("failed to open sqlite db",
                       Error(db != nullptr ? sqlite3_errmsg(db.get()) : sqlite3_errstr(open_rc)));
  }
  if (Status s = QuickCheck(db.get()); !s.ok()) return s.error();

  const std::string query = fmt::format(
      "SELECT id, mode, type, subType, title, artist, code, path, lyricTitle, fileName, key, "
      "tempo, createdAt, updatedAt FROM {} ORDER BY id",
      kTracksTable);
  auto read_error = [&db]() {
    return Error::Wrap("failed to read tracks table", Error(sqlite3_errmsg(db.get())));
  };
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), query.c_str(), -1, &raw_stmt, nullptr) != SQLITE_OK) {
    return read_error();
  }
  const ReaderStmtHandle stmt(raw_stmt);
  std::vector<TracksRow> rows;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return read_error();
    sqlite3_stmt* s = stmt.get();
    TracksRow row;
    row.id = sqlite3_column_int64(s, 0);
    SongRecord& r = row.record;
    r.mode = ColumnText(s, 1);
    r.type = ColumnText(s, 2);
    r.sub_type = ColumnText(s, 3);
    r.title = ColumnText(s, 4);
    r.artist = ColumnText(s, 5);
    r.code = ColumnText(s, 6);
    auto paths = DecodePaths(ColumnText(s, 7));
    if (!paths) {
      return Error(fmt::format("tracks row {}: path is not a JSON array of strings", row.id));
    }
    r.paths = std::move(*paths);
    r.lyric_title = ColumnText(s, 8);
    r.file_name = ColumnText(s, 9);
    r.key = ColumnText(s, 10);
    if (sqlite3_column_type(s, 11) != SQLITE_NULL) row.tempo = ColumnText(s, 11);
    row.created_at = ColumnText(s, 12);
    row.updated_at = ColumnText(s, 13);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace marlin
