// Files on Windows. Every path is UTF-8 in the program and becomes a long "\\?\" UTF-16 path here,
// so that names in any script and paths past 260 characters work. Descriptors are C runtime
// descriptors over handles this file opens itself (CreateFileW, sharing read, write and delete
// as POSIX files do); reads and writes go to the handle directly, so Win32 errors are turned into
// errno values in one place and users read the same messages as on POSIX.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/windows_util.h"

namespace marlin {
namespace windows {

bool Widen(std::string_view utf8, std::wstring& out) {
  out.clear();
  if (utf8.empty()) return true;
  if (utf8.find('\0') != std::string_view::npos) return false;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                             static_cast<int>(utf8.size()), out.data(), n) == n;
}

std::string ProgramPath(std::wstring_view wide) {
  std::string path = Narrow(wide);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

int ErrnoFromWin32(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DELETE_PENDING:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_FUNCTION:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_SEEK_ON_DEVICE:
      return ESPIPE;
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    default:
      return EIO;
  }
}

int LastErrno() { return ErrnoFromWin32(GetLastError()); }

int LongPath(std::string_view path, std::wstring& out) {
  if (path.empty()) return ENOENT;
  std::wstring wide;
  if (!Widen(path, wide)) return EINVAL;
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) {
    out = std::move(wide);
    return 0;
  }
  // A "\\?\" path is taken exactly as written, so the current folder, "." and ".." are
  // resolved first.
  std::wstring full(std::max<size_t>(wide.size() + 16, MAX_PATH), L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return LastErrno();
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
    out = std::move(full);  // a device, such as \\.\NUL
  } else if (full.starts_with(L"\\\\")) {
    out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    out = L"\\\\?\\" + full;
  }
  return 0;
}

std::wstring ChildPath(const std::wstring& folder, const std::wstring& name) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
  path += name;
  return path;
}

HANDLE OpenHandle(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags, int& err) {
  const HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  err = h == INVALID_HANDLE_VALUE ? LastErrno() : 0;
  return h;
}

HANDLE HandleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

ScopedFd DescriptorFor(HANDLE handle, int& err) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    err = EMFILE;  // the C runtime's table of descriptors is full
    return ScopedFd();
  }
  err = 0;
  return ScopedFd(fd);
}

bool IsLink(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

int64_t UnixSeconds(const FILETIME& time) {
  // FILETIME counts 100 ns steps from 1601.
  constexpr int64_t kTicksPerSecond = 10'000'000;
  constexpr int64_t kTicksTo1970 = 116'444'736'000'000'000;
  const int64_t ticks =
      static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime) -
      kTicksTo1970;
  // Rounds down, so that times before 1970 stay in the second they fall in.
  return ticks >= 0 ? ticks / kTicksPerSecond : -((-ticks + kTicksPerSecond - 1) / kTicksPerSecond);
}

FILETIME FileTimeOf(int64_t unix_seconds) {
  const uint64_t ticks = static_cast<uint64_t>(unix_seconds * 10'000'000 + 116'444'736'000'000'000);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

int StatHandle(HANDLE handle, FileInfo& info) {
  info = FileInfo();
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return LastErrno();
  if (type == FILE_TYPE_CHAR) {
    info.kind = FileKind::kCharDevice;
    return 0;
  }
  if (type == FILE_TYPE_PIPE) {
    info.kind = FileKind::kFifo;
    return 0;
  }
  if (type != FILE_TYPE_DISK) {
    info.kind = FileKind::kOther;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(handle, &bh)) return LastErrno();
  DWORD tag = 0;
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag_info;
    // When the tag cannot be read, the entry is taken for a link: it is then never followed.
    tag = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info, sizeof tag_info)
              ? tag_info.ReparseTag
              : IO_REPARSE_TAG_SYMLINK;
  }
  const bool directory = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.kind = IsLink(bh.dwFileAttributes, tag) ? FileKind::kLink
              : directory                      ? FileKind::kDirectory
                                               : FileKind::kRegular;
  info.size =
      directory ? 0 : static_cast<int64_t>((uint64_t{bh.nFileSizeHigh} << 32) | bh.nFileSizeLow);
  info.mtime = UnixSeconds(bh.ftLastWriteTime);
  info.device = bh.dwVolumeSerialNumber;
  info.inode = (uint64_t{bh.nFileIndexHigh} << 32) | bh.nFileIndexLow;
  return 0;
}

