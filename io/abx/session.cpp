/*
 * Runs the client side of one connection, from settings to polled values and sent writes.
 * connect_abx reads the settings, picks the framing, completes the CSP connect where that framing
 * is used and hands the client over to an AbxSession. poll() reads the blocks the poller planned
 * and gives the raw results back to it for decoding. write_pending() lets the poller plan the
 * writes and sends each planned block through write_block. With swap_ set, reads reorder the words
 * inside each element and writes apply the same mapping to word places, so the two must stay in
 * step.
 */
#include "io/abx/session.hpp"

#include <algorithm>
#include <map>

#include "io/abx/settings.hpp"

namespace korvidane::io::abx {

namespace asio = boost::asio;

namespace {

// Only elements of at least two whole 16-bit words have anything to reorder: a 4-byte F element
// qualifies, a 2-byte N element does not.
bool swaps(PcccFileType type) {
  const std::uint32_t e = element_size(type);
  return e >= 4 && e % 2 == 0;
}

}  // namespace

AbxSettings read_abx_settings(const core::JsonValue& settings) {
  AbxSettings s;
  // A missing family takes the default text, and text that does not parse also ends as Slc500, so
  // a bad setting does not stop the connection.
  s.family = parse_plc_family(core::json_setting_str(settings, kPlcFamily.key).value_or(kPlcFamily.default_value))
                 .value_or(PlcFamily::Slc500);
  s.df1_crc = core::json_setting_bool(settings, kDf1Crc.key).value_or(kDf1Crc.default_value);
  s.swap_words = core::json_setting_bool(settings, kSwapWords.key).value_or(kSwapWords.default_value);
  return s;
}

// df1_crc matters on the serial kinds alone; the CSP result carries Bcc whatever the setting says.
AbxFraming framing_for(core::ECommType type, bool df1_crc) {
  if (type == core::ECommType::Serial || type == core::ECommType::WebSerial)
    return {AbxFramingKind::Df1, df1_crc ? Df1Check::Crc16 : Df1Check::Bcc};
  return {AbxFramingKind::Csp, Df1Check::Bcc};
}

AbxSession::AbxSession(AbxClient client, std::vector<DataTableAddress> vars, bool swap)
    : client_(std::move(client)), poller_(make_poller(std::move(vars))), swap_(swap) {}

asio::awaitable<std::vector<core::PollValue>> AbxSession::poll() {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<core::BlockRead> reads;
  reads.reserve(poller_.read_requests().size());
  // Each request adds exactly one entry, in request order, so finish_poll can match results to
  // blocks. A failed read leaves its error text in its place and the remaining blocks are still
  // read.
  for (const auto& req : poller_.read_requests()) {
    const std::uint32_t e = element_size(req.key.type);
    // The plan counts bytes while the client takes an element number: byte 8 of an F file, with
    // 4-byte elements, is element 2. The division drops any remainder, so a block has to start on
    // an element border.
    auto data = co_await client_.read(req.key.type, req.key.number, static_cast<std::uint16_t>(req.start / e),
                                      static_cast<std::size_t>(req.len));
    if (!data) {
      reads.push_back(std::unexpected(data.error().display()));
      continue;
    }
    if (swap_) swap_words(*data, e);
    reads.push_back(std::move(*data));
  }
  co_return poller_.finish_poll(t0, reads);
}

asio::awaitable<std::expected<void, core::IoError>> AbxSession::write_pending(std::vector<core::WriteItem> items) {
  // The callback holds a bare this pointer, so the session must outlive the returned awaitable.
  return poller_.write_planned(
      std::move(items),
      [this](const AbxPoller::WritePlan& plan, std::size_t b, std::span<const std::uint8_t> image,
             core::BlockProgress& progress) -> asio::awaitable<std::expected<void, core::IoError>> {
        auto sent = co_await write_block(plan, b, image, progress);
        if (!sent) co_return std::unexpected(core::IoError::other(sent.error().display()));
        co_return std::expected<void, core::IoError>{};
      });
}

// Sends only the bits the block's variables cover: whole words that are
// fully written go out as word writes (runs of them in one command), words
// written in part as masked writes of that word alone. No byte of memory
// that nobody asked to change is sent, not even one that an older read saw.
asio::awaitable<std::expected<void, AbxError>> AbxSession::write_block(const AbxPoller::WritePlan& plan, std::size_t b,
                                                                       std::span<const std::uint8_t> image,
                                                                       core::BlockProgress& progress) {
  const auto& blk = plan.blocks[b];
  const PcccFileType type = blk.key.type;
  std::vector<std::uint8_t> covered(blk.len, 0);
  std::vector<std::uint8_t> ones;
  for (const core::VarKey& vk : blk.vars) {
    const std::uint32_t size = plan.vars[vk.index].size_in_bits();
    ones.assign((static_cast<std::size_t>(size) + 7) / 8, 0xFF);
    // Marks the variable's bits in a mask laid out like the image. With the block starting at byte
    // 0, a variable at byte 2, bit 4 is marked from bit 20.
    core::insert_bits(covered, (vk.offset - blk.start) * 8 + vk.bit, size, ones);
  }
  struct Word {
    std::uint16_t value = 0;
    std::uint16_t mask = 0;
  };
  // Keyed by the word's place on the wire (the swap moves words inside an element).
  std::map<std::uint64_t, Word> words;
  const std::uint64_t per_element = element_size(type) / 2;
  // The swap is its own inverse: it also gives the word of memory a wire word carries.
  const auto placed = [&](std::uint64_t w) {
    // With two words per element, wire words 4 and 5 trade places: 5 / 2 * 2 + (1 - 1) gives 4.
    // The division runs only for types that swap, where per_element is at least 2.
    return swap_ && swaps(type) ? w / per_element * per_element + (per_element - 1 - w % per_element) : w;
  };
  // Words [first, first + n) on the wire, noted by the bits of the block they carry.
  const auto note = [&](std::uint64_t first, std::uint64_t n, bool took) {
    for (std::uint64_t w = first; w < first + n; ++w) {
      // A block may begin or end in the middle of a word, so the range is clipped to it. For word
      // 3 (bytes 6 and 7) and a block starting at byte 7, bits 0 to 8 are noted; unclipped, the
      // unsigned subtraction would wrap.
      const std::uint64_t from = std::max<std::uint64_t>(placed(w) * 2, blk.start) - blk.start;
      const std::uint64_t to = std::min<std::uint64_t>(placed(w) * 2 + 2, blk.start + blk.len) - blk.start;
      progress.note(took, from * 8, to * 8);
    }
  };
  for (std::size_t i = 0; i < blk.len; ++i) {
    if (!covered[i]) continue;
    const std::uint64_t at = blk.start + i;
    const std::uint64_t w = placed(at / 2);
    const int shift = (at % 2) * 8;
    Word& word = words[w];
    // The value can pick up image bits that no variable covers; the mask is what keeps them from
    // being written.
    word.value = static_cast<std::uint16_t>(word.value | image[i] << shift);
    word.mask = static_cast<std::uint16_t>(word.mask | covered[i] << shift);
  }
  auto it = words.begin();
  while (it != words.end()) {
    if (it->second.mask != 0xFFFF) {
      auto w = co_await client_.write_masked(type, blk.key.number, it->first, it->second.mask, it->second.value);
      // Progress is noted before the early return, so a failed request is recorded too. Words
      // after it are not sent, while those before it already have been.
      note(it->first, 1, w.has_value());
      if (!w) co_return w;
      ++it;
      continue;
    }
    const std::uint64_t first = it->first;
    Bytes data;
    // The map is sorted, so neighbours on the wire follow each other. Full words 4, 5 and 7 give
    // one command for 4 and 5, then another for 7, because 4 + 4 / 2 expects word 6.
    while (it != words.end() && it->second.mask == 0xFFFF && it->first == first + data.size() / 2 &&
           data.size() < kMaxDataBytes) {
      data.push_back(static_cast<std::uint8_t>(it->second.value & 0xFF));
      data.push_back(static_cast<std::uint8_t>(it->second.value >> 8));
      ++it;
    }
    auto w = co_await client_.write_words(type, blk.key.number, first, data);
    note(first, data.size() / 2, w.has_value());
    if (!w) co_return w;
  }
  co_return std::expected<void, AbxError>{};
}

std::vector<core::PollRequestBlock> AbxSession::poll_blocks() const { return poller_.request_info(key_label); }

std::vector<core::MemoryArea> AbxSession::memory_blocks() const { return poller_.memory_snapshot(key_label); }

asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect_abx(
    core::CommPtr link, const core::SessionConfig& config, std::chrono::milliseconds reply_timeout) {
  const AbxSettings s = read_abx_settings(config.settings);
  AbxClient client(std::move(link), framing_for(config.comm_type, s.df1_crc), s.family, reply_timeout);
  if (framing_for(config.comm_type, s.df1_crc).kind == AbxFramingKind::Csp) {
    auto handle = co_await client.csp_connect();
    if (!handle) co_return std::unexpected(core::IoError::other(handle.error().display()));
  }
  co_return std::make_unique<AbxSession>(std::move(client), parse_abx_variables(config.variables), s.swap_words);
}

}  // namespace korvidane::io::abx
