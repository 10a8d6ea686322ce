// The file helpers on POSIX systems (Linux).
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/stat_posix.h"

namespace marlin {
namespace {

// Carries out the file calls on Linux, turning each failed call's errno into a Status or Result.
// The functions that open something hand the descriptor to a ScopedFd before testing it, so an
// early return closes it. Data then moves through that descriptor with ReadSome and WriteAll, and
// a writer ends with ScopedFd::Close to learn whether the close succeeded. Calls on an open
// descriptor report the bare system error, and callers such as ReadFileBytes put the path in front
// of it.
FileKind KindOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileKind::kRegular;
    case S_IFDIR:
      return FileKind::kDirectory;
    case S_IFLNK:
      return FileKind::kLink;
    case S_IFIFO:
      return FileKind::kFifo;
    case S_IFSOCK:
      return FileKind::kSocket;
    case S_IFCHR:
      return FileKind::kCharDevice;
    case S_IFBLK:
      return FileKind::kBlockDevice;
    default:
      return FileKind::kOther;
  }
}

}  // namespace

// Shared by StatPath and StatOpenFile, so both fill the fields alike. The nanoseconds of the
// modification time are dropped.
FileInfo InfoOfStat(const struct stat& st) {
  return FileInfo{.kind = KindOfMode(st.st_mode),
                  .size = static_cast<int64_t>(st.st_size),
                  .mtime = static_cast<int64_t>(st.st_mtim.tv_sec),
                  .device = static_cast<uint64_t>(st.st_dev),
                  .inode = static_cast<uint64_t>(st.st_ino)};
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    // Without the self-move test above, this would close the descriptor and then take its dead
    // number back. An error from closing the old descriptor is lost here, so a written file needs
    // Close first.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int ScopedFd::Release() { return std::exchange(fd_, -1); }

Status ScopedFd::Close() {
  if (fd_ < 0) return OkStatus();
  // Release runs before the close, so the number is forgotten even when the close fails. Linux
  // frees the descriptor in that case too, and a second close could hit one that another thread
  // has just opened.
  if (::close(Release()) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

Result<FileInfo> StatPath(const std::string& path, bool follow_links) {
  struct stat st;
  // Only lstat describes a link itself, so kLink can come back only when follow_links is false.
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return PathError("stat", path, errno);
  return InfoOfStat(st);
}

Result<FileInfo> StatOpenFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::FromErrno(errno);
  return InfoOfStat(st);
}

Status WriteAll(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    // A short write moves done on. With 10 bytes to write and 4 taken, the next call starts at
    // byte 4 and asks for 6. Empty data never gets here and succeeds.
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

Status WriteAllAt(int fd, ByteView data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    // pwrite does not move the file position, so the offset is advanced by hand: from offset 100
    // with 4 bytes done, the next write goes to 104.
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    if (n == 0) return Error::FromErrno(EIO);
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

Result<size_t> ReadSome(int fd, std::span<uint8_t> buf, int64_t offset) {
  for (;;) {
    // One successful call is enough, even if it fills only part of buf, so a caller that wants the
    // whole file must loop until it gets 0.
    const ssize_t n = offset >= 0 ? ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset))
                                  : ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno(errno);
  }
}

Status SeekTo(int fd, int64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    return Error::FromErrno(errno);
  }
  return OkStatus();
}

Status TruncateFile(int fd, int64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

Status SyncFile(int fd) {
  if (::fsync(fd) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

Status SyncFolder(const std::string& path) {
  // O_DIRECTORY makes the open fail when the path is not a folder. Reading rights are enough for
  // fsync.
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno);
  // Some file systems cannot sync a folder and say EINVAL; their names need no sync.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Error::FromErrno(errno);
  return OkStatus();
}

// Starts the writing without waiting for it and leaves out the file's metadata, so it cannot stand
// in for SyncFile.
void StartWriteBack(int fd, int64_t offset, int64_t length) {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

// The range reads as zeros afterwards. Punching a hole requires the keep-size flag.
void ReleaseFileRange(int fd, int64_t offset, int64_t length) {
  (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length));
}

int64_t SystemCopy(int in_fd, int out_fd, int64_t length) {
  int64_t done = 0;
  while (done < length) {
    // The null offsets make the kernel use and move both file positions, so after a partial copy
    // the caller can carry on from where they stand.
    const ssize_t n =
        ::copy_file_range(in_fd, nullptr, out_fd, nullptr, static_cast<size_t>(length - done), 0);
    if (n < 0 && errno == EINTR) continue;
    // An error or a 0 ends the copy, and the count so far is still returned: 60 of 100 bytes
    // copied before a failure gives 60.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

Status SetModificationTime(int fd, int64_t seconds) {
  // The first entry is the access time, left as it is; the second is the modification time, set to
  // a whole second.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  if (::futimens(fd, times) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

Result<ScopedFd> OpenRegularFile(const std::string& path, int64_t* size) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st;
  // The kind is checked on the open descriptor rather than on the path beforehand, so a name that
  // changes meanwhile cannot bring in another file.
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::Wrap("open " + path, Error("not a regular file"));
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  // Reads of a regular file never wait anyway; the flag goes, so nothing sees EAGAIN.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the whole set of flags, so they are read first and only this one is cleared.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<ScopedFd> CreateFile(const std::string& path, CreateMode mode, bool owner_only) {
  // With O_EXCL a link at the end of the path counts as an existing name, even if it points
  // nowhere.
  const int how = mode == CreateMode::kExclusive ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
  ScopedFd fd(::open(path.c_str(), O_RDWR | how | O_CLOEXEC, owner_only ? 0600 : 0666));
  if (!fd.valid()) return PathError("open", path, errno);
  return fd;
}

Result<ScopedFd> OpenNullDevice() {
  ScopedFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", "/dev/null", errno);
  return fd;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("unlink", path, errno);
  return OkStatus();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel tests for the name and renames in one step, leaving no gap in which another process
  // could create it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return OkStatus();
  }
  // These three errors are taken to mean that the flag or the call is not supported. Others,
  // EEXIST among them, are final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return PathError("rename", to, errno);
  // A file system without the flag: a hard link fails when the name exists.
  if (::link(from.c_str(), to.c_str()) != 0) return PathError("rename", to, errno);
  (void)::unlink(from.c_str());
  return OkStatus();
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", to, errno);
  return OkStatus();
}

Status MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return PathError("mkdir", path, errno);
  return OkStatus();
}

Status MakeFolderTree(const std::string& path, bool* created) {
  std::error_code ec;
  // Returns false without an error when the folder is already there, so created then receives
  // false and the call still succeeds.
  const bool made = std::filesystem::create_directories(path, ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  if (!std::filesystem::is_directory(path)) return Error("mkdir " + path + ": not a directory");
  if (created != nullptr) *created = made;
  return OkStatus();
}

Status RemoveFolderTree(const std::string& path) {
  // std::filesystem removes a link inside the tree, never what it points to.
  std::error_code ec;
  // A path that does not exist is no error, so removing it succeeds.
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::Wrap("remove " + path, Error(ec.message()));
  return OkStatus();
}

Status RemoveEmptyFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return PathError("rmdir", path, errno);
  return OkStatus();
}

void MakeFolderPrivate(const std::string& path) { (void)::chmod(path.c_str(), 0700); }

Result<ScopedFd> CreateTempFile(const std::string& prefix, std::string& path) {
  path = prefix + "XXXXXX";
  ScopedFd fd(::mkostemp(path.data(), O_CLOEXEC));
  // mkostemp writes the random letters into path itself, so the message is built from prefix
  // again.
  if (!fd.valid()) return PathError("create", prefix + "XXXXXX", errno);
  return fd;
}

Result<ScopedFd> LockFile(const std::string& path) {
  // The holder removes the file when it is done. A run that opened the file just before then
  // would lock a file that no longer has the name, so the lock counts only when the name still
  // leads to the file locked; otherwise the lock is taken again on the new file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The descriptor belongs to one round of the loop: when the check below fails, it is closed,
    // which also drops its lock.
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid()) return PathError("open", path, errno);
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return PathError("lock", path, errno);
    struct stat held, named;
    // Suppose this run opened inode 7, and the holder then removed it and another run created
    // inode 9 under the name. The lock is on 7 but the name leads to 9, so the next round opens 9.
    // A name that is gone makes lstat fail and also leads to another round.
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
  }
  return Error::Wrap("lock " + path, Error("the file keeps changing"));
}

std::filesystem::path ToFsPath(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string FromFsPath(const std::filesystem::path& path) { return path.string(); }

Result<TempDir> TempDir::Create(const std::string& parent, std::string_view prefix) {
  std::string base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
  }
  // mkdtemp needs the six X at the very end and replaces them in place, so templ then holds the
  // real name.
  std::string templ = base + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return PathError("mkdtemp", templ, errno);
  return TempDir(std::move(templ));
}

}  // namespace marlin
