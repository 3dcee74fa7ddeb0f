/*
 * Runs the host's side of a Firmata link. Bytes read by fill() collect in one buffer, SessionInput
 * cuts them into messages, and handle() matches each message to variables and keeps the latest
 * decoded value of each. Writes go the other way: write_pending() finds the variable,
 * build_write() forms its message and send() passes it to the connection. connect() sets the order
 * at the start: firmware query, wait for the answer, then pin modes and report requests. The
 * loopback flag, set for server connections, means the peer is the simulated board, and changes
 * both which reports are accepted and how values are encoded.
 */
#include "io/firmata/session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/decoder.hpp"
#include "core/stderr_line.hpp"
#include "core/write_batch.hpp"
#include "io/firmata/settings.hpp"

namespace korvidane::io::firmata {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using core::IoError;
using core::JsonValue;
using core::ReadOutcome;

namespace {

void log_line(const std::string& text) { core::stderr_line("[firmata] ", text); }

// Casting a double outside the 64-bit range is undefined, so the ends are cut off first. The upper
// literal rounds to 2^63, one past the largest integer, hence >= and not >. What is left loses its
// fraction toward zero: -2.7 gives -2.
std::int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// A reported number as the bytes a variable's decoder reads: eight, least significant first.
std::array<std::uint8_t, 8> le_bytes(std::int64_t v) {
  std::array<std::uint8_t, 8> out{};
  // 300 gives 2C 01 and six zeros; -2 gives FE and seven FF, so a decoder that reads fewer bytes
  // from the front still sees the same small number. The shift is done unsigned to bring down
  // plain bits.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  return out;
}

}  // namespace

// Turns a JSON value into an integer without failing: numbers too large are held at the limits,
// and what cannot be read as a number gives 0.
std::int64_t value_int(const JsonValue& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested before is_number_integer(), which is true for unsigned numbers too; there a value above
  // the signed maximum would turn negative instead of stopping at the maximum.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return saturate(value.get<double>());
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return 0;
    s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    // from_chars accepts a minus sign but no plus, so the plus is taken off here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole trimmed text must be one number: " +42 " gives 42, while "42x", "4.2" and a number
    // too large for 64 bits give 0.
    return ec == std::errc{} && end == s.data() + s.size() ? n : 0;
  }
  return 0;
}

// Tests the number itself and does not go through value_int(), which would cut 0.5 down to 0 and
// so to false. Strings, null, arrays and objects count as false.
bool value_truthy(const JsonValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  return false;
}

// Gives the next whole message from at_ on, or nothing when the rest is incomplete. The buffer is
// not changed, so the caller repeats this until it gives nothing and then calls finish(); the
// buffer must not be cut in between, since at_ is a position in it.
std::optional<FirmataMessage> SessionInput::next(std::span<const std::uint8_t> buffer) {
  for (;;) {
    // Bytes passed over here move at_ but not used_, which is how finish() later tells stray bytes
    // from those of messages.
    at_ = next_command(buffer, at_);
    if (at_ == buffer.size()) return std::nullopt;
    auto message = buffer.subspan(at_);
    if (buffer[at_] == kStartSysex) {
      // Its end is looked for once per byte and no further than the bound.
      const std::size_t window = std::min(message.size(), kMaxSysexBytes);
      const std::size_t end = next_command(message.first(window), 1 + sysex_scanned_);
      if (end == window) {
        if (window < kMaxSysexBytes) {
          // The start byte is not counted. With 10 bytes and no end yet this holds 9, and the next
          // search begins at index 10, the first byte not yet seen. The count outlasts finish(),
          // which leaves the unfinished sysex at the front of the buffer.
          sysex_scanned_ = window - 1;
          return std::nullopt;
        }
        sysex_scanned_ = 0;
        ++dropped_sysex_;
        // A result of 0 means no line now; otherwise it is the number of dropped sysexes the line
        // reports, so a noisy board does not bring one line for each.
        if (const auto n = notice_.add(1, Clock::now()); n != 0) {
          log_line(fmt::format("dropped {} that did not end within {} bytes",
                               n == 1 ? "a sysex" : fmt::format("{} sysexes", n), kMaxSysexBytes));
        }
        // Stepping over the start byte is enough: the search at the top of the loop passes the
        // data bytes after it and stops at the next command.
        ++at_;
        continue;
      }
      // The count belongs to this sysex alone. Carried over, it would start the search in the next
      // one too far in and miss an early end.
      sysex_scanned_ = 0;
      if (message[end] != kEndSysex) {
        // A new message began: this sysex will never end (firmata.js drops it the same way).
        at_ += end;
        continue;
      }
      message = message.first(end + 1);
    }
    auto parsed = try_parse(message);
    // at_ stays on the command byte, so finish() keeps the partial message for the bytes still to
    // come.
    if (std::holds_alternative<NeedMore>(parsed)) return std::nullopt;
    if (std::holds_alternative<FirmataError>(parsed)) {
      // One byte is given up, not the rest of the buffer, so a good message right behind the bad
      // one is still found.
      ++at_;
      continue;
    }
    auto& done = std::get<Parsed>(parsed);
    at_ += done.consumed;
    used_ += done.consumed;
    return std::move(done.message);
  }
}

