// Files as the program uses them, on every system it runs on: descriptors that close
// themselves, whole-file reads and writes, exclusive creation, renames that never replace a file,
// locks, and temporary files and folders. Paths are UTF-8 everywhere; only the implementations
// (files_posix.cc, files_windows.cc) turn them into what the system takes. Errors carry the
// system error number as errno values on every system, so that callers can test for ENOENT or
// EEXIST and users read the same messages everywhere.
#ifndef MARLIN_PLATFORM_FILES_H_
#define MARLIN_PLATFORM_FILES_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace marlin {

// Paths this long (in bytes of UTF-8) or longer are refused by the system wherever a path is
// passed. On Windows the long form of paths the platform layer uses takes 32,767 UTF-16 units,
// "\\?\" included; in bytes a little less, so that any UTF-8 path below it fits.
#ifdef _WIN32
inline constexpr size_t kMaxPathBytes = 32000;
#else
inline constexpr size_t kMaxPathBytes = PATH_MAX;
#endif

// Owns a file descriptor (-1: none) and closes it when it goes out of scope. On Windows it is a
// C runtime descriptor over a handle the platform layer opened.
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

// What a directory entry is.
enum class FileKind : uint8_t {
  kUnknown,  // a listing that does not say; look with a stat
  kRegular,
  kDirectory,
  kLink,  // a symbolic link, or on Windows any reparse point (junctions among them)
  kFifo,
  kSocket,
  kCharDevice,
  kBlockDevice,
  kOther,
};

// "FIFO", "socket", "character device", "block device", or "file of unknown kind" for the kinds
// that are neither files nor folders nor links.
std::string_view FileKindName(FileKind kind);

