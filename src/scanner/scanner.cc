#include "scanner/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "base/work_queue.h"
#include "scanner/file_keys.h"

namespace marlin {
namespace {

constexpr int kShardCount = 64;
constexpr size_t kShardReserve = 2048;
constexpr size_t kFileQueueCapacity = 10000;
constexpr int64_t kProgressEvery = 5000;

struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, SongSourceFiles> groups;  // guarded by mu
};

// Paths this long or longer are refused by the system (ENAMETOOLONG) wherever a path is passed.
constexpr size_t kPathMax = PATH_MAX;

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

// 4123 -> "4,123".
std::string GroupThousands(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string PathTooLong(size_t length) {
  return fmt::format("path too long ({} bytes, the limit is {})", GroupThousands(length),
                     GroupThousands(kPathMax - 1));
}

// The name of a d_type that is neither a regular file nor a directory nor a link.
std::string_view KindName(unsigned char type) {
  switch (type) {
    case DT_FIFO:
      return "FIFO";
    case DT_SOCK:
      return "socket";
    case DT_CHR:
      return "character device";
    case DT_BLK:
      return "block device";
    default:
      return "file of unknown kind";
  }
}

std::string SystemError(int errno_value) { return Error::FromErrno(errno_value).message(); }

// Lists `dir`, appending its subdirectories and files to `entries` and what it leaves out to
// `skips`. d_type decides an entry's kind where the file system fills it in, so a regular file
// or a directory costs no stat; links and entries of unknown type are examined with fstatat,
// which never opens them. A directory that cannot be opened or read yields no entries (a partial
// listing is never used) and one skip for itself.
void ListDirectory(const std::string& dir, std::vector<DirEntry>& entries,
                   std::vector<ScanSkip>& skips) {
  const size_t first_entry = entries.size();
  const size_t first_skip = skips.size();
  const auto fail = [&](int err) {
    entries.resize(first_entry);
    skips.resize(first_skip);
    skips.push_back({dir, fmt::format("cannot list folder: {}", SystemError(err))});
  };
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return fail(errno);
  const int fd = dirfd(d);
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) fail(errno);
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::string path;
    path.reserve(dir.size() + 1 + std::strlen(name));
    path.append(dir);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    const size_t length = path.size();
    const bool too_long = length >= kPathMax;

    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry removed since the listing is simply gone.
        const int err = errno;
        if (err != ENOENT && IsSongFileName(name)) {
          skips.push_back(
              {std::move(path), fmt::format("cannot examine entry: {}", SystemError(err))});
        }
        continue;
      }
      type = IFTODT(st.st_mode);
    }
    bool through_link = false;
    if (type == DT_LNK) {
      struct stat st;
      if (fstatat(fd, name, &st, 0) != 0) {
        const int err = errno;
        if (IsSongFileName(name)) {
          skips.push_back(
              {std::move(path), err == ENOENT || err == ENOTDIR
                                    ? std::string("broken link (its target does not exist)")
                                    : fmt::format("cannot follow link: {}", SystemError(err))});
        }
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;  // walking it could loop or repeat the tree
      type = IFTODT(st.st_mode);
      through_link = true;
    }

    switch (type) {
      case DT_DIR:
        if (too_long) {
          skips.push_back({std::move(path), PathTooLong(length)});
        } else {
          entries.push_back({std::move(path), true});
        }
        break;
      case DT_REG:
        if (!too_long) {
          entries.push_back({std::move(path), false});
        } else if (IsSongFileName(name)) {
          skips.push_back({std::move(path), PathTooLong(length)});
        }
        break;
      default:
        if (IsSongFileName(name)) {
          skips.push_back({std::move(path),
                           through_link
                               ? fmt::format("not a regular file (link to a {})", KindName(type))
                               : fmt::format("not a regular file ({})", KindName(type))});
        }
        break;
    }
  }
  closedir(d);
}

// The root as the walkers use it: lexically cleaned, without a trailing separator.
std::string CleanRoot(const std::string& root) {
  std::string clean = std::filesystem::path(root).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? std::string(".") : clean;
}

}  // namespace

uint32_t ShardOfKey(std::string_view key) { return Fnv1a32(key) & (kShardCount - 1); }

int LogicalProcessors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

