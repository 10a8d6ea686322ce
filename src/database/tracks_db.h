// The tracks database written into every part: a small SQLite file whose `tracks` table lists the
// part's songs and where each lies inside the part, for the importing side to register them.
//
// Schema (columns in this order, names case-sensitive):
//   id INTEGER PRIMARY KEY AUTOINCREMENT, mode TEXT NOT NULL DEFAULT 'import_zip_tracks',
//   type, subType, title, artist, code, path, lyricTitle, fileName, key, tempo (all TEXT),
//   createdAt DATETIME DEFAULT CURRENT_TIMESTAMP, updatedAt DATETIME DEFAULT CURRENT_TIMESTAMP
//   and the index idx_tracks_mode on tracks(mode).
// `path` holds the record's Paths as a compact JSON array of strings; `tempo` is never written;
// the time stamps are SQLite's own (UTC, "YYYY-MM-DD HH:MM:SS").
#ifndef MARLIN_DATABASE_TRACKS_DB_H_
#define MARLIN_DATABASE_TRACKS_DB_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace marlin {

// The catalogue's table, and the mode of every row a part's import registers.
inline constexpr char kTracksTable[] = "tracks";
inline constexpr char kImportMode[] = "import_zip_tracks";

// One row of the tracks table. Empty texts are stored as empty strings, except `mode`, which
// becomes kImportMode when empty.
struct SongRecord {
  std::string mode, type, sub_type, title, artist, code;
  std::vector<std::string> paths;
  std::string lyric_title, file_name, key;
};

// Writes a new database at `path` holding `records` in list order, replacing any file there. All
// rows go in through one prepared statement in one transaction, with journal_mode DELETE (a
// single file, nothing beside it) and synchronous OFF. On success the file is complete and
// closed. Errors, each ending in SQLite's text of the cause:
//   "failed to open sqlite db: ...", "failed to create tracks table: ...",
//   "failed to begin transaction: ...", "failed to prepare insert statement: ...",
//   "failed to insert song record (<Code>): ...", "failed to commit transaction: ...",
//   "failed to close sqlite db: ...".
// A failed insert rolls the transaction back, so the file holds no rows; after any error the file
// is of no use and the caller discards it. The statement and the connection are closed on every
// path. Each call uses its own connection; calls on different paths may run concurrently.
Status CreateTracksDatabase(const std::string& path, const std::vector<SongRecord>& records);

// The same with the rows made one at a time, so that they need not all be held at once: `row`
// fills `record` with row i, for i from 0 to count - 1 in order (the record it gets is the one it
// filled for the row before, to be overwritten in full).
using SongRecordSource = std::function<void(size_t i, SongRecord& record)>;
Status CreateTracksDatabase(const std::string& path, size_t count, const SongRecordSource& row);

// `paths` as a JSON array of strings without spaces, e.g. ["a|b","c"]. Besides the escapes JSON
// requires (quote, backslash, control characters), <, > and & are written as \u003c, \u003e and
// \u0026, and U+2028 and U+2029 as \u2028 and \u2029, so the text is safe inside HTML and
// JavaScript. Invalid UTF-8 is replaced by \ufffd, one for every byte that does not belong to a
// well-formed sequence: a truncated sequence of n bytes gives n replacements, as do an overlong
// form, an encoded surrogate and a value past U+10FFFF. An empty list gives "[]".
std::string EncodePathsJson(const std::vector<std::string>& paths);

}  // namespace marlin

#endif  // MARLIN_DATABASE_TRACKS_DB_H_
