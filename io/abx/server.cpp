/*
 * Simulates a PCCC controller: client commands arriving over CSP or DF1 act on an in-memory set of
 * data-table files, which the host reads with poll and changes with write. serve_client picks the
 * carrier loop, which cuts the stream into commands, passes each to answer and frames the reply.
 * answer runs handle_pccc_request under the memory lock and then decides whether the reply is
 * sent. Memory holds bytes in the controller's order, so any word swap happens only on the host's
 * side. Where both locks are needed, poller_mutex_ is taken before the memory lock.
 */
#include "io/abx/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace korvidane::io::abx {

namespace asio = boost::asio;

// ---- Memory -------------------------------------------------------------------

Bytes AbxMemory::read(PcccFileType type, std::uint16_t number, std::uint64_t offset, std::size_t length) const {
  // The result has the full length whatever exists: a missing file, or bytes past a file's end,
  // read as 0.
  Bytes out(length, 0);
  auto it = files_.find({static_cast<std::uint8_t>(type), number});
  // The offset test must come before the subtraction below, which would otherwise wrap around.
  if (it == files_.end() || offset >= it->second.size()) return out;
  const std::size_t n = std::min<std::size_t>(length, it->second.size() - offset);
  std::copy_n(it->second.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
  return out;
}

bool AbxMemory::write(PcccFileType type, std::uint16_t number, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes) {
  const FileId id{static_cast<std::uint8_t>(type), number};
  auto it = files_.find(id);
  const std::size_t have = it == files_.end() ? 0 : it->second.size();
  const std::uint64_t need = offset + bytes.size();
  // Growth is checked before files_[id] can create an entry, so a refused write leaves memory as
  // it was. The min keeps the subtraction from wrapping when reserve, which has no limit, has
  // taken total_ past kMaxMemoryBytes.
  if (need > have && need - have > kMaxMemoryBytes - std::min(total_, kMaxMemoryBytes)) return false;
  Bytes& file = it == files_.end() ? files_[id] : it->second;
  if (need > file.size()) {
    total_ += need - file.size();
    // A gap between the old end and offset is filled with zeros.
    file.resize(need, 0);
  }
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  return true;
}

// Grows a file or creates it, but never shrinks it, so several variables in one file leave it at
// the largest size asked for.
void AbxMemory::reserve(PcccFileType type, std::uint16_t number, std::size_t size) {
  Bytes& file = files_[{static_cast<std::uint8_t>(type), number}];
  if (file.size() < size) {
    total_ += size - file.size();
    file.resize(size, 0);
  }
}

// PLC-5 addresses carry no type, so it is looked up from the files present. If two types share a
// number, the first one met in files_ is taken.
std::optional<PcccFileType> AbxMemory::type_of(std::uint16_t number) const {
  for (const auto& [id, bytes] : files_)
    if (id.second == number) return static_cast<PcccFileType>(id.first);
  return std::nullopt;
}

// Nullopt means no such file, which differs from a file of size 0.
std::optional<std::size_t> AbxMemory::file_size(PcccFileType type, std::uint16_t number) const {
  auto it = files_.find({static_cast<std::uint8_t>(type), number});
  if (it == files_.end()) return std::nullopt;
  return it->second.size();
}

// ---- Requests -----------------------------------------------------------------

namespace {

// EXT STS codes used in replies; ext_sts_text holds their wording.
constexpr std::uint8_t kExtAddress = 0x06;
constexpr std::uint8_t kExtTooLarge = 0x09;
constexpr std::uint8_t kExtCannotExecute = 0x0E;

Bytes reply_head(std::uint8_t cmd, std::uint8_t sts, std::uint16_t tns) {
  Bytes out;
  core::WireWriter w(out);
  w.u8(static_cast<std::uint8_t>(cmd | kReplyFlag));
  w.u8(sts);
  w.u16le(tns);
  return out;
}

// The extended code is only looked at by decode_pccc_reply when STS is kStsExtended, so both are
// set together.
Bytes error_reply(std::uint8_t cmd, std::uint16_t tns, std::uint8_t ext) {
  Bytes out = reply_head(cmd, kStsExtended, tns);
  out.push_back(ext);
  return out;
}

Bytes ok_reply(std::uint8_t cmd, std::uint16_t tns, std::span<const std::uint8_t> data = {}) {
  Bytes out = reply_head(cmd, kStsOk, tns);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The fields of a command. A byte count or mask missing at the end reads as 0
// (a plain read past the end gives 0 and every later read fails); an address
// byte or field missing is no address.
std::optional<std::uint8_t> byte(core::WireReader& r) {
  if (!r.has(1)) return std::nullopt;
  return r.u8();
}

std::optional<std::uint16_t> field(core::WireReader& r) {
  auto b = byte(r);
  if (!b) return std::nullopt;
  // A first byte below 0xFF is the number itself; FF 2C 01 reads as 300, and a wide field cut
  // short is no number at all.
  if (*b != kWideAddressField) return *b;
  const std::uint16_t n = r.u16le();
  if (!r.ok()) return std::nullopt;
  return n;
}

// A word field cut at the end keeps the byte that arrived, the missing one 0.
std::uint16_t word_or_zero(core::WireReader& r) {
  // The low byte is read in its own statement because C++ does not fix the order in which the
  // operands of | are evaluated.
  const std::uint16_t lo = r.u8();
  return static_cast<std::uint16_t>(lo | r.u8() << 8);
}

// What is left of the command; nothing once a read ran past its end.
core::ByteSpan rest(const core::WireReader& r) { return r.ok() ? r.rest() : core::ByteSpan{}; }

// A resolved address; offset is in bytes from the start of the file, with the element and
// sub-element already counted in.
struct Place {
  PcccFileType type;
  std::uint16_t file;
  std::uint64_t offset;
};

// PLC-5 system address: mask (0x07: file and element; 0x0F: and sub-element),
// the data-table area byte, then the levels as address fields.
std::optional<Place> read_plc5_address(core::WireReader& r, const AbxMemory& memory) {
  auto mask = byte(r);
  if (!mask || (*mask != 0x07 && *mask != 0x0F)) return std::nullopt;
  // The area byte must be present, but its value is not looked at.
  if (!byte(r)) return std::nullopt;
  auto file = field(r);
  auto element = file ? field(r) : std::nullopt;
  if (!element) return std::nullopt;
  std::uint64_t sub = 0;
  if (*mask == 0x0F) {
    auto s = field(r);
    if (!s) return std::nullopt;
    sub = *s;
  }
  // A file that does not exist has no type, so PLC-5 commands cannot create one, while an SLC
  // write can because its address names the type.
  auto type = memory.type_of(*file);
  if (!type) return std::nullopt;
  const std::uint64_t e = element_size(*type);
  // Sub-elements count words: in a 6-byte element 0 to 2 are accepted and 3 is refused.
  if (sub * 2 >= e) return std::nullopt;  // beyond the element
  return Place{*type, *file, *element * e + sub * 2};
}

// SLC address: file, type code, element, sub-element (the byte count before it
// is read by the caller).
std::optional<Place> read_slc_address(core::WireReader& r) {
  // Each step runs only if the one before it succeeded, so testing sub at the end covers them all.
  auto file = field(r);
  auto code = file ? byte(r) : std::nullopt;
  auto type = code ? file_type_from_code(*code) : std::nullopt;
  auto element = type ? field(r) : std::nullopt;
  // The sub-element is one plain byte with no wide form, as encode_slc_address writes it.
  auto sub = element ? byte(r) : std::nullopt;
  if (!sub) return std::nullopt;
  return Place{*type, *file, static_cast<std::uint64_t>(*element) * element_size(*type) + *sub * 2u};
}

std::uint16_t word_at(const AbxMemory& m, const Place& p) {
  // The temporary buffer lives until the end of the full expression, so the reader's view of it
  // holds for this read.
  return core::WireReader(m.read(p.type, p.file, p.offset, 2)).u16le();
}

Bytes word_bytes(std::uint16_t v) {
  Bytes out;
  core::WireWriter(out).u16le(v);
  return out;
}

}  // namespace

// Runs one command and returns the whole reply, errors included. It takes no lock itself: the
// caller must hold the memory lock, so that a read-modify-write is not interleaved with other
// access.
Bytes handle_pccc_request(std::span<const std::uint8_t> command, AbxMemory& memory) {
  // CMD, STS, TNS and FNC take 5 bytes. A shorter command is answered with fixed CMD and TNS
  // values, as its own may not have arrived.
  if (command.size() < 5) return error_reply(kCmdData, 0, kExtCannotExecute);
  core::WireReader r(command);
  const std::uint8_t cmd = r.u8();
  r.skip(1);  // STS
  const std::uint16_t tns = r.u16le();
  const std::uint8_t fnc = r.u8();
  if (cmd == kCmdEcho) {
    if (fnc != 0x00) return error_reply(cmd, tns, kExtCannotExecute);
    // An echo returns everything after the function byte.
    return ok_reply(cmd, tns, rest(r));
  }
  if (cmd != kCmdData) return error_reply(cmd, tns, kExtCannotExecute);
  // Shared ending of the writing functions: a write refused for memory growth becomes EXT STS
  // 0x09, otherwise the reply is a bare head.
  auto write = [&](const Place& p, std::span<const std::uint8_t> data) {
    if (!memory.write(p.type, p.file, p.offset, data)) return error_reply(cmd, tns, kExtTooLarge);
    return ok_reply(cmd, tns);
  };
  switch (fnc) {
    case kFncPlc5Read: {
      const std::uint16_t packet_offset = word_or_zero(r);
      (void)word_or_zero(r);  // total transaction
      auto p = read_plc5_address(r, memory);
      if (!p) return error_reply(cmd, tns, kExtAddress);
      // The packet offset is in words and is added after the sub-element check, so a range can run
      // on into later elements: 120 moves 240 bytes ahead.
      p->offset += packet_offset * 2u;
      const std::uint8_t count = r.u8();
      return ok_reply(cmd, tns, memory.read(p->type, p->file, p->offset, count));
    }
    case kFncPlc5Write: {
      const std::uint16_t packet_offset = word_or_zero(r);
      (void)word_or_zero(r);  // total transaction
      auto p = read_plc5_address(r, memory);
      if (!p) return error_reply(cmd, tns, kExtAddress);
      p->offset += packet_offset * 2u;
      // There is no byte count in this command; all that follows the address is data.
      return write(*p, rest(r));
    }
    case kFncPlc5ReadModifyWrite: {
      auto p = read_plc5_address(r, memory);
      if (!p) return error_reply(cmd, tns, kExtAddress);
      const std::uint16_t and_mask = word_or_zero(r);
      const std::uint16_t or_mask = word_or_zero(r);
      // With and_mask 0xFFF0 and or_mask 0x0005, a word 0x00FF becomes 0x00F5.
      return write(*p, word_bytes(static_cast<std::uint16_t>((word_at(memory, *p) & and_mask) | or_mask)));
    }
    case kFncSlcRead: {
      // The count stands before the address here, so it has to be read first.
      const std::uint8_t count = r.u8();
      auto p = read_slc_address(r);
      if (!p) return error_reply(cmd, tns, kExtAddress);
      return ok_reply(cmd, tns, memory.read(p->type, p->file, p->offset, count));
    }
    case kFncSlcWrite: {
      const std::uint8_t count = r.u8();
      auto p = read_slc_address(r);
      if (!p) return error_reply(cmd, tns, kExtAddress);
      std::span<const std::uint8_t> data = rest(r);
      // Data beyond count is ignored; with fewer bytes than count, none of them is stored.
      data = data.size() >= count ? data.first(count) : std::span<const std::uint8_t>{};
      return write(*p, data);
    }
    case kFncSlcMaskedWrite: {
      (void)r.u8();  // byte count
      auto p = read_slc_address(r);
      if (!p) return error_reply(cmd, tns, kExtAddress);
      const std::uint16_t mask = word_or_zero(r);
      const std::uint16_t data = word_or_zero(r);
      const std::uint16_t word = word_at(memory, *p);
      // Mask 0x0F00 with data 0x0300 turns 0x1111 into 0x1311. The cast drops the upper bits that
      // ~ sets after promotion to int.
      return write(*p, word_bytes(static_cast<std::uint16_t>((data & mask) | (word & ~mask))));
    }
    default: return error_reply(cmd, tns, kExtCannotExecute);
  }
}

// ---- Server -------------------------------------------------------------------

AbxServer::AbxServer(std::vector<DataTableAddress> vars, AbxSettings settings, bool df1,
                     std::shared_ptr<core::ServerState> state)
    : state_(std::move(state)), poller_(make_poller(vars)), settings_(settings), df1_(df1) {
  // Files are created up front so that type_of finds them for PLC-5 addresses before anything is
  // written. make_poller received its own copy, so vars is still intact here.
  for (const DataTableAddress& a : vars) {
    if (!a.left_out.empty()) continue;  // no file to hold it
    const std::uint64_t e = element_size(a.file_type);
    // Rounds bits up to bytes, then to whole elements: byte 0, bit 20 and size 1 need 3 bytes,
    // which is 4 with 2-byte elements.
    const std::uint64_t needed = a.byte_offset + (static_cast<std::uint64_t>(a.bit) + a.size_in_bits + 7) / 8;
    memory_.reserve(a.file_type, a.file_number, static_cast<std::size_t>((needed + e - 1) / e * e));
  }
}

// Records and counts the request even while replies are switched off; the result says whether to
// send one.
bool AbxServer::log_request(std::uint8_t function) {
  const bool on = state_->replies_enabled();
  std::vector<std::pair<std::string, std::string>> row{{"Function", fmt::format("0x{:02X}", function)}};
  if (!on) row.emplace_back("DisabledReply", "true");
  state_->push_log(std::move(row));
  state_->count_ext_read();
  return on;
}

// The command takes effect even when its reply is withheld. Internal connections are always
// answered and are neither logged nor counted.
std::optional<Bytes> AbxServer::answer(std::span<const std::uint8_t> command, bool internal) {
  Bytes reply;
  {
    // The lock covers only the work on memory and is released before logging.
    auto lock = memory_.lock();
    reply = handle_pccc_request(command, memory_);
  }
  if (internal) return reply;
  // Byte 4 is the function code; a command too short to have one is logged as 0.
  if (!log_request(command.size() >= 5 ? command[4] : 0)) return std::nullopt;
  return reply;
}

// Holding comm by value here keeps the connection alive for the carrier loop, which only gets a
// reference.
asio::awaitable<void> AbxServer::serve_client(core::CommPtr comm, bool internal) {
  if (df1_)
    co_await serve_df1(*comm, internal);
  else
    co_await serve_csp(*comm, internal);
}

asio::awaitable<void> AbxServer::serve_csp(core::Comm& comm, bool internal) {
  std::array<std::uint8_t, 4096> chunk{};
  // Bytes left over from one read wait here for the next, since a message may arrive in pieces or
  // several at once.
  Bytes buffer;
  while (comm.is_ok()) {
    auto n = co_await comm.read(chunk);
    if (!n || *n == 0) co_return;
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    // A message is taken only when complete: with a length field of 14, that is 42 bytes.
    while (buffer.size() >= kCspHeaderSize && buffer.size() >= kCspHeaderSize + csp_length(buffer)) {
      const std::size_t size = kCspHeaderSize + csp_length(buffer);
      CspHeader req = CspHeader::parse(std::span<const std::uint8_t>(buffer).first(size));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
      CspHeader rep;
      rep.mode = kCspReply;
      rep.function = req.function;
      rep.context = req.context;
      if (req.function == kCspConnect || req.function == kCspPccc) comm.note_request();
      if (req.function == kCspConnect) {
        // Each connect gets the same session number. PCCC replies repeat the session of the
        // request, which is not compared with it.
        rep.session = 0x08010100;
      } else if (req.function == kCspPccc) {
        auto reply = answer(csp_pccc_of(req.payload), internal);
        // With replies switched off the connection stays open and the next message is handled.
        if (!reply) continue;
        rep.session = req.session;
        rep.payload = csp_pccc_payload(*reply);
      } else {
        continue;
      }
      auto w = co_await comm.write(rep.encode());
      if (!w) co_return;
    }
  }
}

asio::awaitable<void> AbxServer::serve_df1(core::Comm& comm, bool internal) {
  static constexpr std::uint8_t kAckFrame[] = {kDle, kAck};
  const Df1Check check = settings_.df1_crc ? Df1Check::Crc16 : Df1Check::Bcc;
  // Declared outside the loop so that a frame split over several reads is still assembled.
  Df1Receiver receiver(check);
  std::array<std::uint8_t, 1024> chunk{};
  while (comm.is_ok()) {
    auto n = co_await comm.read(chunk);
    if (!n || *n == 0) co_return;
    for (Df1Event& ev : receiver.receive(std::span<const std::uint8_t>(chunk.data(), *n))) {
      // Only frames whose check was right are acted on; other events get no answer.
      if (ev.kind != Df1Event::Kind::Frame) continue;
      comm.note_request();
      // The body starts with destination and source stations, then the PCCC command. A missing
      // station reads as 0, and an empty command gets an error reply.
      const std::uint8_t dst = ev.body.empty() ? 0 : ev.body[0];
      const std::uint8_t src = ev.body.size() > 1 ? ev.body[1] : 0;
      std::span<const std::uint8_t> command =
          ev.body.size() > 2 ? std::span<const std::uint8_t>(ev.body).subspan(2) : std::span<const std::uint8_t>{};
      auto reply = answer(command, internal);
      // This comes before the acknowledgement, so with replies switched off the client receives
      // neither.
      if (!reply) continue;
      (void)co_await comm.write(kAckFrame);
      Bytes body(2 + reply->size());
      // The stations trade places, since the reply goes back to the sender.
      body[0] = src;
      body[1] = dst;
      std::copy(reply->begin(), reply->end(), body.begin() + 2);
      auto w = co_await comm.write(encode_df1_frame(body, check));
      if (!w) co_return;
    }
  }
}

std::vector<core::PollValue> AbxServer::poll() {
  std::lock_guard guard(poller_mutex_);
  return poller_.poll_now([this](const core::VarRequest<AbxFileKey>& r) -> std::expected<Bytes, core::IoError> {
    Bytes data;
    {
      auto lock = memory_.lock();
      data = memory_.read(r.key.type, r.key.number, r.start, static_cast<std::size_t>(r.len));
    }
    // Works on the copy, outside the memory lock. Reads start on an element boundary because of
    // align_request, so the swap lines up with the elements.
    if (settings_.swap_words) swap_words(data, element_size(r.key.type));
    return data;
  });
}

std::expected<void, core::IoError> AbxServer::write(std::string_view name, const core::JsonValue& value) {
  std::lock_guard guard(poller_mutex_);
  const auto t0 = std::chrono::steady_clock::now();
  const AbxPollVar* found = poller_.find(name);
  // An unknown name counts as success and changes nothing.
  if (found == nullptr) return {};
  if (!found->a.left_out.empty()) {
    return std::unexpected(core::IoError::other(fmt::format("cannot write '{}': {}", name, found->a.left_out)));
  }
  const DataTableAddress& a = found->a;
  const std::uint64_t e = element_size(a.file_type);
  // Bit 20 at byte offset 0 with size 1 gives first 2 and end 3; 2-byte elements make that start 2
  // and length 2.
  const std::uint64_t first = a.byte_offset + a.bit / 8;
  const std::uint64_t end = first + (static_cast<std::uint64_t>(a.bit % 8) + a.size_in_bits + 7) / 8;
  const std::uint64_t start = first - first % e;
  const std::uint64_t len = (end + e - 1) / e * e - start;
  std::expected<void, core::IoError> result;
  {
    // The whole elements are read, changed and stored under one lock, so
    // the bytes around the variable keep what clients wrote.
    auto lock = memory_.lock();
    Bytes image = memory_.read(a.file_type, a.file_number, start, static_cast<std::size_t>(len));
    // Brings the image into the order set_var is given, little-endian; the same swap below
    // restores the stored order.
    if (settings_.swap_words) swap_words(image, static_cast<std::uint32_t>(e));
    auto placed = core::set_var(a.size_in_bits, a.type_name, first, static_cast<std::uint8_t>(a.bit % 8), start, value,
                                image, core::Endian::Little);
    // On failure the changed image is dropped and memory stays as it was.
    if (!placed) {
      result = std::unexpected(core::IoError::other(placed.error().text));
    } else {
      if (settings_.swap_words) swap_words(image, static_cast<std::uint32_t>(e));
      // The constructor reserved this whole range, so the write never grows the file and cannot be
      // refused.
      memory_.write(a.file_type, a.file_number, start, image);
    }
  }
  // Failed conversions are counted too, marked by the flag; the early returns above are not.
  poller_.poll_stats().advance_write(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), result.has_value());
  return result;
}

}  // namespace korvidane::io::abx
