/*
 * Polls and writes the tags of a controller through one ClxClient. connect_clx reads the settings,
 * opens the session and hands the ready client to ClxSession. poll() reads block by block or, when
 * batching, in planned packets; the types in the replies fill reported_, which element counts and
 * write masks draw on. write_pending() lets the poller plan the blocks and sends each through
 * write_block. Block indexes refer to the poller's read requests, but in write_block to the write
 * plan.
 */
#include "io/clx/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/session_config.hpp"
#include "io/clx/settings.hpp"

namespace korvidane::io::clx {

namespace asio = boost::asio;

namespace {

// Takes the client by value: the coroutine frame then owns it until close() has finished, even
// though the session is gone.
asio::awaitable<void> close_client(std::unique_ptr<ClxClient> client) { co_await client->close(); }

}  // namespace

ClxSession::ClxSession(std::unique_ptr<ClxClient> client, std::vector<ClxVar> vars, bool batch,
                       asio::any_io_executor executor)
    : client_(std::move(client)), poller_(make_clx_poller(vars)), batch_(batch), executor_(std::move(executor)) {
  // Bit variables are left out, so a tag reached only by them gets its type from a read. With
  // several whole variables on one tag, the last type stands.
  for (const ClxVar& v : vars)
    if (v.left_out.empty() && !v.bit && v.cip_type) types_[v.tag] = *v.cip_type;
}

ClxSession::~ClxSession() {
  if (client_ && client_->is_ok() && executor_)
    // Left to itself: a goodbye to the controller on a link nobody reads any
    // more; whatever ends it, the session is gone and nothing waits for it.
    asio::co_spawn(executor_, close_client(std::move(client_)), asio::detached);
}

asio::awaitable<void> ClxSession::close() {
  if (client_) co_await client_->close();
}

std::optional<CipType> ClxSession::type_of(const std::string& tag) const {
  if (auto it = types_.find(tag); it != types_.end()) return it->second;
  if (auto it = reported_.find(tag); it != reported_.end()) return it->second;
  return std::nullopt;
}

std::uint16_t ClxSession::element_count(const std::string& tag, std::size_t len) const {
  const auto type = type_of(tag);
  const std::size_t elem = type ? cip_element_size(*type) : 0;
  if (elem == 0) return 1;
  // Rounds up to whole elements: 10 bytes of 4-byte elements give (10 + 3) / 4 = 3. The clamp asks
  // for one element even at length 0 and fits the 16-bit count.
  return static_cast<std::uint16_t>(std::clamp<std::size_t>((len + elem - 1) / elem, 1, 0xFFFF));
}

void ClxSession::note_type(std::size_t b, CipType type) {
  if (block_types_.size() <= b) block_types_.resize(poller_.read_requests().size());
  // Keeps an unchanged type from forcing a new plan in every cycle.
  if (block_types_[b] == type) return;
  block_types_[b] = type;
  const std::string& tag = poller_.read_requests()[b].key;
  reported_[tag] = type;
  // With a configured type nothing needs planning anew: type_of prefers it, so the element count
  // in the packet stays the same.
  if (!types_.contains(tag)) packets_stale_ = true;
}

asio::awaitable<core::BlockRead> ClxSession::read_block(std::size_t b) {
  const auto& req = poller_.read_requests()[b];
  auto epath = client_->tag_path(req.key);
  if (!epath) co_return std::unexpected(epath.error().display());
  auto got = co_await client_->read_tag(*epath, element_count(req.key, req.len), req.len);
  if (!got) co_return std::unexpected(got.error().display());
  note_type(b, got->type);
  co_return std::move(got->value);
}

// Groups the blocks in request order into packets bounded by kBatchEntries and kBatchBudget. A
// block whose tag path fails goes to bad_paths_ and into no packet; poll() then reports its error
// each cycle without sending anything for it.
void ClxSession::plan_packets() {
  const auto& reqs = poller_.read_requests();
  auto packets = std::make_shared<std::vector<Packet>>();
  bad_paths_.clear();
  Packet open;
  std::vector<core::Bytes> requests;
  std::size_t weight = 0;
  auto close = [&] {
    // A packet of one block gets no request, since poll() reads it through read_block.
    if (open.blocks.size() > 1) open.request = encode_multiple_service(requests);
    if (!open.blocks.empty()) packets->push_back(std::move(open));
    open = Packet{};
    requests.clear();
    weight = 0;
  };
  for (std::size_t b = 0; b < reqs.size(); ++b) {
    auto epath = client_->tag_path(reqs[b].key);
    if (!epath) {
      bad_paths_.emplace_back(b, epath.error().display());
      continue;
    }
    const std::size_t w = epath->size() + 12;
    // Tested only once the packet holds a block, so one that exceeds the budget by itself still
    // gets a packet of its own.
    if (!open.blocks.empty() && (open.blocks.size() >= kBatchEntries || weight + w > kBatchBudget)) close();
    open.blocks.push_back(b);
    open.counts.push_back(element_count(reqs[b].key, reqs[b].len));
    requests.push_back(encode_read_tag_fragmented(*epath, open.counts.back(), 0));
    weight += w;
  }
  close();
  packets_ = std::move(packets);
  packets_stale_ = false;
}

asio::awaitable<std::vector<core::BlockRead>> ClxSession::read_packet(const Packet& packet) {
  const auto& reqs = poller_.read_requests();
  const std::size_t n = packet.blocks.size();
  auto whole = [&]() -> asio::awaitable<std::expected<std::vector<CipReply>, ClxError>> {
    auto raw = co_await client_->send_request(packet.request);
    if (!raw) co_return std::unexpected(raw.error());
    auto reply = parse_cip_reply(*raw);
    if (!reply) co_return std::unexpected(reply.error());
    // 0x1E: at least one embedded request failed; each reply says which.
    if (reply->status != status::kSuccess && reply->status != status::kPartialTransfer &&
        reply->status != status::kEmbeddedServiceError)
      co_return std::unexpected(ClxError::cip(reply->status));
    co_return parse_multiple_service_reply(reply->data, n);
  };
  auto replies = co_await whole();
  std::vector<core::BlockRead> out;
  out.reserve(n);
  if (!replies) {
    // A failure of the packet as a whole goes to each of its blocks, wrapped as a protocol error:
    // a closed link reads "protocol error: connection closed by peer".
    const std::string text = ClxError::protocol(replies.error().display()).display();
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::unexpected(text));
    co_return out;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = packet.blocks[i];
    auto got = parse_read_tag_reply((*replies)[i]);
    if (got && got->partial) {
      // The rest comes in fragments, one request each.
      auto epath = client_->tag_path(reqs[b].key);
      auto rest = epath ? co_await client_->read_rest(*epath, packet.counts[i], reqs[b].len, *got)
                        : std::unexpected(epath.error());
      // A failed fragment costs this block its value; the other blocks of the packet keep theirs.
      if (!rest) got = std::unexpected(rest.error());
    }
    if (got) {
      note_type(b, got->type);
      out.emplace_back(std::move(got->value));
    } else {
      out.emplace_back(std::unexpected(got.error().display()));
    }
  }
  co_return out;
}

