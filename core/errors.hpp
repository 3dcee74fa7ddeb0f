#pragma once
// The two error types of the core interfaces: CommError for transports and everything
// that moves bytes, IoError for drivers, sessions, simulated servers and browsing.
// Both carry the text shown to the user; display() gives it with its prefix.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace korvidane::core {

class CommError {
 public:
  enum class Kind : std::uint8_t { ConnectionFailed = 0, InvalidSetting = 1, Io = 2, Other = 3 };

  CommError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static CommError connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
  static CommError invalid_setting(std::string text) { return {Kind::InvalidSetting, std::move(text)}; }
  static CommError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static CommError other(std::string text) { return {Kind::Other, std::move(text)}; }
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
  bool transient() const { return transient_; }
  bool out_of_descriptors() const { return out_of_descriptors_; }
  /// The carried text without prefix.
  const std::string& text() const { return text_; }
  /// "connection failed: …", "missing or invalid setting: …", "i/o error: …" or the text alone.
  std::string display() const;

  bool operator==(const CommError&) const = default;

 private:
  Kind kind_;
  std::string text_;
  bool transient_ = false;
  bool out_of_descriptors_ = false;
};

class IoError {
 public:
  enum class Kind : std::uint8_t { Comm = 0, Other = 1 };

  /// A transport failure inside a driver or session (implicit, so that a CommError
  /// can be returned where an IoError is expected).
  IoError(CommError error) : value_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  static IoError other(std::string text) { return IoError(OtherTag{}, std::move(text)); }

  Kind kind() const { return value_.index() == 0 ? Kind::Comm : Kind::Other; }
  /// The wrapped CommError, or nullptr for Other.
  const CommError* comm() const { return std::get_if<CommError>(&value_); }
  /// "comm error: " + the CommError's display text, or the text alone.
  std::string display() const;

  bool operator==(const IoError&) const = default;

 private:
  struct OtherTag {};
  IoError(OtherTag, std::string text) : value_(std::move(text)) {}
  std::variant<CommError, std::string> value_;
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
