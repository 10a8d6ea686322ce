// Scan and validation benchmarks on generated trees.
//
// BmScanDirectory and BmFindTypeF walk the same tree of 100,000 files in 10,000 folders, so
// their times compare the scan with `find DIR -type f | wc -l` in one run (find is spawned with
// its output read through a pipe and its lines counted, which is what the shell pipeline does).
// BmValidate100k validates 100,000 NCN groups whose lyrics files are 16 KiB each and reports the
// growth of the peak resident set: each worker holds one lyrics file at a time, so the growth
// stays far below the 1.6 GB that holding them all would need.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"
#include "parser/song_group.h"
#include "scanner/scanner.h"

extern char** environ;

namespace marlin {
namespace {

namespace fs = std::filesystem;

const std::string& ScanTree() {
  static TempDir* dir = [] {
    auto d = TempDir::Create("", "scan-bench-");
    if (!d.ok()) std::abort();
    auto* owned = new TempDir(std::move(d).value());
    const Bytes one = {'x'};
    for (int f = 0; f < 10000; ++f) {
      const std::string folder = owned->path() + "/artist" + std::to_string(f / 100) + "/album" +
                                 std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < 10; ++i) {
        static const char* k_ext[] = {".mid", ".lyr", ".cur", ".kar", ".mp3"};
        const std::string name = folder + "/Song " + std::to_string(f * 10 + i / 3) + k_ext[i % 5];
        if (!WriteFileBytes(name, one).ok()) std::abort();
      }
    }
    return owned;
  }();
  return dir->path();
}

void BmScanDirectory(benchmark::State& state) {
  const std::string& root = ScanTree();
  for (auto _ : state) {
    auto groups = ScanDirectory(root);
    if (!groups.ok()) state.SkipWithError(groups.error().message().c_str());
    benchmark::DoNotOptimize(groups);
  }
  state.counters["files"] = 100000;
}
BENCHMARK(BmScanDirectory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BmFindTypeF(benchmark::State& state) {
  const std::string& root = ScanTree();
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const char* argv[] = {"find", root.c_str(), "-type", "f", nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    long lines = 0;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    if (lines != 100000) state.SkipWithError("find counted a different number of files");
  }
}
BENCHMARK(BmFindTypeF)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

long PeakRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BmValidate100k(benchmark::State& state) {
  auto dir = TempDir::Create("", "validate-bench-");
  if (!dir.ok()) std::abort();
  // 1,000 distinct 16 KiB lyrics files, each used by 100 groups.
  Bytes lyrics;
  const std::string line = "\xE0\xBE\xC5\xA7\xCB\xC1\xD2\xC2\xE0\xC5\xA2 title line\r\n";
  while (lyrics.size() < 16384) Append(lyrics, AsBytes(line));
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    paths.push_back(dir->path() + "/l" + std::to_string(i) + ".lyr");
    if (!WriteFileBytes(paths.back(), lyrics).ok()) std::abort();
  }
  std::vector<SongSourceFiles> groups(100000);
  for (size_t i = 0; i < groups.size(); ++i) {
    groups[i].base_name = "song" + std::to_string(i);
    groups[i].mid_path = paths[i % 1000];  // any existing path serves for the size query
    groups[i].lyr_path = paths[i % 1000];
    groups[i].cur_path = paths[i % 1000];
  }
  const long before = PeakRssKiB();
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::atomic<long> valid{0};
    std::vector<std::jthread> pool;
    for (int w = 0; w < LogicalProcessors(); ++w) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < groups.size();) {
          valid += ProcessSongGroup(groups[i]).ok();
        }
      });
    }
    pool.clear();
    if (valid != 100000) state.SkipWithError("not every group validated");
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRssKiB() - before) / 1024.0;
  state.counters["lyrics_read_MiB"] = 100000.0 * 16 / 1024;
}
BENCHMARK(BmValidate100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace marlin

BENCHMARK_MAIN();
