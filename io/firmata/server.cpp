/*
 * Simulates a Firmata board that serves several clients at once, the host's own session (internal)
 * among them. Values arrive through write or as messages that handle decodes; they are stored in
 * board_, and the resulting reports are queued per client. Each client's serve_client loop
 * alternates between sending its queue and reading its link. board_mutex_ guards the simulated
 * values and clients_mutex_ the client list; here the first is released before the second is
 * taken, so the two are not nested.
 */
#include "io/firmata/server.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/common/client_listing.hpp"
#include "comm/common/link_reader.hpp"
#include "core/stderr_line.hpp"
#include "io/firmata/board_input.hpp"
#include "io/firmata/input_bounds.hpp"
#include "io/firmata/session.hpp"

namespace korvidane::io::firmata {

namespace asio = boost::asio;
using core::JsonValue;
using M = EFirmataMode;

// The queue between whoever produces reports and the one loop that writes them to a client. push
// may be called from elsewhere while the loop runs, hence the mutex. The overflowed flag is never
// cleared: after it is set, push does nothing and take yields nothing, which makes serve_client
// drop the client.
struct FirmataServer::Client {
  bool internal = false;
  std::mutex mutex;
  std::deque<Bytes> outbox;
  std::size_t held = 0;  // bytes in the outbox and in the write under way
  bool overflowed = false;
  comm::LinkReader* reader = nullptr;  // set while the client's loop reads; under the clients lock

  void push(const Bytes& message) {
    std::lock_guard lock(mutex);
    if (overflowed) return;
    // A client that does not keep up loses the oldest reports.
    if (outbox.size() >= kClientBacklog) {
      held -= outbox.front().size();
      outbox.pop_front();
    }
    // The byte limit also counts a write still under way, because take empties the outbox without
    // lowering held. Evicting old reports by count comes first, so this test sees the room that
    // eviction freed.
    if (held + message.size() > kClientBacklogBytes) {
      overflowed = true;
      return;
    }
    outbox.push_back(message);
    held += message.size();
  }
  bool has_output() {
    std::lock_guard lock(mutex);
    // Overflow counts as output so that a loop waiting in its read comes back, calls take and ends
    // the client.
    return !outbox.empty() || overflowed;
  }
  // Everything queued, as one write, still counted as held until `written`; none
  // once the client has overflowed.
  std::optional<Bytes> take() {
    Bytes batch;
    std::lock_guard lock(mutex);
    if (overflowed) return std::nullopt;
    for (const auto& m : outbox) batch.insert(batch.end(), m.begin(), m.end());
    outbox.clear();
    return batch;
  }
  void written(std::size_t bytes) {
    std::lock_guard lock(mutex);
    // Must be called with the size of the batch take returned, once per batch; otherwise held
    // drifts and the byte limit no longer matches what is waiting.
    held -= bytes;
  }
};

namespace {

void log_board(const std::string& text) { core::stderr_line("[firmata board] ", text); }

// The modes whose pin number is a digital pin. AnalogInput is left out because its number is a
// channel, placed after the digital pins by the constructor.
bool uses_pin(M mode) {
  switch (mode) {
    case M::DigitalInput:
    case M::DigitalInputPullup:
    case M::DigitalOutput:
    case M::PWM:
    case M::Servo:
    case M::OneWire: return true;
    default: return false;
  }
}

// An integer from a JSON value the way the board takes simulated values: floats
// truncated (saturating, NaN 0), anything but a number 0.
std::int64_t number_int(const JsonValue& value) {
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) return value_int(value);
  return 0;
}

// Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1 and 4294967301 becomes 5.
std::int32_t low32(const JsonValue& value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(number_int(value))));
}

// Only booleans and integers can be true; a float, a string or null counts as false, even 1.0.
bool board_truthy(const JsonValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  return false;
}

}  // namespace

