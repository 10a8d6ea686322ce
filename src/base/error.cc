#include "base/error.h"

#include <cstring>

namespace marlin {

Error Error::FromErrno(int errno_value) {
  Error e(std::strerror(errno_value));
  e.errno_ = errno_value;
  return e;
}

Error Error::Wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WrapWithDetail(Error cause, const Error& detail) {
  Error e(cause.message_ + ": " + detail.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ == target.errno_ && e->message_ == target.message_) return true;
  }
  return false;
}

Error SystemError(std::string_view what, int errno_value) {
  return Error::Wrap(what, Error::FromErrno(errno_value));
}

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string what(op);
  what += ' ';
  what += path;
  return SystemError(what, errno_value);
}

const Error kErrPackingStopped("packing stopped");

}  // namespace marlin
