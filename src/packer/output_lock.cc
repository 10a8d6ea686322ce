/*
 * Ties a run's claim on its output folder to an open, locked file: acquiring makes the folder and
 * takes the lock, and destruction undoes both. The cleanup of leftovers is a member of the lock,
 * so it runs only for a caller that already has the folder to itself.
 */
#include "packer/output_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/folder.h"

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
  // A moved-from lock has no descriptor and must not delete the lock file its new owner relies on.
  if (!fd_.valid()) return;
  (void)RemoveFile(dir_ + "/" + kOutputLockName);
  (void)fd_.Close();                                // closing it releases the lock
  if (created_dir_) (void)RemoveEmptyFolder(dir_);  // fails, as it should, unless empty
}

int OutputFolderLock::RemoveLeftovers() const {
  const Result<Folder> folder = Folder::Open(dir_);
  if (!folder.ok()) return 0;
  // The names are taken first, so that the listing is not read while it changes.
  std::vector<std::string> leftovers;
  (void)folder->ForEachEntry([&](const char* entry, FileKind) {
    const std::string_view name = entry;
    // Matches a name like ".part_2_1000.zip.aB3xYz"; the finished "part_2_1000.zip" has no leading
    // dot and is kept.
    const bool part = name.starts_with(".part_") && name.find(".zip.") != std::string_view::npos;
    const bool staging = name.starts_with(".marlin-bundler-stage-");
    if (part || staging) leftovers.emplace_back(name);
  });
  int removed = 0;
  for (const std::string& name : leftovers) {
    // An entry that cannot be removed is left out of the count, and the rest are still tried.
    if (RemoveFolderTree(dir_ + "/" + name).ok()) ++removed;
  }
  return removed;
}

}  // namespace marlin