FirmataServer::FirmataServer(const core::SessionConfig& config, std::shared_ptr<core::ServerState> state,
                             std::chrono::milliseconds send_limit)
    : vars_(to_firmata_var(config.variables)), state_(std::move(state)), send_limit_(send_limit) {
  // Real client libraries build their pin table from the capability and analog
  // mapping replies: every pin a variable uses is listed with the modes it
  // allows, the analog channels on pins of their own after the digital ones.
  int digital = -1;
  // -1 stands for no channel, so that the sum below adds no analog pins when there are none.
  int channels = -1;
  for (const auto& v : vars_) {
    if (!v.ok()) continue;
    if (uses_pin(v.mode)) digital = std::max<int>(digital, v.pin);
    if (v.mode == M::AnalogInput && v.pin <= 15) channels = std::max<int>(channels, v.pin);
    if (v.mode == M::DigitalInput || v.mode == M::DigitalInputPullup) {
      // Marks the pins whose bits a client's port write must leave alone; handle applies this
      // mask.
      input_mask_[v.port()] = static_cast<std::uint8_t>(input_mask_[v.port()] | (1u << v.port_bit()));
    }
  }
  const int first_analog = digital + 1;
  // With 13 as the highest digital pin and channel 0 as the only analog one, first_analog is 14
  // and total 15: pins 0 to 13 are digital and pin 14 carries channel 0. Without any such variable
  // the sum is 0, and the clamp still lists one pin. The upper limit of 128 keeps pin numbers
  // within 7 bits.
  const int total = std::clamp(first_analog + channels + 1, 1, 128);
  const PinCapabilities basic = {{0x00, 1}, {0x01, 1}, {0x0B, 1}};
  for (int pin = 0; pin < total; ++pin) {
    auto caps = basic;
    std::uint8_t channel = 0x7F;
    if (pin >= first_analog) {
      caps.emplace_back(0x02, 10);
      channel = static_cast<std::uint8_t>(pin - first_analog);
    } else {
      // Several variables may share a pin, so their modes add up, and the search before the append
      // keeps a mode from being listed twice.
      for (const auto& v : vars_) {
        if (!v.ok() || v.pin != pin) continue;
        std::pair<std::uint8_t, std::uint8_t> mode{0, 0};
        if (v.mode == M::PWM)
          mode = {0x03, 8};
        else if (v.mode == M::Servo)
          mode = {0x04, 14};
        else if (v.mode == M::OneWire)
          mode = {0x07, 1};
        else
          continue;
        if (std::find(caps.begin(), caps.end(), mode) == caps.end()) caps.push_back(mode);
      }
    }
    // Both lists are indexed by pin number and must grow together. handle only reads them, without
    // a lock.
    capabilities_.push_back(std::move(caps));
    analog_mapping_.push_back(channel);
  }
}

// Queues the message, then wakes each reader, since a loop waiting for input would otherwise not
// send it until its client spoke. The clients lock is held throughout, so neither the list nor a
// reader pointer changes between the test and the wake.
void FirmataServer::broadcast(const Bytes& message) {
  std::lock_guard lock(clients_mutex_);
  for (const auto& c : clients_) {
    c->push(message);
    if (c->reader != nullptr) c->reader->wake();
  }
}

// Passes on what an outside client changed, so that the host's own session sees it. handle skips
// this call when the change came from that session itself.
void FirmataServer::tell_internal(const Bytes& message) {
  std::lock_guard lock(clients_mutex_);
  for (const auto& c : clients_) {
    if (!c->internal) continue;
    c->push(message);
    if (c->reader != nullptr) c->reader->wake();
  }
}