std::string RandomLetters(size_t count) {
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t x = static_cast<uint64_t>(now.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 32) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // splitmix64
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    out.push_back(kLetters[z % kLetters.size()]);
  }
  return out;
}

namespace {

// FileDispositionInfoEx and its flags (Windows 10 1709 and later), which <windows.h> declares only
// for programs that require that version.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
struct DispositionInfoEx {
  DWORD flags;
};

// Renames the file open as `handle`, which is at the long path `path`, to a name nobody chose in
// the same folder. Returns the long path of its new name, or empty when it could not be renamed.
std::wstring MoveAside(HANDLE handle, const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  std::wstring aside;
  if (slash == std::wstring::npos || !path.starts_with(L"\\\\?\\") ||
      !Widen(".marlin-removed-" + RandomLetters(8), aside)) {
    return {};
  }
  aside = path.substr(0, slash + 1) + aside;
  // The call takes the system's own form of the path: \??\C:\... for \\?\C:\...
  const std::wstring target = L"\\??\\" + aside.substr(4);
  const size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  if (!SetFileInformationByHandle(handle, FileRenameInfo, info,
                                  static_cast<DWORD>(buffer.size()))) {
    return {};
  }
  return aside;
}

// Marks the file open as `handle` for removal the way Windows always could: it goes when its
// last handle closes. A read-only file loses its read-only attribute first, as POSIX removes it
// all the same.
int MarkForRemoval(HANDLE handle) {
  FILE_DISPOSITION_INFO classic = {TRUE};
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) return 0;
  const DWORD code = GetLastError();
  FILE_BASIC_INFO basic;
  if (code != ERROR_ACCESS_DENIED ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return ErrnoFromWin32(code);
  }
  const DWORD attributes = basic.FileAttributes;
  basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
    return ErrnoFromWin32(code);
  }
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) return 0;
  const int err = LastErrno();
  basic.FileAttributes = attributes;
  SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  return err;
}

// Removes the file open as `handle`, at the long path `path`, so that its name is free at once,
// as on POSIX, even while others still hold the file open (a spool read on after its name is
// removed, a lock file removed by its holder). Windows 10 1709 and later do that on NTFS;
// elsewhere the file waits under its name for its last handle to close, so it is first renamed
// out of the way, and only its new name waits.
int RemoveByHandle(HANDLE handle, const std::wstring& path) {
  DispositionInfoEx posix = {kDispositionDelete | kDispositionPosixSemantics |
                             kDispositionIgnoreReadOnly};
  if (SetFileInformationByHandle(handle, kFileDispositionInfoEx, &posix, sizeof posix)) return 0;
  const std::wstring aside = MoveAside(handle, path);
  const int err = MarkForRemoval(handle);
  if (err != 0 && !aside.empty()) {
    // Not removable after all: it gets its name back.
    (void)MoveFileExW(aside.c_str(), path.c_str(), 0);
  }
  return err;
}

}  // namespace

int RemoveFileAt(const std::wstring& path) {
  // The entry itself is opened, a link included, never what it leads to; backup semantics let a
  // folder (or a link to one) open too, so that a folder is refused here and a link to one goes.
  int err = 0;
  const HANDLE h =
      OpenHandle(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, err);
  if (h == INVALID_HANDLE_VALUE) return err;
  FileInfo info;
  err = StatHandle(h, info);
  if (err == 0 && info.kind == FileKind::kDirectory) err = EISDIR;
  if (err == 0) err = RemoveByHandle(h, path);
  CloseHandle(h);
  return err;
}

int RemoveTree(const std::wstring& path) {
  int first = 0;
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileExW(ChildPath(path, L"*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) first = LastErrno();
  } else {
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = ChildPath(path, entry.cFileName);
      const DWORD attributes = entry.dwFileAttributes;
      int err = 0;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        err = RemoveFileAt(child);
      } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        err = RemoveDirectoryW(child.c_str()) ? 0 : LastErrno();  // the link, not its target
      } else {
        err = RemoveTree(child);
      }
      if (first == 0) first = err;
    } while (FindNextFileW(find, &entry));
    if (GetLastError() != ERROR_NO_MORE_FILES && first == 0) first = LastErrno();
    FindClose(find);
  }
  if (!RemoveDirectoryW(path.c_str()) && first == 0) first = LastErrno();
  return first;
}

}  // namespace windows

