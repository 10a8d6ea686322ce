// Looking into finished parts: listing what a part holds, song by song, and verifying parts
// whole, alone or against the source tree they were packed from.
//
// A part is read as the part writer makes it: its ZIP, the tracks database at its root, and per
// row of that database either one bundle "songs/<stem>.nkm" or, at level 0, the song's raw files
// "songs/<stem>/<file key>", which the row's `path` column references. Bundles are streamed out of
// the part and decoded as they are read; only the payloads of MIDI, lyrics and cursor files, which
// are small, are held whole.
#ifndef MARLIN_READER_PART_CHECK_H_
#define MARLIN_READER_PART_CHECK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/tracks_db.h"

namespace marlin {

// One file of a listed song.
struct PartFileListing {
  std::string name;          // the file key: the tar entry's name, or the raw file's name
  uint64_t stored_size = 0;  // the payload as the part holds it
  // The file's size once its payload is decoded; nullopt when the payload cannot be decoded.
  std::optional<uint64_t> restored_size;
  std::string encoding;  // "raw", or the re-encoding's magic ("AXM1", "AXL3", "AXC4", ...)
};

// One row of a part's tracks database and the files its entries hold.
struct PartSongListing {
  int64_t row_id = 0;
  std::string stem;    // the entry's name: songs/<stem>.nkm, or the folder songs/<stem>/
  bool bundle = true;  // false: the song's raw files (a level-0 part)
  std::string code, title, artist, type, sub_type;
  std::vector<PartFileListing> files;  // in the bundle's order, or by file key at level 0
};

struct PartListing {
  std::string part_file;  // the part's file name, "part_1_1718000000000.zip"
  // What could not be read, each one line: the ZIP reader's problems, a damaged database or
  // bundle, a reference to an entry the part does not hold. The songs are listed as far as they
  // could be read.
  std::vector<std::string> problems;
  std::vector<PartSongListing> songs;  // in row (id) order
  // A failure of this machine that cut the listing short (out of memory, a read error): the
  // part may be whole. Empty when there was none.
  std::string failure;
  bool stopped = false;  // the stop request ended the listing early
};

// Lists the part at `part_path`. Decodes every bundle once, one at a time, streaming it out of
// the part; raw files of a level-0 part are not read. Fails only when the part cannot be opened
// as a ZIP archive at all ("open <path>: ...", "not a ZIP archive: ..."); everything else is among
// the listing's problems, or its failure. `stop` ends the listing within one read.
// With `wanted`, only the rows it accepts are listed and their bundles read.
Result<PartListing> ListPart(const std::string& part_path, std::stop_token stop = {},
                             const std::function<bool(const SongRecord&)>& wanted = nullptr);

// One thing verification found wrong.
struct VerifyProblem {
  enum class Kind {
    kDamaged,  // the part itself is wrong or unreadable
    kDiffers,  // the part disagrees with the source tree
    kMissing,  // a source song that no part holds
    // This machine could not read the part (out of memory, a read error): nothing is known to be
    // wrong with the part itself.
    kFailed,
  };
  Kind kind = Kind::kDamaged;
  std::string part_file;  // the part's file name; empty for kMissing
  // One line naming what and where, the part's file name first, for example
  //   "part_1_x.zip: songs/abc.nkm: corrupt xz stream (LZMA_DATA_ERROR)"
  //   "part_1_x.zip: row 12 (abc): references songs/abc.nkm, which the part does not hold"
  //   "part_1_x.zip: songs/abc.nkm: abc.lyr differs from /src/x/abc.lyr"
  //   "not in any part: /src/x/def.kar"
  // Control characters of names are escaped.
  std::string text;
};

// How far a verification has come: the songs (catalogue rows) checked so far and the bytes of
// the parts they take, against the bytes of all the parts.
struct VerifyProgress {
  int64_t songs = 0;
  int64_t bytes = 0;
  int64_t bytes_total = 0;
};

struct VerifyOptions {
  // The source tree to compare with; empty: the parts are only checked in themselves.
  std::string source_dir;
  // Songs checked at once; 0: one per logical processor.
  int threads = 0;
  // Ends the verification early, within one read of a few hundred KiB per thread.
  std::stop_token stop;
  // Called once per problem as it is found, from one thread at a time (never concurrently), on
  // any of the verifying threads. Problems of one part come in row order; the source songs
  // that no part holds come last, sorted by path.
  std::function<void(const VerifyProblem&)> on_problem;
  // Called after each song is checked and after each part, from one thread at a time, like
  // on_problem. The bytes reach bytes_total when every part was read to its end.
  std::function<void(const VerifyProgress&)> on_progress;
};

struct VerifyReport {
  int64_t parts = 0;  // part files looked at
  int64_t songs = 0;  // rows of their databases
  int64_t files = 0;  // song files checked (a bundle's tar entries, a level-0 part's raw files)
  int64_t bytes = 0;  // the part files' sizes
  int64_t source_songs = 0;  // valid songs found in the source tree (0 without one)
  int64_t damaged = 0, differs = 0, missing = 0, failed = 0;  // problems by kind
  bool stopped = false;  // `stop` ended the verification before it was complete
  // An error that prevented the comparison with the source (the tree could not be scanned);
  // empty when there was none.
  std::string source_error;

  bool ok() const {
    return damaged == 0 && differs == 0 && missing == 0 && failed == 0 && !stopped &&
           source_error.empty();
  }
  // The problems by kind for a summary line, e.g. "1 problem(s) in the parts, 2 file(s)
  // differing from the source, 3 source song(s) in no part, 1 failure(s) to read"; empty when
  // there are none.
  std::string ProblemCounts() const;
};

// Verifies every part of `part_paths` whole:
//   - its ZIP structure, and every entry read to its end with its CRC-32 and sizes checked;
//   - its tracks database first: it opens and passes SQLite's integrity check;
//   - every row's references name entries the part holds, and every entry but the database is
//     referenced by a row (at level 0, every file under songs/<stem>/);
//   - every bundle's header, xz stream with its integrity check, and tar archive, and every
//     re-encoded payload in it decodes.
// With `options.source_dir`, the source tree is scanned and validated as the packer does it, and
// each row's song is matched with a source song by the name the part writer gives it ("<code>~
// <hash of its first file's path>" when several songs of one part shared a name, else the plain
// code); every file is compared with its source: raw files, lyrics and cursor files byte for byte
// after decoding, MIDI files by re-encoding the source as the payload is encoded. A file in only
// one of the two is a difference. Source songs that no part holds are reported last.
//
// Songs of a part are verified in parallel on `options.threads` threads; each holds its
// decoder (at most kBundleDecoderMemoryLimit) and a few MB besides. The counts of the report do
// not depend on the number of threads, except when stopped.
VerifyReport VerifyParts(const std::vector<std::string>& part_paths, const VerifyOptions& options);

}  // namespace marlin

#endif  // MARLIN_READER_PART_CHECK_H_
