#pragma once
// The simulated PLC: AbxMemory (the data-table files), handle_pccc_request
// (one PCCC command in, its reply out) and AbxServer, which serves clients
// over CSP or DF1 and the host's poll and write.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "core/message_log.hpp"
#include "io/abx/framing.hpp"
#include "io/abx/pccc.hpp"
#include "io/abx/poll_plan.hpp"
#include "io/abx/session.hpp"

namespace korvidane::io::abx {

// Clients grow files by writing; all files together stay below this.
inline constexpr std::size_t kMaxMemoryBytes = std::size_t{16} << 20;

class AbxMemory {
 public:
  // Exactly `length` bytes; what no file holds reads as zeros.
  Bytes read(PcccFileType type, std::uint16_t number, std::uint64_t offset, std::size_t length) const;
  // Creates and grows the file as needed; false (and nothing changed) when
  // that would take the memory past kMaxMemoryBytes.
  bool write(PcccFileType type, std::uint16_t number, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Grows a file to at least `size` bytes, regardless of the bound (the
  // connection's own variables).
  void reserve(PcccFileType type, std::uint16_t number, std::size_t size);
  // The type of a file with this number, if any (PLC-5 addresses carry none).
  std::optional<PcccFileType> type_of(std::uint16_t number) const;
  // The file's size, or none when it does not exist.
  std::optional<std::size_t> file_size(PcccFileType type, std::uint16_t number) const;
  std::size_t total_bytes() const { return total_; }

  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

 private:
  using FileId = std::pair<std::uint8_t, std::uint16_t>;
  std::map<FileId, Bytes> files_;
  std::size_t total_ = 0;
  mutable std::mutex mutex_;
};

// The reply to one PCCC command; the caller holds the memory's lock.
Bytes handle_pccc_request(std::span<const std::uint8_t> command, AbxMemory& memory);

class AbxServer final : public core::ServerHandler {
 public:
  AbxServer(std::vector<DataTableAddress> vars, AbxSettings settings, bool df1,
            std::shared_ptr<core::ServerState> state);

  boost::asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override;

  bool expects_requests() const override { return true; }
  std::vector<core::PollValue> poll() override;
  std::expected<void, core::IoError> write(std::string_view name, const core::JsonValue& value) override;

  AbxMemory& memory() { return memory_; }
  bool df1() const { return df1_; }

 private:
  boost::asio::awaitable<void> serve_csp(core::Comm& comm, bool internal);
  boost::asio::awaitable<void> serve_df1(core::Comm& comm, bool internal);
  // Answers one command; none when replies are off.
  std::optional<Bytes> answer(std::span<const std::uint8_t> command, bool internal);
  bool log_request(std::uint8_t function);

  AbxMemory memory_;
  std::shared_ptr<core::ServerState> state_;
  std::mutex poller_mutex_;
  AbxPoller poller_;
  AbxSettings settings_;
  bool df1_;
};

}  // namespace korvidane::io::abx