using windows::DescriptorFor;
using windows::ErrnoFromWin32;
using windows::HandleOf;
using windows::kShareAll;
using windows::LastErrno;
using windows::LongPath;
using windows::OpenHandle;
using windows::RandomLetters;

namespace {

// ReadFile and WriteFile take at most 4 GiB - 1 at once; larger buffers go in pieces.
constexpr size_t kMaxIo = size_t{1} << 30;

// ReadFile and WriteFile at an offset move the file position of a handle opened for synchronous
// I/O as well, so the position is saved and put back around them. The position is the handle's,
// so two such calls on one descriptor must not interleave: each descriptor maps to one of these
// locks. Windows runs I/O on one synchronous handle one call at a time anyway.
std::mutex& PositionLock(int fd) {
  static std::mutex locks[64];
  return locks[static_cast<unsigned>(fd) % 64];
}

// Runs `io` (taking an OVERLAPPED that holds `offset`, returning 0 or an errno value) and leaves
// the file position of `fd` where it was.
template <typename F>
int AtOffset(int fd, HANDLE h, int64_t offset, F io) {
  const std::lock_guard lock(PositionLock(fd));
  LARGE_INTEGER saved;
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, &saved, FILE_CURRENT)) return LastErrno();
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  int err = io(&ov);
  if (!SetFilePointerEx(h, saved, nullptr, FILE_BEGIN) && err == 0) err = LastErrno();
  return err;
}

// Opens `path` with CreateFileW as a descriptor; the error is "open <path>: <system error>".
Result<ScopedFd> OpenDescriptor(const std::string& path, DWORD access, DWORD share,
                                DWORD disposition, DWORD flags) {
  std::wstring wide;
  if (const int err = LongPath(path, wide); err != 0) return PathError("open", path, err);
  int err = 0;
  const HANDLE h = OpenHandle(wide, access, share, disposition, flags, err);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, err);
  ScopedFd fd = DescriptorFor(h, err);
  if (!fd.valid()) return PathError("open", path, err);
  return fd;
}

}  // namespace

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) _close(fd_);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int ScopedFd::Release() { return std::exchange(fd_, -1); }

Status ScopedFd::Close() {
  if (fd_ < 0) return OkStatus();
  // _close closes the handle too and turns a failure of CloseHandle into an errno value.
  if (_close(Release()) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

Result<FileInfo> StatPath(const std::string& path, bool follow_links) {
  std::wstring wide;
  if (const int err = LongPath(path, wide); err != 0) return PathError("stat", path, err);
  int err = 0;
  const HANDLE h = OpenHandle(
      wide, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), err);
  if (h == INVALID_HANDLE_VALUE) return PathError("stat", path, err);
  FileInfo info;
  err = windows::StatHandle(h, info);
  CloseHandle(h);
  if (err != 0) return PathError("stat", path, err);
  return info;
}

Result<FileInfo> StatOpenFile(int fd) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(EBADF);
  FileInfo info;
  if (const int err = windows::StatHandle(h, info); err != 0) return Error::FromErrno(err);
  return info;
}

Result<ScopedFd> OpenRegularFile(const std::string& path, int64_t* size) {
  // Backup semantics let a folder open too, so that it is refused below as "not a regular file",
  // as on POSIX, rather than as "Permission denied".
  auto fd = OpenDescriptor(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
  if (!fd.ok()) return fd.error();
  FileInfo info;
  if (const int err = windows::StatHandle(HandleOf(fd->get()), info); err != 0) {
    return PathError("stat", path, err);
  }
  if (info.kind != FileKind::kRegular) {
    return Error::Wrap("open " + path, Error("not a regular file"));
  }
  if (size != nullptr) *size = info.size;
  return fd;
}

Result<ScopedFd> CreateFile(const std::string& path, CreateMode mode, bool owner_only) {
  // Files have no modes here: a new file takes the permissions of its folder, which in the
  // user's own folders are the user's alone already.
  (void)owner_only;
  return OpenDescriptor(path, GENERIC_READ | GENERIC_WRITE, kShareAll,
                        mode == CreateMode::kExclusive ? CREATE_NEW : CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL);
}

Result<ScopedFd> OpenNullDevice() {
  const HANDLE h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", "NUL", LastErrno());
  int err = 0;
  ScopedFd fd = DescriptorFor(h, err);
  if (!fd.valid()) return PathError("open", "NUL", err);
  return fd;
}

Status WriteAll(int fd, ByteView data) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(EBADF);
  size_t done = 0;
  while (done < data.size()) {
    const auto want = static_cast<DWORD>(std::min(data.size() - done, kMaxIo));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, want, &n, nullptr)) return Error::FromErrno(LastErrno());
    if (n == 0) return Error::FromErrno(EIO);  // no progress and no error: never loop on it
    done += n;
  }
  return OkStatus();
}

