// What the window remembers between starts: the last source and destination folders and the
// settings of the last run, kept as JSON in $XDG_CONFIG_HOME/marlin-bundler/settings.json
// (~/.config when XDG_CONFIG_HOME is unset or not absolute).
#ifndef MARLIN_APP_WINDOW_SETTINGS_H_
#define MARLIN_APP_WINDOW_SETTINGS_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace marlin {

struct WindowSettings {
  std::string input_dir;
  std::string output_dir;
  int64_t part_size_mb = 500;
  int64_t workers = 0;  // 0: automatic
  int64_t level = 1;
  // Read the new parts back after packing and compare them with the source.
  bool verify = false;

  bool operator==(const WindowSettings&) const = default;
};

// The settings file's path from the environment; empty when neither XDG_CONFIG_HOME nor HOME
// gives an absolute folder.
std::string WindowSettingsPath();

// Reads the settings. A member that is missing keeps its default (a file from before "verify"
// existed reads as verify off); a member of the wrong type, a number out of range, or text that
// is not a JSON object fails the whole file, with the reason ("settings file <path> is not valid
// JSON", "... : \"level\" is not a whole number from 0 to 22", "... : \"verify\" is not true or
// false"). A missing file is "open <path>: No such file or directory"; a file past
// kMaxWindowSettingsBytes (ours are a few hundred bytes) is "<path> is larger than 1048576 bytes"
// and is not read.
inline constexpr uint64_t kMaxWindowSettingsBytes = 1 << 20;
Result<WindowSettings> LoadWindowSettings(const std::string& path);

// Writes the settings atomically: into a new file beside `path`, flushed to disk, then renamed
// over it, so a crash leaves the old file or the new one, never half of one. Creates the folder
// (0700) when it is missing.
Status SaveWindowSettings(const std::string& path, const WindowSettings& settings);

// "~" and "~/..." (on Windows also "~\...") with the home folder ($HOME, else the password
// database; the user's profile folder on Windows); anything else, "~user" included, unchanged.
std::string ExpandHomeFolder(const std::string& path);

}  // namespace marlin

#endif  // MARLIN_APP_WINDOW_SETTINGS_H_
