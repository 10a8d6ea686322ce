// The parts of the file helpers that are the same on every system, built on the calls that
// files_posix.cc and files_windows.cc implement.
#include "platform/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace marlin {

std::string_view FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::kFifo:
      return "FIFO";
    case FileKind::kSocket:
      return "socket";
    case FileKind::kCharDevice:
      return "character device";
    case FileKind::kBlockDevice:
      return "block device";
    default:
      return "file of unknown kind";
  }
}

std::string PathFromUser(std::string_view path) {
  std::string clean(path);
#ifdef _WIN32
  std::replace(clean.begin(), clean.end(), '\\', '/');
#endif
  return clean;
}

Result<Bytes> ReadFileBytes(const std::string& path, uint64_t max_size) {
  int64_t size = 0;
  auto opened = OpenRegularFile(path, &size);
  if (!opened.ok()) return opened.error();
  const ScopedFd fd = std::move(opened).value();
  const Error too_large(fmt::format("{} is larger than {} bytes", path, max_size));
  if (static_cast<uint64_t>(size) > max_size) return too_large;
  // Read straight into the result, sized from the file; a file that grows meanwhile is read to
  // its end all the same, up to the limit.
  Bytes data(static_cast<size_t>(size) + 1);
  size_t got = 0;
  for (;;) {
    if (got > max_size) return too_large;
    if (got == data.size()) data.resize(data.size() + std::max<size_t>(data.size(), 65536));
    auto n = ReadSome(fd.get(), std::span(data).subspan(got));
    if (!n.ok()) return Error::Wrap("read " + path, n.error());
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  return data;
}

Status WriteFileBytes(const std::string& path, ByteView data) {
  auto created = CreateFile(path, CreateMode::kTruncate);
  if (!created.ok()) return created.error();
  ScopedFd fd = std::move(created).value();
  if (Status s = WriteAll(fd.get(), data); !s.ok()) return Error::Wrap("write " + path, s.error());
  if (Status s = fd.Close(); !s.ok()) return Error::Wrap("close " + path, s.error());
  return OkStatus();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { (void)Remove(); }

Status TempDir::Remove() {
  if (path_.empty()) return OkStatus();
  const std::string path = std::move(path_);
  path_.clear();
  return RemoveFolderTree(path);
}

}  // namespace marlin
