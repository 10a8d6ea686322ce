// What tests need from the system beyond the platform layer: FIFOs, sockets, permission bits, the
// umask and file-size limits, which exist on POSIX systems only, and a way to read back what a
// writer sent to a descriptor. A test of a case that cannot exist on Windows calls
// MARLIN_SKIP_ON_WINDOWS(why) before it makes the case; there, the helpers that make it compile
// to failures that say so, so they are never quietly taken for done.
#ifndef MARLIN_TESTS_SYSTEM_CASES_H_
#define MARLIN_TESTS_SYSTEM_CASES_H_

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace marlin::testing {

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

// Skips the rest of the test on Windows; `why` says why the case does not exist there.
#define MARLIN_SKIP_ON_WINDOWS(why)        \
  if (!::marlin::testing::kOnWindows) {    \
  } else                                   \
    GTEST_SKIP() << "no such case on Windows: " << why

// The rows of a table of cases that cannot exist on Windows: the test runs the others and then,
// there, reports itself skipped with the rows it left out and why (MARLIN_SKIP_IF_LEFT_OUT).
class WindowsLeftOut {
 public:
  // Whether the row `row` is left out here: on Windows when `why` is not empty (it then says why
  // the case does not exist there), never elsewhere.
  bool Skip(std::string_view row, std::string_view why) {
    if (!kOnWindows || why.empty()) return false;
    const std::string note = std::string(row) + ": " + std::string(why);
    if (text_.find(note) == std::string::npos) text_ += (text_.empty() ? "" : "; ") + note;
    return true;
  }
  bool empty() const { return text_.empty(); }
  std::string Text() const { return "cases with no Windows counterpart left out: " + text_; }

 private:
  std::string text_;
};

#define MARLIN_SKIP_IF_LEFT_OUT(left_out) \
  if ((left_out).empty()) {               \
  } else                                  \
    GTEST_SKIP() << (left_out).Text()

// Why cases made of symbolic links are left out on Windows: making one needs a privilege there
// (or developer mode), and std::filesystem cannot make one on Windows.
inline constexpr char kNoSymlinksReason[] =
    "symbolic links cannot be made by an ordinary Windows program";

// The system's null device, and a device that reads forever (NUL again on Windows, which has no
// such device), as paths.
#ifdef _WIN32
inline constexpr char kNullDevicePath[] = "NUL";
inline constexpr char kEndlessDevicePath[] = "NUL";
#else
inline constexpr char kNullDevicePath[] = "/dev/null";
inline constexpr char kEndlessDevicePath[] = "/dev/zero";
#endif

namespace internal {
inline ::testing::AssertionResult NotOnWindows(const std::string& what) {
  return ::testing::AssertionFailure() << what << ": not possible on Windows";
}
}  // namespace internal

// Creates the FIFO `path`.
inline ::testing::AssertionResult MakeFifo(const std::string& path) {
#ifdef _WIN32
  return internal::NotOnWindows("mkfifo " + path);
#else
  if (::mkfifo(path.c_str(), 0644) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "mkfifo " << path << ": " << std::strerror(errno);
#endif
}

// Binds a Unix socket at `dir`/`name` and closes it, leaving the socket file behind. The bind uses
// the name relative to `dir`, as a socket address holds only 108 bytes of path.
inline ::testing::AssertionResult MakeSocketFile(const std::string& dir, const char* name) {
#ifdef _WIN32
  return internal::NotOnWindows("socket " + dir + "/" + name);
#else
  const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0) return ::testing::AssertionFailure() << "open .: " << std::strerror(errno);
  if (::chdir(dir.c_str()) != 0) {
    ::close(cwd);
    return ::testing::AssertionFailure() << "chdir " << dir << ": " << std::strerror(errno);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, name, sizeof addr.sun_path - 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound =
      s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  const int err = errno;
  if (s >= 0) ::close(s);
  const bool back = ::fchdir(cwd) == 0;
  ::close(cwd);
  if (!bound) return ::testing::AssertionFailure() << "bind " << name << ": " << std::strerror(err);
  if (!back) return ::testing::AssertionFailure() << "cannot return to the working folder";
  return ::testing::AssertionSuccess();
#endif
}

// The environment variable that names the user's home folder.
#ifdef _WIN32
inline constexpr char kHomeVariable[] = "USERPROFILE";
#else
inline constexpr char kHomeVariable[] = "HOME";
#endif

// Sets the environment variable `name` to `value`, or removes it when `value` is null.
inline void SetEnvVar(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value != nullptr ? value : "");  // an empty value removes it
#else
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// Whether this process passes every permission check (root on POSIX).
inline bool RunsAsSuperUser() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

// Sets the permission bits of `path`.
inline ::testing::AssertionResult SetMode(const std::string& path, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  return internal::NotOnWindows("chmod " + path);
#else
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "chmod " << path << ": " << std::strerror(errno);
#endif
}

// The permission bits of the entry `path` (not followed if it is a link), or nullopt when it
// cannot be looked at (and always on Windows).
inline std::optional<unsigned> ModeOf(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;
#else
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
#endif
}

// The disk space the file `path` takes, or nullopt when it cannot be told (always on Windows,
// where only a sparse file, if the file system has them, gives back the space of a range).
inline std::optional<int64_t> AllocatedBytes(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;
#else
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_blocks) * 512;
#endif
}

// Sets the umask and returns the one before (0 on Windows, where files have no modes).
inline unsigned SetUmask(unsigned mask) {
#ifdef _WIN32
  (void)mask;
  return 0;
#else
  return static_cast<unsigned>(::umask(static_cast<mode_t>(mask)));
#endif
}

// Limits the size of files this process may write, so that writes fail the way they do on a full
// disk, and restores the limit when it goes away. SIGXFSZ is ignored meanwhile, so that a write
// fails with EFBIG instead of ending the process. `ok()` tells whether the limit is in force
// (never on Windows, which has no such limit).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
#ifndef _WIN32
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &old_action_) != 0) return;
    rlimit lower = old_;
    lower.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    if (!ok_) ::sigaction(SIGXFSZ, &old_action_, nullptr);
