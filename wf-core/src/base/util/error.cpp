/*
 * Builds errors from a message and a kind, and chains them by wrapping. Each wrap copies the inner
 * error into a shared const object, so an outer error does not depend on the lifetime of the one
 * it wraps. Wrapping with a message alone keeps the kind, which lets callers still branch on it at
 * the outermost level.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace wf {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::from_errno(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e(std::string(text) + " (os error " + std::to_string(errnum) + ")",
          error_kind_from_errno(errnum));
  e.os_code_ = errnum;
  return e;
}

// Call this straight after the failed call, since a later library call may change errno.
Error Error::last_os_error() { return from_errno(errno); }

Error Error::context(std::string message) const { return context(std::move(message), kind_); }

Error Error::context(std::string message, ErrorKind kind) const {
  Error outer(std::move(message), kind);
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

// Outermost message first: "b" wrapped in "a" reads "a: b".
std::string Error::full_text() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

ErrorKind error_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EPIPE: return ErrorKind::BrokenPipe;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    // The kind is coarse here, but from_errno() still puts the number in the message.
    default: return ErrorKind::Other;
  }
}

}  // namespace wf
