// An open folder in which names are looked up, created, renamed and removed without ever going
// through a link at the name: what the scan and the extraction need to stay inside the tree they
// were given even while someone changes it. On POSIX the folder is an open descriptor and every
// call is relative to it; on Windows it is the folder's path, held open so that it cannot be
// renamed or removed meanwhile, and reparse points (links, junctions) are refused the same way.
#ifndef MARLIN_PLATFORM_FOLDER_H_
#define MARLIN_PLATFORM_FOLDER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace marlin {

class Folder {
 public:
  // Opens the folder `path` (links on the way, the last one included, are followed). The error
  // is "open <path>: <system error>", ENOTDIR when it is not a folder.
  static Result<Folder> Open(const std::string& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  ~Folder();

  const std::string& path() const;

  // The entry `name`; a link is followed only when `follow_links`. The error is the system
  // error, ENOENT when there is no such entry.
  Result<FileInfo> Stat(const std::string& name, bool follow_links = false) const;
  // Opens the subfolder `name`, refusing a link or anything else but a folder there. The error
  // is the system error (ENOENT; ENOTDIR or ELOOP for a link or something else but a folder).
  Result<Folder> OpenChild(const std::string& name) const;
  // Creates the subfolder `name`. The error is the system error, EEXIST when something is there.
  Status MakeFolder(const std::string& name) const;
  // Removes the empty subfolder `name`. The error is the system error.
  Status RemoveFolder(const std::string& name) const;
  // Removes the file `name`; a link there loses only its own name, a folder is never removed.
  // The error is the system error.
  Status RemoveFile(const std::string& name) const;
  // Creates the file `name` for writing, exclusively and never through a link (mode 0666 less
  // the umask where files have modes). The error is the system error, EEXIST when something is
  // there.
  Result<ScopedFd> CreateFile(const std::string& name) const;
  // Renames `from` to `to` in this folder. With `replace`, a file there is replaced atomically;
  // without, an existing `to` is never replaced and the error is EEXIST. Otherwise the error is
  // the system error.
  Status Rename(const std::string& from, const std::string& to, bool replace) const;
  // Calls `fn` with each entry's name and kind but "." and "..", in the order the system lists
  // them. The kind is kUnknown when the listing does not tell (Stat does). The error is the
  // system error of reading the listing; the entries seen before it were passed on.
  Status ForEachEntry(const std::function<void(const char* name, FileKind kind)>& fn) const;

 private:
  struct Handle;
  explicit Folder(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Why `name` cannot be one path element of a file this system creates, or nullopt when it can.
// On POSIX only an empty name, ".", "..", a '/' or a NUL byte is refused; on Windows also what
// WindowsNameProblem refuses.
std::optional<std::string> LocalNameProblem(std::string_view name);

// Why `name` cannot be one path element of a file on Windows, or nullopt when it can: reserved
// device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension), the characters
// < > : " / \ | ? * and control characters, and a trailing dot or space. Kept apart from the system
// the program runs on, so that it is tested everywhere.
std::optional<std::string> WindowsNameProblem(std::string_view name);

}  // namespace marlin

#endif  // MARLIN_PLATFORM_FOLDER_H_
