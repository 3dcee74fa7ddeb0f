#pragma once
// .NET Message Framing, client side, duplex session mode: the preamble, one
// SizedEnvelope record per message and the End record; and the binary-session
// payload that carries new session-dictionary strings before each document.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "wcf/nettcp/error.hpp"
#include "wcf/nettcp/link.hpp"
#include "wcf/nettcp/session_dictionary.hpp"

namespace korvidane::wcf {

// Largest record we accept from a server: several-megabyte replies fit.
inline constexpr std::uint32_t kMaxRecordSize = 64u << 20;

namespace record {
inline constexpr std::uint8_t Version = 0x00;
inline constexpr std::uint8_t Mode = 0x01;
inline constexpr std::uint8_t Via = 0x02;
inline constexpr std::uint8_t KnownEncoding = 0x03;
inline constexpr std::uint8_t SizedEnvelope = 0x06;
inline constexpr std::uint8_t End = 0x07;
inline constexpr std::uint8_t Fault = 0x08;
inline constexpr std::uint8_t PreambleAck = 0x0B;
inline constexpr std::uint8_t PreambleEnd = 0x0C;
}  // namespace record

// The preamble's fixed values: framing version 1.0, the duplex session mode and
// the binary-session encoding.
inline constexpr std::uint8_t kFramingMajor = 0x01;
inline constexpr std::uint8_t kFramingMinor = 0x00;
inline constexpr std::uint8_t kModeDuplex = 0x02;
inline constexpr std::uint8_t kEncodingBinarySession = 0x08;

// The 7-bit encoded size, least significant group first.
void append_record_size(std::vector<std::uint8_t>& out, std::uint32_t value);

// The preamble records for a via (Version 1.0, duplex Mode, Via, binary-session
// KnownEncoding, PreambleEnd).
std::vector<std::uint8_t> preamble_bytes(std::string_view via);
// A SizedEnvelope record around a document, with the empty dictionary prefix.
std::vector<std::uint8_t> sized_envelope_bytes(std::span<const std::uint8_t> document);

boost::asio::awaitable<std::expected<std::uint32_t, WcfError>> read_record_size(NetTcpLink& link);
boost::asio::awaitable<std::expected<void, WcfError>> exchange_preamble(NetTcpLink& link, std::string_view via);
boost::asio::awaitable<std::expected<void, WcfError>> write_sized_envelope(NetTcpLink& link,
                                                                           std::span<const std::uint8_t> document);
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, WcfError>> read_sized_envelope(NetTcpLink& link,
                                                                                               SessionDictionary& dict);
boost::asio::awaitable<std::expected<void, WcfError>> write_end_record(NetTcpLink& link);

// Adds the payload's dictionary strings to `dict` and answers the document that
// follows them (strings before a failing entry stay added).
std::expected<std::vector<std::uint8_t>, WcfError> read_binary_session_payload(std::vector<std::uint8_t> payload,
                                                                               SessionDictionary& dict);

}  // namespace korvidane::wcf