asio::awaitable<std::vector<core::PollValue>> ClxSession::poll() {
  const auto t0 = std::chrono::steady_clock::now();
  const auto& reqs = poller_.read_requests();
  std::vector<core::BlockRead> results(reqs.size(), std::unexpected(std::string("not polled")));
  if (!batch_ || reqs.size() < 2) {
    for (std::size_t b = 0; b < reqs.size(); ++b) results[b] = co_await read_block(b);
  } else {
    if (packets_stale_) plan_packets();
    for (const auto& [b, text] : bad_paths_) results[b] = std::unexpected(text);
    // A type learnt during this cycle changes the packets of the next one.
    const auto packets = packets_;
    // The local shared pointer keeps these packets alive across the awaits, even if packets_ is
    // replaced meanwhile.
    for (const Packet& packet : *packets) {
      if (packet.blocks.size() == 1) {
        results[packet.blocks.front()] = co_await read_block(packet.blocks.front());
        continue;
      }
      auto got = co_await read_packet(packet);
      for (std::size_t i = 0; i < packet.blocks.size(); ++i) results[packet.blocks[i]] = std::move(got[i]);
    }
  }
  co_return poller_.finish_poll(t0, results);
}

// Picks one of three writes: a single value for a BOOL tag, a Read-Modify-Write when only some
// bits are covered, else a plain write of the image. plan, image and progress are references held
// across awaits, so the caller must keep them until the result is in.
asio::awaitable<std::expected<void, ClxError>> ClxSession::write_block(const ClxPoller::WritePlan& plan, std::size_t b,
                                                                       std::span<const std::uint8_t> image,
                                                                       core::BlockProgress& progress) {
  const auto& blk = plan.blocks[b];
  const std::size_t len = image.size();
  // The bits the written variables cover.
  core::Bytes mask(len, 0);
  const core::Bytes ones(len + 1, 0xFF);
  for (const core::VarKey& vk : blk.vars) {
    const std::uint32_t size = plan.vars[vk.index].size_in_bits();
    core::insert_bits(mask, (vk.offset - blk.start) * 8 + vk.bit, size, std::span(ones).first((size + 7) / 8));
  }
  auto epath = client_->tag_path(blk.key);
  if (!epath) co_return std::unexpected(epath.error());
  const std::optional<CipType> type = type_of(blk.key);
  const bool whole = std::all_of(mask.begin(), mask.end(), [](std::uint8_t m) { return m == 0xFF; });
  const std::size_t elem = type ? cip_element_size(*type) : 0;

  // A BOOL tag is one whole value: a controller may keep true as 0xFF, and
  // clearing bit 0 alone would leave it true.
  if (!whole && type && type->code == 0xC1 && len == 1) {
    const core::Bytes flag{static_cast<std::uint8_t>(image[0] & mask[0] ? 1 : 0)};
    co_return co_await client_->write_tag(*epath, *type, 1, flag);
  }
  if (!whole) {
    // Only some bits change: the controller sets and clears them itself, so
    // bits it changed since the last read are left as they are. The masks
    // are as wide as the tag's type, as the controller reported it.
    auto reported = reported_.find(blk.key);
    const std::size_t width = reported != reported_.end() ? cip_element_size(reported->second) : elem;
    // The smallest of 1, 2, 4 or 8 bytes that holds the span, then widened to the type: bit 9 of a
    // 4-byte tag spans 2 bytes but gets 4-byte masks. A longer span leaves n at 0 and goes on to
    // the plain write.
    std::size_t n = len <= 1 ? 1 : len <= 2 ? 2 : len <= 4 ? 4 : len <= 8 ? 8 : 0;
    if (n && (width == 1 || width == 2 || width == 4 || width == 8) && len <= width) n = width;
    if (n) {
      // These starting values change nothing, so bytes past len stay as the controller has them.
      // Setting bit 9 of a 4-byte tag ends with or_mask 00 02 00 00 and and_mask FF FD FF FF.
      core::Bytes or_mask(n, 0), and_mask(n, 0xFF);
      for (std::size_t i = 0; i < len; ++i) {
        or_mask[i] = image[i] & mask[i];
        and_mask[i] = static_cast<std::uint8_t>(~mask[i]);
      }
      co_return co_await client_->read_modify_write(*epath, or_mask, and_mask);
    }
  }
  // A plain write must name the type, so it cannot be sent without a configured or reported one.
  if (!type) co_return std::unexpected(ClxError::other("no CIP type known for tag '" + blk.key + "'"));
  const std::uint16_t count = element_count(blk.key, len);
  core::Bytes data(image.begin(), image.end());
  // Fills up the last element with zeros: 10 bytes of a 4-byte type are 3 elements, hence 12
  // bytes.
  if (elem && data.size() < count * elem) data.resize(count * elem, 0);
  co_return co_await client_->write_tag(*epath, *type, count, data, &progress);
}

