#include "scanner/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "base/threads.h"
#include "base/work_queue.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/system.h"
#include "scanner/file_keys.h"

namespace marlin {
namespace {

constexpr int kShardCount = 64;
constexpr size_t kShardReserve = 2048;
constexpr size_t kFileQueueCapacity = 10000;

struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, SongSourceFiles> groups;  // guarded by mu
};

constexpr size_t kPathMax = kMaxPathBytes;

struct DirEntry {
  std::string path;
  bool is_dir;
};

// The slot of a song file that an extension (with its dot) fills, compared in lower case.
enum class SongSlot { kNone, kMid, kLyr, kCur, kKar, kMp3 };

SongSlot SlotOfExtension(std::string_view ext) {
  if (ext.empty()) return SongSlot::kNone;
  const std::string slot = ToLowerUnicode(ext.substr(1));
  if (slot == "mid" || slot == "midi") return SongSlot::kMid;
  if (slot == "lyr") return SongSlot::kLyr;
  if (slot == "cur") return SongSlot::kCur;
  if (slot == "kar") return SongSlot::kKar;
  if (slot == "mp3") return SongSlot::kMp3;
  return SongSlot::kNone;
}

// True when the grouping would file an entry of this name into a song: only such entries are
// reported when they are left out, so a stray socket or a deep cover picture stays quiet.
bool IsSongFileName(std::string_view name) {
  const std::string_view ext = PathExtension(name);
  return SlotOfExtension(ext) != SongSlot::kNone &&
         !NormalizeSongBaseName(name.substr(0, name.size() - ext.size())).empty();
}

std::string PathTooLong(size_t length) {
  return fmt::format("path too long ({} bytes, the limit is {})",
                     GroupThousands(static_cast<int64_t>(length)),
                     GroupThousands(static_cast<int64_t>(kPathMax - 1)));
}

std::string SystemText(const Error& e) {
  return e.sys_errno() != 0 ? Error::FromErrno(e.sys_errno()).message() : e.message();
}

// `dir`/`name`, with one separator between them.
std::string ChildPath(const std::string& dir, const char* name) {
  std::string path;
  path.reserve(dir.size() + 1 + std::strlen(name));
  path.append(dir);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// What a listed entry is, as far as the walk needs to know.
struct EntryKind {
  FileKind type = FileKind::kUnknown;  // for a link, its target's
  bool through_link = false;
  bool left_out = false;  // it cannot be examined, or it is a link to a folder
  std::string problem;    // when left out: the reason to report, or empty to say nothing
};

EntryKind LeftOut(std::string problem) {
  EntryKind kind;
  kind.left_out = true;
  kind.problem = std::move(problem);
  return kind;
}

// The kind of the link `name` in `folder` is its target's. A link to a folder is left out
// quietly: walking it could loop or repeat the tree.
EntryKind FollowLink(const Folder& folder, const std::string& name) {
  const Result<FileInfo> st = folder.Stat(name, /*follow_links=*/true);
  if (!st.ok()) {
    const int err = st.error().sys_errno();
    return LeftOut(err == ENOENT || err == ENOTDIR
                       ? std::string("broken link (its target does not exist)")
                       : fmt::format("cannot follow link: {}", SystemText(st.error())));
  }
  if (st->kind == FileKind::kDirectory) return LeftOut("");
  EntryKind kind;
  kind.type = st->kind;
  kind.through_link = true;
  return kind;
}

// The kind of the entry `name` in `folder`. The listing's kind decides where the file system
// fills it in, so a regular file or a folder costs no stat; links and entries of unknown kind are
// examined with a stat that never opens them.
EntryKind ExamineEntry(const Folder& folder, const std::string& name, FileKind listed) {
  EntryKind kind;
  kind.type = listed;
  if (kind.type == FileKind::kUnknown) {
    const Result<FileInfo> st = folder.Stat(name);
    if (!st.ok()) {
      // An entry removed since the listing is simply gone.
      return LeftOut(st.error().sys_errno() == ENOENT
                         ? std::string()
                         : fmt::format("cannot examine entry: {}", SystemText(st.error())));
    }
    kind.type = st->kind;
  }
  return kind.type == FileKind::kLink ? FollowLink(folder, name) : kind;
}

std::string NotRegularFile(const EntryKind& kind) {
  return kind.through_link
             ? fmt::format("not a regular file (link to a {})", FileKindName(kind.type))
             : fmt::format("not a regular file ({})", FileKindName(kind.type));
}

// Sorts the listed entry `name` of `folder`: a folder to walk or a file to group goes to
// `entries`, anything else is left out. A folder left out is always reported, as all that is in
// it is lost; any other entry only when it has a song file's name.
void AddEntry(const Folder& folder, const std::string& dir, const char* name, FileKind listed,
              std::vector<DirEntry>& entries, std::vector<ScanSkip>& skips) {
  std::string path = ChildPath(dir, name);
  const EntryKind kind = ExamineEntry(folder, name, listed);
  const bool is_dir = !kind.left_out && kind.type == FileKind::kDirectory;
  std::string reason;
  if (kind.left_out) {
    reason = kind.problem;
  } else if (kind.type == FileKind::kDirectory || kind.type == FileKind::kRegular) {
    if (path.size() < kPathMax) return entries.push_back({std::move(path), is_dir});
    reason = PathTooLong(path.size());
  } else {
    reason = NotRegularFile(kind);
  }
  if (!reason.empty() && (is_dir || IsSongFileName(name))) {
    skips.push_back({std::move(path), std::move(reason)});
  }
}

// Lists `dir`, appending its subdirectories and files to `entries` and what it leaves out to
// `skips`. A directory that cannot be opened or read yields no entries (a partial listing is never
// used) and one skip for itself.
void ListDirectory(const std::string& dir, std::vector<DirEntry>& entries,
                   std::vector<ScanSkip>& skips) {
  const size_t first_entry = entries.size();
  const size_t first_skip = skips.size();
  const Result<Folder> folder = Folder::Open(dir);
  Status listed = folder.ok() ? OkStatus() : Status(folder.error());
  if (folder.ok()) {
    listed = folder->ForEachEntry([&](const char* name, FileKind kind) {
      AddEntry(*folder, dir, name, kind, entries, skips);
    });
  }
  if (!listed.ok()) {
    entries.resize(first_entry);
    skips.resize(first_skip);
    skips.push_back({dir, fmt::format("cannot list folder: {}", SystemText(listed.error()))});
  }
}

// The root as the walkers use it: lexically cleaned, without a trailing separator.
std::string CleanRoot(const std::string& root) {
  std::string clean = FromFsPath(ToFsPath(root).lexically_normal());
  // A drive's root ("C:/") keeps its separator: "C:" alone is the drive's current folder.
  while (clean.size() > 1 && clean.back() == '/' && !(clean.size() == 3 && clean[1] == ':')) {
    clean.pop_back();
  }
  return clean.empty() ? std::string(".") : clean;
}

// Why `root` cannot be scanned, if it cannot.
std::optional<Error> RootError(const std::string& root) {
  const Result<FileInfo> st = StatPath(root);
  if (!st.ok()) return st.error();
  if (st->kind != FileKind::kDirectory) {
    return Error(fmt::format("selected path is not a directory: {}", root));
  }
  return std::nullopt;
}

void Report(const ScanProgressFn& progress, ScanProgress::Stage stage, int64_t files,
            int64_t groups) {
  if (progress) progress(ScanProgress{stage, files, groups});
}

// What the walker and grouping threads share. Walkers take folders from `dirs` and put the files
// they find in `files`; the groupers file those under their song keys in `shards`.
struct ScanState {
  ScanState(const ScanProgressFn& progress, std::vector<ScanSkip>* skipped)
      : shards(kShardCount), progress(progress), skipped(skipped) {
    for (Shard& s : shards) s.groups.reserve(kShardReserve);
  }

  // The directory queue grows without bound: walkers are its only consumers, so a bounded
  // queue could leave every walker waiting to enqueue a subdirectory, and the scan would hang.
  WorkQueue<std::string> dirs;
  WorkQueue<std::string> files{kFileQueueCapacity};
  std::atomic<int64_t> pending_dirs{1};  // folders queued or being listed; the root to begin
  std::atomic<int64_t> file_count{0};    // files filed under a song key
  std::vector<Shard> shards;
  const ScanProgressFn& progress;
  std::mutex skipped_mu;
  std::vector<ScanSkip>* skipped;  // guarded by skipped_mu; may be null
};

void GroupFile(ScanState& scan, std::string path);

// A walker: lists folders until none is left, queueing the subfolders to walk and the files to
// group, or filing them itself when `group_too` (no grouping thread could be started). Whoever
// finishes the last pending folder closes the folder queue.
void RunWalker(ScanState& scan, bool group_too) {
  std::vector<DirEntry> entries;
  std::vector<ScanSkip> skips;
  while (auto dir = scan.dirs.Pop()) {
    entries.clear();
    skips.clear();
    ListDirectory(*dir, entries, skips);
    for (DirEntry& e : entries) {
      if (e.is_dir) {
        scan.pending_dirs.fetch_add(1);
        (void)scan.dirs.Push(std::move(e.path));
      } else if (group_too) {
        GroupFile(scan, std::move(e.path));
      } else {
        (void)scan.files.Push(std::move(e.path));
      }
    }
    if (!skips.empty() && scan.skipped != nullptr) {
      std::lock_guard lock(scan.skipped_mu);
      std::move(skips.begin(), skips.end(), std::back_inserter(*scan.skipped));
    }
    if (scan.pending_dirs.fetch_sub(1) == 1) scan.dirs.Close();
  }
}

// The field of `group` that a file of `slot` fills, or null for kNone.
std::string* SlotPath(SongSourceFiles& group, SongSlot slot) {
  switch (slot) {
    case SongSlot::kMid:
      return &group.mid_path;
    case SongSlot::kLyr:
      return &group.lyr_path;
    case SongSlot::kCur:
      return &group.cur_path;
    case SongSlot::kKar:
      return &group.kar_path;
    case SongSlot::kMp3:
      return &group.mp3_path;
    case SongSlot::kNone:
      break;
  }
  return nullptr;
}

// Files `path` under its song key, creating the group if needed; a file that fills no slot still
// makes the group. Returns false, filing nothing, when the name has no song key.
bool FileUnderKey(std::string path, std::vector<Shard>& shards) {
  const std::string_view base = FinalPathElement(path);
  const std::string_view ext = PathExtension(base);
  const std::string key = NormalizeSongBaseName(base.substr(0, base.size() - ext.size()));
  if (key.empty()) return false;
  const SongSlot slot = SlotOfExtension(ext);
  Shard& shard = shards[ShardOfKey(key)];
  std::lock_guard lock(shard.mu);
  auto [it, inserted] = shard.groups.try_emplace(key);
  if (inserted) it->second.base_name = key;
  if (std::string* slot_path = SlotPath(it->second, slot)) *slot_path = std::move(path);
  return true;
}

// Files one path the walkers found, reporting every kScanProgressEvery files.
void GroupFile(ScanState& scan, std::string path) {
  if (!FileUnderKey(std::move(path), scan.shards)) return;
  const int64_t n = scan.file_count.fetch_add(1) + 1;
  if (n % kScanProgressEvery == 0) Report(scan.progress, ScanProgress::Stage::kWalking, n, 0);
}

// A grouping thread: files what the walkers found until the file queue is closed and empty.
void RunGrouper(ScanState& scan) {
  while (auto path = scan.files.Pop()) GroupFile(scan, std::move(*path));
}

// Walks and groups over `scan` with `workers` walkers (the calling thread among them) and
// `workers` grouping threads, as many as the system lets it start. With no grouping thread the
// calling thread walks and files alone.
void WalkAndGroup(ScanState& scan, int workers) {
  std::vector<std::jthread> groupers = StartThreads(workers, [&scan] { RunGrouper(scan); });
  if (groupers.empty()) {
    RunWalker(scan, /*group_too=*/true);
    return;
  }
  {
    std::vector<std::jthread> walkers =
        StartThreads(workers - 1, [&scan] { RunWalker(scan, /*group_too=*/false); });
    RunWalker(scan, /*group_too=*/false);
  }                    // the other walkers are done too
  scan.files.Close();  // the groupers end once the queue is empty
}

// All the groups, shard by shard.
std::vector<SongSourceFiles> CollectGroups(std::vector<Shard>& shards) {
  std::vector<SongSourceFiles> result;
  size_t total = 0;
  for (const Shard& s : shards) total += s.groups.size();
  result.reserve(total);
  for (Shard& s : shards) {
    for (auto& [key, group] : s.groups) result.push_back(std::move(group));
  }
  return result;
}

}  // namespace

uint32_t ShardOfKey(std::string_view key) { return Fnv1a32(key) & (kShardCount - 1); }

Result<std::vector<SongSourceFiles>> ScanDirectory(const std::string& root,
                                                   const ScanProgressFn& progress,
                                                   std::vector<ScanSkip>* skipped) {
  if (std::optional<Error> error = RootError(root)) return *std::move(error);
  Report(progress, ScanProgress::Stage::kStarted, 0, 0);
  ScanState scan(progress, skipped);
  (void)scan.dirs.Push(CleanRoot(root));
  WalkAndGroup(scan, 2 * LogicalProcessors());
  std::vector<SongSourceFiles> result = CollectGroups(scan.shards);
  Report(progress, ScanProgress::Stage::kFinished, scan.file_count.load(),
         static_cast<int64_t>(result.size()));
  return result;
}

}  // namespace marlin
