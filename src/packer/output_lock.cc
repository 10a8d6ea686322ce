#include "packer/output_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace marlin {

Result<OutputFolderLock> OutputFolderLock::Acquire(const std::string& dir) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    const Error cause = ec ? Error("mkdir " + dir + ": " + ec.message())
                           : Error("mkdir " + dir + ": not a directory");
    return Error::Wrap("failed to create output directory", cause);
  }
  const std::string path = dir + "/" + kOutputLockName;
  // The holder removes the file when it is done. A run that opened the file just before then
  // would lock a file that no longer has the name, so the lock counts only when the name still
  // leads to the file locked; otherwise the run tries again with the new file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      return Error::Wrap("failed to lock output directory", PathError("open", path, errno));
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        return Error(fmt::format(
            "another run is writing into {}; wait for it to end or choose another output folder",
            dir));
      }
      return Error::Wrap("failed to lock output directory", PathError("flock", path, e));
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return OutputFolderLock(dir, fd, created);
    }
    ::close(fd);
  }
  return Error::Wrap("failed to lock output directory",
                     Error(fmt::format("{} keeps changing", path)));
}

OutputFolderLock::~OutputFolderLock() {
  if (fd_ < 0) return;
  (void)::unlink((dir_ + "/" + kOutputLockName).c_str());
  ::close(fd_);                                   // closing the only descriptor releases the lock
  if (created_dir_) (void)::rmdir(dir_.c_str());  // fails, as it should, unless empty
}

int OutputFolderLock::RemoveLeftovers() const {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool part = name.starts_with(".part_") && name.find(".zip.") != std::string::npos;
    const bool staging = name.starts_with(".marlin-bundler-stage-");
    if (!part && !staging) continue;
    std::error_code rm;
    if (std::filesystem::remove_all(it->path(), rm) > 0 && !rm) ++removed;
  }
  return removed;
}

}  // namespace marlin
