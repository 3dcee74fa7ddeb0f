#pragma once
// The History driver's descriptor and factory: it opens no link of its own.

#include "core/io.hpp"

namespace korvidane::io::history {

// "History": kind Other, "io.history.settings", no transports and no fields.
core::IoDescriptor history_descriptor();

class SystemHistoryFactory final : public core::IoFactory {
 public:
  SystemHistoryFactory() : core::IoFactory(history_descriptor()) {}

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session_direct(
      const core::SessionConfig& config) const override;
};

}  // namespace korvidane::io::history
