#pragma once
// The Barcode session: waits for codes from a reader and turns them into values. A
// variable bound to a code reads true in the cycle its code arrived; an unbound one
// shows the latest code. Over the host's own link to the simulated scanner, the
// session also hands written values to the scanner.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "comm/common/link_reader.hpp"
#include "core/event_cache.hpp"
#include "core/io.hpp"
#include "io/barcode/bindings.hpp"

namespace korvidane::io::barcode {

struct BarcodeTiming {
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds burst_gap{60};
};

class BarcodeSession final : public core::ProtocolSession {
 public:
  // `loopback`: the link is the host's own pipe to the simulated scanner.
  BarcodeSession(core::CommPtr comm, boost::asio::any_io_executor executor, const core::SessionConfig& config,
                 bool loopback, BarcodeTiming timing = {});

  core::EDelivery delivery() const override { return core::EDelivery::Event; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return comm_ && comm_->is_ok(); }
  const core::PollStats& poll_stats() const override { return stats_; }

 private:
  struct Step {
    std::size_t codes = 0;
    bool received = false;
    std::size_t bytes = 0;
  };
  boost::asio::awaitable<std::expected<Step, core::IoError>> receive(std::chrono::milliseconds wait);

  std::shared_ptr<core::Comm> comm_;
  comm::LinkReader reader_;
  std::vector<BarcodeBinding> bindings_;
  core::EventCache cache_;
  std::string line_;
  std::vector<std::uint8_t> bytes_;
  bool loopback_;
  BarcodeTiming timing_;
  core::PollStats stats_;
  std::set<std::string, std::less<>> refused_;
};

}  // namespace korvidane::io::barcode