// Cuts off what next() has passed and tells how much of it was in messages. Two stray bytes
// followed by a three-byte message leave at_ at 5 and used_ at 3, so 2 bytes were dropped and 3
// carried. Both start from zero again because the remaining bytes now begin at index 0.
SessionInput::Removed SessionInput::finish(Bytes& buffer) {
  const std::size_t removed = std::min(at_, buffer.size());
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(removed));
  const std::size_t carried = std::min(used_, removed);
  at_ = 0;
  used_ = 0;
  return {removed - carried, carried};
}

FirmataIo::FirmataIo(core::CommPtr comm, asio::any_io_executor executor, std::vector<FirmataVar> vars,
                     bool use_set_digital_pin, bool loopback)
    : comm_(std::move(comm)),
      reader_(comm_, std::move(executor)),
      vars_(std::move(vars)),
      use_set_digital_pin_(use_set_digital_pin),
      loopback_(loopback) {
  // One entry for each variable, those with an error included, because deliver() looks up the
  // decoder by the variable's index. An entry may be null; decoded() then gives null.
  for (const auto& v : vars_) decoders_.push_back(core::decoder_by_id_cached(v.type_name));
}

// Takes the message by value so that the bytes live in the coroutine's frame until the write has
// completed.
asio::awaitable<std::expected<void, IoError>> FirmataIo::send(Bytes message) {
  auto written = co_await comm_->write(message);
  if (!written) co_return std::unexpected(IoError(written.error()));
  co_return std::expected<void, IoError>{};
}

// Adds bytes from the connection to buffer_. True means data came, false that the time ran out; a
// closed connection is an error. Time spent on a pause counts against the wait.
asio::awaitable<std::expected<bool, IoError>> FirmataIo::fill(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  if (pause_.count() > 0) {
    // Bytes that made no message beyond the messages around them are read at a
    // pace, so a board sending nothing else costs little whatever it sends.
    const auto start = Clock::now();
    // A pause of 80 ms with a wait of 200 ms sleeps 80 ms and leaves 120 ms for reading. With a
    // wait of 50 ms it sleeps 50 ms, still owes 30 ms and returns without reading.
    const auto until = std::min(deadline, start + pause_);
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await timer.async_wait(asio::use_awaitable);
    pause_ -= std::min(pause_, std::chrono::duration_cast<std::chrono::microseconds>(until - start));
    if (until == deadline) co_return false;
  }
  auto got = co_await reader_.read(buffer_, deadline);
  if (!got) co_return std::unexpected(IoError(got.error()));
  switch (*got) {
    case comm::LinkReader::Got::Data: co_return true;
    case comm::LinkReader::Got::Closed: co_return std::unexpected(IoError::closed("Firmata connection closed"));
    default: co_return false;
  }
}

