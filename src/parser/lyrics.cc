/*
 * Takes a lyrics file from raw bytes to UTF-8 lines: decoding comes before splitting, and the
 * first step to fail ends the read.
 */
#include "parser/lyrics.h"

#include "parser/windows874.h"
#include "platform/files.h"

namespace marlin {

std::vector<std::string> SplitAtLineBreaks(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Skips the LF of a CR LF pair, which would otherwise add an empty line.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Runs even with nothing left, so callers can count on a first line.
  lines.emplace_back(text.substr(start));
  return lines;
}

Result<std::vector<std::string>> ReadLyricsData(const SongSourceFiles& group) {
  if (group.lyr_path.empty()) return Error("no lyrics available");
  auto data = ReadFileBytes(group.lyr_path);
  if (!data.ok()) return data.error();
  auto text = DecodeWindows874(*data);
  if (!text.ok()) return text.error();
  return SplitAtLineBreaks(*text);
}

}  // namespace marlin
