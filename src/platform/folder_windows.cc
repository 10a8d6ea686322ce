// Folders on Windows. Windows has no calls relative to an open folder, so a Folder is the folder's
// long path, and the folder is held open meanwhile without sharing delete access: it can then be
// neither renamed nor removed, nor can a folder above it, so the path keeps leading to it. Names
// are looked up under that path, and a reparse point (a symbolic link or a junction) is never
// gone through: it is opened as itself and refused.
#include <cerrno>
#include <utility>

#include "platform/folder.h"
#include "platform/windows_util.h"

namespace marlin {

using windows::ChildPath;
using windows::kShareAll;
using windows::LastErrno;
using windows::OpenHandle;

struct Folder::Handle {
  Handle(std::string path_in, std::wstring wide_in, HANDLE dir_in)
      : path(std::move(path_in)), wide(std::move(wide_in)), dir(dir_in) {}
  ~Handle() { CloseHandle(dir); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  std::string path;   // as given
  std::wstring wide;  // the long form
  HANDLE dir;         // holds the folder in place
};

namespace {

// Sharing for a held folder: others may read and add to it, not rename or remove it.
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The long path of the entry `name` of the folder at `folder`, or an errno value: EINVAL for a
// name that is not one element (a separator in it, "." or "..", or not valid UTF-8).
int EntryPath(const std::wstring& folder, const std::string& name, std::wstring& out) {
  std::wstring wide;
  if (name.empty()) return ENOENT;
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      !windows::Widen(name, wide)) {
    return EINVAL;
  }
  out = ChildPath(folder, wide);
  return 0;
}

// Opens the folder at the long path `wide` to hold it, through a link at its end only when
// `follow`. Returns 0 or an errno value: ENOTDIR when it is not a folder, ELOOP for a link.
int OpenFolderHandle(const std::wstring& wide, bool follow, HANDLE& out) {
  int err = 0;
  const HANDLE h =
      OpenHandle(wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kFolderShare, OPEN_EXISTING,
                 FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), err);
  if (h == INVALID_HANDLE_VALUE) return err;
  FileInfo info;
  err = windows::StatHandle(h, info);
  if (err == 0 && info.kind == FileKind::kLink) err = ELOOP;
  if (err == 0 && info.kind != FileKind::kDirectory) err = ENOTDIR;
  if (err != 0) {
    CloseHandle(h);
    return err;
  }
  out = h;
  return 0;
}

FileKind KindOf(const WIN32_FIND_DATAW& entry) {
  // For a reparse point, FindFirstFile and FindNextFile give its tag in dwReserved0.
  if (windows::IsLink(entry.dwFileAttributes, entry.dwReserved0)) return FileKind::kLink;
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kDirectory;
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::kUnknown;
  return FileKind::kRegular;
}

}  // namespace

Result<Folder> Folder::Open(const std::string& path) {
  std::wstring wide;
  HANDLE h = INVALID_HANDLE_VALUE;
  int err = windows::LongPath(path, wide);
  if (err == 0) err = OpenFolderHandle(wide, /*follow=*/true, h);
  if (err != 0) return PathError("open", path, err);
  return Folder(std::make_unique<Handle>(path, std::move(wide), h));
}

Folder::Folder(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Folder::Folder(Folder&& other) noexcept = default;
Folder& Folder::operator=(Folder&& other) noexcept = default;
Folder::~Folder() = default;

const std::string& Folder::path() const { return handle_->path; }

Result<FileInfo> Folder::Stat(const std::string& name, bool follow_links) const {
  std::wstring wide;
  int err = EntryPath(handle_->wide, name, wide);
  if (err != 0) return Error::FromErrno(err);
  const HANDLE h = OpenHandle(
      wide, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), err);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(err);
  FileInfo info;
  err = windows::StatHandle(h, info);
  CloseHandle(h);
  if (err != 0) return Error::FromErrno(err);
  return info;
}

Result<Folder> Folder::OpenChild(const std::string& name) const {
  std::wstring wide;
  HANDLE h = INVALID_HANDLE_VALUE;
  int err = EntryPath(handle_->wide, name, wide);
  if (err == 0) err = OpenFolderHandle(wide, /*follow=*/false, h);
  if (err != 0) return Error::FromErrno(err);
  std::string path = handle_->path;
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path.push_back('/');
  path += name;
  return Folder(std::make_unique<Handle>(std::move(path), std::move(wide), h));
}

Status Folder::MakeFolder(const std::string& name) const {
  std::wstring wide;
  int err = EntryPath(handle_->wide, name, wide);
  if (err == 0 && !CreateDirectoryW(wide.c_str(), nullptr)) err = LastErrno();
  if (err != 0) return Error::FromErrno(err);
  return OkStatus();
}

Status Folder::RemoveFolder(const std::string& name) const {
  std::wstring wide;
  int err = EntryPath(handle_->wide, name, wide);
  if (err != 0) return Error::FromErrno(err);
  // RemoveDirectoryW takes away a link to a folder as well; as on POSIX, only a folder goes.
  const auto info = Stat(name);
  if (!info.ok()) return info.error();
  if (info->kind != FileKind::kDirectory) return Error::FromErrno(ENOTDIR);
  // A folder still held open (by a Folder among others) is refused: it shares no delete access.
  if (!RemoveDirectoryW(wide.c_str())) return Error::FromErrno(LastErrno());
  return OkStatus();
}

Status Folder::RemoveFile(const std::string& name) const {
  std::wstring wide;
  int err = EntryPath(handle_->wide, name, wide);
  if (err == 0) err = windows::RemoveFileAt(wide);
  if (err != 0) return Error::FromErrno(err);
  return OkStatus();
}

Result<ScopedFd> Folder::CreateFile(const std::string& name) const {
  std::wstring wide;
  int err = EntryPath(handle_->wide, name, wide);
  if (err != 0) return Error::FromErrno(err);
  // CREATE_NEW fails on any name that is there, a link (even a broken one) included.
  const HANDLE h = OpenHandle(wide, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, err);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(err);
  ScopedFd fd = windows::DescriptorFor(h, err);
  if (!fd.valid()) {
    (void)windows::RemoveFileAt(wide);
    return Error::FromErrno(err);
  }
  return fd;
}

Status Folder::Rename(const std::string& from, const std::string& to, bool replace) const {
  std::wstring wide_from, wide_to;
  int err = EntryPath(handle_->wide, from, wide_from);
  if (err == 0) err = EntryPath(handle_->wide, to, wide_to);
  // MoveFileExW renames a link itself, never its target.
  const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH : 0;
  if (err == 0 && !MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) err = LastErrno();
  if (err != 0) return Error::FromErrno(err);
  return OkStatus();
}

Status Folder::ForEachEntry(const std::function<void(const char* name, FileKind kind)>& fn) const {
  WIN32_FIND_DATAW entry;
  const HANDLE find =
      FindFirstFileExW(ChildPath(handle_->wide, L"*").c_str(), FindExInfoBasic, &entry,
                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A folder with no entries at all (a drive's empty root has not even "." and "..").
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return OkStatus();
    return Error::FromErrno(LastErrno());
  }
  int err = 0;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::string utf8 = windows::Narrow(name);
    fn(utf8.c_str(), KindOf(entry));
  } while (FindNextFileW(find, &entry));
  if (GetLastError() != ERROR_NO_MORE_FILES) err = LastErrno();
  FindClose(find);
  if (err != 0) return Error::FromErrno(err);
  return OkStatus();
}

std::optional<std::string> LocalNameProblem(std::string_view name) {
  return WindowsNameProblem(name);
}

}  // namespace marlin
