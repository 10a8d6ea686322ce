// A part's own catalogue: the tracks database stored at the root of its ZIP, read back row by
// row, and the references in its rows' `path` column turned into the entries they name.
#ifndef MARLIN_READER_PART_CATALOGUE_H_
#define MARLIN_READER_PART_CATALOGUE_H_

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/tracks_db_reader.h"
#include "reader/zip_reader.h"

namespace marlin {

struct PartCatalogue {
  std::string database_entry;   // "part_1_1718000000000.db"
  std::vector<TracksRow> rows;  // in id order
};

// The tracks database of `zip` is its one entry at the root whose name ends in ".db". The entry
// is read into memory (its CRC-32 checked) and read from there. Each row names at least one other
// entry, so a catalogue of more than 2 * <other entries> + 16 rows is refused. Errors:
//   "part has no readable tracks database" (none among the readable entries; a damaged one is
//     among the reader's problems), "part has more than one tracks database",
//   "tracks database entry is too large (<n> bytes)" (past 1 GiB),
//   "failed to extract tracks database: <the entry's error>",
//   and those of ReadTracksDatabase: kErrTracksReadStopped once `stop` is requested, and errors
//   with a system error number (out of memory, a read error) where this machine failed rather
//   than the part.
// Thread-safe as ZipEntryReader is.
Result<PartCatalogue> ReadPartCatalogue(const ZipReader& zip, std::stop_token stop = {});

// Where one element of a row's `path` column points inside a part.
struct PartReference {
  std::string part_file;  // "part_2_1718000000000.zip"
  // The entries the element can name: "songs/abc123.nkm" for a bundle, or
  // "songs/abc123/abc123.mid" for a raw file of a level-0 part. One for a name without "|";
  // more when the song's name or a file key holds "|", since the reference does not say which
  // "|" separates the song's folder from the file key. The caller takes the one the part holds.
  std::vector<std::string> entries;
};

// Parses "import/parts/<part file>|songs/<name>.nkm" (a bundle) and
// "import/parts/<part file>|songs/<folder>|<file key>" (a raw file of a level-0 part). The error
// is "not a part reference: <text>" for anything else (another folder, a part file that does not
// end in ".zip", an empty, "." or ".." element, a "/" inside a name).
Result<PartReference> ParsePartReference(std::string_view path);

}  // namespace marlin

#endif  // MARLIN_READER_PART_CATALOGUE_H_
