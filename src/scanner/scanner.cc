#include "scanner/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

struct DirEntry {
  std::string path;
  bool is_dir;
};

// Lists `dir` completely. Returns false when the directory cannot be opened or read; a partial
// listing is never used. Symbolic links are not followed: a link to a directory is left out
// (walking it could loop or repeat the tree), a link to anything else counts as a file.
bool ListDirectory(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  const int fd = dirfd(d);
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) {
      struct stat st;
      if (fstatat(fd, name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
      type = DT_REG;
    }
    std::string path;
    path.reserve(dir.size() + 1 + std::strlen(name));
    path.append(dir);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    out.push_back({std::move(path), type == DT_DIR});
  }
  closedir(d);
  if (!ok) out.clear();
  return ok;
}

// The root as the walkers use it: lexically cleaned, without a trailing separator.
std::string CleanRoot(const std::string& root) {
  std::string clean = std::filesystem::path(root).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? std::string(".") : clean;
}

}  // namespace

uint32_t ShardOfKey(std::string_view key) {
  uint32_t hash = 0x811C9DC5u;
  for (unsigned char b : key) {
    hash ^= b;
    hash *= 0x01000193u;
  }
  return hash & (kShardCount - 1);
}

int LogicalProcessors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

Result<std::vector<SongSourceFiles>> ScanDirectory(const std::string& root,
                                                   const ScanProgressFn& progress) {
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

  const int workers = 2 * LogicalProcessors();
  std::vector<std::jthread> walkers;
  walkers.reserve(workers);
  for (int i = 0; i < workers; ++i) {
    walkers.emplace_back([&] {
      std::vector<DirEntry> entries;
      while (auto dir = dir_queue.Pop()) {
        entries.clear();
        if (ListDirectory(*dir, entries)) {
          for (DirEntry& e : entries) {
            if (e.is_dir) {
              pending_dirs.fetch_add(1);
              (void)dir_queue.Push(std::move(e.path));
            } else {
              (void)file_queue.Push(std::move(e.path));
            }
          }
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
          const std::string slot = ext.empty() ? std::string() : ToLowerUnicode(ext.substr(1));
          Shard& shard = shards[ShardOfKey(key)];
          {
            std::lock_guard lock(shard.mu);
            auto [it, inserted] = shard.groups.try_emplace(key);
            SongSourceFiles& g = it->second;
            if (inserted) g.BaseName = key;
            if (slot == "mid" || slot == "midi") {
              g.MidPath = std::move(*path);
            } else if (slot == "lyr") {
              g.LyrPath = std::move(*path);
            } else if (slot == "cur") {
              g.CurPath = std::move(*path);
            } else if (slot == "kar") {
              g.KarPath = std::move(*path);
            } else if (slot == "mp3") {
              g.Mp3Path = std::move(*path);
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
