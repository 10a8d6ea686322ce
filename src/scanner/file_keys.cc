/*
 * Turns file names or paths into lowercase keys. Both normalizers trim outer space, then keep the
 * last path element, accepting either slash on any platform. The song variant also strips known
 * extensions, so files differing only in those share a key.
 */
#include "scanner/file_keys.h"

#include <array>

#include "base/text.h"

namespace marlin {

std::string_view FinalPathElement(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    // Without this, "C:song.mid" would keep its drive, as no separator follows the colon.
    path.remove_prefix(2);
  }
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view PathExtension(std::string_view element) {
  const size_t dot = element.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : element.substr(dot);
}

bool IsKnownExtension(std::string_view extension) {
  static constexpr std::array<std::string_view, 13> kKnown = {
      ".cur", ".kar", ".lyr", ".mid", ".midi", ".mp3", ".mp4",
      ".nkm", ".nkr", ".ogg", ".txz", ".xz",   ".zst"};
  // The longest known extension, ".midi", has five characters, so longer ones skip the lowercase
  // copy.
  if (extension.size() > 5) return false;
  const std::string lower = ToLowerAscii(extension);
  for (std::string_view known : kKnown) {
    if (lower == known) return true;
  }
  return false;
}

std::string NormalizeFileName(std::string_view name) {
  name = TrimUnicodeSpace(name);
  if (name.empty()) return std::string();
  return ToLowerUnicode(FinalPathElement(name));
}

std::string NormalizeSongBaseName(std::string_view name) {
  name = TrimUnicodeSpace(name);
  if (name.empty()) return std::string();
  std::string_view element = FinalPathElement(name);
  // Strips repeatedly: "v1.2.MID.zst" loses ".zst", then ".MID", and stops at the unknown ".2",
  // leaving "v1.2". A bare ".mp3" ends up empty.
  for (;;) {
    const std::string_view ext = PathExtension(element);
    if (ext.empty() || !IsKnownExtension(ext)) break;
    element.remove_suffix(ext.size());
  }
  // Trims again because "Song .mp3" leaves "Song " once its extension is gone.
  return std::string(TrimUnicodeSpace(ToLowerUnicode(element)));
}

}  // namespace marlin
