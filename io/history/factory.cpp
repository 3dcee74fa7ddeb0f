#include "io/history/factory.hpp"

#include "io/history/session.hpp"

namespace korvidane::io::history {

core::IoDescriptor history_descriptor() {
  core::IoDescriptor d;
  d.name = "History";
  d.io_type = core::EIoSystemType::Other;
  d.settings_view_id = "io.history.settings";
  d.default_comm_type = core::ECommType::TcpClient;
  d.manages_own_transport = true;
  return d;
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>>
SystemHistoryFactory::build_session_direct(const core::SessionConfig& config) const {
  auto session = HistorySession::open(config.settings);
  if (!session) co_return std::unexpected(session.error());
  co_return std::move(*session);
}

}  // namespace korvidane::io::history
