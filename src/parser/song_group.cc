#include "parser/song_group.h"

#include "base/text.h"
#include "parser/lyrics.h"
#include "platform/files.h"
#include "scanner/file_keys.h"

namespace marlin {

const Error kErrCorruptLyrics("corrupt lyrics file");

SongFileSource CreateFileSource(const std::string& path) {
  SongFileSource f;
  f.path = path;
  const Result<FileInfo> info = StatPath(path);
  f.size = info.ok() ? info->size : 0;
  f.name = NormalizeFileName(FinalPathElement(path));
  return f;
}

namespace {

SongMetadata SingleFileSong(const SongSourceFiles& g, const std::string& path, const char* type,
                            const char* sub_type) {
  SongMetadata m;
  m.code = g.base_name;
  m.title = g.base_name;
  m.type = type;
  m.sub_type = sub_type;
  m.files.reserve(1);
  m.files.push_back(CreateFileSource(path));
  m.file_name = m.files[0].name;
  m.total_size = m.files[0].size;
  return m;
}

// Every text of the song in one UTF-8-clean form: the names come from file names, which may
// hold any bytes, and they end up in the catalogue, the part's entry names and the log. Texts
// that are clean already (nearly all) keep their storage: the song list lives through the run.
SongMetadata CleanTexts(SongMetadata m) {
  auto clean = [](std::string& t) {
    if (!IsValidUtf8(t)) t = ToValidUtf8(t);
  };
  for (std::string* t : {&m.code, &m.title, &m.artist, &m.key, &m.lyric_title, &m.file_name}) {
    clean(*t);
  }
  for (SongFileSource& f : m.files) clean(f.name);
  return m;
}

Result<SongMetadata> BuildSong(const SongSourceFiles& g) {
  const bool has_mid = !g.mid_path.empty();
  const bool has_lyr = !g.lyr_path.empty();
  const bool has_cur = !g.cur_path.empty();
  if (has_lyr != has_cur) return Error("incomplete NCN: missing .cur or .lyr or .mid");

  if (has_lyr && has_cur && has_mid) {
    auto lines = ReadLyricsData(g);
    if (!lines.ok()) return Error::WrapWithDetail(kErrCorruptLyrics, lines.error());
    const std::vector<std::string>& l = *lines;
    SongMetadata m;
    m.code = g.base_name;
    m.title = TrimUnicodeSpace(l[0]);
    if (l.size() >= 2) m.artist = TrimUnicodeSpace(l[1]);
    if (l.size() >= 3) m.key = TrimUnicodeSpace(l[2]);
    // The song list lives through the run: every text and the file list are made at their
    // final size, with no spare capacity and no freed steps between the songs' blocks.
    std::string_view parts[3];
    size_t taken = 0, length = 0;
    for (size_t i = 3; i < l.size() && taken < 3; ++i) {
      const std::string_view t = TrimUnicodeSpace(l[i]);
      if (t.empty()) continue;
      parts[taken++] = t;
      length += t.size() + 1;
    }
    m.lyric_title.reserve(length > 0 ? length - 1 : 0);
    for (size_t i = 0; i < taken; ++i) {
      if (i > 0) m.lyric_title += ' ';
      m.lyric_title += parts[i];
    }
    m.type = "MIDI";
    m.sub_type = "NCN";
    m.files.reserve(3);
    for (const std::string* path : {&g.mid_path, &g.lyr_path, &g.cur_path}) {
      m.files.push_back(CreateFileSource(*path));
    }
    m.file_name = m.files[0].name;
    for (const SongFileSource& f : m.files) m.total_size += f.size;
    return m;
  }
  if (!g.kar_path.empty()) return SingleFileSong(g, g.kar_path, "MIDI", "KAR");
  if (has_mid) return SingleFileSong(g, g.mid_path, "MIDI", "KMID");
  if (!g.mp3_path.empty()) return SingleFileSong(g, g.mp3_path, "AUDIO", "MP3");
  return Error("unsupported file format");
}

}  // namespace

std::string DescribeRejection(const SongSourceFiles& g, const Error& error) {
  if (error.Is(kErrCorruptLyrics)) {
    // "corrupt lyrics file: <why>": the why is what the user can act on.
    std::string_view why = error.message();
    const std::string prefix = kErrCorruptLyrics.message() + ": ";
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    return "the lyrics file (.lyr) cannot be read: " + std::string(why);
  }
  const bool has_lyr = !g.lyr_path.empty();
  const bool has_cur = !g.cur_path.empty();
  if (has_lyr && !has_cur) return "lyrics (.lyr) without a cursor file (.cur)";
  if (has_cur && !has_lyr) return "a cursor file (.cur) without lyrics (.lyr)";
  if (has_lyr && has_cur && g.mid_path.empty()) {
    return "lyrics and cursor files without a MIDI file (.mid)";
  }
  return error.message();
}

std::vector<std::string> GroupFilePaths(const SongSourceFiles& g) {
  std::vector<std::string> paths;
  for (const std::string* p : {&g.mid_path, &g.lyr_path, &g.cur_path, &g.kar_path, &g.mp3_path}) {
    if (!p->empty()) paths.push_back(*p);
  }
  return paths;
}

Result<SongMetadata> ProcessSongGroup(const SongSourceFiles& g) {
  auto song = BuildSong(g);
  if (!song.ok()) return song;
  return CleanTexts(std::move(song).value());
}

}  // namespace marlin
