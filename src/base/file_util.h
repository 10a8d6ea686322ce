// Small file helpers: whole-file reads and writes with errors as values, and a temporary
// directory that removes itself.
#ifndef MARLIN_BASE_FILE_UTIL_H_
#define MARLIN_BASE_FILE_UTIL_H_

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace marlin {

// Owns a file descriptor (-1: none) and closes it when it goes out of scope.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int Release();
  // Closes the descriptor now and reports the close's error, which the destructor cannot:
  // a file written through it is only known to be whole when this succeeds.
  Status Close();

 private:
  int fd_ = -1;
};

// Opens `path` for reading if it is a regular file (a symbolic link to one included), without
// ever blocking: a FIFO or a device swapped in for a song file is refused, not waited on. The
// error is "open <path>: <system error>" or "open <path>: not a regular file". When `size` is
// given, it receives the file's size at opening.
Result<ScopedFd> OpenRegularFile(const std::string& path, int64_t* size = nullptr);

// Reads the whole regular file. The error is "open <path>: ...", "read <path>: ...", or
// "<path> is larger than <max_size> bytes" (nothing past max_size + 1 bytes is read).
Result<Bytes> ReadFileBytes(const std::string& path,
                            uint64_t max_size = std::numeric_limits<uint64_t>::max());

// Renames `from` to `to` unless `to` exists; an existing file is never replaced. The error is
// "rename <to>: File exists" when it does.
Status RenameNoReplace(const std::string& from, const std::string& to);

// Creates or truncates `path` and writes `data` to it, checking every write and the close.
Status WriteFileBytes(const std::string& path, ByteView data);

// Writes all of `data` to `fd`, going on after short writes and EINTR. The error is the system
// error of the failing write.
Status WriteAll(int fd, ByteView data);

// Reads what is there, up to `buf.size()` bytes, into `buf`, from the file position or, when
// `offset` is 0 or more, from there; goes on after EINTR. Returns the bytes read: 0 at the end of
// the file. The error is the system error of the read.
Result<size_t> ReadSome(int fd, std::span<uint8_t> buf, int64_t offset = -1);

// A directory made with mkdtemp, removed with everything in it when the owner goes away.
class TempDir {
 public:
  // Creates "<parent>/<prefix>XXXXXX". `parent` empty means the system temporary directory.
  static Result<TempDir> Create(const std::string& parent, std::string_view prefix);

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Removes the directory now. Returns the first error met (the directory may then be partly
  // removed); the owner no longer removes it afterwards.
  Status Remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace marlin

#endif  // MARLIN_BASE_FILE_UTIL_H_
