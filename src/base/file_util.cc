#include "base/file_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace marlin {

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::Wrap(std::string(op) + " " + path, Error::FromErrno(err));
}

}  // namespace

Status WriteAll(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    if (n == 0) return Error::FromErrno(EIO);  // no progress and no error: never loop on it
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

Result<Bytes> ReadFileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  Bytes data;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

Status WriteFileBytes(const std::string& path, ByteView data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", path, errno);
  if (Status s = WriteAll(fd, data); !s.ok()) {
    ::close(fd);
    return Error::Wrap("write " + path, s.error());
  }
  if (::close(fd) != 0) return SysError("close", path, errno);
  return OkStatus();
}

Result<TempDir> TempDir::Create(const std::string& parent, std::string_view prefix) {
  std::string base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
  }
  std::string templ = base + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return SysError("mkdtemp", templ, errno);
  return TempDir(std::move(templ));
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
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  const std::string path = std::move(path_);
  path_.clear();
  if (ec) return Error::Wrap("remove " + path, Error(ec.message()));
  return OkStatus();
}

}  // namespace marlin
