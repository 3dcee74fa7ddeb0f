/*
 * Carries byte streams and datagrams over raw Ethernet frames through libpcap. The factory checks
 * the settings and builds a connector; opening it prepares a capture handle, then starts a
 * detached thread that becomes the handle's sole owner. That thread alternates between reading a
 * frame and sending what is queued, while coroutines reach it only through the queues and flags of
 * a shared link. A capture or send error ends the thread, which marks the link finished, closes
 * the handle and signals that it is done, in that order.
 */
#include "comm/ether/comm_ether.hpp"

#include <poll.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "comm/ether/ether_frame.hpp"
#include "comm/ether/mac_address.hpp"
#include "comm/ether/pcap_library.hpp"
#include "comm/ether/worker_link.hpp"
#include "core/datagram.hpp"
#include "core/session_config.hpp"

namespace korvidane::comm::ether {

namespace {

using core::CommError;

constexpr std::size_t kStreamRxCapacity = 64;
constexpr std::size_t kStreamTxCapacity = 16;
constexpr std::size_t kDatagramRxCapacity = 256;
constexpr std::size_t kDatagramTxCapacity = 64;
constexpr const char* kThreadStopped = "Ethernet capture thread stopped";

// A received payload with the sender's address, which recv_from hands out as the datagram's
// endpoint.
struct Inbound {
  Bytes payload;
  MacAddress from{};
};
// A payload waiting for the capture thread, with the station it goes to; the source address is
// added when the frame is built.
struct Outbound {
  Bytes payload;
  MacAddress to{};
};
using DatagramLink = WorkerLink<Inbound, Outbound>;

// Owns an open capture handle; closing happens exactly once, on whichever thread
// releases it last.
class CaptureHandle {
 public:
  CaptureHandle(const PcapLibrary* lib, pcap_t* handle) : lib_(lib), handle_(handle) {}
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  // The source is left with null, so its destructor closes nothing. The handle moves from
  // open_capture into the capture thread this way.
  CaptureHandle(CaptureHandle&& other) noexcept : lib_(other.lib_), handle_(std::exchange(other.handle_, nullptr)) {}
  ~CaptureHandle() {
    if (handle_ != nullptr) lib_->close(handle_);
  }
  pcap_t* get() const { return handle_; }
  // Needs a handle that has not been moved from. The text is copied, so it outlives the handle
  // when an error return closes it.
  std::string error() const { return lib_->geterr(handle_); }

