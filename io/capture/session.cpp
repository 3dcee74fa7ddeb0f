#include "io/capture/session.hpp"

#include <array>
#include <chrono>

namespace korvidane::io::capture {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

CaptureProcessor::CaptureProcessor(CaptureSettings settings, std::vector<CaptureVariable> variables,
                                   std::size_t buffer_limit)
    : settings_(std::move(settings)), variables_(std::move(variables)), framer_(buffer_limit) {
  for (const auto& v : variables_) names_.push_back(std::make_shared<const std::string>(v.name));
}

void CaptureProcessor::feed(std::span<const std::uint8_t> bytes) {
  framer_.append(decoder_.decode(bytes));
  for (const auto& message : framer_.cut(settings_, patterns_)) process(message);
}

void CaptureProcessor::process(const std::string& message) {
  const auto cells = layout_message(message, settings_, patterns_);
  GrabContext context{cells, settings_.keyMapping, patterns_, {}, {}, {}};
  for (const auto& item : settings_.gridData.items) {
    if (const auto* g = find_grabber(item.grabber)) g->grab(context, item);
  }
  for (const auto& r : context.results) {
    const auto& key = r.mappedKey ? *r.mappedKey : r.key;
    for (const auto& v : variables_) {
      if (v.key == key) {
        values_[key] = r.value;
        break;
      }
    }
  }
  last_ = LastCapture{std::move(context.results), std::move(context.parameters), std::move(context.marked), message,
                      core::now_ms()};
}

std::vector<core::PollValue> CaptureProcessor::values() const {
  std::vector<core::PollValue> out;
  out.reserve(variables_.size());
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    auto it = values_.find(variables_[i].key);
    out.push_back(core::PollValue::good(names_[i], it == values_.end() ? core::JsonValue() : it->second));
  }
  return out;
}

CaptureSession::CaptureSession(core::CommPtr comm, const core::SessionConfig& config)
    : comm_(std::move(comm)), processor_(read_capture_settings(config.settings), capture_variables(config.variables)) {}

asio::awaitable<std::vector<core::PollValue>> CaptureSession::poll() {
  const auto start = Clock::now();
  std::array<std::uint8_t, 4096> chunk{};
  auto got = co_await comm_->read(chunk);
  if (got && *got > 0) processor_.feed(std::span(chunk.data(), *got));
  stats_.advance_read(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), got.has_value());
  co_return processor_.values();
}

asio::awaitable<std::expected<void, core::IoError>> CaptureSession::write_pending(std::vector<core::WriteItem>) {
  // The link only brings text in: a write has nowhere to go, and is dropped.
  co_return std::expected<void, core::IoError>{};
}

}  // namespace korvidane::io::capture
