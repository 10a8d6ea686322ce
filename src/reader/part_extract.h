// Extracting a part: every song's original files written back into a folder, one subfolder per
// song. A bundle "songs/<stem>.nkm" gives the files of its tar archive, with MIDI, lyrics and
// cursor payloads decoded to the original files (MIDI rebuilt: equal in meaning, not byte for
// byte); the raw files "songs/<stem>/<file key>" of a level-0 part are written as they are. Each
// file lands at <out_dir>/<stem>/<file name>.
//
// Safety, whatever the part holds:
//   - Nothing is written outside `out_dir`. The stem and every file name must be one plain path
//     element (not empty, ".", "..", and without "/" or NUL). Everything is opened relative to
//     the folders' descriptors without following links: a symbolic link standing where a song
//     folder or a file goes is refused, even with `force`, and nothing is written through it.
//   - No half-written file ever carries a final name. Each file is written to a temporary name
//     in its song folder (".<name>.part-XXXXXX", created exclusively) and renamed only when it
//     is complete and checked: for a level-0 file, once its ZIP entry's size and CRC-32 are
//     verified; for a bundle, once the whole bundle has been read and verified (ZIP CRC-32, xz
//     check, tar end marker), so a damaged bundle leaves no file of its song at all. Temporary
//     files are removed on every error and on a stop. What an extraction that was killed left
//     under such names is removed by the next extraction of its part into `out_dir`, before
//     anything is written: regular files whose names have exactly that form, in the folders of
//     the part's songs (not through links), and nothing else.
//   - An existing file is kept unless `force` is set; `force` replaces regular files only, by
//     renaming over them (atomic).
//   - Memory stays small: raw payloads are streamed to disk; only a transformed MIDI, lyrics or
//     cursor payload is held whole for decoding, bounded by kMaxRestoredFileSize.
//
// A damaged part is extracted as far as it reads: every problem (an entry the ZIP reader refused,
// a damaged bundle, a payload that does not decode, a file in the way) is reported as one line
// and counted, and the other files and songs go on. A bundle holding two files of one name is
// written as a level-0 part would hold the song: the later file wins, silently (when the later
// one cannot be written, neither is). A bundle of more than kMaxBundleFiles files is damaged.
//
// Files get mode 0666 less the umask, and a bundle file gets the modification time its tar
// header records. A song folder made for a song of which nothing was written is removed again.
//
// Problem lines (names with control characters escaped):
//   "<stem>/<name>: exists (use -force to overwrite)" (kExistsProblem)
//   "<stem>/<name>: is a symbolic link, not followed"
//   "<stem>/<name>: is not a regular file"
//   "<stem>: is a symbolic link, not followed", "<stem>: exists and is not a folder"
//   "<stem>: <bundle or ZIP entry error> (no file of the song extracted)", among them
//     "<stem>: bundle holds more than 4,096 files (no file of the song extracted)"
//   "<stem>/<name>: <decoder or write error>"
//   "entry \"<name>\": <reason>" for each entry the ZIP reader refused
//   "entry \"<name>\": song name \"<stem>\" is not a single path element; skipped"
//   "entry \"<name>\": not a song file of a part; skipped"
//   "<stem>: a bundle and raw files of the same song; only the bundle is extracted"
//   when nothing can be extracted at all, the ZIP reader's error ("open <part>: ...", "not a ZIP
//   archive: ...") or "mkdir <out_dir>: ..." / "open <out_dir>: ...".
// Separate calls may run at once on different parts, but not into one output folder when the
// parts share a song: each would take the other's temporary files for leftovers.
#ifndef MARLIN_READER_PART_EXTRACT_H_
#define MARLIN_READER_PART_EXTRACT_H_

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace marlin {

// The end of the problem line for a file that is already there.
inline constexpr std::string_view kExistsProblem = ": exists (use -force to overwrite)";

struct ExtractOptions {
  bool force = false;  // replace existing regular files
  // Songs extracted at once; 0: one per logical processor. With more than one, problems and
  // songs are reported in the order they are met, which is not the part's order.
  int threads = 1;
  std::stop_token stop;  // checked between files and while data is copied
  // Called once per problem with its line (see above), as it is found, from one thread at a
  // time.
  std::function<void(const std::string& line)> on_problem;
  // Called at most once, before the songs are extracted, when leftovers of an earlier extraction
  // were removed: "Removed <n> unfinished file(s) left in the song folders by an interrupted
  // extraction". Not a problem, and not counted as one.
  std::function<void(const std::string& line)> on_notice;
  // Called once per song of the part, after its last file, with the files written for it.
  std::function<void(const std::string& stem, int64_t files_written)> on_song;
};

struct ExtractReport {
  int64_t songs = 0;     // songs of which at least one file was written
  int64_t files = 0;     // files written under their final names
  uint64_t bytes = 0;    // their total size
  int64_t problems = 0;  // lines given to on_problem
  // Of those, the ones about the part itself (a refused entry, a damaged bundle, a payload that
  // does not decode); the others are about the output folder (a file in the way, a write error).
  int64_t damaged = 0;
  bool stopped = false;  // a stop request ended the extraction early
  // Temporary files of an earlier, interrupted extraction removed from the song folders.
  int64_t leftovers_removed = 0;
};

// Extracts the songs of the part at `part_path` into `out_dir`, which is created (one level) if
// it does not exist. Never fails as a whole: what went wrong is in the report's problems.
ExtractReport ExtractPart(const std::string& part_path, const std::string& out_dir,
                          const ExtractOptions& options);

}  // namespace marlin

#endif  // MARLIN_READER_PART_EXTRACT_H_