// One step of a poll: reads for up to `wait`, then handles what the buffer holds. A wait of zero
// reads nothing and handles only bytes already there.
asio::awaitable<std::expected<ReadOutcome, IoError>> FirmataIo::read_messages(std::chrono::milliseconds wait) {
  ReadOutcome outcome;
  // Past the cycle's time the rest waits for the next cycle, so that values are
  // published while the board keeps reporting.
  if (wait.count() > 0 && Clock::now() - cycle_start_ >= kCycleLimit) co_return outcome;
  if (wait.count() > 0) {
    const std::size_t before = buffer_.size();
    auto got = co_await fill(wait);
    if (!got) co_return std::unexpected(got.error());
    if (*got) outcome.activity = true;
    // Taken before handle(), which cuts the buffer and would spoil the difference.
    outcome.bytes = buffer_.size() - before;
  }
  handle(outcome);
  co_return outcome;
}

asio::awaitable<std::expected<void, IoError>> FirmataIo::await_firmware(std::chrono::milliseconds limit) {
  // A board that boots after the query (a serial port resets most boards) reports
  // its version and firmware by itself once it runs; either way the board is
  // configured only once it answers.
  const auto deadline = Clock::now() + limit;
  while (!firmware_) {
    ReadOutcome ignored;
    // Handled before the clock is looked at, so an answer brought by the last fill() counts even
    // if the time has just run out. Values reported during this wait are discarded with `ignored`.
    handle(ignored);
    if (firmware_) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      co_return std::unexpected(
          IoError::other(fmt::format("Firmata board did not report its firmware within {} ms", limit.count())));
    }
    auto got = co_await fill(left);
    if (!got) co_return std::unexpected(got.error());
  }
  co_return std::expected<void, IoError>{};
}

// Gives a message's value to each usable variable that `match` accepts, and returns whether there
// was one. `make` is called per variable because two variables on the same pin may decode the same
// bytes differently. update_at_ must have been reset for this outcome, as handle() does.
template <class Match, class Make>
bool FirmataIo::deliver(ReadOutcome& outcome, Match match, Make make) {
  bool any = false;
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    const auto& var = vars_[i];
    if (!var.ok() || !match(var)) continue;
    if (update_at_[i] == kNoUpdate) {
      update_at_[i] = outcome.updates.size();
      outcome.updates.emplace_back(var.name, make(var, decoders_[i]));
    } else {
      // A later value replaces the earlier one in its place: reports of 10 and then 12 leave one
      // update holding 12.
      outcome.updates[update_at_[i]].second = make(var, decoders_[i]);
    }
    any = true;
  }
  return any;
}

namespace {

// The value of `bytes` under a variable's decoder; null without one.
JsonValue decoded(const core::MemDecoder* decoder, std::span<const std::uint8_t> bytes) {
  if (decoder == nullptr) return nullptr;
  // Bytes the decoder cannot read give null as well, so the variable gets an update without a
  // value and not its old one.
  auto value = decoder->decode(bytes);
  return value ? core::decoded_to_json(*value) : JsonValue(nullptr);
}

}  // namespace

