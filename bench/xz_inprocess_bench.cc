// The in-process limit of the bundle compressor: one xz stream per song made with liblzma in this
// process, serially, with the settings a bundle uses (an LZMA2 preset with lc=2, lp=0, pb=0 and a
// CRC32 check: what `xz -T1 -c --check=crc32 --lzma2=preset=P,lc=2,lp=0,pb=0` writes). It calls
// liblzma directly and none of the packer's code, so that it stays an independent bound: the
// compression CPU a packer cannot avoid, with no process start, tar building or part writing.
//
//   xz_inprocess_bench [--fresh] [--compare EXT]... PRESET TARDIR
//
// PRESET is what xz's --lzma2=preset= takes: 0-9, with an `e` for the extreme variant ("9e").
// Every TARDIR/*.tar is read into memory (untimed) and compressed in name order. The CPU time of
// each compression, encoder set-up and tear-down included, is taken with getrusage(RUSAGE_SELF)
// around it and summed. By default one lzma_stream is kept and re-initialised for every song, as
// liblzma allows (it keeps its buffers when the settings are unchanged); --fresh ends it and
// starts a new one per song instead, which maps and faults in the encoder's memory every time.
// --compare EXT checks each stream against the file beside its tar with that extension, where
// there is one (e.g. `.xz`: the stream taken out of the matching bundle; `.again`: what the xz
// command gave for the same tar), outside the timed part.
//
// Prints one JSON object on standard output: songs, tar and xz bytes, CPU seconds, the wall time
// of the loop, the peak RSS, and per compared extension how many streams were found and equal.
#include <lzma.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Options {
  uint32_t preset = 0;
  bool extreme = false;
  bool fresh = false;
  std::vector<std::string> compare_extensions;
  fs::path tar_dir;
};

struct Comparison {
  std::string extension;
  int compared = 0;
  int identical = 0;
  std::vector<std::string> differing;  // the first few names, for the report
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "xz_inprocess_bench: %s\n", message.c_str());
  std::exit(1);
}

int64_t CpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * int64_t{1000000} + ru.ru_utime.tv_usec +
         ru.ru_stime.tv_usec;
}

std::optional<std::vector<uint8_t>> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fresh") {
      o.fresh = true;
    } else if (arg == "--compare" && i + 1 < argc) {
      o.compare_extensions.push_back(argv[++i]);
    } else if (arg.starts_with("--")) {
      Fail("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    Fail("usage: xz_inprocess_bench [--fresh] [--compare EXT]... PRESET TARDIR");
  }
  const std::string& preset = positional[0];
  if (preset.empty() || preset[0] < '0' || preset[0] > '9' ||
      (preset.size() > 1 && preset.substr(1) != "e")) {
    Fail("PRESET must be 0-9 with an optional 'e', not " + preset);
  }
  o.preset = static_cast<uint32_t>(preset[0] - '0');
  o.extreme = preset.size() > 1;
  o.tar_dir = positional[1];
  return o;
}

// Compresses `in` into the front of `out` through `strm`, which is (re)initialised here with the
// bundle's filter chain; returns the stream's length. `out` only grows, so that the timed part
// does not clear memory a previous song already had.
size_t Compress(lzma_stream& strm, const lzma_filter* filters, const std::vector<uint8_t>& in,
                std::vector<uint8_t>& out) {
  if (lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32) != LZMA_OK) {
    Fail("lzma_stream_encoder failed");
  }
  const size_t bound = lzma_stream_buffer_bound(in.size());
  if (out.size() < bound) out.resize(bound);
  strm.next_in = in.data();
  strm.avail_in = in.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  if (ret != LZMA_STREAM_END) {
    Fail("lzma_code did not finish the stream (" + std::to_string(ret) + ")");
  }
  return out.size() - strm.avail_out;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);

  std::vector<fs::path> tars;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(o.tar_dir, ec)) {
    if (entry.path().extension() == ".tar") tars.push_back(entry.path());
  }
  if (ec) Fail("cannot list " + o.tar_dir.string() + ": " + ec.message());
  if (tars.empty()) Fail("no .tar files in " + o.tar_dir.string());
  std::sort(tars.begin(), tars.end());

  lzma_options_lzma lzma2{};
  if (lzma_lzma_preset(&lzma2, o.preset | (o.extreme ? LZMA_PRESET_EXTREME : 0))) {
    Fail("lzma_lzma_preset rejected the preset");
  }
  lzma2.lc = 2;
  lzma2.lp = 0;
  lzma2.pb = 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};

  std::vector<Comparison> comparisons;
  for (const std::string& ext : o.compare_extensions) comparisons.push_back({ext});

  lzma_stream strm = LZMA_STREAM_INIT;
  std::vector<uint8_t> out;
  uint64_t tar_bytes = 0;
  uint64_t xz_bytes = 0;
  int64_t cpu_us = 0;
  const auto wall0 = std::chrono::steady_clock::now();
  for (const fs::path& tar : tars) {
    const std::optional<std::vector<uint8_t>> in = ReadFile(tar);
    if (!in) Fail("cannot read " + tar.string());

    const int64_t before = CpuMicros();
    const size_t length = Compress(strm, filters, *in, out);
    if (o.fresh) {
      lzma_end(&strm);
      strm = LZMA_STREAM_INIT;
    }
    cpu_us += CpuMicros() - before;

    tar_bytes += in->size();
    xz_bytes += length;
    for (Comparison& c : comparisons) {
      fs::path other = tar;
      other.replace_extension(c.extension);
      if (!fs::exists(other)) continue;
      const std::optional<std::vector<uint8_t>> expected = ReadFile(other);
      ++c.compared;
      if (expected && expected->size() == length &&
          std::equal(expected->begin(), expected->end(), out.begin())) {
        ++c.identical;
      } else if (c.differing.size() < 5) {
        c.differing.push_back(other.filename().string());
      }
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  lzma_end(&strm);

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "{\"preset\": \"%u%s\", \"mode\": \"%s\", \"songs\": %zu, \"tar_bytes\": %llu, "
      "\"xz_bytes\": %llu, \"cpu\": %.6f, \"loop_wall\": %.6f, \"maxrss_kib\": %ld, "
      "\"liblzma\": %s, \"comparisons\": [",
      o.preset, o.extreme ? "e" : "", o.fresh ? "fresh" : "reuse", tars.size(),
      static_cast<unsigned long long>(tar_bytes), static_cast<unsigned long long>(xz_bytes),
      static_cast<double>(cpu_us) / 1e6, wall, ru.ru_maxrss,
      JsonString(lzma_version_string()).c_str());
  for (size_t i = 0; i < comparisons.size(); ++i) {
    const Comparison& c = comparisons[i];
    std::string differing;
    for (const std::string& name : c.differing) {
      differing += (differing.empty() ? "" : ", ") + JsonString(name);
    }
    std::printf("%s{\"extension\": %s, \"compared\": %d, \"identical\": %d, \"differing\": [%s]}",
                i ? ", " : "", JsonString(c.extension).c_str(), c.compared, c.identical,
                differing.c_str());
  }
  std::printf("]}\n");
  return std::fflush(stdout) == 0 ? 0 : 1;
}