Status WriteAllAt(int fd, ByteView data, int64_t offset) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(EBADF);
  if (offset < 0) return Error::FromErrno(EINVAL);
  size_t done = 0;
  while (done < data.size()) {
    const auto want = static_cast<DWORD>(std::min(data.size() - done, kMaxIo));
    DWORD n = 0;
    const int err = AtOffset(fd, h, offset + static_cast<int64_t>(done), [&](OVERLAPPED* ov) {
      return WriteFile(h, data.data() + done, want, &n, ov) ? 0 : LastErrno();
    });
    if (err != 0) return Error::FromErrno(err);
    if (n == 0) return Error::FromErrno(EIO);
    done += n;
  }
  return OkStatus();
}

Result<size_t> ReadSome(int fd, std::span<uint8_t> buf, int64_t offset) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(EBADF);
  const auto want = static_cast<DWORD>(std::min(buf.size(), kMaxIo));
  DWORD n = 0;
  // The end of a file read at an offset past it, and a pipe whose writer is gone, are the end of
  // the input, not errors.
  const auto read = [&](OVERLAPPED* ov) {
    if (ReadFile(h, buf.data(), want, &n, ov)) return 0;
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) {
      n = 0;
      return 0;
    }
    return ErrnoFromWin32(code);
  };
  const int err = offset >= 0 ? AtOffset(fd, h, offset, read) : read(nullptr);
  if (err != 0) return Error::FromErrno(err);
  return static_cast<size_t>(n);
}

Status SeekTo(int fd, int64_t offset) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(EBADF);
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return Error::FromErrno(LastErrno());
  return OkStatus();
}

Status TruncateFile(int fd, int64_t size) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(EBADF);
  // Unlike SetEndOfFile, this leaves the file position alone, as ftruncate does.
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
    return Error::FromErrno(LastErrno());
  }
  return OkStatus();
}

Status SyncFile(int fd) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(EBADF);
  if (!FlushFileBuffers(h)) return Error::FromErrno(LastErrno());
  return OkStatus();
}

// Nothing to do: NTFS records a new or renamed name in its log with the change itself, and
// Windows has no call that flushes a folder's names apart from the files.
Status SyncFolder(const std::string& path) {
  (void)path;
  return OkStatus();
}

// Nothing to do: Windows has no request to start writing a range now, and its cache writes dirty
// pages out within seconds by itself.
void StartWriteBack(int fd, int64_t offset, int64_t length) {
  (void)fd;
  (void)offset;
  (void)length;
}

void ReleaseFileRange(int fd, int64_t offset, int64_t length) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || offset < 0 || length <= 0) return;
  // A sparse file gives back the space of a range zeroed this way; a file that is not sparse
  // would have the zeros written instead, so nothing is done unless the file is, or becomes,
  // sparse.
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) return;
  DWORD ignored = 0;
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0) {
    FILE_SET_SPARSE_BUFFER sparse = {TRUE};
    if (!DeviceIoControl(h, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &ignored,
                         nullptr) ||
        !GetFileInformationByHandle(h, &bh) ||
        (bh.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0) {
      return;
    }
  }
  FILE_ZERO_DATA_INFORMATION zero;
  zero.FileOffset.QuadPart = offset;
  zero.BeyondFinalZero.QuadPart = offset + length;
  (void)DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &ignored, nullptr);
}

