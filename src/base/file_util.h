// Small file helpers: whole-file reads and writes with errors as values, and a temporary
// directory that removes itself.
#ifndef MARLIN_BASE_FILE_UTIL_H_
#define MARLIN_BASE_FILE_UTIL_H_

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace marlin {

// Reads the whole file. The error is "open <path>: <system error>" or "read <path>: ...".
Result<Bytes> ReadFileBytes(const std::string& path);

// Creates or truncates `path` and writes `data` to it, checking every write and the close.
Status WriteFileBytes(const std::string& path, ByteView data);

// Writes all of `data` to `fd`, going on after short writes and EINTR. The error is the system
// error of the failing write.
Status WriteAll(int fd, ByteView data);

// Closes a file descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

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
