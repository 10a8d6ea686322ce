#include "packer/output_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace marlin {

Result<OutputFolderLock> OutputFolderLock::Acquire(const std::string& dir) {
  bool created = false;
  if (Status s = MakeFolderTree(dir, &created); !s.ok()) {
    return Error::Wrap("failed to create output directory", s.error());
  }
  const std::string path = dir + "/" + kOutputLockName;
  auto locked = LockFile(path);
  if (!locked.ok()) {
    if (locked.error().sys_errno() == EWOULDBLOCK) {
      return Error(fmt::format(
          "another run is writing into {}; wait for it to end or choose another output folder",
          dir));
    }
    return Error::Wrap("failed to lock output directory", locked.error());
  }
  return OutputFolderLock(dir, std::move(locked).value(), created);
}

OutputFolderLock::~OutputFolderLock() {
  if (!fd_.valid()) return;
  (void)RemoveFile(dir_ + "/" + kOutputLockName);
  (void)fd_.Close();                                // closing it releases the lock
  if (created_dir_) (void)RemoveEmptyFolder(dir_);  // fails, as it should, unless empty
}

int OutputFolderLock::RemoveLeftovers() const {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ToFsPath(dir_), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = FromFsPath(it->path().filename());
    const bool part = name.starts_with(".part_") && name.find(".zip.") != std::string::npos;
    const bool staging = name.starts_with(".marlin-bundler-stage-");
    if (!part && !staging) continue;
    if (RemoveFolderTree(FromFsPath(it->path())).ok()) ++removed;
  }
  return removed;
}

}  // namespace marlin
