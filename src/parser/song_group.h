// Validation of one song group: which kind of song it is, its catalogue texts and its files.
#ifndef MARLIN_PARSER_SONG_GROUP_H_
#define MARLIN_PARSER_SONG_GROUP_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "parser/song_metadata.h"
#include "scanner/song_source.h"

namespace marlin {

// The cause wrapped when an NCN song's lyrics cannot be read: "corrupt lyrics file: <reason>".
extern const Error kErrCorruptLyrics;

// Decides the song kind (NCN: MIDI + lyrics + cursor; else KAR, plain MIDI or MP3, in that
// order) and builds its record. Errors: "incomplete NCN: missing .cur or .lyr or .mid" when
// exactly one of lyrics and cursor is present, "corrupt lyrics file: <reason>", and
// "unsupported file format". Keeps no state; safe to call from many threads.
Result<SongMetadata> ProcessSongGroup(const SongSourceFiles& group);

// Why ProcessSongGroup refused `group` with `error`, in words its owner can act on: which file
// the song lacks, or why its lyrics cannot be read.
std::string DescribeRejection(const SongSourceFiles& group, const Error& error);

// The paths of the group's files, in the order .mid, .lyr, .cur, .kar, .mp3.
std::vector<std::string> GroupFilePaths(const SongSourceFiles& group);

// A file of a song, streamed from `path` later, with the size it has now (0 when that cannot be
// read).
SongFileSource CreateFileSource(const std::string& path);

}  // namespace marlin

#endif  // MARLIN_PARSER_SONG_GROUP_H_
