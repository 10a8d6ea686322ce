// What the Windows side of the platform layer shares between its files: UTF-8 and UTF-16, the
// long form of paths that Win32 calls take, Win32 error codes as errno values, and handles as C
// runtime descriptors. Included by the *_windows.cc files only; the rest of the program never
// sees <windows.h>.
#ifndef MARLIN_PLATFORM_WINDOWS_UTIL_H_
#define MARLIN_PLATFORM_WINDOWS_UTIL_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After <windows.h>, which it needs.
#include <winioctl.h>
// <windows.h> turns CreateFile into CreateFileA or CreateFileW, which would rename the platform
// layer's own CreateFile functions; the Win32 calls are made by their wide names.
#undef CreateFile

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace marlin::windows {

// `utf8` as UTF-16. False when it is not valid UTF-8 (or holds a NUL byte, which no Windows name
// can).
bool Widen(std::string_view utf8, std::wstring& out);
// `wide` as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view wide);

// A path from the system (UTF-16, '\\' between its elements) as the program writes paths: UTF-8
// with '/' between the elements.
std::string ProgramPath(std::wstring_view wide);

// The environment variable `name` as the system has it, or empty when it is not set.
std::wstring EnvironmentValue(const wchar_t* name);

// The errno value that stands for the Win32 error `code`.
int ErrnoFromWin32(DWORD code);
// The errno value for GetLastError().
int LastErrno();

// `path` in the form Win32 calls take: UTF-16, '\' between the elements, absolute (a relative
// path is made so against the current folder, "." and ".." resolved), and with the "\\?\" prefix
// ("\\?\UNC\" for a network share) so that paths longer than 260 characters work. Returns 0, or
// the errno value of the failure (EINVAL for a path that is not valid UTF-8).
int LongPath(std::string_view path, std::wstring& out);

// A long path (from LongPath) with the element `name` appended.
std::wstring ChildPath(const std::wstring& folder, const std::wstring& name);

// CreateFileW on a long path. Returns the handle, or INVALID_HANDLE_VALUE with the errno value of
// the failure in `err`.
HANDLE OpenHandle(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags, int& err);

// The sharing every file the program opens allows: others may read, write, rename and remove it
// while it is open, as on POSIX, where nothing stops them.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The handle under the C runtime descriptor `fd` (INVALID_HANDLE_VALUE when there is none).
HANDLE HandleOf(int fd);
// Turns `handle` into a C runtime descriptor that owns it. On failure the handle is closed and
// the errno value returned in `err`.
ScopedFd DescriptorFor(HANDLE handle, int& err);

// Whether a file with these attributes and reparse tag is a link: a reparse point that stands
// for another name (a symbolic link, a junction). Other reparse points (cloud placeholders,
// deduplicated files) are the files they hold.
bool IsLink(DWORD attributes, DWORD reparse_tag);

// What the open `handle` is. Returns 0 or the errno value of the failure.
int StatHandle(HANDLE handle, FileInfo& info);

// Removes the file at the long path `path` (a link there loses its own name only, whether it
// points at a file or a folder); a read-only file is removed as on POSIX. A folder is refused
// with EISDIR. Returns 0 or the errno value of the failure.
int RemoveFileAt(const std::wstring& path);

// Removes the folder at the long path `path` and everything in it. A link inside loses only its
// own name: nothing is removed through it. Returns 0 or the first errno value met.
int RemoveTree(const std::wstring& path);

// `count` random letters for names nobody chose: lower case and digits, since names that differ
// only in case are one name on Windows.
std::string RandomLetters(size_t count);

// A FILETIME as seconds since 1970, and back.
int64_t UnixSeconds(const FILETIME& time);
FILETIME FileTimeOf(int64_t unix_seconds);

}  // namespace marlin::windows

#endif  // MARLIN_PLATFORM_WINDOWS_UTIL_H_
