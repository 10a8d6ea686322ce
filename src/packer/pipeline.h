// The pack pipeline: packing workers build each song's payload in parallel (a staged .nkm bundle,
// or the raw files at level 0), and one collecting loop on the caller's thread appends finished
// songs to the current part in the order they finish. The limit is the size of the whole part
// file: the loop writes the part before a song that would take it past the limit, and that song
// starts the next part. A song too large for any part goes alone into one of its own. When the
// system refuses every worker thread, the caller's thread builds the songs itself, one after
// another.
//
// A song whose own files can no longer be read when packing reaches them (they changed since the
// scan) is left out of its part and reported, and the others go on. A song whose encoder cannot
// get its memory beside the other workers' encoders is built again with the memory to itself.
#ifndef MARLIN_PACKER_PIPELINE_H_
#define MARLIN_PACKER_PIPELINE_H_

#include <lzma.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "packer/part_writer.h"
#include "parser/song_metadata.h"

namespace marlin {

// The part size a run gets when it asks for none.
inline constexpr int64_t kDefaultPartSizeMb = 500;
inline constexpr int64_t kDefaultMaxChunkSizeBytes = kDefaultPartSizeMb << 20;

// (part number, song code, bytes processed, songs done, songs total), once per finished song.
using PackProgressFn =
    std::function<void(int part, const std::string& code, int64_t bytes, int done, int total)>;

// A part that was written and published under its final name.
struct WrittenPart {
  std::string path;
  int songs = 0;
  int64_t bytes = 0;       // the file's size
  int64_t song_bytes = 0;  // the source files' bytes of its songs
  // The code of the part's one song when that song alone makes the part larger than the limit;
  // empty for a part within the limit.
  std::string oversized_song;
};

struct PackOptions {
  std::string output_dir;
  // Already normalised by the caller (see NormalizePackRequest): a positive part size, the
  // workers the level allows, a level from 0 (raw files) to 22. The part size is the most bytes a
  // part file may have, all of it counted (catalogue, headers, central directory); only a part
  // holding one song that is larger by itself has more.
  int64_t max_chunk_size_bytes = kDefaultMaxChunkSizeBytes;
  int threads = 1;
  int compress_level = 1;
  PackProgressFn on_progress;
  // Once per part, after it is published.
  std::function<void(const WrittenPart&)> on_part;
  // Once per song left out because its own files could not be read when packing reached them
  // (kErrSongFilesUnreadable, with the cause): the song is in no part, and counts as done.
  std::function<void(const SongMetadata&, const Error&)> on_song_skipped;
  // Once per song whose encoder could not get its memory beside the other workers' encoders and
  // that was therefore built again with the memory to itself, the other workers waiting.
  std::function<void(const SongMetadata&)> on_retried_alone;
  // A stop request ends the call in order: no further songs, bundles being built abandoned, the
  // part being written and the staging folder removed, finished parts kept; the call then
  // returns kErrPackingStopped.
  std::stop_token stop;
  // The pack time T of the part names, in milliseconds since the epoch; empty: the system clock.
  // Tests set it to make two runs take the same T.
  std::function<int64_t()> now_ms;
  // For tests: every allocation of the workers' encoders goes through it (null: malloc and free).
  const lzma_allocator* encoder_allocator = nullptr;
};

// Packs `songs` into parts. Blocks until every part is written or the first failure; on any
// return the workers have ended and the staging folder is gone. The callbacks of `options` are
// called on the calling thread. A song whose files could not be read is no failure (see
// on_song_skipped); an encoder that cannot get its memory even alone is.
Status PackSongs(const std::vector<SongMetadata>& songs, PackOptions options);

// One song's level-0 payload: the bytes of its files by RawFilesByKey, and its entries in a part.
struct RawPayload {
  int64_t bytes = 0;
  SongEntries entries;
};

// The size of one song's level-0 payload: its files by RawFilesByKey, checked to be there and
// regular, but not read (the part streams them). Errors: "empty file name", and a file that is
// not there or not regular, kErrSongFilesUnreadable: "...: failed to read <path>: <cause>".
Result<RawPayload> RawFilesSize(const SongMetadata& song);

}  // namespace marlin

#endif  // MARLIN_PACKER_PIPELINE_H_
