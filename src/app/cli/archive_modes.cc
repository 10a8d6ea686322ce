#include "app/cli/archive_modes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

#include "app/cli/exit_status.h"
#include "app/run_reporter.h"
#include "base/text.h"
#include "packer/compression.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/system.h"
#include "prepack/section.h"
#include "reader/bundle_reader.h"
#include "reader/part_check.h"
#include "reader/part_extract.h"

namespace marlin {
namespace {

// One line in one write, so that a line logged from another thread (a stop request) never lands
// inside it.
void PrintLine(std::string_view line) {
  const std::string out = fmt::format("{}\n", line);
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// A failure that ends the mode: on standard error, as a packing run's failure is.
int Failed(const std::string& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "marlin-bundler: %s\n", error.c_str());
  return kExitFailed;
}

// The error of opening `path` to read it, or nullopt when it can be read: a part that is there
// but cannot be opened (no permission, an I/O error) is a failure to read it, not damage.
std::optional<std::string> OpenError(const std::string& path) {
  auto opened = OpenRegularFile(path);
  if (!opened.ok()) return opened.error().message();
  return std::nullopt;
}

// A field of a listing line: control characters (tabs and line breaks among them) escaped, so
// one song stays one line and its fields stay apart.
std::string Field(std::string_view text) { return EscapeControlCharacters(text); }

std::string FileName(const std::string& path) { return FromFsPath(ToFsPath(path).filename()); }

// ASCII letters in lower case; every other byte (Thai among them) as it is.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The sort key of a part's file name: (stamp, part number), or nullopt for another name.
std::optional<std::tuple<int64_t, int64_t>> PartOrder(const std::string& name) {
  int64_t part = 0;
  int64_t stamp = 0;
  char tail[8] = {};
  if (std::sscanf(name.c_str(), "part_%" SCNd64 "_%" SCNd64 "%7s", &part, &stamp, tail) != 3)
    return std::nullopt;
  if (std::string_view(tail) != ".zip") return std::nullopt;
  return std::make_tuple(stamp, part);
}

// Lines naming files that -extract found already there, before the rest are only counted.
constexpr int64_t kExistingFilesShown = 20;

// The most a reading thread can hold at once: its xz decoder, a payload held whole and the file it
// decodes to.
constexpr uint64_t kReadingThreadMemory = kBundleDecoderMemoryLimit + 2 * kMaxRestoredFileSize;

}  // namespace

int ReadingThreads(int64_t requested, uint64_t total_memory, bool memory_known) {
  int threads = requested > 0 ? static_cast<int>(std::min<int64_t>(requested, kMaxReadingThreads))
                              : LogicalProcessors();
  if (memory_known) {
    threads = std::min(threads, MaxWorkersForMemory(total_memory, kReadingThreadMemory));
  }
  return std::max(threads, 1);
}

Result<std::vector<std::string>> CollectParts(const std::string& target) {
  const Result<FileInfo> status = StatPath(target);
  if (!status.ok()) return Error(fmt::format("{}: no such file or folder", target));
  if (status->kind != FileKind::kDirectory) {
    if (auto error = OpenError(target)) return Error(*error);
    return std::vector<std::string>{target};
  }
  const std::string prefix = target.ends_with('/') ? target : target + "/";
  std::vector<std::pair<std::tuple<int64_t, int64_t>, std::string>> found;
  Result<Folder> folder = Folder::Open(target);
  Status listed = folder.ok() ? OkStatus() : Status(folder.error());
  if (folder.ok()) {
    listed = folder->ForEachEntry([&](const char* name, FileKind kind) {
      const auto order = PartOrder(name);
      if (!order) return;
      // A link counts as what it leads to.
      if (kind != FileKind::kRegular) {
        const Result<FileInfo> st = folder->Stat(name, /*follow_links=*/true);
        if (!st.ok() || st->kind != FileKind::kRegular) return;
      }
      found.emplace_back(*order, prefix + name);
    });
  }
  if (!listed.ok()) {
    const Error& e = listed.error();
    return Error(
        fmt::format("{}: {}", target,
                    e.sys_errno() != 0 ? Error::FromErrno(e.sys_errno()).message() : e.message()));
  }
  if (found.empty()) return Error(fmt::format("no part_*.zip in {}", target));
  std::sort(found.begin(), found.end());
  std::vector<std::string> parts;
  parts.reserve(found.size());
  for (auto& [order, path] : found) {
    if (auto error = OpenError(path)) return Error(*error);
    parts.push_back(std::move(path));
  }
  return parts;
}

int RunListMode(const std::vector<std::string>& targets, const ListModeOptions& options,
                std::stop_token stop) {
  std::vector<std::string> parts;
  for (const std::string& target : targets) {
    auto found = CollectParts(target);
    if (!found.ok()) return Failed(found.error().message());
    parts.insert(parts.end(), found->begin(), found->end());
  }
  const std::string needle = AsciiLower(options.find);
  const auto wanted = [&needle](const SongRecord& r) {
    return AsciiLower(r.code).find(needle) != std::string::npos ||
           AsciiLower(r.title).find(needle) != std::string::npos ||
           AsciiLower(r.artist).find(needle) != std::string::npos;
  };
  const bool finding = !options.find.empty();
  const bool totals = finding || parts.size() > 1;

  PrintLine(options.long_form ? "part\tcode\ttitle\tartist\ttype"
                              : "part\tcode\ttitle\tartist\ttype\tfiles");
  int64_t all_songs = 0, all_files = 0, all_problems = 0, parts_with_songs = 0;
  for (const std::string& part_path : parts) {
    auto listing = ListPart(part_path, stop,
                            finding ? std::function<bool(const SongRecord&)>(wanted) : nullptr);
    if (!listing.ok()) {  // the file reads, but is no ZIP archive
      PrintLine(fmt::format("{}: {}", FileName(part_path), listing.error().message()));
      ++all_problems;
      continue;
    }
    int64_t files = 0;
    for (const PartSongListing& song : listing->songs) {
      std::string line = fmt::format("{}\t{}\t{}\t{}\t{}", listing->part_file, Field(song.code),
                                     Field(song.title), Field(song.artist), Field(song.type));
      if (!song.sub_type.empty()) line += fmt::format(" {}", Field(song.sub_type));
      std::string file_lines;
      if (!options.long_form) line += '\t';
      for (size_t i = 0; i < song.files.size(); ++i) {
        const PartFileListing& f = song.files[i];
        const std::string size =
            f.restored_size ? FormatBytes(static_cast<int64_t>(*f.restored_size)) : "?";
        const std::string text = fmt::format("{} {} {}", Field(f.name), size, f.encoding);
        if (options.long_form) {
          file_lines += fmt::format("\n  {}", text);
        } else {
          line += fmt::format("{}{}", i > 0 ? ", " : "", text);
        }
      }
      files += static_cast<int64_t>(song.files.size());
      PrintLine(line + file_lines);
    }
    for (const std::string& problem : listing->problems) PrintLine(problem);
    all_songs += static_cast<int64_t>(listing->songs.size());
    all_files += files;
    all_problems += static_cast<int64_t>(listing->problems.size());
    if (!listing->songs.empty()) ++parts_with_songs;
    const std::string summary = fmt::format(
        "{}: {} songs, {} files{}", listing->part_file,
        GroupThousands(static_cast<int64_t>(listing->songs.size())), GroupThousands(files),
        listing->problems.empty() ? "" : fmt::format(", {} problems", listing->problems.size()));
    if (listing->stopped) {
      PrintLine(summary + "; stopped before the end");
      return kExitStopped;
    }
    if (!listing->failure.empty()) {
      PrintLine(summary + "; not read to the end");
      return Failed(listing->failure);
    }
    // With -find, a part's line only when it has something to say.
    if (!finding || !listing->songs.empty() || !listing->problems.empty()) PrintLine(summary);
  }
  const std::string problems =
      all_problems == 0 ? "" : fmt::format(", {} problems", GroupThousands(all_problems));
  if (finding) {
    PrintLine(fmt::format("{} songs match \"{}\" in {} of {} parts{}", GroupThousands(all_songs),
                          Field(options.find), GroupThousands(parts_with_songs),
                          GroupThousands(static_cast<int64_t>(parts.size())), problems));
  } else if (totals) {
    PrintLine(fmt::format("{} parts: {} songs, {} files{}",
                          GroupThousands(static_cast<int64_t>(parts.size())),
                          GroupThousands(all_songs), GroupThousands(all_files), problems));
  }
  return all_problems == 0 ? kExitOk : kExitDamaged;
}

int RunVerifyMode(const std::string& target, const std::string& source_dir, int64_t threads,
                  std::stop_token stop) {
  auto parts = CollectParts(target);
  if (!parts.ok()) return Failed(parts.error().message());
  VerifyOptions options;
  options.source_dir = source_dir;
  const MemoryInfo memory = SystemTotalMemoryBytes();
  options.threads = ReadingThreads(threads, memory.total_bytes, memory.known);
  options.stop = std::move(stop);
  options.on_problem = [](const VerifyProblem& problem) { PrintLine(problem.text); };
  const VerifyReport report = VerifyParts(*parts, options);
  std::string summary = fmt::format("Verified {} parts ({}): {} songs, {} files",
                                    GroupThousands(report.parts), FormatBytes(report.bytes),
                                    GroupThousands(report.songs), GroupThousands(report.files));
  if (!source_dir.empty() && report.source_error.empty()) {
    summary += fmt::format(", against {} source songs", GroupThousands(report.source_songs));
  }
  if (report.stopped) {
    PrintLine(summary + "; stopped before the end");
    return kExitStopped;
  }
  if (report.ok()) {
    PrintLine(summary + ": everything checks out");
    return kExitOk;
  }
  const int64_t problems = report.damaged + report.differs + report.missing + report.failed;
  if (problems > 0) {
    PrintLine(fmt::format("{}; problems: {}", summary, report.ProblemCounts()));
  }
  if (!report.source_error.empty()) {
    if (problems == 0) PrintLine(summary);
    Failed(report.source_error);
    if (report.damaged == 0) return kExitFailed;
  }
  if (report.damaged > 0) return kExitDamaged;
  // What could not be read here (out of memory, a read error) leaves the check unfinished: a
  // failure, not a finding about the parts.
  if (report.failed > 0) {
    return Failed(fmt::format(
        "{} part(s) or song(s) could not be read on this machine (listed above)", report.failed));
  }
  return kExitDiffers;
}

int RunExtractMode(const std::string& part_path, const std::string& output_dir, bool force,
                   int64_t threads, std::stop_token stop) {
  if (auto error = OpenError(part_path)) return Failed(*error);
  ExtractOptions options;
  options.force = force;
  const MemoryInfo memory = SystemTotalMemoryBytes();
  options.threads = ReadingThreads(threads, memory.total_bytes, memory.known);
  options.stop = std::move(stop);
  // Files already there come one line each up to a point, then as a count: a second extraction
  // into the same folder would otherwise print every file of the part.
  int64_t existing = 0;
  options.on_problem = [&existing](const std::string& line) {
    if (line.ends_with(kExistsProblem) && ++existing > kExistingFilesShown) return;
    PrintLine(line);
  };
  options.on_notice = [](const std::string& line) { PrintLine(line); };
  const ExtractReport report = ExtractPart(part_path, output_dir, options);
  if (existing > kExistingFilesShown) {
    PrintLine(fmt::format("… and {} more files already there (use -force to replace them)",
                          GroupThousands(existing - kExistingFilesShown)));
  }
  std::string summary = fmt::format("Extracted {} songs, {} files ({}) into {}",
                                    GroupThousands(report.songs), GroupThousands(report.files),
                                    FormatBytes(static_cast<int64_t>(report.bytes)), output_dir);
  if (report.stopped) {
    PrintLine(summary + "; stopped before the end");
    return kExitStopped;
  }
  if (report.problems == 0) {
    PrintLine(summary);
    return kExitOk;
  }
  PrintLine(fmt::format("{}; {} problems", summary, report.problems));
  if (report.damaged > 0) return kExitDamaged;
  // A part that is whole but could not be written out in full (files in the way, a folder that
  // cannot be made) is a failure of the extraction, not damage.
  return Failed(fmt::format("{} file(s) or folder(s) could not be written into {} (listed above)",
                            report.problems, output_dir));
}

}  // namespace marlin
