// Folders on POSIX systems: an open descriptor, and every call relative to it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/folder.h"
#include "platform/stat_posix.h"

namespace marlin {
namespace {

FileKind KindOfDirentType(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileKind::kRegular;
    case DT_DIR:
      return FileKind::kDirectory;
    case DT_LNK:
      return FileKind::kLink;
    case DT_FIFO:
      return FileKind::kFifo;
    case DT_SOCK:
      return FileKind::kSocket;
    case DT_CHR:
      return FileKind::kCharDevice;
    case DT_BLK:
      return FileKind::kBlockDevice;
    default:
      return FileKind::kUnknown;
  }
}

// Each byte is read only after the one before it proved to be a '.', so the test never runs past
// the closing NUL. "..." fails at its third byte and counts as an ordinary name.
bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

// Lookups go through `fd` alone; `path` only names the folder to callers. If the folder is renamed
// while open, `path` goes stale but calls still reach the same folder.
struct Folder::Handle {
  std::string path;
  ScopedFd fd;
};

Folder::Folder(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// A moved-from Folder holds a null handle, so it may only be destroyed or assigned to.
Folder::Folder(Folder&& other) noexcept = default;
Folder& Folder::operator=(Folder&& other) noexcept = default;
Folder::~Folder() = default;

const std::string& Folder::path() const { return handle_->path; }

Result<Folder> Folder::Open(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  return Folder(std::make_unique<Handle>(Handle{path, std::move(fd)}));
}

Result<FileInfo> Folder::Stat(const std::string& name, bool follow_links) const {
  struct stat st;
  if (::fstatat(handle_->fd.get(), name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) !=
      0) {
    return Error::FromErrno(errno);
  }
  return InfoOfStat(st);
}

Result<Folder> Folder::OpenChild(const std::string& name) const {
  // O_NOFOLLOW guards only the last element of what it is given, so `name` must be a single
  // element, as LocalNameProblem accepts.
  ScopedFd fd(
      ::openat(handle_->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno);
  std::string path = handle_->path;
  // The separator is added only where missing: "/" and "etc" give "/etc", "/srv" and "etc" give
  // "/srv/etc".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return Folder(std::make_unique<Handle>(Handle{std::move(path), std::move(fd)}));
}

Status Folder::MakeFolder(const std::string& name) const {
  if (::mkdirat(handle_->fd.get(), name.c_str(), 0777) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

Status Folder::RemoveFolder(const std::string& name) const {
  if (::unlinkat(handle_->fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return Error::FromErrno(errno);
  }
  return OkStatus();
}

Status Folder::RemoveFile(const std::string& name) const {
  // Without AT_REMOVEDIR a folder is never removed, and a link loses only its own name.
  if (::unlinkat(handle_->fd.get(), name.c_str(), 0) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

Result<ScopedFd> Folder::CreateFile(const std::string& name) const {
  ScopedFd fd(::openat(handle_->fd.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return Error::FromErrno(errno);
  return fd;
}

Status Folder::Rename(const std::string& from, const std::string& to, bool replace) const {
  const int dir = handle_->fd.get();
  if (replace) {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return Error::FromErrno(errno);
    return OkStatus();
  }
  // The kernel checks for `to` and renames in one step; a separate Stat first would leave a gap in
  // which another process could create `to`.
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return OkStatus();
  int err = errno;
  // Other errors, EEXIST among them, are final and skip the fallback.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A file system without the flag: a hard link fails when the name exists.
    err = ::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0 ? 0 : errno;
    // The old name goes only once the new one exists, so a failed link leaves `from` as it was.
    if (err == 0) (void)::unlinkat(dir, from.c_str(), 0);
  }
  if (err != 0) return Error::FromErrno(err);
  return OkStatus();
}

Status Folder::ForEachEntry(const std::function<void(const char* name, FileKind kind)>& fn) const {
  // The listing reads through a descriptor of its own, so that this folder's stays usable.
  const int fd = ::openat(handle_->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno);
  // On success the stream owns `fd` and closedir closes it; on failure `fd` still has to be closed
  // by hand.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error::FromErrno(err);
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared every round because `fn` may have left a value in it.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Error::FromErrno(errno);
      return OkStatus();
    }
    // The name lives in the stream's buffer and may be overwritten by the next readdir, so `fn`
    // must copy it to keep it.
    if (!IsDotOrDotDot(e->d_name)) fn(e->d_name, KindOfDirentType(e->d_type));
  }
}

std::optional<std::string> LocalNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is not a name";
  if (name.find('/') != std::string_view::npos) return "holds a '/'";
  // The system calls take c_str(), which ends at the first NUL: "a", NUL, "b" would quietly become
  // the file "a".
  if (name.find('\0') != std::string_view::npos) return "holds a NUL byte";
  return std::nullopt;
}

}  // namespace marlin
