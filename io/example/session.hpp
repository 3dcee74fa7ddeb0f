#pragma once
// The Example driver's session: one "<request word> <name>\n" request a
// variable, one answer line each, "<integer>" or "ERR <reason>".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/io.hpp"

namespace korvidane::io::example {

// The longest answer line the session takes, its end included; a longer one is
// a protocol error.
inline constexpr std::size_t kMaxLine = 64;

class ExampleSession final : public core::ProtocolSession {
 public:
  ExampleSession(core::CommPtr comm, const core::SessionConfig& config);

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  // Variables are read-only on this device.
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return ok_; }
  const core::PollStats& poll_stats() const override { return stats_; }

 private:
  // The next answer line without its end.
  boost::asio::awaitable<std::expected<std::string, core::IoError>> read_line();

  core::CommPtr comm_;
  std::string request_word_;
  std::vector<std::string> names_;
  std::vector<std::uint8_t> pending_;  // bytes read past the last line
  core::PollStats stats_;
  bool ok_ = true;
};

}  // namespace korvidane::io::example