// Windows copies only whole files by name (CopyFileEx), never from one open handle's position to
// another's, so the caller always copies the bytes itself.
int64_t SystemCopy(int in_fd, int out_fd, int64_t length) {
  (void)in_fd;
  (void)out_fd;
  (void)length;
  return 0;
}

Status SetModificationTime(int fd, int64_t seconds) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Error::FromErrno(EBADF);
  const FILETIME time = windows::FileTimeOf(seconds);
  if (SetFileTime(h, nullptr, nullptr, &time)) return OkStatus();
  if (GetLastError() != ERROR_ACCESS_DENIED) return Error::FromErrno(LastErrno());
  // A handle opened for reading only may not set times, where POSIX lets the owner do it through
  // any descriptor: a second handle to the same file, for the attributes only, can.
  const HANDLE attributes = ReOpenFile(h, FILE_WRITE_ATTRIBUTES, kShareAll, 0);
  if (attributes == INVALID_HANDLE_VALUE) return Error::FromErrno(EACCES);
  const bool ok = SetFileTime(attributes, nullptr, nullptr, &time);
  const int err = ok ? 0 : LastErrno();
  CloseHandle(attributes);
  if (!ok) return Error::FromErrno(err);
  return OkStatus();
}

Status RemoveFile(const std::string& path) {
  std::wstring wide;
  int err = LongPath(path, wide);
  if (err == 0) err = windows::RemoveFileAt(wide);
  if (err != 0) return PathError("unlink", path, err);
  return OkStatus();
}

namespace {

Status Rename(const std::string& from, const std::string& to, DWORD flags) {
  std::wstring wide_from, wide_to;
  int err = LongPath(from, wide_from);
  if (err == 0) err = LongPath(to, wide_to);
  if (err == 0 && !MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) err = LastErrno();
  if (err != 0) return PathError("rename", to, err);
  return OkStatus();
}

}  // namespace

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, in one step.
  return Rename(from, to, 0);
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  return Rename(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

Status RemoveEmptyFolder(const std::string& path) {
  std::wstring wide;
  int err = LongPath(path, wide);
  if (err == 0 && !RemoveDirectoryW(wide.c_str())) err = LastErrno();
  if (err != 0) return PathError("rmdir", path, err);
  return OkStatus();
}

Status MakeFolder(const std::string& path) {
  std::wstring wide;
  int err = LongPath(path, wide);
  if (err == 0 && !CreateDirectoryW(wide.c_str(), nullptr)) err = LastErrno();
  if (err != 0) return PathError("mkdir", path, err);
  return OkStatus();
}

// Nothing to do: folders have no modes here, and one made in the user's own folders inherits
// permissions that leave other users out already. Rewriting its access list would also cut it
// off from the permissions its parent gives, which a user who shares the parent expects it to
// keep.
void MakeFolderPrivate(const std::string& path) { (void)path; }

Result<ScopedFd> CreateTempFile(const std::string& prefix, std::string& path) {
  constexpr int kAttempts = 100;
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts && err == EEXIST; ++attempt) {
    const std::string candidate = prefix + RandomLetters(6);
    std::wstring wide;
    err = LongPath(candidate, wide);
    if (err != 0) break;
    const HANDLE h = OpenHandle(wide, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, err);
    if (h == INVALID_HANDLE_VALUE) continue;
    ScopedFd fd = DescriptorFor(h, err);
    if (!fd.valid()) {
      (void)windows::RemoveFileAt(wide);
      break;
    }
    path = candidate;
    return fd;
  }
  return PathError("create", prefix + "XXXXXX", err);
}

