// Reading a song's lyrics file as text lines.
#ifndef MARLIN_PARSER_LYRICS_H_
#define MARLIN_PARSER_LYRICS_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "scanner/song_source.h"

namespace marlin {

// Splits UTF-8 text into lines: CR LF and lone CR count as LF; every piece is kept, so text
// ending in a line end gives a final empty line and empty text gives one empty line.
std::vector<std::string> SplitAtLineBreaks(std::string_view text);

// The lines of the group's lyrics file at `lyr_path`, decoded from Windows-874. Errors: "no
// lyrics available" without one, or the file's read error unchanged.
Result<std::vector<std::string>> ReadLyricsData(const SongSourceFiles& group);

}  // namespace marlin

#endif  // MARLIN_PARSER_LYRICS_H_