void FirmataIo::handle(ReadOutcome& outcome) {
  using M = EFirmataMode;
  using D = const core::MemDecoder*;
  // Messages are taken in place; the buffer is cut once at the end. The latest
  // value of a variable is all the cycle keeps, so a read of a board streaming
  // fast gives one update a variable, not one a message.
  update_at_.assign(vars_.size(), kNoUpdate);
  for (;;) {
    auto message = input_.next(buffer_);
    if (!message) break;
    outcome.activity = true;
    bool gave = false;
    if (const auto* a = std::get_if<AnalogMessage>(&*message)) {
      const auto bytes = le_bytes(a->value);
      gave = deliver(
          outcome, [&](const FirmataVar& v) { return v.mode == M::AnalogInput && v.pin == a->pin; },
          [&](const FirmataVar&, D d) { return decoded(d, bytes); });
    } else if (const auto* dm = std::get_if<DigitalMessage>(&*message)) {
      // One message holds a whole port, so each matching variable takes its own bit. With value
      // 0x04, a variable whose port_bit() is 2 gets 1 and the others on that port get 0.
      gave = deliver(
          outcome,
          [&](const FirmataVar& v) {
            const bool input = v.mode == M::DigitalInput || v.mode == M::DigitalInputPullup;
            // A real board reports only its inputs; the simulated board reports whole ports.
            return (input || (loopback_ && v.mode == M::DigitalOutput)) && v.port() == dm->port;
          },
          [&](const FirmataVar& v, D d) { return decoded(d, le_bytes((dm->value >> v.port_bit()) & 1)); });
    } else if (const auto* fw = std::get_if<ReportFirmware>(&*message)) {
      // This is what ends the loop in await_firmware().
      firmware_ = *fw;
    } else if (const auto* o = std::get_if<Other>(&*message); o != nullptr && o->sysex) {
      handle_sysex(*o, outcome);
      // handle_sysex() does its own counting, since one encoder sysex can carry several positions.
      continue;
    }
    if (gave) ++outcome.messages;
  }
  // Comes after the loop because next() works with positions in the uncut buffer. The bytes
  // dropped are set against the bytes carried, and the pause that results is served by the next
  // fill().
  const auto removed = input_.finish(buffer_);
  pause_ += pace_.add(removed.dropped, removed.carried);
}

void FirmataIo::handle_sysex(const Other& sysex, ReadOutcome& outcome) {
  using M = EFirmataMode;
  // The parsers return nothing for a sysex they cannot read, and then no variable changes.
  // Counting is per value that reached a variable: three encoder positions of which two have
  // variables add 2.
  switch (sysex.command) {
    case kEncoderData:
      for (const auto& [device, position] : parse_encoder_positions(sysex.data)) {
        const auto bytes = le_bytes(position);
        if (deliver(
                outcome, [&](const FirmataVar& v) { return v.mode == M::Encoder && v.device == device; },
                [&](const FirmataVar&, const core::MemDecoder* d) { return decoded(d, bytes); })) {
          ++outcome.messages;
        }
      }
      break;
    case kStepperData:
      if (auto p = parse_stepper_position(sysex.data)) {
        const auto bytes = le_bytes(p->second);
        if (deliver(
                outcome, [&](const FirmataVar& v) { return v.mode == M::Stepper && v.device == p->first; },
                [&](const FirmataVar&, const core::MemDecoder* d) { return decoded(d, bytes); })) {
          ++outcome.messages;
        }
      }
      break;
    case kOneWireData:
      // Unlike the numbers above, 1-Wire and I2C data go to the decoder as the bytes that arrived,
      // so the variable's type decides their length and byte order.
      if (auto r = parse_onewire_read(sysex.data)) {
        if (deliver(
                outcome, [&](const FirmataVar& v) { return v.mode == M::OneWire && v.pin == r->first; },
                [&](const FirmataVar&, const core::MemDecoder* d) { return decoded(d, r->second); })) {
          ++outcome.messages;
        }
      }
      break;
    case kI2cReply:
      if (auto r = i2c::parse_reply(sysex.data)) {
        if (deliver(
                outcome,
                [&](const FirmataVar& v) {
                  return v.mode == M::I2C && v.i2c_address == r->address && v.i2c_register == r->reg;
                },
                [&](const FirmataVar&, const core::MemDecoder* d) { return decoded(d, r->data); })) {
          ++outcome.messages;
        }
      }
      break;
    case kExtendedAnalog:
      // The simulated board tells its own session of the PWM and servo values its
      // clients set.
      if (loopback_ && sysex.data.size() >= 3) {
        // Two groups of seven bits, the low one first: 0x68 and 0x07 give 7 * 128 + 104 = 1000.
        // The size test above keeps all three indexes in range.
        const auto bytes = le_bytes(decode14(sysex.data[1], sysex.data[2]));
        if (deliver(
                outcome,
                [&](const FirmataVar& v) {
                  return (v.mode == M::PWM || v.mode == M::Servo) && v.pin == (sysex.data[0] & 0x7F);
                },
                [&](const FirmataVar&, const core::MemDecoder* d) { return decoded(d, bytes); })) {
          ++outcome.messages;
        }
      }
      break;
    default: break;
  }
}