Result<ScopedFd> LockFile(const std::string& path) {
  std::wstring wide;
  if (const int err = LongPath(path, wide); err != 0) return PathError("open", path, err);
  // The holder removes the file when it is done. A run that opened the file just before then
  // would lock a file that no longer has the name, so the lock counts only when the name still
  // leads to the file locked; otherwise it tries again with the new file. A file removed while
  // still open keeps its name until its last handle closes, and opening it meanwhile is denied:
  // that too is retried, for a while.
  constexpr int kAttempts = 100;
  int err = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const HANDLE h = OpenHandle(wide, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, err);
    if (h == INVALID_HANDLE_VALUE) {
      if (err != EACCES) return PathError("open", path, err);
      Sleep(10);
      continue;
    }
    ScopedFd fd = DescriptorFor(h, err);
    if (!fd.valid()) return PathError("open", path, err);
    FileInfo held;
    if (const int e = windows::StatHandle(h, held); e != 0) return PathError("open", path, e);
    // Never through a link: the link itself was opened, and is not a file to lock.
    if (held.kind == FileKind::kLink) return PathError("open", path, ELOOP);
    OVERLAPPED whole = {};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
      const DWORD code = GetLastError();
      return PathError("lock", path,
                       code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING
                           ? EWOULDBLOCK
                           : ErrnoFromWin32(code));
    }
    auto named = StatPath(path, /*follow_links=*/false);
    if (named.ok() && named->device == held.device && named->inode == held.inode) return fd;
  }
  if (err != 0) return PathError("open", path, err);
  return Error::Wrap("lock " + path, Error("the file keeps changing"));
}

std::filesystem::path ToFsPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string FromFsPath(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

Status MakeFolderTree(const std::string& path, bool* created) {
  // Not std::filesystem::create_directories, which GCC 12 runs on short paths only. Each folder
  // from the top down, on the long form of the path: the ones there already are passed over.
  std::wstring wide;
  if (const int err = windows::LongPath(path, wide); err != 0) return PathError("mkdir", path, err);
  while (wide.size() > 4 && wide.back() == L'\\') wide.pop_back();
  // The first separator after the root: "\\?\C:\" or "\\?\UNC\server\share\".
  size_t pos = wide.starts_with(L"\\\\?\\UNC\\") ? wide.find(L'\\', wide.find(L'\\', 8) + 1)
                                                 : wide.find(L'\\', 4);
  bool made = false;
  while (pos != std::wstring::npos) {
    pos = wide.find(L'\\', pos + 1);
    const std::wstring folder = wide.substr(0, pos);
    made = CreateDirectoryW(folder.c_str(), nullptr) != 0;
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS && pos == std::wstring::npos) {
      return PathError("mkdir", path, windows::LastErrno());
    }
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathError("mkdir", path, windows::LastErrno());
  // As on POSIX, where making a folder under or in place of a file fails with ENOTDIR.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return PathError("mkdir", path, ENOTDIR);
  if (created != nullptr) *created = made;
  return OkStatus();
}

Status RemoveFolderTree(const std::string& path) {
  // Not std::filesystem::remove_all: GCC 12's fails past 260 characters on Windows and follows a
  // junction inside the tree, removing what it points to.
  std::wstring wide;
  int err = windows::LongPath(path, wide);
  if (err == 0) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      err = windows::LastErrno();
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      err = windows::RemoveFileAt(wide);  // a file is removed as it is
    } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      err = RemoveDirectoryW(wide.c_str()) ? 0 : windows::LastErrno();  // the link only
    } else {
      err = windows::RemoveTree(wide);
    }
  }
  if (err != 0) return PathError("remove", path, err);
  return OkStatus();
}

Result<TempDir> TempDir::Create(const std::string& parent, std::string_view prefix) {
  std::string base = parent;
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, temp);
    if (n == 0 || n > MAX_PATH + 1) return SystemError("GetTempPath", LastErrno());
    // The folder may be given in short 8.3 names (C:\Users\RUNNER~1\...); the long ones are
    // what the user sees elsewhere.
    wchar_t long_name[MAX_PATH + 2];
    const DWORD m = GetLongPathNameW(temp, long_name, MAX_PATH + 2);
    base = m > 0 && m <= MAX_PATH + 1 ? windows::ProgramPath(std::wstring_view(long_name, m))
                                      : windows::ProgramPath(std::wstring_view(temp, n));
  }
  if (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  const std::string stem = base + "/" + std::string(prefix);
  constexpr int kAttempts = 100;
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts && err == EEXIST; ++attempt) {
    std::string candidate = stem + RandomLetters(6);
    std::wstring wide;
    err = LongPath(candidate, wide);
    if (err != 0) break;
    if (CreateDirectoryW(wide.c_str(), nullptr)) return TempDir(std::move(candidate));
    err = LastErrno();
  }
  return PathError("mkdir", stem + "XXXXXX", err);
}

}  // namespace marlin
