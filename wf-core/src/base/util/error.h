// Errors as values: a message, a kind, an optional operating-system error
// number and the chain of causes that led to it.
//
// An Error is cheap to copy (the cause chain is shared and immutable).
// Safe for concurrent use once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace wf {

// The kind of an input/output failure, so that callers can tell a timeout
// from a protocol violation without parsing messages.
enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  WouldBlock,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  AddrInUse,
  Unsupported,
  // This device could not store what it was given (a full disk, a write or
  // a sync that failed): marked by the code that stores, for a caller that
  // answers it otherwise than other failures (a sender told to try again
  // later), whatever system error lies below it.
  StorageFailure,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // The system's description of `errnum` followed by " (os error N)", with
  // the kind that matches the number.
  static Error from_errno(int errnum);
  // Same, from the errno of the calling thread.
  static Error last_os_error();

  // A new error with `message` whose cause is this error. The new error
  // keeps this error's kind, so "Could not save: <io error>" still reads as
  // the I/O failure it wraps.
  Error context(std::string message) const;
  // The same, of kind `kind`.
  Error context(std::string message, ErrorKind kind) const;

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  // The next error of the chain, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The message followed by each cause, outermost first, joined by ": ".
  std::string full_text() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  int os_code_ = 0;
  std::shared_ptr<const Error> cause_;
};

ErrorKind error_kind_from_errno(int errnum);

}  // namespace wf