// Lists what configures the board, in sending order: pin modes come first so that the reports
// requested later are of pins already set up. Variables with an error are left out of both passes.
std::vector<Bytes> FirmataIo::setup_messages(std::uint16_t interval) const {
  using M = EFirmataMode;
  std::vector<Bytes> out;
  for (const auto& v : vars_) {
    if (!v.ok()) continue;
    // Analog inputs boot in analog mode and their number is a channel, not a pin;
    // I2C, stepper and encoder variables are addressed by bus or device, not pin.
    switch (v.mode) {
      case M::AnalogInput:
      case M::I2C:
      case M::Stepper:
      case M::Encoder: continue;
      default: out.push_back(set_pin_mode(v.pin, mode_wire(v.mode)));
    }
  }
  if (interval != 0) out.push_back(sampling_interval(interval));

  // Flags and not lists, because a report is requested per channel or per port: three digital
  // inputs on one port lead to one request.
  std::array<bool, 16> analog{};
  std::array<bool, 16> ports{};
  std::vector<const FirmataVar*> i2c_reads;
  std::vector<const FirmataVar*> onewire_reads;
  std::vector<std::uint8_t> steppers;
  bool encoders = false;
  for (const auto& v : vars_) {
    if (!v.ok()) continue;
    switch (v.mode) {
      case M::AnalogInput:
        // The array has 16 entries, so a higher channel would be written past its end.
        if (v.pin <= 15) analog[v.pin] = true;
        break;
      case M::DigitalInput:
      case M::DigitalInputPullup: ports[v.port()] = true; break;
      case M::I2C: i2c_reads.push_back(&v); break;
      case M::OneWire: onewire_reads.push_back(&v); break;
      case M::Stepper: steppers.push_back(v.device); break;
      case M::Encoder: encoders = true; break;
      default: break;
    }
  }
  for (std::uint8_t pin = 0; pin < 16; ++pin) {
    if (analog[pin]) out.push_back(report_analog(pin));
  }
  for (std::uint8_t port = 0; port < 16; ++port) {
    if (ports[port]) out.push_back(report_digital(port));
  }
  if (!i2c_reads.empty()) {
    // Sent once and ahead of the reads, since a Firmata board needs its I2C set up before it takes
    // requests.
    out.push_back(i2c::config());
    for (const auto* v : i2c_reads) {
      // Each read asks for as many bytes as the variable's type takes, so that the reply fills its
      // decoder.
      out.push_back(i2c::read(v->i2c_address, v->i2c_register, static_cast<std::uint16_t>(byte_width(*v))));
    }
  }
  if (encoders) out.push_back(encoder_report_auto());
  for (const auto* v : onewire_reads) {
    out.push_back(onewire_config(v->pin));
    out.push_back(onewire_read(v->pin, static_cast<std::uint16_t>(byte_width(*v))));
  }
  for (const auto device : steppers) out.push_back(stepper_report_position(device));
  return out;
}