#else
    (void)bytes;
#endif
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
#ifndef _WIN32
    if (!ok_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
#endif
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
#ifndef _WIN32
  rlimit old_{};
  struct sigaction old_action_ {};
#endif
};

// Makes a pipe: `read_end` and `write_end` own its two ends.
inline ::testing::AssertionResult MakePipe(ScopedFd& read_end, ScopedFd& write_end) {
  int fds[2];
#ifdef _WIN32
  const int rc = ::_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT);
#else
  const int rc = ::pipe2(fds, O_CLOEXEC);
#endif
  if (rc != 0) return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  read_end = ScopedFd(fds[0]);
  write_end = ScopedFd(fds[1]);
  return ::testing::AssertionSuccess();
}

// A stream (FILE*) whose output the test reads back: a memory stream on POSIX, a file in a
// temporary folder on Windows, which has no memory streams.
class CapturedStream {
 public:
  CapturedStream() = default;
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() { Finish(); }

  // Fails the test (ASSERT) when the stream cannot be made; check file() after.
  void Open() {
#ifdef _WIN32
    auto dir = TempDir::Create("", "marlin-stream-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_.emplace(std::move(dir).value());
    path_ = dir_->path() + "/stream";
    file_ = std::fopen(path_.c_str(), "w+b");
#else
    file_ = ::open_memstream(&buf_, &len_);
#endif
    ASSERT_NE(file_, nullptr) << std::strerror(errno);
  }
  FILE* file() const { return file_; }

  // Closes the stream and returns everything written to it.
  std::string Finish() {
    if (file_ == nullptr) return "";
#ifdef _WIN32
    std::fclose(file_);
    file_ = nullptr;
    auto bytes = ReadFileBytes(path_);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    return bytes.ok() ? std::string(AsChars(*bytes)) : "";
#else
    std::fclose(file_);
    file_ = nullptr;
    std::string text(buf_, len_);
    std::free(buf_);
    buf_ = nullptr;
    return text;
#endif
  }

 private:
  FILE* file_ = nullptr;
#ifdef _WIN32
  std::optional<TempDir> dir_;
  std::string path_;
#else
  char* buf_ = nullptr;
  size_t len_ = 0;
#endif
};

// A descriptor to write to and read back from without blocking: a non-blocking pipe on POSIX, a
// temporary file read from where the last Take() stopped on Windows (whose pipes cannot be read
// without waiting). Neither is a terminal.
class WrittenOutput {
 public:
  // Fails the test (ASSERT) when the descriptor cannot be made; check valid() after.
  void Open() {
#ifdef _WIN32
    auto dir = TempDir::Create("", "marlin-output-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_.emplace(std::move(dir).value());
    std::string path;
    auto file = CreateTempFile(dir_->path() + "/out", path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    write_end_ = std::move(file).value();
#else
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    read_end_ = ScopedFd(fds[0]);
    write_end_ = ScopedFd(fds[1]);
#endif
  }
  bool valid() const { return write_end_.valid(); }
  int fd() const { return write_end_.get(); }

  // What was written since the last call.
  std::string Take() {
    std::string out;
    uint8_t buf[4096];
    for (;;) {
#ifdef _WIN32
      auto n = ReadSome(write_end_.get(), buf, read_at_);
      if (!n.ok() || *n == 0) return out;
      read_at_ += static_cast<int64_t>(*n);
      out.append(reinterpret_cast<const char*>(buf), *n);
#else
      const ssize_t n = ::read(read_end_.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
#endif
    }
  }

 private:
#ifdef _WIN32
  std::optional<TempDir> dir_;
  int64_t read_at_ = 0;
#else
  ScopedFd read_end_;
#endif
  ScopedFd write_end_;
};

// A pseudo-terminal in raw mode: the program writes to terminal_fd(), the test reads what the
// terminal received and sets its width. POSIX only: Open() fails on Windows.
class PseudoTerminal {
 public:
  void Open() {
#ifdef _WIN32
    FAIL() << "no pseudo-terminals on Windows";
#else
    master_ = ScopedFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master_.valid()) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master_.get()), 0);
    ASSERT_EQ(::unlockpt(master_.get()), 0);
    const char* name = ::ptsname(master_.get());
    ASSERT_NE(name, nullptr);
    terminal_ = ScopedFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal_.valid()) << std::strerror(errno);
    termios t;
    ASSERT_EQ(::tcgetattr(terminal_.get(), &t), 0);
    ::cfmakeraw(&t);  // pass the bytes through unchanged
    ASSERT_EQ(::tcsetattr(terminal_.get(), TCSANOW, &t), 0);
#endif
  }
  int terminal_fd() const { return terminal_.get(); }

  void SetColumns(unsigned short columns) {
#ifdef _WIN32
    (void)columns;
    FAIL() << "no pseudo-terminals on Windows";
#else
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = columns;
    ASSERT_EQ(::ioctl(master_.get(), TIOCSWINSZ, &ws), 0);
#endif
  }

  // Reads what the terminal received until it ends with `suffix`, or nothing comes for five
  // seconds (the test then fails on the text).
  std::string ReadUntil(std::string_view suffix) {
    std::string out;
#ifndef _WIN32
    while (!out.ends_with(suffix)) {
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      const ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
#else
    (void)suffix;
#endif
    return out;
  }

 private:
  ScopedFd master_;
  ScopedFd terminal_;
};

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_SYSTEM_CASES_H_
