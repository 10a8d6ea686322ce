/*
 * Wraps POSIX descriptor calls so that failures come back as values and descriptors and temporary
 * folders are released by their owners. The whole-file functions stand on the lower ones: opening
 * yields an owned descriptor, loops handle short transfers and interrupted calls, and the caller's
 * layer adds the operation and path to the bare system error. An owner that has been moved from,
 * closed or removed holds an empty marker (-1 or an empty path), which makes later cleanup do
 * nothing.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace marlin {

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number as if it
  // were still open.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int ScopedFd::Release() { return std::exchange(fd_, -1); }

Status ScopedFd::Close() {
  if (fd_ < 0) return OkStatus();
  // Release() sets the member to -1 before close runs, so even after a failed close the destructor
  // will not close the same number again, which another open may have been given by then.
  if (::close(Release()) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

// A write of 10 bytes that takes 4 leaves `done` at 4, and the next call offers the other 6. Empty
// data succeeds without a system call.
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

Result<size_t> ReadSome(int fd, std::span<uint8_t> buf, int64_t offset) {
  for (;;) {
    // pread leaves the file position where it was; read, used for a negative offset, moves it on.
    const ssize_t n = offset >= 0 ? ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset))
                                  : ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno(errno);
  }
}

Result<ScopedFd> OpenRegularFile(const std::string& path, int64_t* size) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st;
  // Asks about the open descriptor, not the path, so the file checked is the one that will be read
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::Wrap("open " + path, Error("not a regular file"));
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  // Reads of a regular file never wait anyway; the flag goes, so nothing sees EAGAIN.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return OkStatus();
  }
  // These three codes lead to the link fallback. Another one, EEXIST included, is final, so an
  // existing target is reported here.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return PathError("rename", to, errno);
  // A file system without the flag: a hard link fails when the name exists.
  if (::link(from.c_str(), to.c_str()) != 0) return PathError("rename", to, errno);
  (void)::unlink(from.c_str());
  return OkStatus();
}

Result<Bytes> ReadFileBytes(const std::string& path, uint64_t max_size) {
  int64_t size = 0;
  auto opened = OpenRegularFile(path, &size);
  if (!opened.ok()) return opened.error();
  const ScopedFd fd = std::move(opened).value();
  const Error too_large(fmt::format("{} is larger than {} bytes", path, max_size));
  // Refused before the buffer is allocated, so a huge file costs no memory.
  if (static_cast<uint64_t>(size) > max_size) return too_large;
  // Read straight into the result, sized from the file; a file that grows meanwhile is read to
  // its end all the same, up to the limit.
  Bytes data(static_cast<size_t>(size) + 1);
  // The spare byte lets an unchanged file finish without growing the buffer: 100 bytes fill 100 of
  // 101, and the next read, with one byte of room, returns 0 for the end.
  size_t got = 0;
  for (;;) {
    if (got > max_size) return too_large;
    // There must be room before each read, as a read into an empty span returns 0 and would pass
    // for the end of the file. The size at least doubles, and a small buffer gains 65536 bytes.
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
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return PathError("open", path, errno);
  if (Status s = WriteAll(fd.get(), data); !s.ok()) return Error::Wrap("write " + path, s.error());
  // Closed by hand because some write errors show up only at close; the error returns above leave
  // that to the destructor.
  if (Status s = fd.Close(); !s.ok()) return Error::Wrap("close " + path, s.error());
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
  // mkdtemp overwrites the six X's in place, so `templ` holds the real folder name afterwards and
  // can be handed to the owner.
  if (::mkdtemp(templ.data()) == nullptr) return PathError("mkdtemp", templ, errno);
  return TempDir(std::move(templ));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // The folder owned so far is removed first, which on a self-move would delete the one being
  // kept. Clearing the other path leaves a single owner.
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
  // The path is taken out before the result is checked, so a failed removal is not tried again by
  // the destructor; the local copy serves the message.
  const std::string path = std::move(path_);
  path_.clear();
  if (ec) return Error::Wrap("remove " + path, Error(ec.message()));
  return OkStatus();
}

}  // namespace marlin
