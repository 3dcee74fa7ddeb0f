#include "core/message_log.hpp"

#include "core/session_config.hpp"

namespace korvidane::core {

MessageLog::MessageLog() : state_(std::make_shared<State>()) {}

void MessageLog::add(ConnectionLogLevel level, std::string text) {
    std::lock_guard lock(state_->mutex);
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

void ServerState::push_log(std::vector<std::pair<std::string, std::string>> data) {
    push_log_entry(RequestLogEntry{std::move(data), now_ms()});
}

void ServerState::push_log_entry(RequestLogEntry entry) {
    std::lock_guard lock(log_mutex_);
    log_.push_front(std::move(entry));
    if (log_.size() > kLogCapacity) log_.pop_back();
}

std::vector<RequestLogEntry> ServerState::request_log(std::size_t limit) const {
    std::lock_guard lock(log_mutex_);
    std::size_t n = (limit == 0 || limit > log_.size()) ? log_.size() : limit;
    return {log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::size_t ServerState::request_log_size() const {
    std::lock_guard lock(log_mutex_);
    return log_.size();
}

void ServerState::client_disconnected() {
    // Never wraps below zero, even if a disconnect is reported twice.
    std::uint64_t current = connected_clients_.load(std::memory_order_relaxed);
    while (current > 0 &&
           !connected_clients_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
    }
}

}  // namespace korvidane::core