Result<std::vector<SongSourceFiles>> ScanDirectory(const std::string& root,
                                                   const ScanProgressFn& progress,
                                                   std::vector<ScanSkip>* skipped) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    return Error::Wrap("stat " + root, Error::FromErrno(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error(fmt::format("selected path is not a directory: {}", root));
  }
  if (progress) {
    progress(0, "🗂️  กำลังค้นหาไฟล์ทั้งหมดในโฟลเดอร์แบบ Multi-thread...");
  }

  // The directory queue grows without bound: walkers are its only consumers, so a bounded
  // queue could leave every walker waiting to enqueue a subdirectory, and the scan would hang.
  WorkQueue<std::string> dir_queue;
  WorkQueue<std::string> file_queue(kFileQueueCapacity);
  std::atomic<int64_t> pending_dirs{1};
  std::atomic<int64_t> file_count{0};
  (void)dir_queue.Push(CleanRoot(root));
  std::mutex skipped_mu;  // guards *skipped

  const int workers = 2 * LogicalProcessors();
  std::vector<std::jthread> walkers;
  walkers.reserve(workers);
  for (int i = 0; i < workers; ++i) {
    walkers.emplace_back([&] {
      std::vector<DirEntry> entries;
      std::vector<ScanSkip> skips;
      while (auto dir = dir_queue.Pop()) {
        entries.clear();
        skips.clear();
        ListDirectory(*dir, entries, skips);
        for (DirEntry& e : entries) {
          if (e.is_dir) {
            pending_dirs.fetch_add(1);
            (void)dir_queue.Push(std::move(e.path));
          } else {
            (void)file_queue.Push(std::move(e.path));
          }
        }
        if (!skips.empty() && skipped != nullptr) {
          std::lock_guard lock(skipped_mu);
          std::move(skips.begin(), skips.end(), std::back_inserter(*skipped));
        }
        if (pending_dirs.fetch_sub(1) == 1) dir_queue.Close();
      }
    });
  }
  std::jthread closer([&] {
    for (auto& w : walkers) w.join();
    file_queue.Close();
  });

  std::vector<Shard> shards(kShardCount);
  for (Shard& s : shards) s.groups.reserve(kShardReserve);
  {
    std::vector<std::jthread> groupers;
    groupers.reserve(workers);
    for (int i = 0; i < workers; ++i) {
      groupers.emplace_back([&] {
        while (auto path = file_queue.Pop()) {
          const std::string_view base = FinalPathElement(*path);
          const std::string_view ext = PathExtension(base);
          const std::string key = NormalizeSongBaseName(base.substr(0, base.size() - ext.size()));
          if (key.empty()) continue;
          const SongSlot slot = SlotOfExtension(ext);
          Shard& shard = shards[ShardOfKey(key)];
          {
            std::lock_guard lock(shard.mu);
            auto [it, inserted] = shard.groups.try_emplace(key);
            SongSourceFiles& g = it->second;
            if (inserted) g.base_name = key;
            switch (slot) {
              case SongSlot::kMid:
                g.mid_path = std::move(*path);
                break;
              case SongSlot::kLyr:
                g.lyr_path = std::move(*path);
                break;
              case SongSlot::kCur:
                g.cur_path = std::move(*path);
                break;
              case SongSlot::kKar:
                g.kar_path = std::move(*path);
                break;
              case SongSlot::kMp3:
                g.mp3_path = std::move(*path);
                break;
              case SongSlot::kNone:
                break;
            }
          }
          const int64_t n = file_count.fetch_add(1) + 1;
          if (n % kProgressEvery == 0 && progress) {
            progress(n, fmt::format("📂 อ่านไฟล์แล้ว {} ไฟล์...", n));
          }
        }
      });
    }
  }
  closer.join();

  std::vector<SongSourceFiles> result;
  size_t total = 0;
  for (const Shard& s : shards) total += s.groups.size();
  result.reserve(total);
  for (Shard& s : shards) {
    for (auto& [key, group] : s.groups) result.push_back(std::move(group));
  }
  if (progress) {
    progress(file_count.load(),
             fmt::format("✅ สแกนเสร็จแล้ว: {} ไฟล์ → {} กลุ่มเพลง", file_count.load(), result.size()));
  }
  return result;
}

}  // namespace marlin
