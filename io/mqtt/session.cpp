#include "io/mqtt/session.hpp"

#include <set>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/coroutine_frames.hpp"
#include "core/write_batch.hpp"
#include "io/mqtt/topic.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::mqtt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using core::IoError;
using core::ReadOutcome;

namespace {

constexpr std::uint32_t kKeepSessionForever = 0xFFFFFFFF;

std::string seconds_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000) : fmt::format("{} ms", limit.count());
}

}  // namespace

MqttIo::MqttIo(core::CommPtr comm, asio::any_io_executor executor, const MqttSettings& settings,
               std::vector<MqttVar> vars, std::chrono::milliseconds ack_limit)
    : comm_(std::move(comm)),
      reader_(comm_, std::move(executor)),
      settings_(settings),
      vars_(std::move(vars)),
      ack_limit_(ack_limit),
      last_send_(Clock::now()),
      last_receive_(Clock::now()) {}

IoError MqttIo::fail(std::string text) {
  // A link that failed this way cannot be trusted for the next packet: the
  // connection task reconnects.
  comm_->close();
  return IoError::other(std::move(text));
}

bool MqttIo::keepalive_due() const {
  if (settings_.keep_alive == 0) return false;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_send_).count();
  return idle >= std::max<int>(settings_.keep_alive, 2) / 2;
}

void MqttIo::begin_cycle() {
  if (!ping_sent_ || settings_.keep_alive == 0) return;
  const auto limit = std::chrono::milliseconds(settings_.keep_alive * 1500);
  if (Clock::now() - *ping_sent_ >= limit) comm_->close();  // the broker is gone
}

asio::awaitable<std::expected<void, IoError>> MqttIo::keepalive() {
  auto sent = co_await send(PingReq{});
  if (sent && !ping_sent_) ping_sent_ = Clock::now();
  co_return sent;
}

asio::awaitable<std::expected<void, IoError>> MqttIo::send(const Packet& packet) {
  const auto bytes = encode(packet, settings_.version);
  auto written = co_await comm_->write(bytes);
  if (!written) co_return std::unexpected(IoError(written.error()));
  last_send_ = Clock::now();
  co_return std::expected<void, IoError>{};
}

std::uint16_t MqttIo::alloc_id() {
  ++next_id_;
  if (next_id_ == 0) next_id_ = 1;
  return next_id_;
}

std::expected<std::optional<MqttIo::Taken>, IoError> MqttIo::take_buffered() {
  if (drop_left_ > 0) {
    const auto dropped = std::min(drop_left_, buffer_.size());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(dropped));
    drop_left_ -= dropped;
    if (drop_left_ > 0) return std::nullopt;
  }
  auto parsed = try_parse(buffer_, settings_.version, kMaxPacketBody);
  if (std::holds_alternative<NeedMore>(parsed)) return std::nullopt;
  if (auto* error = std::get_if<MqttError>(&parsed)) {
    if (error->kind() == MqttError::Kind::PacketTooLarge && (buffer_[0] >> 4) == static_cast<std::uint8_t>(PacketType::Publish)) {
      auto length = parse_varint(buffer_, 1);
      const auto [remaining, used] = std::get<std::pair<std::uint32_t, std::size_t>>(length);
      return take_oversized_publish(remaining, used);
    }
    return std::unexpected(fail("MQTT decode error: " + error->text()));
  }
  auto& done = std::get<Parsed>(parsed);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(done.size));
  last_receive_ = Clock::now();
  ping_sent_.reset();
  return Taken{std::move(done.packet), false};
}