// Forms the message that carries a value to the board. An empty result is no failure: it means
// that nothing has to be sent, and write_one() reports success.
std::expected<Bytes, IoError> FirmataIo::build_write(const FirmataVar& var, const JsonValue& value) {
  using M = EFirmataMode;
  if (!var.ok()) return std::unexpected(IoError::other(fmt::format("'{}': {}", var.name, *var.error)));
  // Out of range values stop at the ends and do not wrap: with a top of 16383, the most two 7-bit
  // data bytes hold, -5 becomes 0 and 20000 becomes 16383.
  auto clamp = [](std::int64_t v, std::int64_t hi) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, hi));
  };
  // Keeps the low 32 bits, so unlike clamp this wraps: 4294967295 becomes -1.
  auto low32 = [&]() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value_int(value))); };
  switch (var.mode) {
    case M::DigitalOutput: {
      const bool on = value_truthy(value);
      // A port write sets all eight pins at once, so the bits written before are remembered here.
      // With bit 0 on, turning on bit 3 sends 0x09; sending 0x08 would switch the first pin off.
      // The bits are also kept up when single pins are sent.
      auto& bits = port_bits_[var.port()];
      bits = on ? static_cast<std::uint8_t>(bits | (1u << var.port_bit()))
                : static_cast<std::uint8_t>(bits & ~(1u << var.port_bit()));
      return use_set_digital_pin_ ? set_digital_pin(var.pin, on) : digital_port_write(var.port(), bits);
    }
    case M::PWM:
    case M::Servo: {
      const auto v = clamp(value_int(value), 16383);
      // To the simulated board always as extended analog, which its analog
      // messages (the analog inputs) cannot be mistaken for.
      if (loopback_) {
        const Bytes data{static_cast<std::uint8_t>(var.pin & 0x7F), static_cast<std::uint8_t>(v & 0x7F),
                         static_cast<std::uint8_t>(v >> 7)};
        return encode::sysex(kExtendedAnalog, data);
      }
      return analog_write(var.pin, v);
    }
    case M::I2C: {
      // The register goes first, then one data byte; a value of 300 is sent as 255.
      const std::array<std::uint8_t, 2> bytes{var.i2c_register,
                                              static_cast<std::uint8_t>(clamp(value_int(value), 255))};
      return i2c::write(var.i2c_address, bytes);
    }
    case M::Stepper: return stepper_step_to(var.device, low32());
    default: break;
  }
  // Inputs: nothing goes to a real board (a digital write to an input pin would
  // turn on its pull-up); the value written is kept until the board reports one.
  // The simulated board takes them from its own session in the form it reports them.
  if (!loopback_) return Bytes{};
  switch (var.mode) {
    case M::DigitalInput:
    case M::DigitalInputPullup: return set_digital_pin(var.pin, value_truthy(value));
    case M::AnalogInput: {
      if (var.pin > 15) return Bytes{};  // no analog message reaches it
      const auto v = clamp(value_int(value), 16383);
      // The channel sits in the low four bits of the command byte, which is why it may not pass
      // 15. A value of 1000 follows as 0x68 and 0x07.
      return Bytes{static_cast<std::uint8_t>(kAnalogMessage | var.pin), static_cast<std::uint8_t>(v & 0x7F),
                   static_cast<std::uint8_t>(v >> 7)};
    }
    case M::Encoder: return encoder_position_reply(var.device, low32());
    case M::OneWire: return onewire_read_reply(var.pin, static_cast<std::uint8_t>(clamp(value_int(value), 255)));
    default: return Bytes{};
  }
}

asio::awaitable<std::expected<void, IoError>> FirmataIo::write_one(const FirmataVar& var, const JsonValue& value) {
  auto message = build_write(var, value);
  if (!message) co_return std::unexpected(message.error());
  if (message->empty()) co_return std::expected<void, IoError>{};  // nothing to send
  co_return co_await send(std::move(*message));
}

FirmataSession::FirmataSession(core::CommPtr comm, asio::any_io_executor executor, std::vector<FirmataVar> vars,
                               bool use_set_digital_pin, bool loopback, FirmataTiming timing)
    : io_(std::move(comm), std::move(executor), std::move(vars), use_set_digital_pin, loopback), timing_(timing) {
  // Inputs are the variables whose values the board reports by itself, so their number stands as
  // the subscription count.
  std::uint32_t inputs = 0;
  for (const auto& v : io_.vars()) {
    cache_.register_name(v.name);
    if (mode_is_input(v.mode)) ++inputs;
  }
  stats_.event.subscriptions = inputs;
}

std::vector<core::LeftOutVariable> FirmataSession::left_out() const {
  std::vector<core::LeftOutVariable> out;
  for (const auto& v : io_.vars())
    if (v.error) out.push_back(core::LeftOutVariable{v.name, *v.error});
  return out;
}

