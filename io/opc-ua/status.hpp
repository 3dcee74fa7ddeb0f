#pragma once
// Names of the status codes a user meets; others read "Good" or "Bad".

#include <cstdint>
#include <string>

namespace korvidane::io::opcua {

namespace status {
inline constexpr std::uint32_t BadTimeout = 0x800A0000, BadNoCommunication = 0x80310000, BadNodeIdUnknown = 0x80340000,
                               BadNotWritable = 0x803B0000, BadSubscriptionIdInvalid = 0x80280000,
                               BadNoSubscription = 0x80790000, BadTooManySessions = 0x80560000,
                               BadUserAccessDenied = 0x801F0000, BadIdentityTokenRejected = 0x80210000,
                               BadCommunicationError = 0x80050000, BadSecureChannelClosed = 0x80860000;
}

/// The name of a full 32-bit code; an unnamed code is "Good" below 0x40000000,
/// else "Bad" (Uncertain included).
std::string status_name(std::uint32_t code);

}  // namespace korvidane::io::opcua
