#pragma once
// The Capture session: reads what the peer sends, cuts it into messages, lays each
// message out as cells and runs the grabbers; each variable shows the latest value
// grabbed under its key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "io/capture/grabbers.hpp"
#include "io/capture/grid.hpp"
#include "io/capture/settings.hpp"
#include "io/capture/text.hpp"

namespace korvidane::io::capture {

// The last message processed, kept for inspection.
struct LastCapture {
  std::vector<GrabResult> results;
  std::map<std::string, std::string> parameters;
  std::vector<MarkedCell> marked;
  std::string text;
  std::uint64_t timeMs = 0;
};

// The part of a session that needs no link: text in, values out.
class CaptureProcessor {
 public:
  CaptureProcessor(CaptureSettings settings, std::vector<CaptureVariable> variables,
                   std::size_t buffer_limit = Framer::kDefaultLimit);

  // Takes the bytes of one read.
  void feed(std::span<const std::uint8_t> bytes);
  // Runs the grabbers over one message.
  void process(const std::string& message);
  std::vector<core::PollValue> values() const;

  const std::optional<LastCapture>& last_capture() const { return last_; }
  const std::string& buffer() const { return framer_.buffer(); }

 private:
  CaptureSettings settings_;
  std::vector<CaptureVariable> variables_;
  std::vector<core::SharedName> names_;
  PatternCache patterns_;
  Utf8Stream decoder_;
  Framer framer_;
  // Only keys that some variable shows are kept.
  std::map<std::string, core::JsonValue, std::less<>> values_;
  std::optional<LastCapture> last_;
};

class CaptureSession final : public core::ProtocolSession {
 public:
  CaptureSession(core::CommPtr comm, const core::SessionConfig& config);

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return comm_ && comm_->is_ok(); }
  const core::PollStats& poll_stats() const override { return stats_; }

  const CaptureProcessor& processor() const { return processor_; }

 private:
  core::CommPtr comm_;
  CaptureProcessor processor_;
  core::PollStats stats_;
};

}  // namespace korvidane::io::capture
