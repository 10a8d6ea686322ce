// The two name keys used throughout the program. The file-name key is the last path element,
// trimmed and lower-cased; it is also a file's entry name inside a song bundle. The song key is
// the same with known extensions stripped: files of one song share it wherever they lie.
#ifndef MARLIN_SCANNER_FILE_KEYS_H_
#define MARLIN_SCANNER_FILE_KEYS_H_

#include <string>
#include <string_view>

namespace marlin {

// The text after the last "/" or "\" (trailing separators ignored, a leading drive name such as
// "C:" dropped).
std::string_view FinalPathElement(std::string_view path);

// The text from the last "." of `element` to its end, the dot included; empty without a dot.
std::string_view PathExtension(std::string_view element);

// True for the 13 extensions the song key strips (".cur", ".kar", ".lyr", ".mid", ".midi",
// ".mp3", ".mp4", ".nkm", ".nkr", ".ogg", ".txz", ".xz", ".zst"), compared in lower case.
bool IsKnownExtension(std::string_view extension);

// File-name key: trimmed, final element, Unicode lower case. Pure; thread-safe.
std::string NormalizeFileName(std::string_view name);

// Song key: final element with known extensions stripped repeatedly from its end, lower-cased
// and trimmed. Pure; thread-safe.
std::string NormalizeSongBaseName(std::string_view name);

}  // namespace marlin

#endif  // MARLIN_SCANNER_FILE_KEYS_H_
