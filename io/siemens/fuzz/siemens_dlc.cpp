// S7 over raw Ethernet on what arrives at the interface. The first byte picks
// the side: even, the simulated controller that serves every peer with a class
// 4 connection of its own (requests reassembled per peer); odd, the client's
// class 4 link to the controller 02:00:00:00:00:01 that connects, sets up and
// reads. The rest is a series of Ethernet frames, each two bytes of length and
// the frame; the payload is taken from them as the capture loop takes it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "comm/ether/ether_frame.hpp"
#include "io/siemens/server.hpp"
#include "io/siemens/session.hpp"
#include "io/siemens/tp4.hpp"
#include "tests/support/fuzz_links.hpp"

using namespace korvidane;
using namespace korvidane::io::siemens;
namespace asio = boost::asio;

namespace {

constexpr core::MacAddress kLocal{0x02, 0, 0, 0, 0, 0};
constexpr core::MacAddress kController{0x02, 0, 0, 0, 0, 1};

class EtherFrames final : public core::DatagramTransport {
 public:
  EtherFrames(std::span<const std::uint8_t> input, fuzz::FuzzOutput& output) : rest_(input), output_(output) {}

  asio::awaitable<std::expected<std::optional<core::ReceivedDatagram>, core::CommError>> recv_from(
      std::span<std::uint8_t> buffer, std::chrono::nanoseconds) override {
    while (ok_ && rest_.size() >= 2) {
      std::size_t n = std::size_t{rest_[0]} << 8 | rest_[1];
      n = std::min(n, rest_.size() - 2);
      auto frame = rest_.subspan(2, n);
      rest_ = rest_.subspan(2 + n);
      if (frame.size() < comm::ether::kEtherHeader) continue;
      auto payload = comm::ether::length_field_payload(frame);
      if (!payload || payload->size() > buffer.size()) continue;
      std::copy(payload->begin(), payload->end(), buffer.begin());
      co_return core::ReceivedDatagram{payload->size(), comm::ether::frame_source(frame)};
    }
    ok_ = false;
    co_return std::optional<core::ReceivedDatagram>{};
  }
  asio::awaitable<std::expected<void, core::CommError>> send_to(std::span<const std::uint8_t> data,
                                                                const core::DatagramEndpoint& to) override {
    const auto* mac = std::get_if<core::MacAddress>(&to);
    if (!mac) std::abort();
    output_.add(comm::ether::build_datagram_frame(*mac, kLocal, std::nullopt, data));
    co_return std::expected<void, core::CommError>{};
  }
  core::DatagramEndpoint local_endpoint() const override { return kLocal; }
  bool is_ok() const override { return ok_; }
  void close() override { ok_ = false; }

 private:
  std::span<const std::uint8_t> rest_;
  fuzz::FuzzOutput& output_;
  bool ok_ = true;
};

// Every frame sent carries the LLC header and a TPDU that decodes; data units
// stay within the frame's 1500 bytes.
void check_sent(const fuzz::FuzzOutput& output) {
  for (const auto& frame : output.messages) {
    auto payload = comm::ether::length_field_payload(frame);
    if (!payload) std::abort();
    auto tpdu = llc_decode(*payload);
    if (!tpdu || !Tp4Pdu::decode(*tpdu)) std::abort();
  }
}

asio::awaitable<void> client_exchanges(core::DatagramTransportPtr transport, Tp4Settings settings) {
  auto link = co_await connect_s7_dlc(std::move(transport), std::move(settings));
  if (!link) co_return;
  SiemensSession session(std::move(*link), {});
  auto read = co_await session.read_bytes(S7Key{1, 0x84}, 0, 100);
  if (read && read->size() != 100) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> frames(data + 1, size - 1);
  fuzz::FuzzOutput output;
  if ((data[0] & 1) == 0) {
    SiemensServer server({}, CpuType::S7400, fuzz::fuzz_server_state());
    fuzz::fuzz_run([&] { return server.serve_datagram(std::make_unique<EtherFrames>(frames, output)); });
  } else {
    Tp4Settings settings;
    settings.peer = kController;
    settings.retries = data[0] >> 6;
    auto transport = std::make_unique<EtherFrames>(frames, output);
    fuzz::fuzz_run([&] { return client_exchanges(std::move(transport), settings); });
  }
  check_sent(output);
  return 0;
}
