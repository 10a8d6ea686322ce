/*
 * Turns the window's settings into a JSON file and back, and works out the paths that go with
 * them. Loading reads the bytes under a size limit, parses them, then passes each member through a
 * small reader that returns an empty string for success or absence and a reason otherwise; the
 * first reason fails the load. Saving goes through temp file, write, sync, close and rename, each
 * step run only when those before it succeeded. The calls share no state in memory.
 */
#include "app/window_settings.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/files.h"
#include "platform/system.h"

namespace marlin {
namespace {

// Reads one member into `out` when it is there; an error text when it is of the wrong kind.
std::string ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  if (!j.contains(key)) return {};
  if (!j[key].is_string()) return fmt::format("\"{}\" is not text", key);
  out = j[key].get<std::string>();
  return {};
}

// Both limits are inclusive. A number written with a fraction is refused even when its value is
// whole, so 5.0 fails like 1.5. `out` changes on success only.
std::string ReadNumber(const nlohmann::json& j, const char* key, int64_t low, int64_t high,
                       int64_t& out) {
  if (!j.contains(key)) return {};
  const nlohmann::json& v = j[key];
  // The kind is tested first because get<int64_t>() throws on text. An unsigned number past the
  // int64_t range turns negative there (2^64 - 1 becomes -1), so the last test also compares it
  // unsigned with `high`.
  if (!v.is_number_integer() || v.get<int64_t>() < low || v.get<int64_t>() > high ||
      (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(high))) {
    return fmt::format("\"{}\" is not a whole number from {} to {}", key, low, high);
  }
  out = v.get<int64_t>();
  return {};
}

std::string ReadFlag(const nlohmann::json& j, const char* key, bool& out) {
  if (!j.contains(key)) return {};
  if (!j[key].is_boolean()) return fmt::format("\"{}\" is not true or false", key);
  out = j[key].get<bool>();
  return {};
}

}  // namespace

std::string WindowSettingsPath() {
  const std::string base = UserConfigFolder();
  if (base.empty()) return {};
  return base + "/marlin-bundler/settings.json";
}

Result<WindowSettings> LoadWindowSettings(const std::string& path) {
  // The parser reports bad JSON as a discarded value, but running out of memory as an exception,
  // which must not reach the window's callbacks.
  try {
    Result<Bytes> bytes = ReadFileBytes(path, kMaxWindowSettingsBytes);
    if (!bytes.ok()) return bytes.error();
    const nlohmann::json j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr,
                                                   /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
      return Error(fmt::format("settings file {} is not a JSON object", path));
    }
    WindowSettings s;
    // The braces run all the readers, in this order, before the loop looks at a result. With both
    // "workers" and "level" out of range the error names "workers", and the partly filled `s` is
    // dropped.
    for (const std::string& problem : {
             ReadText(j, "inputDir", s.input_dir),
             ReadText(j, "outputDir", s.output_dir),
             ReadNumber(j, "partSizeMB", 1, 1 << 20, s.part_size_mb),
             ReadNumber(j, "workers", 0, 1024, s.workers),
             ReadNumber(j, "level", 0, 22, s.level),
             ReadFlag(j, "verify", s.verify),
         }) {
      if (!problem.empty()) return Error(fmt::format("settings file {}: {}", path, problem));
    }
    return s;
  } catch (const std::exception& e) {
    return Error(fmt::format("settings file {} could not be read: {}", path, e.what()));
  }
}

Status SaveWindowSettings(const std::string& path, const WindowSettings& settings) {
  const std::filesystem::path folder = ToFsPath(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return PathError("mkdir", FromFsPath(folder), ec.value());
  // Only the user's: the file names the folders they work with.
  MakeFolderPrivate(FromFsPath(folder));

  const nlohmann::ordered_json j = {{"inputDir", settings.input_dir},
                                    {"outputDir", settings.output_dir},
                                    {"partSizeMB", settings.part_size_mb},
                                    {"workers", settings.workers},
                                    {"level", settings.level},
                                    {"verify", settings.verify}};
  // By default dump() throws on text that is not valid UTF-8, which a folder name can be;
  // `replace` writes U+FFFD for the bad bytes instead.
  const std::string text =
      j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  std::string temp;
  auto created = CreateTempFile(path + ".", temp);
  if (!created.ok()) return Error::Wrap("failed to save the settings", created.error());
  ScopedFd fd = std::move(created).value();
  Status written = WriteAll(fd.get(), AsBytes(text));
  // After a failed write the sync is skipped, so `written` keeps the first error.
  if (Status s = written.ok() ? SyncFile(fd.get()) : OkStatus(); !s.ok()) {
    written = Error::Wrap("fsync " + temp, s.error());
  }
  if (written.ok()) written = fd.Close();
  // The old settings stay in place until the new file is written, synced and closed without error.
  if (written.ok()) written = RenameReplacing(temp, path);
  if (!written.ok()) {
    (void)fd.Close();
    (void)RemoveFile(temp);
    return Error::Wrap("failed to save the settings", written.error());
  }
  return OkStatus();
}

std::string ExpandHomeFolder(const std::string& path) {
  // "~\" is "~/" where '\' separates folders (Windows).
  if (path != "~" && PathFromUser(path.substr(0, 2)) != "~/") return path;
  // The separator stays with the rest: "~/a" with home "/home/u" gives "/home/u" + "/a", and "~"
  // adds nothing.
  const std::string home = HomeFolder();
  if (home.empty()) return path;
  return home + path.substr(1);
}

}  // namespace marlin