std::expected<std::optional<MqttIo::Taken>, IoError> MqttIo::take_oversized_publish(std::uint32_t remaining,
                                                                                    std::size_t length_bytes) {
  const std::uint8_t first = buffer_[0];
  const std::uint8_t qos = publish_qos(first);
  // Only the topic and packet id are read: the payload is dropped as it comes.
  const std::size_t body = 1 + length_bytes;
  core::WireReader in(buffer_, body);
  const std::size_t topic_size = in.u16be();
  if (!in.ok()) return std::nullopt;
  const std::size_t header = 2 + topic_size + (qos > 0 ? 2 : 0);
  if (header > remaining) return std::unexpected(fail("MQTT decode error: truncated PUBLISH"));
  const auto topic = in.chars(topic_size);
  const std::uint16_t packet_id = qos > 0 ? in.u16be() : 0;
  if (!in.ok()) return std::nullopt;
  Publish publish;
  publish.topic.assign(topic);
  publish.qos = qos;
  publish.retain = (first & kPublishRetain) != 0;
  publish.dup = (first & kPublishDup) != 0;
  if (qos > 0) publish.packet_id = packet_id;
  const std::size_t total = body + remaining;
  const auto dropped = std::min(total, buffer_.size());
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(dropped));
  drop_left_ = total - dropped;
  last_receive_ = Clock::now();
  ping_sent_.reset();
  return Taken{Packet{std::move(publish)}, true};
}

asio::awaitable<std::expected<bool, IoError>> MqttIo::fill(std::optional<std::chrono::milliseconds> wait) {
  std::optional<Clock::time_point> deadline;
  if (wait) deadline = Clock::now() + *wait;
  auto got = co_await reader_.read(buffer_, deadline);
  if (!got) co_return std::unexpected(IoError(got.error()));
  switch (*got) {
    case comm::LinkReader::Got::Data: co_return true;
    case comm::LinkReader::Got::Closed: co_return std::unexpected(IoError::closed("MQTT connection closed"));
    default: co_return false;
  }
}

