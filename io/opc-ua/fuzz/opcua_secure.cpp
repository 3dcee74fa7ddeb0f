// The secured channel's protection of chunks. The first byte picks the check:
// the padding of a decrypted text; a body protected by a channel holding the
// server's identity and opened by the client's, for every policy and mode,
// which must give the body back (the second byte picks policy and mode); what
// a server sent, read as a received MSG or OPN chunk as it is.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "io/opc-ua/client_certificate.hpp"
#include "io/opc-ua/secure_channel.hpp"

using namespace korvidane::io::opcua;

namespace {

constexpr std::uint32_t kToken = 7;

// A client channel and its mirror, which holds the server's identity and so
// protects what the client must open.
struct Pair {
  std::unique_ptr<SecureChannel> client, server;
};

const std::vector<Pair>& pairs() {
  static const std::vector<Pair> all = [] {
    auto client_id = std::make_shared<const ClientCertificate>(*generate_client_certificate(kClientApplicationUri));
    auto server_id = std::make_shared<const ClientCertificate>(*generate_client_certificate("urn:fuzz:server"));
    std::vector<Pair> out;
    for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128_Sha256_RsaOaep,
                        SecurityPolicy::Aes256_Sha256_RsaPss}) {
      for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
        Pair p{std::move(*SecureChannel::build(policy, mode, client_id, server_id->der)),
               std::move(*SecureChannel::build(policy, mode, server_id, client_id->der))};
        p.client->derive_keys(kToken, p.server->client_nonce());
        p.server->derive_keys(kToken, p.client->client_nonce());
        out.push_back(std::move(p));
      }
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& pair = pairs()[data[1] % pairs().size()];
  const std::span<const std::uint8_t> bytes(data + 2, size - 2);
  switch (data[0] % 4) {
    case 0: (void)check_padding(bytes); break;
    case 1: {
      auto chunk = pair.server->protect_msg("MSG", 1, kToken, 2, 3, bytes);
      if (!chunk) std::abort();
      auto opened = pair.client->unprotect_msg('F', std::span(*chunk).subspan(8));
      if (!opened || opened->sequence_number != 2 || opened->request_id != 3) std::abort();
      if (!std::equal(opened->body.begin(), opened->body.end(), bytes.begin(), bytes.end())) std::abort();
      break;
    }
    case 2: (void)pair.client->unprotect_msg(static_cast<char>(data[0] >> 2), bytes); break;
    default:
      // RSA is slow: keep what reaches it short.
      if (bytes.size() <= 2048) (void)pair.client->unprotect_opn('F', bytes);
      break;
  }
  return 0;
}
