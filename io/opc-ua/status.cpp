/*
 * Turns a 32-bit OPC UA status code into text by binary search in a constant table ordered by
 * code. A code without an entry gets only a general "Good" or "Bad", so every input yields a
 * non-empty string. The table is never modified, and the function keeps no state between calls.
 */
#include "io/opc-ua/status.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace korvidane::io::opcua {

namespace {

// Must stay in ascending order of code, since status_name searches it with lower_bound; an entry
// out of place could make itself or others impossible to find, with no error at compile time. The
// list is a selection, and leaving a code out only makes its name less specific.
constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
    {0x00000000, "Good"},
    {0x80010000, "BadUnexpectedError"},
    {0x80020000, "BadInternalError"},
    {0x80050000, "BadCommunicationError"},
    {0x80060000, "BadEncodingError"},
    {0x80070000, "BadDecodingError"},
    {0x800A0000, "BadTimeout"},
    {0x800B0000, "BadServiceUnsupported"},
    {0x800C0000, "BadShutdown"},
    {0x80120000, "BadCertificateInvalid"},
    {0x80130000, "BadSecurityChecksFailed"},
    {0x80140000, "BadCertificateTimeInvalid"},
    {0x80150000, "BadCertificateIssuerTimeInvalid"},
    {0x80160000, "BadCertificateHostNameInvalid"},
    {0x80170000, "BadCertificateUriInvalid"},
    {0x80180000, "BadCertificateUseNotAllowed"},
    {0x80190000, "BadCertificateIssuerUseNotAllowed"},
    {0x801A0000, "BadCertificateUntrusted"},
    {0x801B0000, "BadCertificateRevocationUnknown"},
    {0x801C0000, "BadCertificateIssuerRevocationUnknown"},
    {0x801D0000, "BadCertificateRevoked"},
    {0x801E0000, "BadCertificateIssuerRevoked"},
    {0x801F0000, "BadUserAccessDenied"},
    {0x80200000, "BadIdentityTokenInvalid"},
    {0x80210000, "BadIdentityTokenRejected"},
    {0x80220000, "BadSecureChannelIdInvalid"},
    {0x80240000, "BadNonceInvalid"},
    {0x80250000, "BadSessionIdInvalid"},
    {0x80260000, "BadSessionClosed"},
    {0x80270000, "BadSessionNotActivated"},
    {0x80280000, "BadSubscriptionIdInvalid"},
    {0x80310000, "BadNoCommunication"},
    {0x80320000, "BadWaitingForInitialData"},
    {0x80330000, "BadNodeIdInvalid"},
    {0x80340000, "BadNodeIdUnknown"},
    {0x80350000, "BadAttributeIdInvalid"},
    {0x80360000, "BadIndexRangeInvalid"},
    {0x803A0000, "BadNotReadable"},
    {0x803B0000, "BadNotWritable"},
    {0x803C0000, "BadOutOfRange"},
    {0x803D0000, "BadNotSupported"},
    {0x803E0000, "BadNotFound"},
    {0x80400000, "BadNotImplemented"},
    {0x80540000, "BadSecurityModeRejected"},
    {0x80550000, "BadSecurityPolicyRejected"},
    {0x80560000, "BadTooManySessions"},
    {0x80570000, "BadUserSignatureInvalid"},
    {0x80580000, "BadApplicationSignatureInvalid"},
    {0x80740000, "BadTypeMismatch"},
    {0x80770000, "BadTooManySubscriptions"},
    {0x80780000, "BadTooManyPublishRequests"},
    {0x80790000, "BadNoSubscription"},
    {0x807D0000, "BadTcpServerTooBusy"},
    {0x807E0000, "BadTcpMessageTypeInvalid"},
    {0x807F0000, "BadTcpSecureChannelUnknown"},
    {0x80800000, "BadTcpMessageTooLarge"},
    {0x80820000, "BadTcpInternalError"},
    {0x80830000, "BadTcpEndpointUrlInvalid"},
    {0x80850000, "BadRequestTimeout"},
    {0x80860000, "BadSecureChannelClosed"},
    {0x80870000, "BadSecureChannelTokenUnknown"},
    {0x80880000, "BadSequenceNumberInvalid"},
    {0x808A0000, "BadNotConnected"},
    {0x80B80000, "BadRequestTooLarge"},
    {0x80B90000, "BadResponseTooLarge"},
    {0x80BE0000, "BadProtocolVersionUnsupported"},
    {0x810D0000, "BadCertificateChainIncomplete"},
    {0x81140000, "BadCertificatePolicyCheckFailed"},
};

}  // namespace

// lower_bound gives the first entry not below code, which may be a different one or the end, hence
// both tests before the name is used. The match is on all 32 bits: 0x800A0000 gives "BadTimeout",
// but 0x800A0400 lands on the entry for 0x800B0000, fails the comparison and gives "Bad".
std::string status_name(std::uint32_t code) {
  auto it = std::lower_bound(std::begin(kNames), std::end(kNames), code,
                             [](const auto& e, std::uint32_t c) { return e.first < c; });
  if (it != std::end(kNames) && it->first == code) return std::string(it->second);
  // The top two bits of a status code hold its severity, and below 0x40000000 both are clear. An
  // unlisted 0x00A20000 therefore gives "Good" and an unlisted 0x80B00000 gives "Bad".
  return code < 0x40000000u ? "Good" : "Bad";
}

}  // namespace korvidane::io::opcua