// Builds the session and brings the board to the point where it reports. The first failure ends
// it, and the half-built session is destroyed with its pointer.
asio::awaitable<std::expected<core::ProtocolSessionPtr, IoError>> FirmataSession::connect(
    core::CommPtr comm, const core::SessionConfig& config, FirmataTiming timing) {
  auto vars = to_firmata_var(config.variables);
  const bool use_sdp = config.setting_bool(kUseSetDigitalPin.key, kUseSetDigitalPin.default_value);
  const auto interval =
      std::clamp<std::int64_t>(config.setting_i64(kSamplingIntervalMs.key, kSamplingIntervalMs.default_value),
                               kSamplingIntervalMs.min, kSamplingIntervalMs.max);
  // A server connection means this session talks to the simulated board and not to a real one.
  const bool loopback = config.comm_type == core::ECommType::TcpServer || config.comm_type == core::ECommType::WsServer;
  auto session = std::make_unique<FirmataSession>(std::move(comm), co_await asio::this_coro::executor, std::move(vars),
                                                  use_sdp, loopback, timing);
  auto& io = session->io_;
  auto query = query_firmware();
  if (auto r = co_await io.send(std::move(query)); !r) co_return std::unexpected(r.error());
  if (auto r = co_await io.await_firmware(timing.firmware_wait); !r) co_return std::unexpected(r.error());
  for (auto& message : io.setup_messages(static_cast<std::uint16_t>(interval))) {
    if (auto r = co_await io.send(std::move(message)); !r) co_return std::unexpected(r.error());
  }
  co_return session;
}

// Lets the event pump read and merge updates into the cache, then puts errors in place of values
// for variables that cannot be used. The replacement is made in the returned list, not in the
// cache.
asio::awaitable<std::vector<core::PollValue>> FirmataSession::poll() {
  auto values = co_await core::EventPump::pump_once(io_, cache_, stats_, timing_.first_wait, timing_.burst_wait);
  // Variables whose address does not read show their error.
  std::set<std::string> seen;
  std::map<std::string, std::string> bad;
  for (const auto& v : io_.vars()) {
    // The first variable of a name decides, as in write_pending(): if the first "a" is good and a
    // second "a" has an error, the value is shown.
    if (!seen.insert(v.name).second) continue;
    if (v.error) bad.emplace(v.name, *v.error);
  }
  if (!bad.empty()) {
    for (auto& pv : values) {
      if (auto it = bad.find(pv.name_text()); it != bad.end()) pv = core::PollValue::bad(pv.name, it->second);
    }
  }
  co_return values;
}

// Sends the items in order and goes on after a failure, so one bad variable does not hold back the
// rest. If sends failed, the error returned is the last one, with the outcome of each item
// attached.
asio::awaitable<std::expected<void, IoError>> FirmataSession::write_pending(std::vector<core::WriteItem> items) {
  const auto start = Clock::now();
  std::expected<void, IoError> result{};
  core::WriteBatchParts parts;  // each write goes out alone: each has its own outcome
  for (const auto& item : items) {
    const auto& vars = io_.vars();
    const auto it = std::find_if(vars.begin(), vars.end(), [&](const FirmataVar& v) { return v.name == item.name; });
    if (it == vars.end()) {
      parts.not_sent(item.name, "no variable of that name");
      continue;
    }
    auto sent = co_await io_.write_one(*it, item.value);
    if (sent) {
      // Set only once the write succeeded, so a failed one leaves the old value. An input on a
      // real board gets here too, with nothing sent, and this is how its written value is kept.
      cache_.set(item.name, item.value);
      parts.written(item.name);
    } else {
      parts.failed(item.name, sent.error().display());
      result = std::unexpected(sent.error());
    }
  }
  // One entry for the whole batch, timed from before the first item, and a success only if no send
  // failed.
  stats_.advance_write(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), result.has_value());
  if (!result) co_return std::unexpected(result.error().with_write_parts(parts.take()));
  co_return result;
}

}  // namespace korvidane::io::firmata
