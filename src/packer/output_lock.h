// The lock a run holds on its output folder for its whole length, so that two runs never write
// into one folder at once, and so that what a run finds there under its own temporary names can
// only have been left by a run that died (a crash, SIGKILL, a power loss).
#ifndef MARLIN_PACKER_OUTPUT_LOCK_H_
#define MARLIN_PACKER_OUTPUT_LOCK_H_

#include <string>
#include <utility>

#include "base/error.h"
#include "platform/files.h"

namespace marlin {

// The lock file in the output folder, there while a run holds it.
inline constexpr char kOutputLockName[] = ".marlin-bundler.lock";

class OutputFolderLock {
 public:
  // Creates `dir` (and its parents) when missing and locks it (a lock on the file kOutputLockName).
  // Fails at once, without waiting, when another run holds the lock: "another run is writing into
  // <dir>; wait for it to end or choose another output folder".
  static Result<OutputFolderLock> Acquire(const std::string& dir);

  OutputFolderLock(OutputFolderLock&& other) noexcept = default;
  OutputFolderLock& operator=(OutputFolderLock&&) = delete;
  OutputFolderLock(const OutputFolderLock&) = delete;
  // Removes the lock file and releases the lock; a folder that Acquire created and that is still
  // empty is removed too, so a run that wrote nothing leaves nothing.
  ~OutputFolderLock();

  // Removes what dead runs left in the folder: hidden unfinished parts (".part_*.zip.*") and
  // staging folders (".marlin-bundler-stage-*"). Returns how many it removed.
  int RemoveLeftovers() const;

 private:
  OutputFolderLock(std::string dir, ScopedFd fd, bool created_dir)
      : dir_(std::move(dir)), fd_(std::move(fd)), created_dir_(created_dir) {}
  std::string dir_;
  ScopedFd fd_;  // holds the lock while open
  bool created_dir_;
};

}  // namespace marlin

#endif  // MARLIN_PACKER_OUTPUT_LOCK_H_
