#include "parser/song_group.h"

#include <sys/stat.h>

#include "base/text.h"
#include "parser/lyrics.h"
#include "scanner/file_keys.h"

namespace marlin {

const Error kErrCorruptLyrics("corrupt lyrics file");

SongFileSource createFileSource(const std::string& path, const Bytes& data,
                                const std::string& fallback_name) {
  SongFileSource f;
  f.Path = path;
  if (!data.empty()) {
    f.Name = NormalizeFileName(path.empty() ? fallback_name : std::string(FinalPathElement(path)));
    f.Data = data;
    f.Size = static_cast<int64_t>(data.size());
    return f;
  }
  struct stat st;
  f.Size = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  f.Name = NormalizeFileName(FinalPathElement(path));
  return f;
}

namespace {

bool Present(const std::string& path, const Bytes& data) {
  return !path.empty() || !data.empty();
}

SongMetadata SingleFileSong(const SongSourceFiles& g, const std::string& path, const Bytes& data,
                            const char* ext, const char* type, const char* sub_type) {
  SongMetadata m;
  m.Code = g.BaseName;
  m.Title = g.BaseName;
  m.Type = type;
  m.SubType = sub_type;
  m.Files.push_back(createFileSource(path, data, g.BaseName + ext));
  m.FileName = m.Files[0].Name;
  m.TotalSize = m.Files[0].Size;
  return m;
}

// Every text of the song in one UTF-8-clean form: the names come from file names, which may
// hold any bytes, and they end up in the catalogue, the part's entry names and the log.
SongMetadata CleanTexts(SongMetadata m) {
  for (std::string* t : {&m.Code, &m.Title, &m.Artist, &m.Key, &m.LyricTitle, &m.FileName}) {
    *t = ToValidUtf8(*t);
  }
  for (SongFileSource& f : m.Files) f.Name = ToValidUtf8(f.Name);
  return m;
}

Result<SongMetadata> BuildSong(const SongSourceFiles& g) {
  const bool has_mid = Present(g.MidPath, g.MidData);
  const bool has_lyr = Present(g.LyrPath, g.LyrData);
  const bool has_cur = Present(g.CurPath, g.CurData);
  if (has_lyr != has_cur) return Error("incomplete NCN: missing .cur or .lyr or .mid");

  if (has_lyr && has_cur && has_mid) {
    auto lines = ReadLyricsData(g);
    if (!lines.ok()) return Error::WrapWithDetail(kErrCorruptLyrics, lines.error());
    const std::vector<std::string>& l = *lines;
    SongMetadata m;
    m.Code = g.BaseName;
    m.Title = TrimUnicodeSpace(l[0]);
    if (l.size() >= 2) m.Artist = TrimUnicodeSpace(l[1]);
    if (l.size() >= 3) m.Key = TrimUnicodeSpace(l[2]);
    int taken = 0;
    for (size_t i = 3; i < l.size() && taken < 3; ++i) {
      const std::string_view t = TrimUnicodeSpace(l[i]);
      if (t.empty()) continue;
      if (taken++ > 0) m.LyricTitle += ' ';
      m.LyricTitle += t;
    }
    m.Type = "MIDI";
    m.SubType = "NCN";
    m.Files.push_back(createFileSource(g.MidPath, g.MidData, g.BaseName + ".mid"));
    m.Files.push_back(createFileSource(g.LyrPath, g.LyrData, g.BaseName + ".lyr"));
    m.Files.push_back(createFileSource(g.CurPath, g.CurData, g.BaseName + ".cur"));
    m.FileName = m.Files[0].Name;
    for (const SongFileSource& f : m.Files) m.TotalSize += f.Size;
    return m;
  }
  if (Present(g.KarPath, g.KarData)) {
    return SingleFileSong(g, g.KarPath, g.KarData, ".kar", "MIDI", "KAR");
  }
  if (has_mid) return SingleFileSong(g, g.MidPath, g.MidData, ".mid", "MIDI", "KMID");
  if (Present(g.Mp3Path, g.Mp3Data)) {
    return SingleFileSong(g, g.Mp3Path, g.Mp3Data, ".mp3", "AUDIO", "MP3");
  }
  return Error("unsupported file format");
}

}  // namespace

Result<SongMetadata> ProcessSongGroup(const SongSourceFiles& g) {
  auto song = BuildSong(g);
  if (!song.ok()) return song;
  return CleanTexts(std::move(song).value());
}

}  // namespace marlin
