#pragma once
// A small in-process ADS device for the driver's tests: serves Read, Write and
// ReadWrite on the server end of a loopback link against byte memories per
// index group, hands out symbol handles, and logs every request it takes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "io/ads/ams.hpp"

namespace korvidane::io::ads::testing {

struct Request {
  std::uint16_t command = 0;
  std::uint32_t invoke = 0;
  std::uint32_t group = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;  // read length (Read, ReadWrite)
  core::Bytes data;                // written bytes (Write, ReadWrite)
};

struct Symbol {
  std::uint32_t handle;
  std::uint32_t group;
  std::uint32_t offset;
  std::uint32_t size;
};

// Builds one reply frame as a device would send it.
core::Bytes reply_frame(const AmsNetId& from, std::uint16_t from_port, const AmsNetId& to, std::uint16_t to_port,
                  std::uint16_t command, std::uint32_t invoke, std::span<const std::uint8_t> data,
                  std::uint16_t flags = kStateRequest | kStateResponse, std::uint32_t ams_error = 0);

class Device {
 public:
  Device(AmsNetId net_id, std::uint16_t port) : net_id_(net_id), port_(port) {}

  std::vector<std::uint8_t>& memory(std::uint32_t group) {
    auto& m = memory_[group];
    if (m.empty()) m.resize(4096, 0);
    return m;
  }
  void add_symbol(const std::string& name, std::uint32_t group, std::uint32_t offset, std::uint32_t size);
  // Answers this ADS result code to every request of the group from now on.
  void refuse(std::uint32_t group, std::uint32_t code) { refused_[group] = code; }
  // Bounces the requests of the group after the first `skip` with an AMS
  // error, as a router does that cannot deliver them.
  void bounce(std::uint32_t group, std::size_t skip, std::uint32_t ams_error) {
    bounce_ = Bounce{group, skip, ams_error};
  }
  // The symbol table the upload reads, and the symbol count it announces.
  void set_symbol_table(core::Bytes table, std::uint32_t count) {
    symbol_table_ = std::move(table);
    symbol_count_ = count;
  }
  // Announces this table length in the upload information instead of the real one.
  void announce_table_length(std::uint32_t n) { announced_length_ = n; }
  // Answers the upload information with this many bytes only.
  void set_upload_info_length(std::size_t n) { info_length_ = n; }
  // Rewrites every reply frame before it is sent (a lying device).
  void tamper(std::function<void(core::Bytes& frame)> edit) { tamper_ = std::move(edit); }
  // Stops answering (but keeps reading) after `n` more requests.
  void go_silent_after(std::size_t n) { silent_after_ = requests.size() + n; }

  // Serves until the link closes.
  boost::asio::awaitable<void> serve(core::Comm& comm);
  // The same for a detached server: the link lives as long as the serving, since
  // its last read completes (aborted) only after the test has closed it.
  boost::asio::awaitable<void> serve_owned(std::shared_ptr<core::Comm> comm) { co_await serve(*comm); }

  std::vector<Request> requests;
  std::vector<std::uint32_t> released;

 private:
  core::Bytes answer(const Request& r);

  AmsNetId net_id_;
  std::uint16_t port_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> memory_;
  std::map<std::string, Symbol> symbols_;
  std::map<std::uint32_t, std::uint32_t> refused_;
  std::optional<std::size_t> silent_after_;
  struct Bounce {
    std::uint32_t group;
    std::size_t skip;
    std::uint32_t code;
  };
  std::optional<Bounce> bounce_;
  core::Bytes symbol_table_;
  std::uint32_t symbol_count_ = 0;
  std::size_t info_length_ = 48;
  std::optional<std::uint32_t> announced_length_;
  std::function<void(core::Bytes&)> tamper_;
};

}  // namespace korvidane::io::ads::testing
