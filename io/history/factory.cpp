#include "io/history/factory.hpp"

#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/stop_signal.hpp"
#include "io/history/session.hpp"

namespace korvidane::io::history {

namespace {

// A load running on a thread of its own, and its result once it is done.
struct Load {
  std::stop_source stop;
  std::mutex mutex;
  std::optional<std::expected<std::unique_ptr<HistorySession>, core::IoError>> result;  // under mutex
  core::WaitList done;
};

// Asks the load to stop when the waiting coroutine goes away without its result.
struct StopOnExit {
  std::stop_source stop;
  ~StopOnExit() { stop.request_stop(); }
};

}  // namespace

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
  // Loading large logs takes seconds. It runs on a thread of its own so that a
  // stop (a cancellation of this wait) is answered at once; the load itself
  // hears of the stop and ends at its next step, and its result is dropped.
  auto load = std::make_shared<Load>();
  const StopOnExit stop_on_exit{load->stop};
  std::thread([load, settings = config.settings] {
    auto result = HistorySession::open(settings, load->stop.get_token());
    {
      std::lock_guard lock(load->mutex);
      load->result.emplace(std::move(result));
    }
    load->done.wake_all();
  }).detach();

  std::unique_lock lock(load->mutex);
  while (!load->result) {
    const bool woken = co_await load->done.wait_or_cancel(lock);
    if (!woken) co_return std::unexpected(core::IoError::other(std::string(kLoadStopped)));
    lock.lock();
  }
  auto result = std::move(*load->result);
  lock.unlock();
  if (!result) co_return std::unexpected(result.error());
  co_return std::move(*result);
}

}  // namespace korvidane::io::history
