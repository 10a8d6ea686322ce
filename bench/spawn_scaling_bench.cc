// Does starting child processes scale with the cores? The packer runs one xz child per song, so
// its wall time on N cores can only approach (children's CPU) / N if N children at once cost
// what one costs alone.
//
//   spawn_scaling_bench [SPAWNS] [INPUT]
//
// Starts SPAWNS children through the packer's own spawn path (Subprocess: posix_spawn, stdin a
// pipe, stdout /dev/null, stderr an in-memory file), first from one thread, then from as many
// threads as there are cores, for two programs:
//   - /bin/true: nothing but process creation, loading and teardown;
//   - xz with the bundle's level-1 arguments, fed INPUT on stdin (default: 51,200 generated
//     bytes that compress about as well as a song's files; pass a real song tar to use that).
// For each it prints the wall time and the children's CPU per child, and the speed-up of the
// parallel run over the serial one. It also times a pure computation loop on one thread and on
// every core: when that scales and the children do not, creating and tearing down processes
// is serialised somewhere below us (kernel or hypervisor).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "base/subprocess.h"
#include "packer/compression.h"

namespace {

using marlin::Bytes;
using marlin::Subprocess;

struct Phase {
  double wall_s;
  double child_cpu_s;
};

double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Starts `count` children of `program`, each fed `input`, from `threads` threads at once.
Phase Run(const std::string& program, const std::vector<std::string>& args, const Bytes& input,
          int count, int threads) {
  const double cpu0 = ChildrenCpu();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < threads; ++lane) {
    lanes.emplace_back([&, lane] {
      const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      for (int i = lane; i < count; i += threads) {
        auto child = Subprocess::Spawn(program, args, sink, {}, {"LC_ALL=C"});
        if (!child.ok()) {
          std::fprintf(stderr, "%s: %s\n", program.c_str(), child.error().message().c_str());
          std::exit(1);
        }
        size_t off = 0;
        while (off < input.size()) {
          const ssize_t n = ::write(child->stdin_fd(), input.data() + off, input.size() - off);
          if (n <= 0) break;  // /bin/true does not read: EPIPE ends the feeding
          off += static_cast<size_t>(n);
        }
        if (auto s = child->Wait(); !s.ok()) {
          std::fprintf(stderr, "%s: %s\n", program.c_str(), s.error().message().c_str());
          std::exit(1);
        }
      }
      ::close(sink);
    });
  }
  for (auto& l : lanes) l.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {wall, ChildrenCpu() - cpu0};
}

// The same amount of pure computation per lane, in this process: does the CPU itself scale?
double ComputeWall(int lanes) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int lane = 0; lane < lanes; ++lane) {
    threads.emplace_back([] {
      volatile uint64_t x = 1;
      for (uint64_t i = 0; i < 400'000'000; ++i) x = x * 6364136223846793005u + 1;
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Report(const char* name, const std::string& program, const std::vector<std::string>& args,
            const Bytes& input, int count, int cores) {
  Run(program, args, input, 20, 1);  // warm the page cache and the dynamic loader's files
  const Phase serial = Run(program, args, input, count, 1);
  const Phase parallel = Run(program, args, input, count, cores);
  std::printf("%-9s 1 thread : %6.2f ms wall, %6.2f ms children's CPU per child\n", name,
              serial.wall_s * 1e3 / count, serial.child_cpu_s * 1e3 / count);
  std::printf("%-9s %d threads: %6.2f ms wall, %6.2f ms children's CPU per child\n", name, cores,
              parallel.wall_s * 1e3 / count, parallel.child_cpu_s * 1e3 / count);
  std::printf("%-9s speed-up on %d cores: %.2f (children's CPU per child x%.2f)\n", name, cores,
              serial.wall_s / parallel.wall_s, parallel.child_cpu_s / serial.child_cpu_s);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 400;
  Bytes input;
  if (argc > 2) {
    auto data = marlin::ReadFileBytes(argv[2]);
    if (!data.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[2], data.error().message().c_str());
      return 1;
    }
    input = std::move(data).value();
  } else {
    // Note-event-like records with one byte in eight random: compresses to about a tenth, as
    // a song's files do.
    uint32_t x = 12345;
    for (int i = 0; i < 51200; ++i) {
      x = x * 1103515245 + 12345;
      const int field = i % 4;
      const int record = i / 4;
      input.push_back(i % 8 == 7    ? static_cast<uint8_t>(x >> 24)
                      : field == 0  ? static_cast<uint8_t>(record % 5 * 24)
                      : field == 1  ? static_cast<uint8_t>(0x90)
                      : field == 2  ? static_cast<uint8_t>(48 + record * 7 % 24)
                                    : static_cast<uint8_t>(64 + record % 3 * 16));
    }
  }
  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  auto xz = marlin::resolveXzBinary();
  if (!xz.ok()) {
    std::fprintf(stderr, "%s\n", xz.error().message().c_str());
    return 1;
  }
  std::printf("%d children per run, %zu bytes of input each\n", count, input.size());
  const double one = ComputeWall(1);
  const double all = ComputeWall(cores);
  std::printf("compute   1 thread : %6.3f s; %d threads, each the same work: %6.3f s "
              "(throughput speed-up %.2f)\n",
              one, cores, all, cores * one / all);
  Report("/bin/true", "/bin/true", {}, input, count, cores);
  Report("xz", *xz, marlin::xzArgsForLevel(1), input, count, cores);
  return 0;
}
