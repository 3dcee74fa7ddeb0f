#include "io/modbus/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/session_config.hpp"
#include "io/modbus/frame.hpp"

namespace korvidane::io::modbus {

namespace asio = boost::asio;

ModbusServer::ModbusServer(std::vector<ModbusVariable> vars, bool ignore_slave_id,
                           std::shared_ptr<core::ServerState> state)
    : memory_(std::make_shared<ModbusSimMemory>()),
      state_(std::move(state)),
      poller_(make_poller(std::move(vars), true, ignore_slave_id)),
      ignore_slave_id_(ignore_slave_id) {}

bool ModbusServer::handle(std::span<const std::uint8_t> frame, bool internal, ServeOutcome& out) {
  serve_request_into(*memory_, frame, ignore_slave_id_, out);
  if (out.reply.empty()) return false;  // a frame without unit id or function code gets no answer
  if (internal) return true;
  // The row is kept compact (no allocation); its text is made when the log is read.
  core::CompactLogRow row;
  char slave[4], function[8], req_len[24], resp_len[24];
  auto text = [](char* buf, std::size_t size, auto written) {
    return std::string_view(buf, std::min<std::size_t>(written.size, size));
  };
  row.add("SlaveId", text(slave, sizeof slave, fmt::format_to_n(slave, sizeof slave, "{}", out.unit)));
  row.add("Function",
          text(function, sizeof function, fmt::format_to_n(function, sizeof function, "0x{:02X}", out.function)));
  row.add("ReqLen", text(req_len, sizeof req_len, fmt::format_to_n(req_len, sizeof req_len, "{}", frame.size())));
  row.add("RespLen",
          text(resp_len, sizeof resp_len, fmt::format_to_n(resp_len, sizeof resp_len, "{}", out.reply.size())));
  if (out.exception) row.add("Error", exception_log_name(out.exception));
  state_->count_ext_read();
  bool send = state_->replies_enabled();
  if (!send) row.add("DisabledReply", "true");
  state_->push_log(row);
  return send;
}

asio::awaitable<void> ModbusServer::serve_client(core::CommPtr comm, bool internal) {
  std::vector<std::uint8_t> buffer(4096);
  MbapFrameAssembler frames;
  ServeOutcome outcome;  // its reply buffer is reused by every request of this client
  while (comm->is_ok()) {
    auto n = co_await comm->read(buffer);
    if (!n || *n == 0) break;
    bool replied = false;
    for (std::size_t i = 0; i < *n; ++i) {
      if (!frames.push(buffer[i])) continue;
      const bool answer = handle(frames.frame(), internal, outcome);
      frames.clear();
      // A frame that gets no reply at all (no unit id or function code) is no request.
      if (!outcome.reply.empty()) comm->note_request();
      if (!answer) continue;
      auto w = co_await comm->write(outcome.reply);
      if (!w) co_return;
      replied = true;
    }
    // A reply acknowledged what it answers; otherwise the client would wait
    // for a delayed acknowledgement before it sends the rest.
    if (!replied || !frames.frame().empty()) comm->acknowledge_now();
  }
}

std::vector<core::PollValue> ModbusServer::poll() {
  std::lock_guard guard(poller_mutex_);
  return poller_.poll_now([this](const core::VarRequest<ModbusKey>& r) -> std::expected<core::Bytes, core::IoError> {
    auto lock = memory_->lock();
    return memory_->read_image(r.key.slave, r.key.area, r.start, r.len);
  });
}

std::expected<void, core::IoError> ModbusServer::write(std::string_view name, const core::JsonValue& value) {
  std::lock_guard guard(poller_mutex_);
  if (poller_.find(name) == nullptr) return {};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<core::WriteItem> items;
  items.push_back({std::string(name), value});
  auto plan = poller_.plan_writes(std::move(items));
  if (const std::string& why = plan.vars[0].v.left_out; !why.empty()) {
    return std::unexpected(core::IoError::other(fmt::format("cannot write '{}': {}", name, why)));
  }
  // The memory takes a value of any size: one that no write request could
  // carry gets a block of its own.
  if (plan.blocks.empty()) {
    auto place = poller_.protocol().get_var(0, plan.vars[0]);
    const std::uint64_t len = (static_cast<std::uint64_t>(place->second.bit) + plan.vars[0].size_in_bits() + 7) / 8;
    plan.blocks.push_back({place->first, {place->second}, place->second.offset, len});
  }
  std::expected<void, core::IoError> result;
  for (std::size_t b = 0; result && b < plan.blocks.size(); ++b) {
    const auto& block = plan.blocks[b];
    // The block's bytes are read, changed and stored under one lock, so the
    // bits around the variable keep what clients wrote.
    auto lock = memory_->lock();
    const core::Bytes fresh = memory_->read_image(block.key.slave, block.key.area, block.start, block.len);
    auto image = poller_.compose(plan, b, fresh);
    if (!image) {
      result = std::unexpected(core::IoError::other(image.error().text));
      break;
    }
    memory_->write_image(block.key.slave, block.key.area, block.start, *image);
    poller_.confirm_written(block.key, block.start, image->size());
  }
  poller_.poll_stats().advance_write(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), result.has_value());
  return result;
}

}  // namespace korvidane::io::modbus