struct FileInfo {
  FileKind kind = FileKind::kUnknown;
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since 1970
  // Together they tell one file from another: the same pair is the same file.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The file at `path`, through a link at its end when `follow_links`. The error is
// "stat <path>: <system error>".
Result<FileInfo> StatPath(const std::string& path, bool follow_links = true);
// The open file `fd`. The error is the system error.
Result<FileInfo> StatOpenFile(int fd);

// Opens `path` for reading if it is a regular file (a symbolic link to one included), without
// ever blocking: a FIFO or a device swapped in for a song file is refused, not waited on. The
// error is "open <path>: <system error>" or "open <path>: not a regular file". When `size` is
// given, it receives the file's size at opening.
Result<ScopedFd> OpenRegularFile(const std::string& path, int64_t* size = nullptr);

// How CreateFile treats a file that is already there.
enum class CreateMode {
  kExclusive,  // fails with EEXIST; never goes through a link
  kTruncate,   // empties it
};
// Opens `path` for reading and writing, creating it. `owner_only` gives it mode 0600 where files
// have modes (else 0666 less the umask). The error is "open <path>: <system error>".
Result<ScopedFd> CreateFile(const std::string& path, CreateMode mode, bool owner_only = false);

// Opens the system's null device for writing (/dev/null, NUL). The error is
// "open <device>: <system error>".
Result<ScopedFd> OpenNullDevice();

// Reads the whole regular file. The error is "open <path>: ...", "read <path>: ...", or
// "<path> is larger than <max_size> bytes" (nothing past max_size + 1 bytes is read).
Result<Bytes> ReadFileBytes(const std::string& path,
                            uint64_t max_size = std::numeric_limits<uint64_t>::max());

// Creates or truncates `path` and writes `data` to it, checking every write and the close.
Status WriteFileBytes(const std::string& path, ByteView data);

// Writes all of `data` to `fd` at its position, going on after short writes and interruptions.
// The error is the system error of the failing write.
Status WriteAll(int fd, ByteView data);
// Writes all of `data` to `fd` at `offset`, leaving the file position where it was.
Status WriteAllAt(int fd, ByteView data, int64_t offset);

// Reads what is there, up to `buf.size()` bytes, into `buf`, from the file position or, when
// `offset` is 0 or more, from there (leaving the file position where it was); goes on after
// interruptions. Returns the bytes read: 0 at the end of the file. The error is the system error
// of the read. Reads at offsets may run on several threads at once on one descriptor as long as
// none of them uses the file position.
Result<size_t> ReadSome(int fd, std::span<uint8_t> buf, int64_t offset = -1);

// Moves the file position of `fd` to `offset` bytes from the start. The error is the system
// error.
Status SeekTo(int fd, int64_t offset);
// Cuts or extends the file `fd` to `size` bytes. The error is the system error.
Status TruncateFile(int fd, int64_t size);

// Waits until what was written to `fd` is on the disk. The error is the system error.
Status SyncFile(int fd);
// Makes the names in the folder `path` durable (a new or renamed file's name among them), where
// the system needs that done apart from the file's own data. The error is the system error.
Status SyncFolder(const std::string& path);
// Asks the system to start writing `length` bytes of `fd` from `offset` to the disk now, without
// waiting. Only a hint.
void StartWriteBack(int fd, int64_t offset, int64_t length);
// Tells the system that `length` bytes of `fd` from `offset` will not be read again, so that it
// may give back their disk space while the file keeps its size. Only a hint.
void ReleaseFileRange(int fd, int64_t offset, int64_t length);

// Copies up to `length` bytes from the position of `in_fd` to the position of `out_fd` inside the
// system, moving both positions; goes on after interruptions. Returns the bytes copied: 0 when the
// system has no such copy or cannot copy between these files, and the caller copies the rest
// itself, which reports any real fault as a read or write error.
int64_t SystemCopy(int in_fd, int out_fd, int64_t length);

// Sets the modification time of the open file `fd` (seconds since 1970). The error is the system
// error.
Status SetModificationTime(int fd, int64_t seconds);

// Removes the file (not a folder) `path`. The error is "unlink <path>: <system error>", with
// ENOENT when it is not there.
Status RemoveFile(const std::string& path);

// Renames `from` to `to` unless `to` exists; an existing file is never replaced. The error is
// "rename <to>: File exists" when it does.
Status RenameNoReplace(const std::string& from, const std::string& to);
// Renames `from` to `to`, atomically replacing a file there. The error is
// "rename <to>: <system error>".
Status RenameReplacing(const std::string& from, const std::string& to);

// Creates the folder `path` (its parent must exist). The error is "mkdir <path>: <system error>",
// with EEXIST when something is there.
Status MakeFolder(const std::string& path);
// Creates the folder `path` and the folders above it that are missing; `created` tells whether
// `path` itself was made. The error is "mkdir <path>: <system error>", or
// "mkdir <path>: not a directory" when something else has the name.
Status MakeFolderTree(const std::string& path, bool* created = nullptr);
// Removes `path`: a file, or a folder and everything in it; a link loses only its own name,
// nothing is removed through it. The error is "remove <path>: <system error>" for the first failure.
Status RemoveFolderTree(const std::string& path);
// Removes the folder `path` if it is empty. The error is "rmdir <path>: <system error>".
Status RemoveEmptyFolder(const std::string& path);
// Leaves the folder `path` to its owner alone, where folders have modes. Only best effort.
void MakeFolderPrivate(const std::string& path);

// Creates a new file named `prefix` followed by random letters, exclusively, readable and
// writable by its owner only. Returns it open and its path in `path`. The error is
// "create <prefix>XXXXXX: <system error>".
Result<ScopedFd> CreateTempFile(const std::string& prefix, std::string& path);

// Takes an exclusive lock on the file `path`, creating it when it is missing (never through a
// link), without waiting. The lock lasts while the returned descriptor is open, and it is held on
// the file that has that name now (a file removed and made again meanwhile is locked again). The
// error is "open <path>: <system error>" or "lock <path>: <system error>", with EWOULDBLOCK when
// another process holds the lock.
Result<ScopedFd> LockFile(const std::string& path);

// A path the user typed, as the program uses it: on Windows, where both '\\' and '/' separate
// path elements, with '/' between them; elsewhere unchanged.
std::string PathFromUser(std::string_view path);

// A path as std::filesystem takes it. A UTF-8 std::string given to std::filesystem::path
// directly is read in the system's code page on Windows, which garbles Thai names.
std::filesystem::path ToFsPath(std::string_view utf8);
// The UTF-8 text of a std::filesystem path, with '/' between its elements on every system.
std::string FromFsPath(const std::filesystem::path& path);

// A directory made with a random name, removed with everything in it when the owner goes away.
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

#endif  // MARLIN_PLATFORM_FILES_H_
