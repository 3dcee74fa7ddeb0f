/*
 * Keeps bounded histories in memory: messages in a locked deque shared by its handles, and a
 * server's request rows in a ring of reused slots. A request row comes in whole or in compact
 * form; either way next_slot picks its place under the log mutex. Compact rows become strings only
 * when request_log copies them out, newest first. The client count is an atomic outside that lock.
 */
#include "core/message_log.hpp"

#include <cstring>

#include "core/session_config.hpp"

namespace korvidane::core {

MessageLog::MessageLog() : state_(std::make_shared<State>()) {}

void MessageLog::add(ConnectionLogLevel level, std::string text) {
  std::lock_guard lock(state_->mutex);
  // Makes room before the push, so the deque does not grow past kCapacity.
  if (state_->messages.size() >= kCapacity) state_->messages.pop_front();
  state_->messages.push_back(Message{std::move(text), level});
}

std::vector<Message> MessageLog::messages() const {
  std::lock_guard lock(state_->mutex);
  return {state_->messages.begin(), state_->messages.end()};
}

std::size_t MessageLog::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages.size();
}

OrderedJson to_ordered_json(const RequestLogEntry& entry) {
  OrderedJson data = OrderedJson::array();
  for (const auto& [k, v] : entry.data) data.push_back(OrderedJson::array({k, v}));
  OrderedJson j = OrderedJson::object();
  j["timestampMs"] = entry.timestamp;
  j["data"] = std::move(data);
  return j;
}

bool CompactLogRow::add(const char* key, std::string_view value) {
  // Both limits are tested before count_ moves, so a refused pair leaves the row unchanged. A
  // value of exactly 23 bytes fits, since its size is stored and no terminator is.
  if (count_ == kFields || value.size() > kValueSize) return false;
  Field& f = fields_[count_++];
  f.key = key;
  f.size = static_cast<std::uint8_t>(value.size());
  std::memcpy(f.value, value.data(), value.size());
  return true;
}

RequestLogEntry CompactLogRow::expand(std::uint64_t timestamp) const {
  RequestLogEntry entry;
  entry.timestamp = timestamp;
  entry.data.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i)
    entry.data.emplace_back(fields_[i].key, std::string(fields_[i].value, fields_[i].size));
  return entry;
}

// The caller must hold log_mutex_ and replace the slot's old content. In a full ring head_ is also
// the oldest row, which is thereby given up: head_ 9999 hands out slot 9999 and wraps to 0.
ServerState::Slot& ServerState::next_slot() {
  if (log_.empty()) log_.resize(kLogCapacity);
  Slot& slot = log_[head_];
  head_ = (head_ + 1) % kLogCapacity;
  if (size_ < kLogCapacity) ++size_;
  return slot;
}

void ServerState::push_log(std::vector<std::pair<std::string, std::string>> data) {
  push_log_entry(RequestLogEntry{std::move(data), now_ms()});
}

void ServerState::push_log_entry(RequestLogEntry entry) {
  std::lock_guard lock(log_mutex_);
  Slot& slot = next_slot();
  slot.timestamp = entry.timestamp;
  slot.full = std::move(entry);
}

void ServerState::push_log(const CompactLogRow& row) {
  const std::uint64_t stamp = now_ms();
  std::lock_guard lock(log_mutex_);
  Slot& slot = next_slot();
  slot.timestamp = stamp;
  slot.compact = row;
  // request_log prefers full, so a whole row left from the slot's earlier use would hide this one.
  slot.full.reset();
}

std::vector<RequestLogEntry> ServerState::request_log(std::size_t limit) const {
  std::lock_guard lock(log_mutex_);
  const std::size_t n = (limit == 0 || limit > size_) ? size_ : limit;
  std::vector<RequestLogEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Adding kLogCapacity first keeps the unsigned subtraction from wrapping: head_ 0 and i 0 give
    // slot 9999.
    const Slot& slot = log_[(head_ + kLogCapacity - 1 - i) % kLogCapacity];
    out.push_back(slot.full ? *slot.full : slot.compact.expand(slot.timestamp));
  }
  return out;
}

std::size_t ServerState::request_log_size() const {
  std::lock_guard lock(log_mutex_);
  return size_;
}

void ServerState::client_disconnected() {
  // Never wraps below zero, even if a disconnect is reported twice.
  std::uint64_t current = connected_clients_.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the test against zero runs again on the fresh count.
  while (current > 0 && !connected_clients_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace korvidane::core