asio::awaitable<std::expected<void, IoError>> MqttIo::handle_packet(const Packet& packet, ReadOutcome& outcome,
                                                                    bool payload_dropped) {
  outcome.activity = true;
  if (const auto* p = std::get_if<Publish>(&packet)) {
    ++outcome.messages;
    for (const auto& var : vars_) {
      if (var.topic.empty() || !topic::matches(var.topic, p->topic)) continue;
      outcome.updates.emplace_back(var.name, payload_dropped ? core::JsonValue()
                                                             : decode_payload(settings_.format, p->payload, var.path,
                                                                              var.type_name));
    }
    if (p->qos == 1) co_return co_await send(PubAck{p->packet_id.value_or(0)});
    if (p->qos == 2) co_return co_await send(PubRec{p->packet_id.value_or(0)});
  } else if (const auto* rel = std::get_if<PubRel>(&packet)) {
    co_return co_await send(PubComp{rel->packet_id});
  } else if (std::holds_alternative<PingReq>(packet)) {
    co_return co_await send(PingResp{});
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<ReadOutcome, IoError>> MqttIo::read_messages(std::chrono::milliseconds wait) {
  ReadOutcome outcome;
  if (wait.count() > 0) {
    const std::size_t before = buffer_.size();
    auto filled = co_await fill(wait);
    if (!filled) co_return std::unexpected(filled.error());
    if (*filled) outcome.activity = true;
    outcome.bytes = buffer_.size() - before;
  }
  while (true) {
    auto next = take_buffered();
    if (!next) co_return std::unexpected(next.error());
    if (!*next) break;
    auto handled = co_await handle_packet((*next)->packet, outcome, (*next)->payload_dropped);
    if (!handled) co_return std::unexpected(handled.error());
  }
  co_return outcome;
}

asio::awaitable<std::expected<Packet, IoError>> MqttIo::read_until(const std::function<bool(const Packet&)>& accept,
                                                                   std::string_view waiting_for, ReadOutcome& sink) {
  const auto deadline = Clock::now() + ack_limit_;
  while (true) {
    auto next = take_buffered();
    if (!next) co_return std::unexpected(next.error());
    if (*next) {
      if (!(*next)->payload_dropped && accept((*next)->packet)) co_return std::move((*next)->packet);
      auto handled = co_await handle_packet((*next)->packet, sink, (*next)->payload_dropped);
      if (!handled) co_return std::unexpected(handled.error());
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    bool came = false;
    if (left.count() > 0) {
      auto filled = co_await fill(left);
      if (!filled) co_return std::unexpected(filled.error());
      came = *filled;
    }
    if (!came) co_return std::unexpected(fail(fmt::format("no {} within {}", waiting_for, seconds_text(ack_limit_))));
  }
}

MqttSession::MqttSession(core::CommPtr comm, asio::any_io_executor executor, const MqttSettings& settings,
                         std::vector<MqttVar> vars, std::chrono::milliseconds ack_limit)
    : io_(std::move(comm), std::move(executor), settings, std::move(vars), ack_limit) {
  for (const auto& var : io_.vars()) cache_.register_name(var.name);
}

void MqttSession::apply(ReadOutcome& outcome) {
  for (const auto& [name, value] : outcome.updates) cache_.set(name, value);
  outcome.updates.clear();
}

asio::awaitable<std::expected<core::ProtocolSessionPtr, IoError>> MqttSession::connect(
    core::CommPtr comm, const core::SessionConfig& config, std::chrono::milliseconds ack_limit) {
  const auto settings = MqttSettings::read(config.settings);
  std::vector<MqttVar> vars;
  vars.reserve(config.variables.size());
  for (const auto& v : config.variables) vars.push_back(to_mqtt_var(v));
  auto session = std::make_unique<MqttSession>(std::move(comm), co_await asio::this_coro::executor, settings,
                                               std::move(vars), ack_limit);
  auto& io = session->io_;

  Connect hello;
  hello.version = settings.version;
  hello.client_id = settings.client_id.empty() ? "korvidane" : settings.client_id;
  hello.clean_session = settings.clean_session;
  hello.keep_alive = settings.keep_alive;
  const auto user = trim_login(settings.username);
  const auto pass = trim_login(settings.password);
  if (!user.empty()) hello.username = user;
  // Before 5.0 a password needs a user name; brokers close a CONNECT that has one alone.
  if (!pass.empty() && (hello.username || settings.version == ProtocolVersion::V5)) hello.password = pass;
  if (settings.version == ProtocolVersion::V5 && !settings.clean_session) hello.session_expiry = kKeepSessionForever;
  if (auto sent = co_await io.send(hello); !sent) co_return std::unexpected(sent.error());

  ReadOutcome early;
  auto ack =
      co_await io.read_until([](const Packet& p) { return std::holds_alternative<ConnAck>(p); }, "CONNACK", early);
  session->apply(early);
  if (!ack) co_return std::unexpected(ack.error());
  const auto code = std::get<ConnAck>(*ack).code;
  const bool refused = settings.version == ProtocolVersion::V5 ? code >= 0x80 : code != 0;
  if (refused) co_return std::unexpected(IoError::refused(MqttError::connect_refused(code).text()));

  Subscribe subscribe;
  std::set<std::string> taken;
  for (const auto& var : io.vars()) {
    if (var.topic.empty() || !topic::valid_filter(var.topic) || !taken.insert(var.topic).second) continue;
    subscribe.filters.emplace_back(var.topic, settings.qos);
  }
  if (!subscribe.filters.empty()) {
    subscribe.packet_id = io.alloc_id();
    if (auto sent = co_await io.send(subscribe); !sent) co_return std::unexpected(sent.error());
    // A SUBACK for another packet id answers nothing this session asked; it is
    // passed over like any other stray packet, and a missing answer times out.
    const auto id = subscribe.packet_id;
    auto granted = co_await io.read_until(
        [id](const Packet& p) { return std::holds_alternative<SubAck>(p) && std::get<SubAck>(p).packet_id == id; },
        "SUBACK", early);
    session->apply(early);
    if (!granted) co_return std::unexpected(granted.error());
    for (const auto code : std::get<SubAck>(*granted).codes) {
      if (code & 0x80) co_return std::unexpected(IoError::other(MqttError::subscribe_failed(code).text()));
    }
  }
  session->stats_.event.subscriptions = static_cast<std::uint32_t>(subscribe.filters.size());
  co_return std::move(session);
}

asio::awaitable<std::vector<core::PollValue>> MqttSession::poll() {
  co_return co_await core::EventPump::pump_once(io_, cache_, stats_, std::chrono::milliseconds(1000),
                                                std::chrono::milliseconds(60));
}

asio::awaitable<std::expected<void, IoError>> MqttSession::publish_write(const MqttVar& var, Bytes payload) {
  const auto qos = io_.settings().qos;
  Publish publish{var.topic, std::nullopt, std::move(payload), qos, io_.settings().retain, false};
  if (qos != 0) publish.packet_id = io_.alloc_id();
  if (auto sent = co_await io_.send(publish); !sent) co_return sent;
  if (qos == 0) co_return std::expected<void, IoError>{};
  const auto id = *publish.packet_id;
  ReadOutcome during;
  if (qos == 1) {
    auto ack = co_await io_.read_until(
        [id](const Packet& p) { return std::holds_alternative<PubAck>(p) && std::get<PubAck>(p).packet_id == id; },
        "PUBACK", during);
    apply(during);
    if (!ack) co_return std::unexpected(ack.error());
    co_return std::expected<void, IoError>{};
  }
  auto rec = co_await io_.read_until(
      [id](const Packet& p) { return std::holds_alternative<PubRec>(p) && std::get<PubRec>(p).packet_id == id; },
      "PUBREC", during);
  apply(during);
  if (!rec) co_return std::unexpected(rec.error());
  if (auto sent = co_await io_.send(PubRel{id}); !sent) co_return sent;
  auto comp = co_await io_.read_until(
      [id](const Packet& p) { return std::holds_alternative<PubComp>(p) && std::get<PubComp>(p).packet_id == id; },
      "PUBCOMP", during);
  apply(during);
  if (!comp) co_return std::unexpected(comp.error());
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> MqttSession::write_pending(std::vector<core::WriteItem> items) {
  const auto start = Clock::now();
  std::expected<void, IoError> result;
  core::WriteBatchParts parts;  // each write is published alone: each has its own outcome
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const MqttVar* var = nullptr;
    for (const auto& v : io_.vars()) {
      if (v.name == item.name) {
        var = &v;
        break;
      }
    }
    if (var == nullptr || var->topic.empty()) {
      parts.not_sent(item.name, var == nullptr ? "no variable of that name" : "no topic to publish to");
      continue;
    }
    if (topic::has_wildcard(var->topic)) {
      // A PUBLISH to a filter is a protocol error that brokers answer by dropping the link.
      result = std::unexpected(
          IoError::other(fmt::format("cannot write '{}': its topic '{}' holds a wildcard", item.name, var->topic)));
      parts.failed(item.name, result.error().display());
      continue;
    }
    auto payload = encode_payload(io_.settings().format, item.value, var->type_name);
    if (!payload) {
      result = std::unexpected(IoError::other(fmt::format("cannot encode write for '{}'", item.name)));
      parts.failed(item.name, result.error().display());
      continue;
    }
    auto published = co_await publish_write(*var, std::move(*payload));
    if (!published) {
      result = std::unexpected(published.error());
      parts.failed(item.name, result.error().display());
      const std::string why = core::batch_stopped_at(item.name);
      for (std::size_t j = i + 1; j < items.size(); ++j) parts.not_sent(items[j].name, why);
      break;
    }
    parts.written(item.name);
    cache_.set(var->name, item.value);
  }
  stats_.advance_write(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), result.has_value());
  if (!result) co_return std::unexpected(result.error().with_write_parts(parts.take()));
  co_return result;
}

}  // namespace korvidane::io::mqtt

KV_COROUTINE_FRAMES_END
