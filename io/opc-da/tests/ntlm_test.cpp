// NTLM: the published NTLMv2 vectors, the message rules, and every derived
// value checked against impacket's independent computation.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "io/opc-da/ntlm.hpp"
#include "io/opc-da/trace.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/process.hpp"

namespace korvidane::io::opcda {
namespace {

core::Bytes unhex(std::string_view h) {
  core::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::span<const std::uint8_t> b) { return hex_dump(b); }

// The NTLMv2 example of the protocol's documentation: user "User", domain
// "Domain", password "Password", server challenge 0123456789abcdef, client
// challenge aa…, time 0, exported session key 55….
const char* kTargetInfo = "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000";

TEST(NtlmVectors, KeysAndResponses) {
  EXPECT_EQ(hex(nt_hash("Password")), "a4f49c406510bdcab6824ee7c30fd852");
  const Key16 key = ntowf_v2("User", "Password", "Domain");
  EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");

  const core::Bytes server = unhex("0123456789abcdef"), client = unhex("aaaaaaaaaaaaaaaa");
  core::Bytes lm_in = server;
  lm_in.insert(lm_in.end(), client.begin(), client.end());
  EXPECT_EQ(hex(hmac_md5(key, lm_in)), "86c35097ac9cec102554764a57cccc19");

  core::Bytes temp = unhex(
      "0101000000000000"
      "0000000000000000"
      "aaaaaaaaaaaaaaaa"
      "00000000");
  const core::Bytes ti = unhex(kTargetInfo);
  temp.insert(temp.end(), ti.begin(), ti.end());
  temp.insert(temp.end(), 4, 0);
  core::Bytes proof_in = server;
  proof_in.insert(proof_in.end(), temp.begin(), temp.end());
  const Key16 proof = hmac_md5(key, proof_in);
  EXPECT_EQ(hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");
  const Key16 session_base = hmac_md5(key, proof);
  EXPECT_EQ(hex(session_base), "8de40ccadbc14a82f15cb0ad0de95ca3");

  core::Bytes exported(16, 0x55);
  Rc4(session_base).apply(exported);
  EXPECT_EQ(hex(exported), "c5dad2544fc9799094ce1ce90bc9d03e");

  NtlmSecurity sec(
      Key16{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55},
      0xE28A8233);
  EXPECT_EQ(hex(sec.client_sign_key()), "4788dc861b4782f35d43fd98fe1a2d39");
  EXPECT_EQ(hex(sec.client_seal_key()), "59f600973cc4960a25480a7c196e4c58");

  // Sealed "Plaintext" and its signature: the message takes the first 18
  // bytes of the sealing key stream, the checksum the next 8.
  const std::string text = "Plaintext";
  core::Bytes sealed = utf16le(text);
  Rc4 seal(sec.client_seal_key());
  seal.apply(sealed);
  EXPECT_EQ(hex(sealed), "54e50165bf1936dc996020c1811b0f06fb5f");
  core::Bytes seq_text{0, 0, 0, 0};
  const core::Bytes plain = utf16le(text);
  seq_text.insert(seq_text.end(), plain.begin(), plain.end());
  const Key16 mac = hmac_md5(sec.client_sign_key(), seq_text);
  core::Bytes checksum(mac.begin(), mac.begin() + 8);
  seal.apply(checksum);
  EXPECT_EQ(hex(checksum), "7fb38ec5c55d4976");
}

core::Bytes challenge_message(std::uint32_t type, std::uint32_t flags, const core::Bytes& target_info) {
  core::Bytes m{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u32(type);
  u32(0);  // empty target name at 48
  u32(48);
  u32(flags);
  const core::Bytes sc = unhex("0123456789abcdef");
  m.insert(m.end(), sc.begin(), sc.end());
  m.insert(m.end(), 8, 0);
  m.push_back(static_cast<std::uint8_t>(target_info.size()));
  m.push_back(0);
  m.push_back(static_cast<std::uint8_t>(target_info.size()));
  m.push_back(0);
  u32(48);
  m.insert(m.end(), target_info.begin(), target_info.end());
  return m;
}

TEST(NtlmMessages, NegotiateAndChallengeParsing) {
  EXPECT_EQ(hex(NtlmNegotiateMessage::build()), "4e544c4d5353500001000000358208e000000000200000000000000020000000");
  const auto ok = challenge_message(2, 0xE28A8235, unhex(kTargetInfo));
  auto c = NtlmChallengeMessage::parse(ok);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flags, 0xE28A8235u);
  EXPECT_EQ(hex(c->target_info), kTargetInfo);
  EXPECT_EQ(c->message, ok);

  EXPECT_EQ(NtlmChallengeMessage::parse(core::Bytes(ok.begin(), ok.begin() + 47)).error().display(),
            "authentication failed: invalid NTLM CHALLENGE");
  EXPECT_EQ(NtlmChallengeMessage::parse(challenge_message(3, 0, {})).error().display(),
            "authentication failed: expected CHALLENGE, got type 3");
  // Target information announced past the end is a lie, not an empty list.
  auto beyond = ok;
  beyond.resize(60);
  auto cut = NtlmChallengeMessage::parse(beyond);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().display().starts_with("authentication failed: NTLM CHALLENGE target info of ")) << cut.error().display();
}

TEST(NtlmMessages, ResponseTargetInfoCarriesMicFlag) {
  const core::Bytes without = NtlmAuthenticateMessage::response_target_info(unhex(kTargetInfo));
  EXPECT_EQ(hex(without).substr(hex(without).size() - 24), "060004000200000000000000");
  const core::Bytes with =
      NtlmAuthenticateMessage::response_target_info(unhex("0600040001000000"
                                                          "00000000"));
  EXPECT_EQ(hex(with),
            "0600040003000000"
            "00000000");
  EXPECT_EQ(hex(NtlmAuthenticateMessage::response_target_info({})),
            "0600040002000000"
            "00000000");
  // A pair running past the end is copied as far as it goes.
  EXPECT_EQ(hex(NtlmAuthenticateMessage::response_target_info(unhex("01000800aabb"))),
            "01000800aabb"
            "0600040002000000"
            "00000000");
}

TEST(NtlmMessages, UserNameUpperCasedPerCodePoint) {
  EXPECT_EQ(upper_case_user("stra\xC3\x9F"
                            "e"),
            "STRA\xC3\x9F"
            "E");  // ß stays ß
  EXPECT_EQ(upper_case_user("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  EXPECT_EQ(upper_case_user("abc"), "ABC");
}

struct Reference {
  nlohmann::json out;
};

// Runs impacket over our messages and returns its view of them.
nlohmann::json impacket_view(const core::Bytes& negotiate, const NtlmChallenge& ch, const NtlmAuthResult& auth,
                             const NtlmCredentials& cred, const std::vector<core::Bytes>& to_sign) {
  nlohmann::json req{{"negotiate", hex(negotiate)}, {"challenge", hex(ch.message)}, {"authenticate", hex(auth.message)},
                     {"user", cred.username},       {"password", cred.password},    {"domain", cred.domain}};
  for (const auto& b : to_sign) req["sign"].push_back(hex(b));
  const korvidane::testing::peers::TempDir dir;  // of this run alone: a second run may be at the same step
  const std::string in = dir.path + "/ntlm_ref_in.json";
  std::ofstream(in) << req.dump();
  const std::string cmd =
      "/usr/bin/python3 " + testing::source_path("tests/peers/opcda/ntlm_reference.py") + " < " + in;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) text += buf;
  if (p) ::pclose(p);
  return nlohmann::json::parse(text, nullptr, false);
}

TEST(NtlmAgainstImpacket, MessagesKeysAndSignatures) {
  KV_REQUIRE_PEER(testing::program_exists("/usr/bin/python3"), "/usr/bin/python3 is not installed: run scripts/setup");
  struct Case {
    const char* name;
    NtlmCredentials cred;
    core::Bytes target_info;
    bool no_keyexch;
  };
  const Case cases[] = {
      {"plain", {"Domain", "User", "Password"}, unhex(kTargetInfo), false},
      {"timestamp from server",
       {"WORKGROUP", "opc", "s3cret!"},
       unhex("07000800"
             "0011223344556677"
             "00000000"),
       false},
      {"sharp s user, no target info",
       {"",
        "stra\xC3\x9F"
        "e",
        "pa\xC3\x9F"},
       {},
       false},
      {"no key exchange", {"D", "u", "p"}, unhex(kTargetInfo), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.no_keyexch)
      ::setenv("OPCDA_NO_KEYEXCH", "", 1);
    else
      ::unsetenv("OPCDA_NO_KEYEXCH");
    const core::Bytes negotiate = NtlmNegotiateMessage::build();
    auto ch = NtlmChallengeMessage::parse(challenge_message(2, 0xE28A8235, c.target_info));
    ASSERT_TRUE(ch);
    const auto auth = NtlmAuthenticateMessage::build(negotiate, *ch, c.cred);
    ::unsetenv("OPCDA_NO_KEYEXCH");
    const std::vector<core::Bytes> to_sign{core::Bytes{1, 2, 3}, core::Bytes(100, 7), core::Bytes{}};
    auto ref = impacket_view(negotiate, *ch, auth, c.cred, to_sign);
    ASSERT_TRUE(ref.is_object()) << "impacket reference did not answer";

    EXPECT_EQ(ref["flags"], auth.flags);
    EXPECT_EQ((auth.flags & ntlm_flag::KeyExch) == 0, c.no_keyexch);
    EXPECT_EQ(ref["user_field"], c.cred.username);  // the name as entered
    EXPECT_EQ(ref["domain_field"], c.cred.domain);
    EXPECT_EQ(ref["ntowfv2"], hex(ntowf_v2(c.cred.username, c.cred.password, c.cred.domain)));
    EXPECT_TRUE(ref["nt_proof_ok"].get<bool>());
    EXPECT_TRUE(ref["lm_ok"].get<bool>());
    EXPECT_TRUE(ref["mic_ok"].get<bool>());
    EXPECT_EQ(ref["exported_key"], hex(auth.exported_key));
    EXPECT_EQ(ref["target_info"], hex(NtlmAuthenticateMessage::response_target_info(c.target_info)));

    NtlmSecurity sec = derive_sign_seal_keys(auth.exported_key, auth.flags);
    EXPECT_EQ(ref["client_sign"], hex(sec.client_sign_key()));
    EXPECT_EQ(ref["server_sign"], hex(sec.server_sign_key()));
    EXPECT_EQ(ref["client_seal"], hex(sec.client_seal_key()));
    EXPECT_EQ(ref["server_seal"], hex(sec.server_seal_key()));
    for (std::size_t i = 0; i < to_sign.size(); ++i) EXPECT_EQ(ref["signatures"][i], hex(sec.sign(to_sign[i]))) << i;
    EXPECT_EQ(sec.send_seq(), 3u);
  }
}

TEST(NtlmMessages, TimestampFromClockWithoutServerTime) {
  auto ch = NtlmChallengeMessage::parse(challenge_message(2, 0xE28A8235, {}));
  NtlmFixedInputs fixed;
  fixed.client_challenge = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
  const auto auth = NtlmAuthenticateMessage::build(NtlmNegotiateMessage::build(), *ch, {"", "u", "p"}, fixed);
  std::uint64_t t = 0;
  for (int i = 7; i >= 0; --i) t = (t << 8) | auth.message[auth.nt_offset + 16 + 8 + i];
  EXPECT_GT(t, 133'000'000'000'000'000ULL);      // after 2022
  EXPECT_EQ(t % 10'000'000, 0u);                 // whole seconds
  EXPECT_EQ(auth.nt_length, 16u + 28 + 12 + 4);  // one MsvAvFlags pair and MsvAvEOL
  // The redacted trace hides both responses and nothing else.
  const auto red = redacted_authenticate_hex(auth);
  EXPECT_EQ(red.substr(0, 16), "4e544c4d53535000");
  EXPECT_EQ(red.substr(2 * auth.lm_offset, 2 * (auth.lm_length + auth.nt_length)),
            std::string(2 * (auth.lm_length + auth.nt_length), '*'));
  EXPECT_EQ(red.find("0102030405060708"), std::string::npos);
}

TEST(NtlmSecurityState, RepliesVerifyInSequenceAndFailOnTampering) {
  Key16 key{};
  key.fill(0x42);
  // A server-side twin: our client state signs with the client keys; to make a
  // reply we sign with the server keys by deriving a mirrored state.
  NtlmSecurity client(key, 0xE2088235);
  const core::Bytes data{5, 6, 7, 8};
  auto server_sig = [&](std::uint32_t seq, Rc4& seal) {
    core::Bytes in{static_cast<std::uint8_t>(seq), 0, 0, 0};
    in.insert(in.end(), data.begin(), data.end());
    const Key16 mac = hmac_md5(client.server_sign_key(), in);
    core::Bytes ck(mac.begin(), mac.begin() + 8);
    seal.apply(ck);
    core::Bytes sig{1, 0, 0, 0};
    sig.insert(sig.end(), ck.begin(), ck.end());
    sig.insert(sig.end(), {static_cast<std::uint8_t>(seq), 0, 0, 0});
    return sig;
  };
  Rc4 server_seal(client.server_seal_key());
  const std::span<const std::uint8_t> ranges[] = {data};
  core::Bytes stub;
  EXPECT_TRUE(client.unseal(5, stub, ranges, server_sig(0, server_seal)));
  auto bad = server_sig(1, server_seal);
  bad[5] ^= 1;
  EXPECT_FALSE(client.unseal(5, stub, ranges, bad));
  EXPECT_TRUE(client.unseal(5, stub, ranges, server_sig(2, server_seal)));
  EXPECT_EQ(client.recv_seq(), 3u);
}

}  // namespace
}  // namespace korvidane::io::opcda
