/*
 * Builds and reads the byte layouts of ADS messages and turns net IDs and return codes into text
 * and back. A request is made in two steps: read_data, write_data or read_write_data lays out the
 * command's payload, then encode_request puts the headers in front of it. For incoming bytes,
 * parse_ams_header recovers the header fields, and its error code can go to ads_code_text for a
 * readable message. Integers are little-endian throughout. The functions do no I/O and share no
 * mutable state, only a constant table of code names, so bad input shows up as an empty optional
 * or a fallback text.
 */
#include "io/ads/ams.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace korvidane::io::ads {

namespace {

// Strips ASCII whitespace from both ends by moving the view's bounds. Nothing is copied, so the
// result is valid only as long as the caller's text. Input that is all blanks ends up empty, which
// parse_part then rejects.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Parses one decimal part of a net ID, allowing surrounding blanks and one leading sign. " +7 "
// gives 7 and "-0" gives 0, while "-1", "256" and "" give nullopt.
std::optional<std::uint8_t> parse_part(std::string_view part) {
  part = trim(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  // The length is tested after the sign is gone, so a lone "+" fails here as empty. Ten digits are
  // enough for the largest 32-bit value, 4294967295; leading zeros count towards the limit.
  if (part.empty() || part.size() > 10) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 10);
  // from_chars stops at the first non-digit without an error, so "12a" is caught only by comparing
  // end. A second sign, as in "+-5", or a ten-digit value above 32 bits sets ec.
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  if (negative && v != 0) return std::nullopt;
  // The value is held in 32 bits up to this point so that 256 is refused here; parsing straight
  // into a narrower cast would wrap it to 0.
  if (v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// One row of the lookup table below. Rows must stay in ascending order of code, because
// ads_error_name uses a binary search; a row added out of order could make itself or others
// unfindable.
struct CodeName {
  std::uint32_t code;
  std::string_view name;
};

// Beckhoff's ADS return codes: the AMS/router codes, the general ADS device and
// client codes and the real-time codes.
constexpr CodeName kCodes[] = {
    {0x000, "no error"},
    {0x001, "internal error"},
    {0x002, "no real time"},
    {0x003, "allocation locked, memory error"},
    {0x004, "mailbox full, the ADS message could not be sent"},
    {0x005, "wrong receive HMSG"},
    {0x006, "target port not found, ADS server is not started or not reachable"},
    {0x007, "target computer not found, AMS route was not found"},
    {0x008, "unknown command ID"},
    {0x009, "invalid task ID"},
    {0x00A, "no IO"},
    {0x00B, "unknown AMS command"},
    {0x00C, "Win32 error"},
    {0x00D, "port not connected"},
    {0x00E, "invalid AMS length"},
    {0x00F, "invalid AMS Net ID"},
    {0x010, "installation level is too low"},
    {0x011, "no debugging available"},
    {0x012, "port disabled"},
    {0x013, "port already connected"},
    {0x014, "AMS Sync Win32 error"},
    {0x015, "AMS Sync timeout"},
    {0x016, "AMS Sync error"},
    {0x017, "no index map for AMS Sync available"},
    {0x018, "invalid AMS port"},
    {0x019, "no memory"},
    {0x01A, "TCP send error"},
    {0x01B, "host unreachable"},
    {0x01C, "invalid AMS fragment"},
    {0x01D, "TLS send error"},
    {0x01E, "access denied"},
    {0x500, "locked memory cannot be allocated"},
    {0x501, "the router memory size could not be changed"},
    {0x502, "the mailbox has reached the maximum number of possible messages"},
    {0x503, "the debug mailbox has reached the maximum number of possible messages"},
    {0x504, "the port type is unknown"},
    {0x505, "the router is not initialized"},
    {0x506, "the port number is already assigned"},
    {0x507, "the port is not registered"},
    {0x508, "the maximum number of ports has been reached"},
    {0x509, "the port is invalid"},
    {0x50A, "the router is not active"},
    {0x50B, "the mailbox has reached the maximum number for fragmented messages"},
    {0x50C, "a fragment timeout has occurred"},
    {0x50D, "the port is removed"},
    {0x700, "general device error"},
    {0x701, "service is not supported by the server"},
    {0x702, "invalid index group"},
    {0x703, "invalid index offset"},
    {0x704, "reading or writing not permitted"},
    {0x705, "parameter size not correct"},
    {0x706, "invalid data values"},
    {0x707, "device is not ready to operate"},
    {0x708, "device is busy"},
    {0x709, "invalid operating system context"},
    {0x70A, "insufficient memory"},
    {0x70B, "invalid parameter values"},
    {0x70C, "not found"},
    {0x70D, "syntax error in file or command"},
    {0x70E, "objects do not match"},
    {0x70F, "object already exists"},
    {0x710, "symbol not found"},
    {0x711, "invalid symbol version"},
    {0x712, "device (server) is in invalid state"},
    {0x713, "AdsTransMode not supported"},
    {0x714, "notification handle is invalid"},
    {0x715, "notification client not registered"},
    {0x716, "no further handle available"},
    {0x717, "notification size too large"},
    {0x718, "device not initialized"},
    {0x719, "device has a timeout"},
    {0x71A, "interface query failed"},
    {0x71B, "wrong interface requested"},
    {0x71C, "class ID is invalid"},
    {0x71D, "object ID is invalid"},
    {0x71E, "request pending"},
    {0x71F, "request is aborted"},
    {0x720, "signal warning"},
    {0x721, "invalid array index"},
    {0x722, "symbol not active"},
    {0x723, "access denied"},
    {0x724, "missing license"},
    {0x725, "license expired"},
    {0x726, "license exceeded"},
    {0x727, "invalid license"},
    {0x728, "license problem: system ID is invalid"},
    {0x729, "license not limited in time"},
    {0x72A, "licensing problem: time in the future"},
    {0x72B, "license period too long"},
    {0x72C, "exception at system startup"},
    {0x72D, "license file read twice"},
    {0x72E, "invalid signature"},
    {0x72F, "invalid certificate"},
    {0x730, "public key not known from OEM"},
    {0x731, "license not valid for this system ID"},
    {0x732, "demo license prohibited"},
    {0x733, "invalid function ID"},
    {0x734, "outside the valid range"},
    {0x735, "invalid alignment"},
    {0x736, "invalid platform level"},
    {0x737, "context: forward to passive level"},
    {0x738, "context: forward to dispatch level"},
    {0x739, "context: forward to real-time"},
    {0x740, "client error"},
    {0x741, "service contains an invalid parameter"},
    {0x742, "polling list is empty"},
    {0x743, "var connection already in use"},
    {0x744, "the called ID is already in use"},
    {0x745, "timeout has occurred"},
    {0x746, "error in Win32 subsystem"},
    {0x747, "invalid client timeout value"},
    {0x748, "port not open"},
    {0x749, "no AMS address"},
    {0x750, "internal error in ADS sync"},
    {0x751, "hash table overflow"},
    {0x752, "key not found in the table"},
    {0x753, "no symbols in the cache"},
    {0x754, "invalid response received"},
    {0x755, "sync port is locked"},
    {0x1000, "internal error in the real-time system"},
    {0x1001, "timer value is not valid"},
    {0x1002, "task pointer has the invalid value 0"},
    {0x1003, "stack pointer has the invalid value 0"},
    {0x1004, "the requested task priority is already assigned"},
    {0x1005, "no free TCB available"},
    {0x1006, "no free semaphores available"},
    {0x1007, "no free space available in the queue"},
    {0x100D, "an external synchronization interrupt is already applied"},
    {0x100E, "no external sync interrupt applied"},
    {0x100F, "application of the external synchronization interrupt has failed"},
    {0x1010, "call of a service function in the wrong context"},
    {0x1017, "Intel VT-x extension is not supported"},
    {0x1018, "Intel VT-x extension is not enabled in the BIOS"},
    {0x1019, "missing function in Intel VT-x extension"},
    {0x101A, "activation of Intel VT-x fails"},
    {0x274C, "a connection timeout has occurred"},
    {0x274D, "connection refused"},
    {0x2751, "no route to the host"},
};

}  // namespace

// Accepts exactly as many dot-separated parts as AmsNetId holds, each checked by parse_part.
// "5.1.2.3.1.1" passes; an empty part, as in "5..2.3.1.1", fails.
std::optional<AmsNetId> parse_ams_net_id(std::string_view text) {
  AmsNetId id{};
  std::size_t part = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    // Checked before the store below, so a surplus part can't write past the end of id. A trailing
    // dot after a full ID is refused here too, since it starts one more, empty part.
    if (part == id.size()) return std::nullopt;
    auto v = parse_part(text.substr(0, dot));
    if (!v) return std::nullopt;
    id[part++] = *v;
    // The last part has no dot after it. Leaving here also keeps npos + 1, which wraps to 0, out
    // of remove_prefix, where it would make the loop parse the same text again.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Too few parts end the loop normally, so "5.1.2" is only caught here, with part at 3.
  if (part != id.size()) return std::nullopt;
  return id;
}

std::string ams_net_id_text(const AmsNetId& id) {
  return fmt::format("{}.{}.{}.{}.{}.{}", id[0], id[1], id[2], id[3], id[4], id[5]);
}

// The comparison is exact, including case and the space. Any other text, an empty one included,
// selects 801.
std::uint16_t default_target_port(std::string_view version) { return version == "TwinCAT 3" ? 851 : 801; }

// Writes the AMS/TCP prefix, the AMS header and the payload as one contiguous frame. The field
// order is the wire format, and parse_ams_header reads the AMS part in the same order, so the two
// must change together.
core::Bytes encode_request(const AmsAddress& a, std::uint16_t command, std::uint32_t invoke_id,
                           std::span<const std::uint8_t> data) {
  core::Bytes out;
  out.reserve(kAmsTcpHeaderLen + kAmsHeaderLen + data.size());
  core::WireWriter w(out);
  w.u16le(0);
  // This length covers the AMS header and the payload, while the one written later covers the
  // payload alone. With the 12 bytes from read_data and the 32-byte AMS header, they are 44 and
  // 12.
  w.u32le(static_cast<std::uint32_t>(kAmsHeaderLen + data.size()));
  w.bytes(a.target_net_id);
  w.u16le(a.target_port);
  w.bytes(a.source_net_id);
  w.u16le(a.source_port);
  w.u16le(command);
  w.u16le(kStateRequest);
  w.u32le(static_cast<std::uint32_t>(data.size()));
  // The error code field, which is zero in a request.
  w.u32le(0);
  // The response carries the same ID back, which lets a caller pair it with its request.
  w.u32le(invoke_id);
  w.bytes(data);
  return out;
}

core::Bytes read_data(std::uint32_t group, std::uint32_t offset, std::uint32_t length) {
  core::Bytes out;
  out.reserve(12);
  core::WireWriter w(out);
  w.u32le(group);
  w.u32le(offset);
  w.u32le(length);
  return out;
}

// The length field is taken from the span itself, so it can't disagree with the bytes that follow
// it. Four bytes of data give a 16-byte payload.
core::Bytes write_data(std::uint32_t group, std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  core::Bytes out;
  out.reserve(12 + bytes.size());
  core::WireWriter w(out);
  w.u32le(group);
  w.u32le(offset);
  w.u32le(static_cast<std::uint32_t>(bytes.size()));
  w.bytes(bytes);
  return out;
}

// Both lengths come before the data, the read length first. Swapping them would keep the payload
// the same size but change its meaning.
core::Bytes read_write_data(std::uint32_t group, std::uint32_t offset, std::uint32_t read_length,
                            std::span<const std::uint8_t> bytes) {
  core::Bytes out;
  out.reserve(16 + bytes.size());
  core::WireWriter w(out);
  w.u32le(group);
  w.u32le(offset);
  w.u32le(read_length);
  w.u32le(static_cast<std::uint32_t>(bytes.size()));
  w.bytes(bytes);
  return out;
}

// p must start at the target net ID, past the AMS/TCP prefix. The data length is returned as
// received and isn't compared with the size of p, so a caller has to do that before using the
// payload.
std::optional<AmsHeader> parse_ams_header(std::span<const std::uint8_t> p) {
  core::WireReader r(p);
  AmsHeader h;
  r.copy(h.target_net_id);
  h.target_port = r.u16le();
  r.copy(h.source_net_id);
  h.source_port = r.u16le();
  h.command = r.u16le();
  h.state_flags = r.u16le();
  h.data_length = r.u32le();
  h.error_code = r.u32le();
  h.invoke_id = r.u32le();
  // One check after the last field covers all the reads, so a header cut short yields nullopt and
  // not a partly filled struct.
  if (!r.ok()) return std::nullopt;
  return h;
}

std::string_view ads_error_name(std::uint32_t code) {
  auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                             [](const CodeName& c, std::uint32_t v) { return c.code < v; });
  // lower_bound gives the first row whose code isn't smaller, which need not be a match: 0x73A
  // falls in a gap and lands on 0x740. A code above the last row gives the end iterator, so that
  // test has to come before the dereference.
  if (it != std::end(kCodes) && it->code == code) return it->name;
  return "unknown error";
}

// Shows the code in decimal and hex. With "read" and 0x710 the result is "read 1808 (0x710):
// symbol not found".
std::string ads_code_text(std::string_view what, std::uint32_t code) {
  return fmt::format("{} {} ({:#x}): {}", what, code, code, ads_error_name(code));
}

}  // namespace korvidane::io::ads
