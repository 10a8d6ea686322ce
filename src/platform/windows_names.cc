// The names Windows refuses for a file, apart from the system the program runs on, so that a name
// that cannot be restored on Windows is known wherever it is met, and the rule is tested on every
// system.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder.h"

namespace marlin {
namespace {

// NTFS and the Win32 calls take at most this many UTF-16 code units in one element.
constexpr size_t kMaxElementUnits = 255;

// The UTF-16 length of `text`, or nullopt when it is not valid UTF-8 (overlong forms, surrogates
// and code points past U+10FFFF included).
std::optional<size_t> Utf16Length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    constexpr std::array<uint32_t, 5> kLeast = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The device that `name` stands for on Windows, or empty. Windows takes the part before the first
// dot, less trailing spaces, for the device: "con.txt" and "CON .tar.gz" open the console, in
// every folder. COM0 and LPT0 are listed as reserved by Windows' own rules for names, though
// older versions let them be created; they are refused too, so that what is made on one version
// can be restored on another. The superscript digits ¹ ² ³ count as digits in COM and LPT names.
std::string ReservedDevice(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (const char c : base) upper.push_back(AsciiUpper(c));
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return upper;
  }
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    const std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return upper;
    if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") return upper;
  }
  return {};
}

std::string Hex2(uint8_t b) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  return {'0', 'x', kDigits[b >> 4], kDigits[b & 0xF]};
}

}  // namespace

std::optional<std::string> WindowsNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is not a name";
  const std::optional<size_t> units = Utf16Length(name);
  if (!units) return "is not valid UTF-8";
  for (const char c : name) {
    const auto b = static_cast<uint8_t>(c);
    if (b == 0) return "holds a NUL byte";
    if (b < 0x20) return "holds a control character (" + Hex2(b) + "), which Windows refuses";
    if (c == '/') return "holds a '/'";
    if (std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos) {
      return "holds a '" + std::string(1, c) + "', which Windows refuses";
    }
  }
  if (name.back() == '.') return "ends in a dot, which Windows drops";
  if (name.back() == ' ') return "ends in a space, which Windows drops";
  if (const std::string device = ReservedDevice(name); !device.empty()) {
    return "stands for the device " + device + " on Windows";
  }
  if (*units > kMaxElementUnits) {
    return "is longer than " + std::to_string(kMaxElementUnits) +
           " UTF-16 units, the most Windows takes";
  }
  return std::nullopt;
}

}  // namespace marlin
