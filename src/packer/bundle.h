// The .nkm song bundle: the 8 bytes "NKMXZ01\n", then one .xz stream made in this process with
// liblzma, whose content is a ustar archive of the song's files in bundle order. MIDI, karaoke
// MIDI, lyrics and cursor payloads are replaced by their smallest re-encoding first; every other
// file is streamed from disk unchanged, never held in memory whole.
#ifndef MARLIN_PACKER_BUNDLE_H_
#define MARLIN_PACKER_BUNDLE_H_

#include <lzma.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "packer/tar_writer.h"
#include "packer/xz_stream.h"
#include "parser/song_metadata.h"

namespace marlin {

inline constexpr char kNkmMagic[] = "NKMXZ01\n";  // 8 bytes, no terminator written

// The song's name stem for files and folders: the song key of Code, else of file_name, else
// "unknown". Never empty, and never "." or "..", which would name a folder above the song's own
// in a part.
std::string FallbackSongCode(const SongMetadata& song);

// The key of a song file inside its bundle or part: the file-name key of Name, else of the last
// element of Path; empty when neither gives one.
std::string SongFileKey(const SongFileSource& file);

// What a song's own files cause when packing cannot read them: a file gone, replaced by a folder,
// a FIFO or a link to neither, unreadable, or changed in size while it was read, since the scan
// found it. It concerns that one song, which the caller may leave out while the others go on.
// Tell it apart with Is() through any wrapping.
extern const Error kErrSongFilesUnreadable;

// `cause` marked as kErrSongFilesUnreadable: "the song's files could not be read: <cause>".
Error SongFilesUnreadable(const Error& cause);

// A song file made ready for its bundle: `name` is its entry name (SongFileKey); its payload is
// streamed from `path` when that is set, else it is `data` (the chosen re-encoding of a MIDI,
// lyrics or cursor file, read whole); `size` is what the tar entry holds.
struct PreparedSongFile {
  std::string name;
  std::string path;
  Bytes data;
  int64_t size = 0;
};

// Errors that the file at `file.path` causes (it cannot be read, or is not a regular file) are
// kErrSongFilesUnreadable; a file without a name or a path is an error of its own.
Result<PreparedSongFile> PrepareTarEntry(const SongFileSource& file);
// Writes the entry's header and payload. A streamed file that cannot be read, or that no longer
// holds `entry.size` bytes, is kErrSongFilesUnreadable; the tar's own errors pass through.
Status WritePreparedTarEntry(TarWriter& tar, const PreparedSongFile& entry,
                             std::stop_token stop = {});

// The liblzma encoders a bundle is made with. A worker keeps one set from song to song, so that
// their tables are allocated once rather than per song; at the highest level they keep about
// 700 MiB between songs, which Release gives back. Not thread-safe: one thread at a time.
struct SongEncoders {
  // Every allocation goes through `allocator` (null: malloc and free).
  explicit SongEncoders(const lzma_allocator* allocator = nullptr)
      : stream(allocator), trial(allocator) {}
  // Gives back the memory the encoders keep between songs.
  void Release() {
    stream.Release();
    trial.Release();
  }

  XzEncoder stream;  // the bundle's stream
  XzEncoder trial;   // the trial on the tar's first 256 KiB
  XzStoredWriter stored;
};

// How CompressTarWithNkm writes a bundle.
struct NkmOptions {
  // The tar is known to be incompressible (a song that is one .mp3): store it without a trial.
  bool store = false;
  // The tar holds only MIDI, lyrics and cursor data, which xz always makes smaller: a tar larger
  // than the trial's sample is compressed without the trial. A smaller one is compressed in
  // memory either way, and stored when that saves less than 1 %.
  bool compressible = false;
  // The encoders to use; null: the calling thread's own (kept until the thread ends), or, with
  // `allocator`, fresh ones for this bundle.
  SongEncoders* encoders = nullptr;
  // For tests: the allocator of fresh encoders when `encoders` is null.
  const lzma_allocator* allocator = nullptr;
};

// Writes the header and the xz stream of the tar that `fill` writes into `out`, compressed with
// the level's preset (exactly as `xz` with XzArgsForLevel's arguments would) unless that saves
// less than 1 % of the tar, or of its first 256 KiB (unless `options.compressible`), in which case
// the stream stores the tar (see XzStoredWriter). Errors of the encoder and of writing to `out`
// read "xz compression failed:
// ...", except a triggered stop, which is kErrPackingStopped.
using TarFiller = std::function<Status(TarWriter&)>;
Status CompressTarWithNkm(ByteSink& out, int level, const TarFiller& fill,
                          const NkmOptions& options = {});

// Bundles up to this size are held in memory; a larger one is staged as a file as it is written.
inline constexpr size_t kBundleMemoryLimit = 1 << 20;

// A finished bundle: in memory in `data`, or staged as a file at `path`.
struct BundleFile {
  std::string path;  // empty when the bundle is held in `data`
  int64_t size = 0;
  uint32_t tag = 0;  // the random digits of the name: path == StagedBundlePath(dir, song, tag)
  uint32_t crc = 0;  // the CRC-32 of the staged file, as its ZIP entry records it (path only)
  Bytes data;        // the whole bundle, header included, when `path` is empty
};

// Builds the song's bundle with `encoders` (null: the calling thread's own): in memory while it
// fits kBundleMemoryLimit, else as "<code>-<random digits>.nkm" inside `staging_dir`, where
// <code> is FallbackSongCode(song). On failure no bundle file is left. The song's files that
// cannot be read fail it with kErrSongFilesUnreadable, an encoder without memory with
// kErrXzOutOfMemory; a triggered `stop` ends the build early with kErrPackingStopped.
Result<BundleFile> CreateSongBundleFile(const std::string& staging_dir, int level,
                                        const SongMetadata& song, std::stop_token stop = {},
                                        SongEncoders* encoders = nullptr);

// The path of the song's bundle staged in `staging_dir` under `tag`, so that whoever keeps many
// staged bundles needs to keep only their tags.
std::string StagedBundlePath(const std::string& staging_dir, const SongMetadata& song,
                             uint32_t tag);

}  // namespace marlin

#endif  // MARLIN_PACKER_BUNDLE_H_
