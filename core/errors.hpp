#pragma once
// The two error types of the core interfaces: CommError for transports and everything
// that moves bytes, IoError for drivers, sessions, simulated servers and browsing.
// Both carry the text shown to the user; display() gives it with its prefix.
// Beside it each carries an ErrorKind, what went wrong, for reporting and
// tests; the text shown never depends on it, and what ends a session, retries
// or drops a write is decided by the session's is_ok, never by the kind.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace korvidane::core {

enum class ErrorKind : std::uint8_t {
  Unspecified = 0,
  TimedOut,         // no answer in time
  Closed,           // the peer or the link closed
  Refused,          // the peer would not connect or take the request
  DeviceException,  // the device answered with an error of its own protocol
  Protocol,         // an answer that breaks the protocol
  Configuration,    // a setting or a definition that cannot work
  Cancelled,        // stopped from this side
  System,           // a failed system call
};

/// "time-out", "closed", … ("unspecified" for Unspecified).
std::string_view error_kind_name(ErrorKind kind);

class CommError {
 public:
  enum class Kind : std::uint8_t { ConnectionFailed = 0, InvalidSetting = 1, Io = 2, Other = 3 };

  CommError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)), error_kind_(default_kind(kind)) {}

  static CommError connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
  static CommError invalid_setting(std::string text) { return {Kind::InvalidSetting, std::move(text)}; }
  static CommError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static CommError other(std::string text) { return {Kind::Other, std::move(text)}; }
  /// A text alone (shown as other()) that says what went wrong.
  static CommError timed_out(std::string text) { return other(std::move(text)).with_kind(ErrorKind::TimedOut); }
  static CommError closed(std::string text) { return other(std::move(text)).with_kind(ErrorKind::Closed); }
  static CommError cancelled(std::string text) { return other(std::move(text)).with_kind(ErrorKind::Cancelled); }
  static CommError protocol(std::string text) { return other(std::move(text)).with_kind(ErrorKind::Protocol); }
  /// The same error and text, of another kind.
  CommError with_kind(ErrorKind kind) const {
    CommError e = *this;
    e.error_kind_ = kind;
    return e;
  }
  /// An I/O error that passes by itself (out of file handles or memory, a client
  /// that gave up while it was being accepted): the operation may be tried again.
  static CommError transient_io(std::string text) { return CommError{Kind::Io, std::move(text)}.as_transient(); }
  /// The same error, marked as one that passes by itself.
  CommError as_transient() const {
    CommError e = *this;
    e.transient_ = true;
    return e;
  }
  /// A transient I/O error for want of file descriptors (EMFILE, ENFILE): a server
  /// frees one by closing a client it holds.
  static CommError out_of_descriptors(std::string text) {
    CommError e = transient_io(std::move(text));
    e.out_of_descriptors_ = true;
    return e;
  }

  Kind kind() const { return kind_; }
  ErrorKind error_kind() const { return error_kind_; }
  bool transient() const { return transient_; }
  bool out_of_descriptors() const { return out_of_descriptors_; }
  /// The carried text without prefix.
  const std::string& text() const { return text_; }
  /// "connection failed: …", "missing or invalid setting: …", "i/o error: …" or the text alone.
  std::string display() const;

  bool operator==(const CommError&) const = default;

 private:
  static ErrorKind default_kind(Kind kind) {
    switch (kind) {
      case Kind::ConnectionFailed: return ErrorKind::Refused;
      case Kind::InvalidSetting: return ErrorKind::Configuration;
      case Kind::Io: return ErrorKind::System;
      case Kind::Other: break;
    }
    return ErrorKind::Unspecified;
  }

  Kind kind_;
  std::string text_;
  ErrorKind error_kind_;
  bool transient_ = false;
  bool out_of_descriptors_ = false;
};

// One part of a write batch that failed, as far as the driver could tell the
// items apart: written; failed (one item with its own reason, or several that
// went out in one request and failed as one); or never sent, and why not.
struct WriteBatchPart {
  enum class Result : std::uint8_t { Written, Failed, NotSent };
  Result result = Result::Failed;
  std::vector<std::string> names;
  std::string error;  // Failed: why; NotSent: why not; Written: empty

  bool operator==(const WriteBatchPart&) const = default;
};

class IoError {
 public:
  enum class Kind : std::uint8_t { Comm = 0, Other = 1 };

  /// A transport failure inside a driver or session (implicit, so that a CommError
  /// can be returned where an IoError is expected).
  IoError(CommError error) : value_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  static IoError other(std::string text) { return IoError(OtherTag{}, std::move(text)); }
  /// A text alone (shown as other()) that says what went wrong.
  static IoError timed_out(std::string text) { return other(std::move(text)).with_kind(ErrorKind::TimedOut); }
  static IoError closed(std::string text) { return other(std::move(text)).with_kind(ErrorKind::Closed); }
  static IoError refused(std::string text) { return other(std::move(text)).with_kind(ErrorKind::Refused); }
  static IoError device_exception(std::string text) {
    return other(std::move(text)).with_kind(ErrorKind::DeviceException);
  }
  static IoError protocol(std::string text) { return other(std::move(text)).with_kind(ErrorKind::Protocol); }
  static IoError configuration(std::string text) {
    return other(std::move(text)).with_kind(ErrorKind::Configuration);
  }
  static IoError cancelled(std::string text) { return other(std::move(text)).with_kind(ErrorKind::Cancelled); }

  /// The same error and text, of another kind (a wrapped CommError keeps its
  /// prefixes and takes the kind).
  IoError with_kind(ErrorKind kind) const {
    IoError e = *this;
    if (auto* comm = std::get_if<CommError>(&e.value_))
      *comm = comm->with_kind(kind);
    else
      e.other_kind_ = kind;
    return e;
  }

  Kind kind() const { return value_.index() == 0 ? Kind::Comm : Kind::Other; }
  /// The wrapped CommError, or nullptr for Other.
  const CommError* comm() const { return std::get_if<CommError>(&value_); }
  /// What went wrong: the wrapped CommError's kind, or the one given.
  ErrorKind error_kind() const {
    if (const auto* c = comm()) return c->error_kind();
    return other_kind_;
  }
  /// "comm error: " + the CommError's display text, or the text alone.
  std::string display() const;

  /// The same error of a failed write batch, with what became of each of its
  /// items. Without them the batch counts as failed as a whole.
  IoError with_write_parts(std::vector<WriteBatchPart> parts) const {
    IoError e = *this;
    e.write_parts_ = std::make_shared<const std::vector<WriteBatchPart>>(std::move(parts));
    return e;
  }
  /// The parts given by with_write_parts, or nullptr.
  const std::vector<WriteBatchPart>* write_parts() const { return write_parts_.get(); }

  bool operator==(const IoError& other) const {
    if (value_ != other.value_ || other_kind_ != other.other_kind_) return false;
    if (!write_parts_ || !other.write_parts_) return write_parts_ == other.write_parts_;
    return *write_parts_ == *other.write_parts_;
  }

 private:
  struct OtherTag {};
  IoError(OtherTag, std::string text) : value_(std::move(text)) {}
  std::variant<CommError, std::string> value_;
  ErrorKind other_kind_ = ErrorKind::Unspecified;
  // Shared: an error is copied far more often than a batch fails.
  std::shared_ptr<const std::vector<WriteBatchPart>> write_parts_;
};

}  // namespace korvidane::core

template <>
struct fmt::formatter<korvidane::core::CommError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvidane::core::CommError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<korvidane::core::IoError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvidane::core::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
