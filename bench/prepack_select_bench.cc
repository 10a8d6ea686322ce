// Costs of the lyrics and cursor re-encodings against the compressor they prepare data for.
//
//   BmBwt/...            the block sort on its worst case (8,192 equal bytes, every rotation
//                         ties) and on Thai lyrics; BmPlainRotationSortBwt is the comparison sort
//                         of whole rotations that the prefix-doubling sort replaces, for reference.
//   BmSelect/...         ChoosePreprocessedBytes on a typical song's lyrics and cursor files,
//                         and on a lyrics file of one long line among many empty ones.
//   BmXzChild/...         one xz child with the bundle's preset-0 arguments on the same bytes,
//                         spawned, fed and reaped, as the packer does per bundle.
//
// Thai lyrics come from the shared corpus (UTF-8, re-encoded to Windows-874 with CR LF lines).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "../tests/thai_text.h"
#include "prepack/lyric_byte_pack.h"
#include "prepack/prepack.h"

extern char** environ;

namespace marlin {
namespace {

const std::vector<Bytes>* ThaiLines() {
  static const std::optional<std::vector<Bytes>> kLines =
      testing::LoadThaiLinesCp874(std::string(MARLIN_CORPUS_DIR) + "/thai/wisesight_pos.txt");
  return kLines ? &*kLines : nullptr;
}

// About 3 KB of lyrics: title, artist and key lines, then sung lines.
Bytes TypicalLyrics(size_t bytes) {
  const std::vector<Bytes>* lines = ThaiLines();
  if (lines == nullptr) return {};
  Bytes out = testing::JoinCrLf(*lines, 0, 3);
  Append(out, AsBytes("\r\n"));
  Append(out, testing::JoinCrLf(*lines, 100, bytes - out.size()));
  Append(out, AsBytes("\r\n"));
  return out;
}

// About 3 KB of cursor values: rising per-syllable times with varying steps and pauses, then an
// end pair and a short trailer.
Bytes TypicalCursor() {
  Bytes out;
  uint32_t v = 480, seed = 12345;
  for (int i = 0; i < 1500; ++i) {
    PutLE16(out, static_cast<uint16_t>(v));
    seed = seed * 1103515245 + 12345;
    const uint32_t r = (seed >> 16) & 0x7FFF;
    v += r % 13 == 0 ? 60 + r % 200 : 12 + r % 24;
    if (v > 0xFE00) break;
  }
  Append(out, AsBytes("\xFF\xFF\x00\x00"));
  return out;
}

// Rows sorted by comparing whole rotations, as a reference for the prefix-doubling sort.
size_t PlainRotationSortBwt(ByteView s, Bytes& last) {
  const size_t n = s.size();
  Bytes doubled(s.begin(), s.end());
  Append(doubled, s);
  std::vector<size_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0);
  std::sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
    return std::memcmp(doubled.data() + a, doubled.data() + b, n) < 0;
  });
  last.resize(n);
  size_t primary = 0;
  for (size_t i = 0; i < n; ++i) {
    last[i] = s[(rows[i] + n - 1) % n];
    if (rows[i] == 0) primary = i;
  }
  return primary;
}

void BmBwtWorstCase(benchmark::State& state) {
  const Bytes input(kBwtMaxInput, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(Bwt(input));
  state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BmBwtWorstCase)->Unit(benchmark::kMillisecond);

void BmPlainRotationSortBwt(benchmark::State& state) {
  const Bytes input(kBwtMaxInput, 'a');
  Bytes last;
  for (auto _ : state) benchmark::DoNotOptimize(PlainRotationSortBwt(input, last));
}
BENCHMARK(BmPlainRotationSortBwt)->Unit(benchmark::kMillisecond);

void BmBwtTypicalLyrics(benchmark::State& state) {
  const Bytes input = TypicalLyrics(static_cast<size_t>(state.range(0)));
  if (input.empty()) return state.SkipWithError("Thai corpus not found under MARLIN_CORPUS_DIR");
  const Bytes clipped(input.begin(), input.begin() + std::min(input.size(), kBwtMaxInput));
  for (auto _ : state) benchmark::DoNotOptimize(Bwt(clipped));
  state.SetBytesProcessed(state.iterations() * clipped.size());
}
BENCHMARK(BmBwtTypicalLyrics)->Arg(3000)->Arg(8192)->Unit(benchmark::kMicrosecond);

// The column formats walk only the lines still long enough for each column, so one long line
// among many empty ones costs no more than its bytes.
void BmSelectLongLineAmongEmptyLines(benchmark::State& state) {
  Bytes input(65536, 'x');
  for (int i = 0; i < 32768; ++i) Append(input, AsBytes("\r\n"));
  for (auto _ : state) benchmark::DoNotOptimize(ChoosePreprocessedBytes("song.lyr", input));
  state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BmSelectLongLineAmongEmptyLines)->Unit(benchmark::kMillisecond);

// Spawns xz (no shell), writes `input` to its standard input and reads its standard output to
// the end. Both fit a pipe buffer, so writing everything before reading cannot block.
size_t RunXzChild(ByteView input) {
  // A child that dies early must show up as EPIPE from write, not end the benchmark.
  static const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)kSigpipeIgnored;
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const char* argv[] = {"xz",   "-T1", "-c", "--check=crc32", "--lzma2=preset=0,lc=2,lp=0,pb=0",
                        nullptr};
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, "xz", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  size_t produced = 0;
  if (rc == 0) {
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t w = write(in_pipe[1], input.data() + off, input.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  close(in_pipe[1]);
  if (rc == 0) {
    uint8_t buf[4096];
    for (ssize_t r; (r = read(out_pipe[0], buf, sizeof buf)) != 0;) {
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      produced += static_cast<size_t>(r);
    }
  }
  close(out_pipe[0]);
  int status = 0;
  if (rc == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? produced : 0;
}

enum Kind { kLyrics, kCursor };

Bytes InputFor(Kind kind) { return kind == kLyrics ? TypicalLyrics(3000) : TypicalCursor(); }

void BmSelect(benchmark::State& state, Kind kind) {
  const Bytes input = InputFor(kind);
  if (input.empty()) return state.SkipWithError("Thai corpus not found under MARLIN_CORPUS_DIR");
  const char* name = kind == kLyrics ? "song.lyr" : "song.cur";
  size_t chosen = 0;
  for (auto _ : state) {
    const PrepackChoice choice = ChoosePreprocessedBytes(name, input);
    chosen = choice.payload.size();
    benchmark::DoNotOptimize(chosen);
  }
  state.counters["input_bytes"] = static_cast<double>(input.size());
  state.counters["chosen_bytes"] = static_cast<double>(chosen);
}
BENCHMARK_CAPTURE(BmSelect, lyrics, kLyrics)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BmSelect, cursor, kCursor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BmXzChild(benchmark::State& state, Kind kind) {
  const Bytes input = InputFor(kind);
  if (input.empty()) return state.SkipWithError("Thai corpus not found under MARLIN_CORPUS_DIR");
  size_t produced = 0;
  for (auto _ : state) {
    produced = RunXzChild(input);
    if (produced == 0) return state.SkipWithError("xz could not be run");
  }
  state.counters["input_bytes"] = static_cast<double>(input.size());
  state.counters["xz_bytes"] = static_cast<double>(produced);
}
BENCHMARK_CAPTURE(BmXzChild, lyrics, kLyrics)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BmXzChild, cursor, kCursor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace marlin

BENCHMARK_MAIN();