 private:
  const PcapLibrary* lib_;
  pcap_t* handle_;
};

struct OpenFailure {
  CommError error;
};

// The steps both modes share: the library, the device list, the look-up by exact
// name, create, a 1 ms read time-out, activate, and the capture filter.
std::expected<CaptureHandle, CommError> open_capture(const std::string& device, const std::string& filter) {
  // Each step returns its own connection error, and nothing is left open after a failure.
  const PcapLibrary* lib = pcap_library();
  if (lib == nullptr) {
    return std::unexpected(CommError::connection_failed(
        fmt::format("libpcap ({}) is not installed; Raw Ethernet is unavailable", kPcapSoname)));
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* devices = nullptr;
  if (lib->findalldevs(&devices, errbuf) == -1) {
    return std::unexpected(CommError::connection_failed(fmt::format("pcap device list failed: {}", errbuf)));
  }
  bool found = false;
  for (pcap_if_t* d = devices; d != nullptr; d = d->next) {
    if (d->name != nullptr && device == d->name) {
      found = true;
      break;
    }
  }
  // The list is freed before the result is looked at, so both outcomes release it. That is why the
  // search keeps a flag and not a pointer into the list.
  lib->freealldevs(devices);
  if (!found) return std::unexpected(CommError::connection_failed(fmt::format("device '{}' not found", device)));

  pcap_t* raw = lib->create(device.c_str(), errbuf);
  if (raw == nullptr) return std::unexpected(CommError::connection_failed(fmt::format("libpcap error: {}", errbuf)));
  // Owned from here on, so that every later error return closes it. The time-out and immediate
  // mode must be set before activation, which libpcap requires.
  CaptureHandle handle(lib, raw);
  // Immediate mode: frames are handed over as they arrive, not a ring block later.
  if (lib->set_timeout(raw, 1) != 0 || lib->set_immediate_mode(raw, 1) != 0) {
    return std::unexpected(CommError::connection_failed(fmt::format("libpcap error: {}", handle.error())));
  }
  // Only negative codes are failures; libpcap uses positive ones for warnings, with which the
  // capture still works.
  if (int rc = lib->activate(raw); rc < 0) {
    std::string text = handle.error();
    if (text.empty()) text = fmt::format("activation failed with code {}", rc);
    return std::unexpected(CommError::connection_failed(fmt::format("libpcap error: {}", text)));
  }
  // On Linux a blocking read keeps polling while no frame arrives, whatever the
  // time-out; the capture thread, which also sends, waits on the descriptor itself.
  if (lib->setnonblock(raw, 1, errbuf) != 0 || lib->get_selectable_fd(raw) < 0) {
    return std::unexpected(CommError::connection_failed(fmt::format("libpcap error: {}", errbuf)));
  }
  // An empty filter leaves the capture unrestricted, so frames of every kind reach the reader.
  if (!filter.empty()) {
    bpf_program program{};
    // The 1 asks for an optimized program. The netmask can be 0 because it matters only to tests
    // for IPv4 broadcast addresses, and the filters built here look at Ethernet fields alone.
    if (lib->compile(raw, &program, filter.c_str(), 1, 0) == -1) {
      return std::unexpected(CommError::connection_failed(fmt::format("pcap filter error: {}", handle.error())));
    }
    int rc = lib->setfilter(raw, &program);
    // The handle keeps its own copy of the program, so this one is freed whether or not it was
    // accepted.
    lib->freecode(&program);
    if (rc == -1) {
      return std::unexpected(CommError::connection_failed(fmt::format("pcap filter error: {}", handle.error())));
    }
  }
  return handle;
}

// One capture read: a frame, nothing within the time-out, or an error text.
struct CaptureRead {
  enum class Kind { Frame, Timeout, Error } kind = Kind::Timeout;
  // A view into libpcap's buffer, good only until the next read on the same handle. The capture
  // loops copy the payload out before they read again.
  std::span<const std::uint8_t> frame;
  std::string error;
};

CaptureRead read_frame(const PcapLibrary* lib, const CaptureHandle& handle) {
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int rc = lib->next_ex(handle.get(), &header, &data);
  if (rc == 0) {
    // Nothing waiting: wait up to the 1 ms read time-out for a frame.
    pollfd fd{lib->get_selectable_fd(handle.get()), POLLIN, 0};
    // This wait also paces the capture loops: queued output is looked at between reads, so on a
    // silent network it is held up by about 1 ms. An interrupted or failed poll counts as nothing
    // received.
    if (::poll(&fd, 1, 1) <= 0) return {};
    rc = lib->next_ex(handle.get(), &header, &data);
  }
  // The captured length bounds the view, not the length on the wire, which may be larger than what
  // the buffer holds.
  if (rc == 1) return {CaptureRead::Kind::Frame, std::span<const std::uint8_t>(data, header->caplen), {}};
  if (rc == 0) return {};
  std::string text = rc == PCAP_ERROR_BREAK ? std::string("capture ended") : handle.error();
  return {CaptureRead::Kind::Error, {}, fmt::format("libpcap error: {}", text)};
}

bool send_frame(const PcapLibrary* lib, const CaptureHandle& handle, const Bytes& frame, core::MessageLog& log) {
  // Zero is success. On any other result the error is logged here, and both capture loops take the
  // false as the end of the link.
  if (lib->sendpacket(handle.get(), frame.data(), static_cast<int>(frame.size())) != 0) {
    log.add_error(fmt::format("libpcap error: {}", handle.error()));
    return false;
  }
  return true;
}

// Held by value, since the detached thread may outlive the connector that it was started from.
struct StreamParams {
  std::string device;
  core::MessageLog log;
  MacAddress local{};
  MacAddress peer{};
};

// Runs the stream mode's capture thread. Each round reads at most one frame and then empties the
// send queue, so one thread does all the work on the handle and needs no lock for it.
void ether_capture_loop(CaptureHandle handle, StreamParams params, std::shared_ptr<StreamLink> link) {
  const PcapLibrary* lib = pcap_library();
  while (link->connected.load()) {
    CaptureRead got = read_frame(lib, handle);
    if (got.kind == CaptureRead::Kind::Error) {
      params.log.add_error(got.error);
      break;
    }
    // The size is tested first, so the addresses are read only from a frame with a whole header.
    // Comparing them here keeps the stream to one peer without relying on the capture filter
    // alone.
    if (got.kind == CaptureRead::Kind::Frame && got.frame.size() >= kEtherHeader &&
        frame_source(got.frame) == params.peer && frame_destination(got.frame) == params.local) {
      // The length field says how much is data: the fill that short frames get
      // on the wire must not reach the reader.
      if (auto payload = length_field_payload(got.frame)) {
        // Copied, because the next read may overwrite the frame. Any answer but Queued ends the
        // capture, since going on would leave a hole in the byte stream.
        if (link->offer(Bytes(payload->begin(), payload->end())) != StreamLink::Offer::Queued) break;
      }
    }
    bool stop = false;
    // Sends until the queue is empty, not one message a round, so a burst does not pay the read
    // wait for each message.
    for (;;) {
      Bytes out;
      auto taken = link->take(out);
      if (taken == StreamLink::Take::Empty) break;
      if (taken == StreamLink::Take::Gone ||
          !send_frame(lib, handle, build_ether_frame(params.peer, params.local, out), params.log)) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  // The order matters: the link is marked finished first, and the done signal comes only after the
  // handle is closed, so whoever waits for that signal finds the device released.
  link->worker_finished();
  params.log.add_info(fmt::format("Raw Ethernet capture stopped on '{}'", params.device));
  { CaptureHandle closing(std::move(handle)); }
  link->signal_done();
}

struct DatagramParams {
  std::string device;
  core::MessageLog log;
  std::optional<std::uint16_t> ether_type;
  MacAddress local{};
};

// The same round as the stream loop, but frames from any sender are taken and the source address
// travels with the payload. Which frames arrive is left to the capture filter.
void ether_datagram_capture_loop(CaptureHandle handle, DatagramParams params, std::shared_ptr<DatagramLink> link) {
  const PcapLibrary* lib = pcap_library();
  while (link->connected.load()) {
    CaptureRead got = read_frame(lib, handle);
    if (got.kind == CaptureRead::Kind::Error) {
      params.log.add_error(got.error);
      break;
    }
    if (got.kind == CaptureRead::Kind::Frame && got.frame.size() >= kEtherHeader) {
      std::optional<std::span<const std::uint8_t>> payload;
      // With an EtherType, those two header bytes hold the type and no length, so everything after
      // the header is passed on, including any padding of a short frame. Without one, the length
      // field cuts the padding off, and a frame that yields no payload is skipped.
      if (params.ether_type) {
        payload = got.frame.subspan(kEtherHeader);
      } else {
        payload = length_field_payload(got.frame);
      }
      if (payload) {
        Inbound in{Bytes(payload->begin(), payload->end()), frame_source(got.frame)};
        if (link->offer(std::move(in)) != DatagramLink::Offer::Queued) break;
      }
    }
    bool stop = false;
    for (;;) {
      Outbound out;
      auto taken = link->take(out);
      if (taken == DatagramLink::Take::Empty) break;
      if (taken == DatagramLink::Take::Gone ||
          !send_frame(lib, handle, build_datagram_frame(out.to, params.local, params.ether_type, out.payload),
                      params.log)) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  link->worker_finished();
  params.log.add_info(fmt::format("Raw Ethernet datagram capture stopped on '{}'", params.device));
  { CaptureHandle closing(std::move(handle)); }
  link->signal_done();
}

class CommEtherDatagram final : public core::DatagramTransport {
 public:
  CommEtherDatagram(std::shared_ptr<DatagramLink> link, MacAddress local) : link_(std::move(link)), local_(local) {}
  ~CommEtherDatagram() override { link_->drop_and_wait(); }

  boost::asio::awaitable<std::expected<std::optional<core::ReceivedDatagram>, CommError>> recv_from(
      std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    // A link already down fails at once, even if datagrams are still queued. A call already
    // waiting when the link goes down still takes a queued one first, because the loop pops before
    // it looks at the flags.
    if (!link_->connected.load()) co_return std::unexpected(CommError::io(kThreadStopped));

    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Zero or a negative time-out means a single look: a queued datagram is returned, otherwise
    // the call ends without waiting.
    if (timeout <= std::chrono::nanoseconds::zero()) {
      deadline = now;
    } else if (timeout < std::chrono::steady_clock::time_point::max() - now) {
      deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    }
    for (;;) {
      Inbound in;
      if (link_->rx->try_pop(in)) {
        // A datagram longer than the buffer is cut: of 1500 bytes read into 1000, the last 500 are
        // lost, since the message has already left the queue.
        std::size_t n = std::min(buffer.size(), in.payload.size());
        std::copy_n(in.payload.begin(), n, buffer.begin());
        co_return core::ReceivedDatagram{n, core::DatagramEndpoint(in.from)};
      }
      if (link_->rx->closed() || !link_->connected.load()) {
        // Makes is_ok and every later call report the stop as well.
        link_->connected.store(false);
        co_return std::unexpected(CommError::io(kThreadStopped));
      }
      // Running out of time is not an error: the caller gets an empty optional and may call again.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return std::optional<core::ReceivedDatagram>{};
      if (!deadline) {
        co_await link_->rx->async_wait_readable(boost::asio::use_awaitable);
        continue;
      }
      // Only a wake-up is raced against the timer; the message itself is taken
      // above, so a time-out that wins never loses one.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
      // The result is ignored, as the next pass finds out for itself whether a message, a closed
      // queue or the deadline ended the wait. The deadline is a fixed point in time, so repeated
      // wake-ups do not extend it.
      co_await boost::asio::experimental::make_parallel_group(link_->rx->async_wait_readable(boost::asio::deferred),
                                                              timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    }
  }

  boost::asio::awaitable<std::expected<void, CommError>> send_to(std::span<const std::uint8_t> data,
                                                                 const core::DatagramEndpoint& peer) override {
    // The bytes are copied because the capture thread sends them later, when the caller's buffer
    // may be gone.
    Outbound out{Bytes(data.begin(), data.end()), {}};
    const auto* mac = std::get_if<core::MacAddress>(&peer);
    if (mac == nullptr) co_return std::unexpected(CommError::other("raw-Ethernet datagram requires a MAC endpoint"));
    out.to = *mac;
    for (;;) {
      switch (link_->tx->try_push(out)) {
        // Success means queued, not sent. A frame that fails later shows up in the log and as a
        // link that is down.
        case LinkQueue<Outbound>::Push::Queued: co_return std::expected<void, CommError>{};
        case LinkQueue<Outbound>::Push::Closed: co_return std::unexpected(CommError::io(kThreadStopped));
        // Leaves only the switch. The wait below follows, and then the same message is tried
        // again, so a full queue slows the sender and drops nothing.
        case LinkQueue<Outbound>::Push::Full: break;
      }
      co_await link_->tx->async_wait_writable(boost::asio::use_awaitable);
    }
  }

  core::DatagramEndpoint local_endpoint() const override { return core::DatagramEndpoint(local_); }
  bool is_ok() const override { return link_->connected.load(); }
  // Only sets flags and does not wait; the capture thread sees them at the top of its next round
  // and then closes the handle.
  void close() override {
    link_->closed_by_user.store(true);
    link_->connected.store(false);
  }

 private:
  std::shared_ptr<DatagramLink> link_;
  MacAddress local_;
};

// Holds checked settings until a link is wanted. Each open call copies them and makes a capture
// handle, a link and a thread of its own. The EtherType serves datagrams only; the stream always
// relies on the length field.
class CommEtherConnector final : public core::CommConnector {
 public:
  CommEtherConnector(std::string device, core::MessageLog log, std::optional<std::uint16_t> ether_type,
                     MacAddress local, MacAddress peer)
      : device_(std::move(device)), log_(std::move(log)), ether_type_(ether_type), local_(local), peer_(peer) {}

  boost::asio::awaitable<std::expected<core::CommPtr, CommError>> open() override {
    using Result = std::expected<core::CommPtr, CommError>;
    StreamParams params{device_, log_, local_, peer_};
    // Named lambdas: g++ 12 mishandles temporaries inside a co_await expression.
    auto work = [params = std::move(params)]() mutable -> Result {
      // Only the peer's frames to this station: neither our own frames nor
      // the peer's traffic to other stations are read as stream data.
      std::string filter =
          fmt::format("ether src {} and ether dst {}", format_mac(params.peer), format_mac(params.local));
      // Done before the link and the thread exist, so a failure here leaves nothing to stop.
      auto handle = open_capture(params.device, filter);
      if (!handle) return std::unexpected(handle.error());
      auto link = std::make_shared<StreamLink>(kStreamRxCapacity, kStreamTxCapacity);
      // The notice and a copy of the log are taken now, because params is moved into the thread
      // below.
      std::string notice = fmt::format("Raw Ethernet open on '{}' \u2190 {}", params.device, format_mac(params.peer));
      core::MessageLog log = params.log;
      // Nobody joins the thread. The link is shared, so it lives until both the thread and the
      // stream have let go of it.
      std::thread(ether_capture_loop, std::move(*handle), std::move(params), link).detach();
      log.add_info(std::move(notice));
      return std::make_unique<WorkerStream>(link, kThreadStopped, kThreadStopped);
    };
    auto fail = [](std::string text) -> Result {
      return std::unexpected(CommError::connection_failed(std::move(text)));
    };
    Result result = co_await run_blocking<Result>(std::move(work), std::move(fail));
    co_return result;
  }

  boost::asio::awaitable<std::expected<std::unique_ptr<core::DatagramTransport>, CommError>> open_datagram() override {
    using Result = std::expected<std::unique_ptr<core::DatagramTransport>, CommError>;
    DatagramParams params{device_, log_, ether_type_, local_};
    auto work = [params = std::move(params)]() mutable -> Result {
      std::string filter;
      // An EtherType wins over the local address: 2048 gives "ether proto 0x0800". Failing that, a
      // nonzero local address selects frames sent to it, which leaves out broadcasts. With
      // neither, every frame is captured.
      if (params.ether_type) {
        filter = fmt::format("ether proto {:#06x}", *params.ether_type);
      } else if (params.local != MacAddress{}) {
        filter = fmt::format("ether dst {}", format_mac(params.local));
      }
      auto handle = open_capture(params.device, filter);
      if (!handle) return std::unexpected(handle.error());
      auto link = std::make_shared<DatagramLink>(kDatagramRxCapacity, kDatagramTxCapacity);
      std::string notice = fmt::format("Raw Ethernet datagram open on '{}'", params.device);
      core::MessageLog log = params.log;
      // Copied before params is moved away; the transport reports it as its local endpoint.
      MacAddress local = params.local;
      std::thread(ether_datagram_capture_loop, std::move(*handle), std::move(params), link).detach();
      log.add_info(std::move(notice));
      return std::make_unique<CommEtherDatagram>(link, local);
    };
    auto fail = [](std::string text) -> Result {
      return std::unexpected(CommError::connection_failed(std::move(text)));
    };
    Result result = co_await run_blocking<Result>(std::move(work), std::move(fail));
    co_return result;
  }

 private:
  std::string device_;
  core::MessageLog log_;
  std::optional<std::uint16_t> ether_type_;
  MacAddress local_;
  MacAddress peer_;
};

}  // namespace

core::JsonValue CommEtherFactory::default_settings(std::string_view) const {
  // No ether_type here: it is optional, and without it datagrams use the length field.
  return core::JsonValue{{"network_device", ""}, {"mac", "00:00:00:00:00:00"}, {"local_mac", "00:00:00:00:00:00"}};
}

std::expected<core::CommConnectorPtr, core::CommError> CommEtherFactory::create_connector(
    const core::JsonValue& settings, core::MessageLog log) const {
  // Only the form of the settings is checked, and the first problem is returned. Whether the
  // device exists is found out when the connector is opened.
  core::CommSettings s(settings);
  auto device = s.require_str("network_device");
  if (!device) return std::unexpected(device.error());
  auto mac_text = s.require_str("mac");
  if (!mac_text) return std::unexpected(mac_text.error());
  auto peer = parse_mac(*mac_text);
  if (!peer) return std::unexpected(peer.error());
  auto local_text = s.require_str("local_mac");
  if (!local_text) return std::unexpected(local_text.error());
  auto local = parse_mac(*local_text);
  if (!local) return std::unexpected(local.error());
  std::optional<std::uint16_t> ether_type;
  if (auto text = s.get_str("ether_type")) ether_type = parse_ether_type(*text);
  // The local address goes before the peer's. Both have the same type, so the compiler would not
  // notice a swap.
  return std::make_unique<CommEtherConnector>(std::move(*device), std::move(log), ether_type, *local, *peer);
}

}  // namespace korvidane::comm::ether