// Turns write_block's error into the IoError the poller works with. The lambda holds this, so the
// session must outlive the returned awaitable.
asio::awaitable<std::expected<void, core::IoError>> ClxSession::write_pending(std::vector<core::WriteItem> items) {
  return poller_.write_planned(
      std::move(items),
      [this](const ClxPoller::WritePlan& plan, std::size_t b, std::span<const std::uint8_t> image,
             core::BlockProgress& progress) -> asio::awaitable<std::expected<void, core::IoError>> {
        auto sent = co_await write_block(plan, b, image, progress);
        if (!sent) co_return std::unexpected(core::IoError::other(sent.error().display()));
        co_return std::expected<void, core::IoError>{};
      });
}

asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect_clx(core::CommPtr link,
                                                                                    const core::SessionConfig& config) {
  auto vars = parse_clx_variables(config.variables);
  const bool connected = core::json_setting_bool(config.settings, kConnected.key).value_or(kConnected.default_value);
  const bool batch = core::json_setting_bool(config.settings, kBatch.key).value_or(kBatch.default_value);
  const std::string route_text =
      core::json_setting_str(config.settings, kRoutePath.key).value_or(kRoutePath.default_value);
  auto route = parse_route_path(route_text);
  // The route is checked before the client exists, so a bad setting ends here with nothing sent.
  if (!route) co_return std::unexpected(core::IoError::configuration("missing or invalid setting: " + route.error()));
  auto client = std::make_unique<ClxClient>(std::move(link), std::move(*route), connected);
  auto done = co_await client->register_session();
  // Forward Open runs inside a registered session, so it is tried only after registration
  // succeeded; a failure of either step ends up in done.
  if (done && connected) done = co_await client->forward_open();
  if (!done) {
    co_await client->close();
    co_return std::unexpected(core::IoError::other(done.error().display()));
  }
  // Handed to the session for its destructor, which spawns the closing exchange on it.
  auto executor = co_await asio::this_coro::executor;
  co_return std::make_unique<ClxSession>(std::move(client), std::move(vars), batch, std::move(executor));
}

}  // namespace korvidane::io::clx
