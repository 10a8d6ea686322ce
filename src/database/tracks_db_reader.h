// Reading a part's tracks database back: the rows of its `tracks` table as they were written (see
// tracks_db.h for the schema).
//
// The database comes from outside: a part can be made by anyone. It is read from memory (no
// temporary file), through a connection that runs nothing the file's schema asks for: views and
// triggers are off, the schema is not trusted, `tracks` must be a plain table with the columns the
// writer makes, lengths and row counts are bounded, and a stop request interrupts any statement.
#ifndef MARLIN_DATABASE_TRACKS_DB_READER_H_
#define MARLIN_DATABASE_TRACKS_DB_READER_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/tracks_db.h"

namespace marlin {

// One row of the tracks table. `record` holds the written columns, with `paths` decoded from the
// JSON array in `path`; a NULL text reads as empty.
struct TracksRow {
  int64_t id = 0;
  SongRecord record;
  std::optional<std::string> tempo;  // never written, so NULL in every part
  std::string created_at, updated_at;
};

// The longest `path` value a row may hold. The writer's are a few hundred bytes: one reference per
// file of the song.
inline constexpr size_t kMaxTracksPathBytes = 16 * 1024;

// The longest text of any column, and the longest row.
inline constexpr int kMaxTracksValueBytes = 1 << 20;

// What ReadTracksDatabase returns when `stop` was requested while it read.
extern const Error kErrTracksReadStopped;

struct TracksReadOptions {
  // A table with more rows than this is damage: a part holds at least one entry per row.
  int64_t max_rows = std::numeric_limits<int64_t>::max();
  // Interrupts the reading within a few thousand SQLite steps.
  std::stop_token stop;
};

// Reads the database whose file image is `image`, which must stay unchanged while the call runs
// (SQLite reads the pages in place; nothing is written to them). Runs SQLite's quick integrity
// check, checks the schema of `tracks`, and returns its rows in id order.
//
// Errors that say the database is wrong:
//   "tracks database is damaged: <SQLite's text or the check's first finding>"
//   "tracks database has no tracks table"
//   "tracks database: tracks is a <view, virtual table, ...>, not a plain table"
//   "tracks database: tracks table has no column <name>"
//   "tracks database: tracks table's id is not its INTEGER PRIMARY KEY"
//   "tracks database has <n> rows, more than its part can hold (<max_rows>)"
//   "failed to read tracks table: <SQLite's text>" (a value past kMaxTracksValueBytes, ...)
//   "tracks row <id>: path is too long (<n> bytes)"
//   "tracks row <id>: path is not a JSON array of strings"
// Errors of this machine, which carry a system error number (sys_errno() != 0), such as
//   "failed to read tracks database: Cannot allocate memory"
// and kErrTracksReadStopped. Each call uses its own connection; calls may run concurrently.
Result<std::vector<TracksRow>> ReadTracksDatabase(std::span<uint8_t> image,
                                                  const TracksReadOptions& options = {});

}  // namespace marlin

#endif  // MARLIN_DATABASE_TRACKS_DB_READER_H_
