// Cost of the three MIDI re-encodings (AXM1, AXM2, AXM3) on every real MIDI and karaoke MIDI file
// of the shared corpus, and, in the same run, of one `xz` child (the bundle compressor's preset-0
// arguments, started with posix_spawn and fed the file through a pipe, output discarded) on the
// same file. The goal: the three transforms together cost at most a twentieth of one xz child for
// a median-sized file, and their time grows linearly with the input on every file.
//
// One benchmark per file and measure: Axm1/<file>, Axm2/<file>, Axm3/<file> (three repetitions,
// reported as aggregates; the summary takes the fastest run), Xz/<file>. The counters give the
// file size and, for xz, the CPU time of the child itself (user + system, from wait4). When the run
// ends a summary compares the median-sized file's costs and lists the time per input byte by file
// size, which shows whether the transforms stay linear.
//
//   midi_pack_bench [--benchmark_filter=Axm] [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "prepack/midi_pack.h"
#include "prepack/midi_pack_ext.h"

extern char** environ;

namespace marlin {
namespace {

struct CorpusFile {
  std::string name;    // folder/file
  bool valid = false;  // from midi/ or kar/ rather than a malformed folder
  Bytes data;
};

// CPU seconds per call of the last (final) run of each transform benchmark; wall seconds per
// call and the child's own CPU seconds per call for xz. CPU time keeps the comparison fair on a
// machine that is busy with other work.
struct Measured {
  double axm[3] = {-1, -1, -1};
  double xz_wall = -1;
  double xz_child_cpu = -1;
};

std::vector<CorpusFile>& Files() {
  static std::vector<CorpusFile> files;
  return files;
}
std::map<size_t, Measured>& Results() {
  static std::map<size_t, Measured> results;
  return results;
}

std::vector<CorpusFile> LoadCorpus() {
  std::vector<CorpusFile> files;
  const std::filesystem::path root = MARLIN_CORPUS_DIR;
  for (const char* sub : {"midi", "kar", "midi/malformed", "kar/malformed"}) {
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(root / sub, ec)) {
      if (e.is_regular_file()) paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      CorpusFile f;
      f.name = std::string(sub) + "/" + p.filename().string();
      f.valid = std::string_view(sub).find("malformed") == std::string_view::npos;
      f.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      files.push_back(std::move(f));
    }
  }
  return files;
}

// Runs one xz child on `data`; returns its CPU seconds (user + system), or nullopt on failure.
std::optional<double> RunXz(ByteView data) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>("xz"),
                        const_cast<char*>("-T1"),
                        const_cast<char*>("-c"),
                        const_cast<char*>("--check=crc32"),
                        const_cast<char*>("--lzma2=preset=0,lc=2,lp=0,pb=0"),
                        nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "xz", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return std::nullopt;
  }
  bool write_ok = true;
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = write(fds[1], data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  close(fds[1]);
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!write_ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BenchTransform(benchmark::State& state, size_t index, int which) {
  const Bytes& data = Files()[index].data;
  const double start = ThreadCpuSeconds();
  for (auto _ : state) {
    std::optional<Bytes> out = which == 0   ? PackMidiBytes(data)
                               : which == 1 ? PackMidiBytesMtf(data)
                                            : PackMidiBytesExt(data);
    benchmark::DoNotOptimize(out);
  }
  // The fastest of the runs (repetitions and the runs that size them): a run that a page-fault
  // storm or another process happened to hit says nothing about the transform.
  const double per_call = (ThreadCpuSeconds() - start) / static_cast<double>(state.iterations());
  double& best = Results()[index].axm[which];
  if (best < 0 || per_call < best) best = per_call;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["bytes"] = static_cast<double>(data.size());
}

void BenchXz(benchmark::State& state, size_t index) {
  const Bytes& data = Files()[index].data;
  double child_cpu = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::optional<double> cpu = RunXz(data);
    if (!cpu) {
      state.SkipWithError("xz child failed (is xz on the search path?)");
      return;
    }
    child_cpu += *cpu;
  }
  const double n = static_cast<double>(state.iterations());
  Results()[index].xz_wall = Since(start) / n;
  Results()[index].xz_child_cpu = child_cpu / n;
  state.counters["bytes"] = static_cast<double>(data.size());
  state.counters["child_cpu_ms"] = child_cpu / n * 1e3;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void PrintSummary() {
  const auto& files = Files();
  auto& results = Results();
  std::vector<size_t> valid;
  for (const auto& [index, m] : results) {
    if (files[index].valid && m.axm[0] >= 0 && m.axm[1] >= 0 && m.axm[2] >= 0) {
      valid.push_back(index);
    }
  }
  if (valid.empty()) return;
  std::sort(valid.begin(), valid.end(),
            [&files](size_t a, size_t b) { return files[a].data.size() < files[b].data.size(); });
  const size_t median = valid[valid.size() / 2];
  const Measured& m = results[median];
  const double axm = m.axm[0] + m.axm[1] + m.axm[2];
  std::printf("\n== Summary over %zu valid MIDI/KAR files\n", valid.size());
  std::printf("median-sized file: %s (%zu bytes)\n", files[median].name.c_str(),
              files[median].data.size());
  std::printf("  CPU: AXM1 %.1f us, AXM2 %.1f us, AXM3 %.1f us, together %.1f us\n", m.axm[0] * 1e6,
              m.axm[1] * 1e6, m.axm[2] * 1e6, axm * 1e6);
  if (m.xz_wall > 0) {
    std::printf("  one xz child: %.2f ms wall, %.2f ms CPU in the child\n", m.xz_wall * 1e3,
                m.xz_child_cpu * 1e3);
    std::printf("  transforms / xz child CPU = 1/%.0f (goal: at most 1/20)\n",
                m.xz_child_cpu / axm);
  }
  std::vector<double> ratios;
  for (size_t i : valid) {
    const Measured& r = results[i];
    if (r.xz_child_cpu > 0) ratios.push_back((r.axm[0] + r.axm[1] + r.axm[2]) / r.xz_child_cpu);
  }
  if (!ratios.empty()) {
    std::printf("  over all valid files, transforms / xz child CPU: median 1/%.0f, worst 1/%.1f\n",
                1 / Quantile(ratios, 0.5), 1 / Quantile(ratios, 1.0));
  }

  // Linearity: the CPU time per input byte of the three transforms together, by file size, over
  // every file measured (valid and malformed).
  struct Bucket {
    const char* label;
    size_t below;
    std::vector<double> ns_per_byte;
  };
  Bucket buckets[] = {{"< 4 KiB", 4096, {}},
                      {"4-32 KiB", 32768, {}},
                      {"32-256 KiB", 262144, {}},
                      {">= 256 KiB", SIZE_MAX, {}}};
  double worst = 0;
  std::string worst_name;
  for (const auto& [index, r] : results) {
    if (r.axm[0] < 0 || r.axm[1] < 0 || r.axm[2] < 0 || files[index].data.empty()) continue;
    const double ns = (r.axm[0] + r.axm[1] + r.axm[2]) * 1e9 / files[index].data.size();
    for (Bucket& b : buckets) {
      if (files[index].data.size() < b.below) {
        b.ns_per_byte.push_back(ns);
        break;
      }
    }
    if (files[index].data.size() >= 4096 && ns > worst) {
      worst = ns;
      worst_name = files[index].name;
    }
  }
  std::printf(
      "three transforms, ns per input byte by file size (files / p10 / median / p90 / max):\n");
  for (const Bucket& b : buckets) {
    if (b.ns_per_byte.empty()) continue;
    std::printf("  %-11s %4zu  %6.2f %6.2f %6.2f %6.2f\n", b.label, b.ns_per_byte.size(),
                Quantile(b.ns_per_byte, 0.1), Quantile(b.ns_per_byte, 0.5),
                Quantile(b.ns_per_byte, 0.9), Quantile(b.ns_per_byte, 1.0));
  }
  if (!worst_name.empty()) {
    std::printf("  highest ns/byte among files of 4 KiB or more: %.2f (%s)\n", worst,
                worst_name.c_str());
  }
}

// Registers one benchmark per file and measure before BENCHMARK_MAIN's main() runs them.
const bool kRegistered = [] {
  signal(SIGPIPE, SIG_IGN);  // a dying xz child must show as a write error, not end the run
  Files() = LoadCorpus();
  Results();  // built before the summary is registered, so that it is destroyed after it runs
  if (Files().empty()) {
    std::fprintf(stderr, "midi_pack_bench: no corpus under %s; nothing to measure\n",
                 MARLIN_CORPUS_DIR);
    return false;
  }
  static const char* const kNames[] = {"Axm1/", "Axm2/", "Axm3/"};
  for (size_t i = 0; i < Files().size(); ++i) {
    for (int which = 0; which < 3; ++which) {
      benchmark::RegisterBenchmark((kNames[which] + Files()[i].name).c_str(), BenchTransform, i,
                                   which)
          ->MinTime(0.02)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("Xz/" + Files()[i].name).c_str(), BenchXz, i)
        ->MinTime(0.05)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  std::atexit(PrintSummary);
  return true;
}();

}  // namespace
}  // namespace marlin

BENCHMARK_MAIN();