// The caller must hold board_mutex_, and sends the returned report after releasing it. Output
// modes fall to the default and return nothing, so a simulated value for a DigitalOutput, PWM or
// Servo variable changes nothing.
std::optional<Bytes> FirmataServer::set_input_locked(const FirmataVar& var, const JsonValue& value) {
  auto& b = board_;
  switch (var.mode) {
    case M::DigitalInput:
    case M::DigitalInputPullup: {
      if (var.pin >= 128) return std::nullopt;
      auto& port = b.digital_ports[var.port()];
      port = board_truthy(value) ? static_cast<std::uint8_t>(port | (1u << var.port_bit()))
                                 : static_cast<std::uint8_t>(port & ~(1u << var.port_bit()));
      // A digital report carries a whole port of eight pins, so the neighbours' current bits go
      // out with the changed one.
      return digital_port_write(var.port(), port);
    }
    case M::AnalogInput: {
      if (var.pin > 15) return std::nullopt;
      // Limits the value to the 14 bits that two data bytes can carry. 1000 is sent as 0x68, 0x07,
      // since 7 * 128 + 104 = 1000.
      const auto v = static_cast<std::uint16_t>(std::clamp<std::int64_t>(number_int(value), 0, 16383));
      b.analog_inputs[var.pin] = v;
      return Bytes{static_cast<std::uint8_t>(kAnalogMessage | var.pin), static_cast<std::uint8_t>(v & 0x7F),
                   static_cast<std::uint8_t>(v >> 7)};
    }
    case M::I2C: {
      // A register holds one byte: 300 is stored as 255 and -5 as 0.
      const auto v = static_cast<std::uint8_t>(std::clamp<std::int32_t>(low32(value), 0, 255));
      b.i2c_registers[{var.i2c_address, var.i2c_register}] = v;
      const std::uint8_t one[1] = {v};
      return i2c::reply(var.i2c_address, var.i2c_register, one);
    }
    case M::OneWire: {
      const auto v = static_cast<std::uint8_t>(std::clamp<std::int32_t>(low32(value), 0, 255));
      b.onewire_data[var.pin] = Bytes{v};
      return onewire_read_reply(var.pin, v);
    }
    case M::Stepper: {
      const auto p = low32(value);
      b.stepper_positions[var.device] = p;
      return stepper_position_reply(var.device, p);
    }
    case M::Encoder: {
      const auto p = low32(value);
      b.encoder_positions[var.device] = p;
      return encoder_position_reply(var.device, p);
    }
    default: return std::nullopt;
  }
}

std::expected<void, core::IoError> FirmataServer::write(std::string_view name, const JsonValue& value) {
  const auto it = std::find_if(vars_.begin(), vars_.end(), [&](const FirmataVar& v) { return v.name == name; });
  // An unknown name or a variable with an address error is ignored and still reported as success;
  // poll is where the address error shows.
  if (it == vars_.end() || !it->ok()) return {};
  std::optional<Bytes> report;
  {
    std::lock_guard lock(board_mutex_);
    report = set_input_locked(*it, value);
  }
  if (report) broadcast(*report);
  return {};
}

// Returns one entry per variable, in the order of vars_, all read under a single lock so that they
// belong to the same moment.
std::vector<core::PollValue> FirmataServer::poll() {
  std::vector<core::PollValue> out;
  out.reserve(vars_.size());
  std::lock_guard lock(board_mutex_);
  const auto& b = board_;
  // Uses find rather than operator[], so polling a key nobody has set gives 0 and leaves the map
  // as it was.
  auto at = [](const auto& map, const auto& key) -> std::int64_t {
    const auto it = map.find(key);
    return it == map.end() ? 0 : static_cast<std::int64_t>(it->second);
  };
  for (const auto& v : vars_) {
    if (!v.ok()) {
      out.push_back(core::PollValue::bad(v.name, *v.error));
      continue;
    }
    JsonValue value;
    switch (v.mode) {
      case M::DigitalInput:
      case M::DigitalInputPullup:
      case M::DigitalOutput: value = v.pin < 128 && ((b.digital_ports[v.port()] >> v.port_bit()) & 1) != 0; break;
      case M::AnalogInput: value = v.pin <= 15 ? b.analog_inputs[v.pin] : 0; break;
      case M::PWM:
      case M::Servo: value = at(b.analog_outputs, v.pin); break;
      case M::I2C: value = at(b.i2c_registers, std::pair{v.i2c_address, v.i2c_register}); break;
      case M::OneWire: {
        const auto it = b.onewire_data.find(v.pin);
        value = it == b.onewire_data.end() || it->second.empty() ? 0 : it->second.front();
        break;
      }
      case M::Stepper: value = at(b.stepper_positions, v.device); break;
      case M::Encoder: value = at(b.encoder_positions, v.device); break;
    }
    out.push_back(core::PollValue::good(v.name, std::move(value)));
  }
  return out;
}

