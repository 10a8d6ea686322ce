// Fuzz target for the bundle reader. The first input byte picks the form of the rest:
//   0: the rest is a bundle, read as it is;
//   1: the rest is a tar archive, put into a bundle (header, then an .xz stream of it);
//   2: the rest describes the files of a song, written by our tar writer (names that need a pax
//      header among them); the tar's bytes are then flipped at the (position, mask) pairs that
//      end the input before it goes into a bundle, so that the reader meets archives close to
//      real ones and not only noise.
// Every payload is read to its end. Besides the sanitizers' checks it asserts that a file read
// without an error gives exactly its declared size, that no bundle gives more than
// kMaxBundleFiles files, and that a song's files written and left alone read back exactly as
// written.
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/byte_sink.h"
#include "packer/tar_writer.h"
#include "reader/bundle_reader.h"

namespace {

using namespace marlin;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bundle_reader_fuzz: %s\n", what);
    std::abort();
  }
}

// The bundle of `tar`: the header, then an .xz stream at preset 0. One encoder serves every run,
// so that its tables are allocated once.
Bytes Bundle(ByteView tar) {
  static lzma_stream strm = LZMA_STREAM_INIT;
  Check(lzma_easy_encoder(&strm, 0, LZMA_CHECK_CRC32) == LZMA_OK, "lzma_easy_encoder");
  Bytes out(kBundleMagic, kBundleMagic + kBundleMagicSize);
  out.resize(kBundleMagicSize + lzma_stream_buffer_bound(tar.size()));
  strm.next_in = tar.data();
  strm.avail_in = tar.size();
  strm.next_out = out.data() + kBundleMagicSize;
  strm.avail_out = out.size() - kBundleMagicSize;
  Check(lzma_code(&strm, LZMA_FINISH) == LZMA_STREAM_END, "lzma_code");
  out.resize(out.size() - strm.avail_out);
  return out;
}

struct File {
  std::string name;
  Bytes data;
};

// Files from the input: a byte for the name's kind, two for the payload's length, the payload.
std::vector<File> FilesOf(ByteView in) {
  std::vector<File> files;
  while (in.size() >= 3 && files.size() < 8) {
    const uint8_t kind = in[0];
    const size_t len = std::min<size_t>(in[1] | (in[2] << 8), in.size() - 3);
    const std::string n = std::to_string(files.size());
    std::string name = kind % 3 == 0   ? "song" + n + ".mid"
                       : kind % 3 == 1 ? "เพลง" + n + ".mp3"
                                       : std::string(100 + kind % 60, 'l') + n;
    files.push_back({std::move(name), Bytes(in.begin() + 3, in.begin() + 3 + len)});
    in = in.subspan(3 + len);
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  Bytes bundle;
  std::vector<File> files;
  bool pristine = false;
  switch (data[0] % 3) {
    case 0:
      bundle.assign(rest.begin(), rest.end());
      break;
    case 1:
      bundle = Bundle(rest);
      break;
    default: {
      if (rest.empty()) return 0;
      const size_t flips = rest[0] % 8;
      const size_t body_end = rest.size() > 1 + 3 * flips ? rest.size() - 3 * flips : 1;
      files = FilesOf(rest.subspan(1, body_end - 1));
      BytesSink sink;
      TarWriter tar(sink);
      for (const File& f : files) {
        Check(tar.WriteHeader(f.name, static_cast<int64_t>(f.data.size()), 1700000000).ok(),
              "WriteHeader");
        Check(tar.Write(f.data).ok(), "Write");
      }
      Check(tar.Close().ok(), "Close");
      Bytes& raw = sink.bytes();
      pristine = true;
      for (size_t at = body_end; at + 3 <= rest.size(); at += 3) {
        const size_t pos = (rest[at] | (rest[at + 1] << 8)) % raw.size();
        if (rest[at + 2] != 0) pristine = false;
        raw[pos] ^= rest[at + 2];
      }
      bundle = Bundle(raw);
    }
  }

  // A lower memory limit than the real one: a header that declares a large dictionary is still
  // decoded, without making every such run allocate close to 100 MiB.
  MemoryByteSource in(bundle);
  BundleReader reader(in, uint64_t{16} << 20);
  size_t index = 0;
  for (;; ++index) {
    auto entry = reader.Next();
    if (!entry.ok()) {
      Check(!pristine, "a bundle of our writer does not read");
      return 0;
    }
    if (!entry->has_value()) break;
    Check(index < kMaxBundleFiles, "more files than a bundle may hold");
    const BundleEntry e = **entry;
    Bytes got;
    uint64_t total = 0;
    uint8_t buf[8192];
    for (;;) {
      auto n = reader.Read(buf);
      if (!n.ok()) {
        Check(!pristine, "a payload of our writer does not read");
        return 0;
      }
      if (*n == 0) break;
      total += *n;
      if (pristine) got.insert(got.end(), buf, buf + *n);
    }
    Check(total == e.size, "a payload ends off its declared size");
    if (pristine) {
      Check(index < files.size() && e.name == files[index].name && got == files[index].data,
            "read back differs");
    }
  }
  if (pristine) Check(index == files.size(), "files lost");
  return 0;
}
