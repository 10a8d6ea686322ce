// Reading a part's tracks database back, read-only: the rows of its `tracks` table as they were
// written (see tracks_db.h for the schema).
#ifndef MARLIN_DATABASE_TRACKS_DB_READER_H_
#define MARLIN_DATABASE_TRACKS_DB_READER_H_

#include <cstdint>
#include <optional>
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

// Opens the database file at `path` read-only and immutable (no lock is taken and nothing is
// written, not even a journal beside it), runs SQLite's quick integrity check, and returns the
// rows of the tracks table in id order. Errors:
//   "failed to open sqlite db: <SQLite's text>"
//   "tracks database is damaged: <SQLite's text or the check's first finding>"
//   "failed to read tracks table: <SQLite's text>" (no such table or column, ...)
//   "tracks row <id>: path is not a JSON array of strings"
// Each call uses its own connection; calls may run concurrently.
Result<std::vector<TracksRow>> ReadTracksDatabase(const std::string& path);

}  // namespace marlin

#endif  // MARLIN_DATABASE_TRACKS_DB_READER_H_