// Finds the first valid variable in either mode; callers that want one mode pass it twice. The
// number is compared with the device for encoders and with the pin for the rest. A null result
// means no variable simulates that input.
const FirmataVar* FirmataServer::find_input(M a, M b, std::uint8_t pin) const {
  for (const auto& v : vars_) {
    if (v.ok() && (v.mode == a || v.mode == b) && (v.mode == M::Encoder ? v.device : v.pin) == pin) return &v;
  }
  return nullptr;
}

// Applies one message to the board and returns the reply for its sender alone, if there is one.
// The internal flag decides the direction: the host's session may set simulated inputs, and those
// go to everyone, while an outside client drives outputs, and those are passed to the host's
// session.
std::optional<Bytes> FirmataServer::handle(const FirmataMessage& message, bool internal) {
  // Values the host's own session sets on inputs reach every client, as a write does.
  auto set_input = [&](const FirmataVar* var, JsonValue value) {
    if (var == nullptr) return;
    std::optional<Bytes> report;
    {
      std::lock_guard lock(board_mutex_);
      report = set_input_locked(*var, value);
    }
    if (report) broadcast(*report);
  };

  if (const auto* a = std::get_if<AnalogMessage>(&message)) {
    // From the host's session an analog message on a channel with an AnalogInput variable is a new
    // simulated reading. Without such a variable it falls through and is stored as an output, like
    // one from outside.
    if (internal) {
      if (const auto* var = find_input(M::AnalogInput, M::AnalogInput, a->pin)) {
        set_input(var, a->value);
        return std::nullopt;
      }
    }
    {
      std::lock_guard lock(board_mutex_);
      board_.analog_outputs[a->pin] = a->value;
    }
    if (!internal)
      tell_internal(encode::sysex(kExtendedAnalog, Bytes{a->pin, static_cast<std::uint8_t>(a->value & 0x7F),
                                                         static_cast<std::uint8_t>(a->value >> 7)}));
    return std::nullopt;
  }
  if (const auto* d = std::get_if<DigitalMessage>(&message)) {
    if (d->port > 15) return std::nullopt;
    std::uint8_t now = 0;
    {
      // Port writes drive outputs; the inputs keep the values the user set.
      std::lock_guard lock(board_mutex_);
      auto& port = board_.digital_ports[d->port];
      const std::uint8_t mask = input_mask_[d->port];
      // With mask 0x04, a port at 0x04 and a written value of 0x21, the result is 0x04 | 0x21 =
      // 0x25: the input bit survives and the other seven follow the write.
      port = static_cast<std::uint8_t>((port & mask) | (d->value & ~mask));
      now = port;
    }
    if (!internal) tell_internal(digital_port_write(d->port, now));
    return std::nullopt;
  }
  if (const auto* s = std::get_if<SetDigitalPinValue>(&message)) {
    if (s->pin >= 128) return std::nullopt;
    // An input pin keeps its value when an outside client writes to it; only the host's session
    // may change it.
    if (const auto* var = find_input(M::DigitalInput, M::DigitalInputPullup, s->pin)) {
      if (internal) set_input(var, s->value);
      return std::nullopt;
    }
    // Pin 13 is bit 5 of port 1, so switching it on sets 0x20 there.
    const auto port_index = static_cast<std::uint8_t>(s->pin >> 3);
    std::uint8_t now = 0;
    {
      std::lock_guard lock(board_mutex_);
      auto& port = board_.digital_ports[port_index];
      port = s->value ? static_cast<std::uint8_t>(port | (1u << (s->pin & 7)))
                      : static_cast<std::uint8_t>(port & ~(1u << (s->pin & 7)));
      now = port;
    }
    if (!internal) tell_internal(digital_port_write(port_index, now));
    return std::nullopt;
  }
  if (const auto* r = std::get_if<ReportAnalog>(&message)) {
    // Like StandardFirmata, a report that is switched on starts with the current value.
    if (!r->enable) return std::nullopt;
    std::lock_guard lock(board_mutex_);
    const auto v = board_.analog_inputs[r->pin];
    return Bytes{static_cast<std::uint8_t>(kAnalogMessage | r->pin), static_cast<std::uint8_t>(v & 0x7F),
                 static_cast<std::uint8_t>(v >> 7)};
  }
  if (const auto* r = std::get_if<ReportDigital>(&message)) {
    if (!r->enable) return std::nullopt;
    std::lock_guard lock(board_mutex_);
    return digital_port_write(r->port, board_.digital_ports[r->port]);
  }
  if (const auto* fw = std::get_if<ReportFirmware>(&message)) {
    // An empty name marks the query; a report that carries a name is itself an answer and gets
    // none.
    if (fw->name.empty()) return firmware_reply(kBoardName);
    return std::nullopt;
  }
  const auto* o = std::get_if<Other>(&message);
  if (o == nullptr || !o->sysex) return std::nullopt;
  const auto& data = o->data;
  switch (o->command) {
    case kAnalogMappingQuery: return analog_mapping_reply(analog_mapping_);
    case kCapabilityQuery: return capability_reply(capabilities_);
    case kExtendedAnalog: {
      if (data.size() < 3) return std::nullopt;
      const auto v = decode14(data[1], data[2]);
      {
        std::lock_guard lock(board_mutex_);
        board_.analog_outputs[data[0]] = v;
      }
      if (!internal) tell_internal(encode::sysex(kExtendedAnalog, Bytes{data[0], data[1], data[2]}));
      return std::nullopt;
    }
    case kI2cRequest: {
      // The first byte is the device address and the second holds the request kind. A plain write
      // (0x00) passes, while kReadContinuously (0x10) is above 7 and stops here.
      if (data.size() < 2 || data[1] > 7) return std::nullopt;
      const auto bytes = unpack_pairs(std::span(data).subspan(2));
      // The unpacked bytes are the register, then the value to store; a request that names only a
      // register changes nothing.
      if (bytes.size() < 2) return std::nullopt;
      {
        std::lock_guard lock(board_mutex_);
        board_.i2c_registers[{data[0], bytes[0]}] = bytes[1];
      }
      if (!internal) {
        const std::uint8_t one[1] = {bytes[1]};
        tell_internal(i2c::reply(data[0], bytes[0], one));
      }
      return std::nullopt;
    }
    case kStepperData: {
      // AccelStepperFirmata's "to": the simulated stepper is there at once.
      if (data.size() < 7 || data[0] != kStepperTo) return std::nullopt;
      const std::uint8_t device = data[1] & 0x7F;
      const auto position = decode_sign_magnitude(std::span<const std::uint8_t, 5>(data.data() + 2, 5));
      {
        std::lock_guard lock(board_mutex_);
        board_.stepper_positions[device] = position;
      }
      const auto done = stepper_position_reply(device, position, kStepperMoveComplete);
      // The sender gets the completion as its reply, so the host's session is told separately only
      // when another client made the move.
      if (!internal) tell_internal(done);
      return done;
    }
    case kEncoderData:
      if (internal) {
        // One sysex can carry several encoder positions. Those of devices without a variable yield
        // a null pointer, which set_input ignores.
        for (const auto& [device, position] : parse_encoder_positions(data)) {
          set_input(find_input(M::Encoder, M::Encoder, device), position);
        }
      }
      return std::nullopt;
    case kOneWireData:
      if (internal) {
        if (auto r = parse_onewire_read(data); r && !r->second.empty()) {
          set_input(find_input(M::OneWire, M::OneWire, r->first), r->second.front());
        }
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Runs one client from greeting to close. Each turn sends what is queued, waits for input or new
// output, handles the complete messages, sends their replies and then pauses if too many stray
// bytes came in.
asio::awaitable<void> FirmataServer::serve_client(core::CommPtr comm, bool internal) {
  // Keeps the server alive while this coroutine is suspended, even if its other owners let go.
  auto self = shared_from_this();
  std::shared_ptr<core::Comm> link(std::move(comm));
  comm::LinkReader reader(link, co_await asio::this_coro::executor);
  auto client = std::make_shared<Client>();
  client->internal = internal;
  // Listed before the greeting is sent, so reports made meanwhile wait in the outbox and follow
  // it. Declared after the reader and the client, the listing is also destroyed before them.
  const comm::ClientListing listed(clients_mutex_, clients_, client, reader);

  // A client that does not take what it is sent within the send limit has
  // stopped reading: it is dropped rather than waited for.
  auto send = [&](const Bytes& bytes) -> asio::awaitable<bool> {
    const auto sent = co_await comm::write_within(*link, bytes, send_limit_);
    if (sent == comm::Sent::Stalled)
      log_board(fmt::format("dropped a client that stopped reading ({} bytes not taken in {} ms)", bytes.size(),
                            send_limit_.count()));
    co_return sent == comm::Sent::Done;
  };

  // Version and firmware name go out unasked, joined into one write, before anything else.
  Bytes hello = protocol_version_reply();
  const auto fw = firmware_reply(kBoardName);
  hello.insert(hello.end(), fw.begin(), fw.end());
  bool going = co_await send(hello);

  Bytes buffer;
  DropNotice dropped_sysex;
  DropPace pace;
  while (going) {
    const auto batch = client->take();
    if (!batch) {
      log_board(fmt::format("dropped a client that stopped reading (more than {} bytes waiting)", kClientBacklogBytes));
      break;
    }
    if (!batch->empty()) {
      going = co_await send(*batch);
      // Releases the bytes even when the send failed, keeping held in step with take.
      client->written(batch->size());
      if (!going) break;
    }
    auto got = co_await reader.read(buffer, std::nullopt, [&] { return client->has_output(); });
    if (!got || *got == comm::LinkReader::Got::Closed) break;
    // Anything but data, such as a wake for queued output, leads back to the top, where the outbox
    // is emptied.
    if (*got != comm::LinkReader::Got::Data) continue;
    Bytes replies;
    // Replies to all messages of one read are gathered and sent in a single write. Only outside
    // clients raise the external read count.
    const auto took = take_board_messages(buffer, [&](const FirmataMessage& message) {
      if (!internal) state_->count_ext_read();
      link->note_request();
      if (auto reply = handle(message, internal)) replies.insert(replies.end(), reply->begin(), reply->end());
    });
    if (const auto n = dropped_sysex.add(took.dropped_sysex, std::chrono::steady_clock::now()); n != 0) {
      log_board(fmt::format("dropped {} from a client that did not end within {} bytes",
                            n == 1 ? "a sysex" : fmt::format("{} sysexes", n), kBoardSysexLimit));
    }
    // Replies leave before the pause below, so stray bytes do not delay the answers to messages
    // that came with them.
    if (!replies.empty()) going = co_await send(replies);
    if (const auto pause = pace.add(took.dropped_bytes, took.carried_bytes); pause.count() > 0) {
      // Bytes that made no message beyond the messages around them are read at a
      // pace, so a client sending nothing else costs the board little whatever it
      // sends.
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Reached from every exit of the loop: overflow, a failed or stalled send, and a closed or
  // failed read.
  link->close();
}

}  // namespace korvidane::io::firmata
