// Fuzz target for the ZIP reader. The first input byte picks the form of the rest:
//   even: the rest is an archive, read as it is;
//   odd:  the rest describes an archive that our ZIP writer makes (one to three entries, Stored
//         or Deflate, each perhaps announced as ZIP64), whose bytes are then flipped at the
//         (position, mask) pairs that end the input, so that the reader meets archives close to
//         real parts and not only noise.
// Every readable entry is read to its end. Besides the sanitizers' checks it asserts that an
// entry that reads without an error gives exactly its declared size, and that an archive written
// and left alone reads back exactly as written, without a problem.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "packer/zip_writer.h"
#include "reader/zip_reader.h"

namespace {

using namespace marlin;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "zip_reader_fuzz: %s\n", what);
    std::abort();
  }
}

struct Written {
  std::string name;
  Bytes data;
};

// The archive our writer makes of `entries`, read back from a memory file.
Bytes WriteArchive(const std::vector<Written>& entries, uint8_t kinds) {
  const ScopedFd fd(::memfd_create("zip_reader_fuzz", MFD_CLOEXEC));
  Check(fd.valid(), "memfd_create");
  ZipWriter zw(fd.get());
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool deflate = i == 0 || (kinds >> i & 1) != 0;
    const bool zip64 = (kinds >> (i + 3) & 1) != 0;
    const uint64_t announced = zip64 ? uint64_t{5} << 30 : entries[i].data.size();
    Check(zw.CreateEntry(entries[i].name, deflate ? ZipMethod::kDeflate : ZipMethod::kStore,
                         announced)
              .ok(),
          "CreateEntry");
    Check(zw.Write(entries[i].data).ok(), "Write");
  }
  Check(zw.Close().ok(), "Close");
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  Bytes out(static_cast<size_t>(size));
  Check(::pread(fd.get(), out.data(), out.size(), 0) == size, "pread");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Bytes archive;
  std::vector<Written> written;
  bool pristine = false;
  if (data[0] % 2 == 0) {
    archive.assign(data + 1, data + size);
  } else {
    if (size < 3) return 0;
    const uint8_t kinds = data[1];
    const size_t flips = data[2] % 8;
    const size_t body_end = size > 3 + 3 * flips ? size - 3 * flips : 3;
    const ByteView body(data + 3, body_end - 3);
    static const char* const kNames[] = {"part_1_1.db", "songs/a.nkm", "songs/b/c.mid"};
    const size_t count = 1 + kinds % 3;
    for (size_t i = 0; i < count; ++i) {
      const size_t from = body.size() * i / count, to = body.size() * (i + 1) / count;
      written.push_back({kNames[i], Bytes(body.begin() + from, body.begin() + to)});
    }
    archive = WriteArchive(written, kinds);
    pristine = true;
    for (size_t at = body_end; at + 3 <= size; at += 3) {
      const size_t pos = (data[at] | (data[at + 1] << 8)) % archive.size();
      if (data[at + 2] != 0) pristine = false;
      archive[pos] ^= data[at + 2];
    }
  }

  auto zip = ZipReader::Open(std::make_unique<MemoryRandomAccess>(archive));
  if (pristine) {
    Check(zip.ok() && zip->problems().empty(), "an archive of our writer does not open");
    Check(zip->entries().size() == written.size(), "entries lost");
  }
  if (!zip.ok()) return 0;
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    const ZipEntry& e = zip->entries()[i];
    ZipEntryReader in(*zip, e);
    Bytes got;
    uint64_t total = 0;
    uint8_t buf[16384];
    bool failed = false;
    for (;;) {
      auto n = in.Read(buf);
      if (!n.ok()) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      total += *n;
      Check(total <= e.size, "more than the declared size");
      if (pristine) got.insert(got.end(), buf, buf + *n);
    }
    Check(failed || total == e.size, "an entry ends well short of its declared size");
    if (pristine) {
      Check(!failed, "an entry of our writer does not read");
      Check(e.name == written[i].name && got == written[i].data, "read back differs");
    }
  }
  return 0;
}
