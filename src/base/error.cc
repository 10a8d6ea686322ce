/*
 * Builds error values and searches their chains. Wrapping joins the texts into one message and
 * keeps the wrapped error behind a shared pointer, while a system error number stays on the link
 * that was made from it. The lookups therefore walk from the outermost error inwards. The path and
 * system helpers are layers over the same wrapping step.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace marlin {
namespace {

// The text for a system error number. The C runtime on Windows words some of them its own way
// ("Not enough space", "Resource device") and knows none past 42, such as ELOOP or EWOULDBLOCK,
// which the platform layer gives; there the texts are those users read on POSIX systems.
const char* SystemErrorText(int errno_value) {
#ifdef _WIN32
  struct Text {
    int value;
    const char* text;
  };
  static constexpr Text kTexts[] = {
      {EPERM, "Operation not permitted"},
      {ENOENT, "No such file or directory"},
      {EINTR, "Interrupted system call"},
      {EIO, "Input/output error"},
      {EBADF, "Bad file descriptor"},
      {EAGAIN, "Resource temporarily unavailable"},
      {ENOMEM, "Cannot allocate memory"},
      {EACCES, "Permission denied"},
      {EBUSY, "Device or resource busy"},
      {EEXIST, "File exists"},
      {EXDEV, "Invalid cross-device link"},
      {ENOTDIR, "Not a directory"},
      {EISDIR, "Is a directory"},
      {EINVAL, "Invalid argument"},
      {EMFILE, "Too many open files"},
      {EFBIG, "File too large"},
      {ENOSPC, "No space left on device"},
      {ESPIPE, "Illegal seek"},
      {EROFS, "Read-only file system"},
      {EPIPE, "Broken pipe"},
      {ENAMETOOLONG, "File name too long"},
      {ENOSYS, "Function not implemented"},
      {ENOTEMPTY, "Directory not empty"},
      {EILSEQ, "Invalid or incomplete multibyte or wide character"},
      {ELOOP, "Too many levels of symbolic links"},
      {EWOULDBLOCK, "Resource temporarily unavailable"},
      {ENOTSUP, "Operation not supported"},
      {ETIMEDOUT, "Connection timed out"},
  };
  // A number the table lacks falls through to strerror below.
  for (const Text& t : kTexts) {
    if (t.value == errno_value) return t.text;
  }
#endif
  return std::strerror(errno_value);
}

}  // namespace

// The only place that sets a number; errors made in other ways keep 0, which the lookups read as
// "none".
Error Error::FromErrno(int errno_value) {
  Error e(SystemErrorText(errno_value));
  e.errno_ = errno_value;
  return e;
}

Error Error::Wrap(std::string_view context, Error cause) {
  // The message must be built before `cause` is moved from on the next line, or its text could be
  // gone. The new error's own number stays 0.
  Error e(std::string(context) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Since `detail` is not linked into the chain, neither Is() nor sys_errno() can find it or its
// number; they see `cause` and what that wraps.
Error Error::WrapWithDetail(Error cause, const Error& detail) {
  Error e(cause.message_ + ": " + detail.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

int Error::sys_errno() const {
  // The outermost number wins. For "failed to save the settings" around "open x" around ENOENT,
  // the first two hold 0 and the third gives the result.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compared by value, so a copy of a sentinel matches too. Both fields must agree: a plain
    // Error with the text of ENOENT but number 0 does not match the real one.
    if (e->errno_ == target.errno_ && e->message_ == target.message_) return true;
  }
  return false;
}

Error SystemError(std::string_view what, int errno_value) {
  return Error::Wrap(what, Error::FromErrno(errno_value));
}

// For "open", "/a/b" and ENOENT the message is "open /a/b: No such file or directory".
Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string what(op);
  what += ' ';
  what += path;
  return SystemError(what, errno_value);
}

// Its number is 0, so the text alone tells it apart in Is(); another plain error with the same
// words would match as well.
const Error kErrPackingStopped("packing stopped");

}  // namespace marlin
