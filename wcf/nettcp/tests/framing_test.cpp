// Message framing against a scripted server on loopback: the preamble and its
// answers, SizedEnvelope records both ways, sizes and the session payload.
#include <gtest/gtest.h>

#include "tests/support/run.hpp"
#include "wcf/nettcp/framing.hpp"
#include "wcf/nettcp/tests/script_server.hpp"

namespace korvidane::wcf {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using testing::Bytes;
using testing::ScriptServer;

// Taking ints lets character literals and values up to 0xFF stand in one list; each is cut to its
// low byte.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(Framing, RecordSizes) {
  // A size is written in groups of seven bits, lowest first, with the high bit set on every byte
  // but the last. 127 still fits one byte; 128 leaves a zero low group, hence 0x80, and then 0x01.
  // The largest value needs four full groups for 28 bits and a fifth holding the remaining four,
  // 0x0F.
  const std::vector<std::pair<std::uint32_t, Bytes>> cases = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {0xFFFFFFFF, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
  };
  for (const auto& [value, want] : cases) {
    Bytes out;
    append_record_size(out, value);
    EXPECT_EQ(out, want) << value;
  }
  const auto via127 = preamble_bytes(std::string(127, 'v'));
  // Six fixed bytes come before the via, so its size starts at index 6. One more character makes
  // that size two bytes wide and moves the via itself from index 7 to 8.
  EXPECT_EQ(via127[6], 0x7F);
  const auto via128 = preamble_bytes(std::string(128, 'v'));
  EXPECT_EQ(Bytes(via128.begin() + 6, via128.begin() + 8), bytes({0x80, 0x01}));
  // Even an empty document has a payload of one byte, the zero size of its empty strings part.
  EXPECT_EQ(sized_envelope_bytes({}), bytes({0x06, 0x01, 0x00}));
}

TEST(Framing, BinarySessionPayload) {
  SessionDictionary dict;
  // The leading 3 counts the strings part: one size byte plus "ab". What follows it, 0x40, is the
  // document.
  auto doc = read_binary_session_payload(bytes({0x03, 0x02, 'a', 'b', 0x40}), dict);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, bytes({0x40}));
  EXPECT_EQ(dict.strings(), std::vector<std::string>{"ab"});
  ASSERT_TRUE(read_binary_session_payload(bytes({0x03, 0x02, 'a', 'b', 0x40}), dict));
  EXPECT_EQ(dict.size(), 1u);  // known strings are not added twice

  struct Case {
    Bytes payload;
    std::string error;
  };
  // The first size is checked against the rest of the payload, while buf_len in the message counts
  // the whole payload, its size byte included: 5 is claimed, 3 follow, 4 is printed. In the entry
  // {0x02, 0x03, 'a', 'b', 'c', 0x40} all three characters are present, but the strings part ends
  // after 'a', so the entry still counts as truncated.
  const std::vector<Case> cases = {
      {{}, "Framing Error: Empty binary-session payload"},
      {bytes({0x05, 0x02, 'a', 'b'}), "Framing Error: Binary-session header too large: dict_size=5, buf_len=4"},
      {bytes({0x80}), "Framing Error: Truncated mbint in session header"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), "Framing Error: mbint overflow in session header"},
      {bytes({0x03, 0x05, 'a', 'b'}), "Framing Error: Session dict entry truncated"},
      // An entry or its size running past the strings' part into the document.
      {bytes({0x02, 0x03, 'a', 'b', 'c', 0x40}), "Framing Error: Session dict entry truncated"},
      {bytes({0x01, 0x81, 0x00, 0x40}), "Framing Error: Session dict entry truncated"},
      {bytes({0x02, 0x01, 0xFF}),
       "Framing Error: Session dict UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SessionDictionary d;
    auto r = read_binary_session_payload(c.payload, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Strings before a failing entry stay.
  SessionDictionary d;
  // The strings part of five bytes holds "x" and an entry claiming five bytes where two are left.
  // Entries are added as they are read, so a caller that gets an error may hold a dictionary that
  // has already grown.
  EXPECT_FALSE(read_binary_session_payload(bytes({0x05, 0x01, 'x', 0x05, 'a', 'b'}), d));
  EXPECT_EQ(d.strings(), std::vector<std::string>{"x"});
}

// Runs `client` against a server that first checks the preamble for `via` and
// then plays `script`.
template <class Client>
void against(ScriptServer::Script script, Client client) {
  boost::asio::io_context io;
  ScriptServer server(io, std::move(script));
  // The lambda is a temporary that owns the captures and lives until the run call ends; the
  // coroutine must not outlive it.
  korvidane::testing::run(io, [&]() -> awaitable<void> {
    // This only opens the connection. A client that wants the preamble exchanges it itself, and
    // the script sees the client's own bytes first.
    auto link = co_await connect_link(server.endpoint());
    CO_ASSERT(link.has_value());
    co_await client(*link);
  }());
}

TEST(Framing, PreambleAnswers) {
  const std::string via = "net.tcp://127.0.0.1:9/svc";
  struct Case {
    Bytes answer;
    std::string error;  // empty: accepted
  };
  // The size 0x81 0x80 0x04 reads as 1 + 4 * 16384 = 65537. No text follows it, so the error must
  // come from the size alone; a reader that went on to fetch the text would report the end of the
  // file instead.
  const std::vector<Case> cases = {
      {bytes({0x0B}), ""},
      {bytes({0x08, 0x05, 'a', 'b', 'c', 'd', 'e'}), "Framing Error: Server returned framing fault: abcde"},
      {bytes({0x08, 0x01, 0xFF}), "Framing Error: Invalid UTF8 string: invalid utf-8 sequence of 1 bytes from index 0"},
      // A fault whose size claims more than comes, or more than a fault text may hold.
      {bytes({0x08, 0x09, 'a', 'b'}), "IO Error: unexpected end of file"},
      {bytes({0x08, 0x81, 0x80, 0x04}), "Framing Error: Fault record too large: 65537"},
      {bytes({0x0A}), "Framing Error: Expected PreambleAck (0x0B) or Fault (0x08), got 0x0A"},
      {{}, "IO Error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    Bytes seen;
    against(
        [&](tcp::socket& s) -> awaitable<void> {
          // Reads exactly the preamble, so that nothing is left unread when the socket closes;
          // unread input can turn the close into a reset, and the client would then see another
          // error than the end of the file.
          seen = co_await ScriptServer::read_n(s, preamble_bytes(via).size());
          co_await ScriptServer::send(s, c.answer);
          // The close gives the cases with a short or empty answer their end of file.
          s.close();
        },
        [&](NetTcpLink& link) -> awaitable<void> {
          auto r = co_await exchange_preamble(link, via);
          if (c.error.empty()) {
            EXPECT_TRUE(r.has_value());
          } else {
            EXPECT_FALSE(r.has_value());
            // EXPECT_FALSE does not end the coroutine, so error() is read only when there is one.
            if (!r) {
              EXPECT_EQ(r.error().display(), c.error);
            }
          }
        });
    // The via has 25 characters, so its size fits the single byte given here; one of 128 or more
    // would need two.
    Bytes want = bytes({0x00, 0x01, 0x00, 0x01, 0x02, 0x02, static_cast<int>(via.size())});
    want.insert(want.end(), via.begin(), via.end());
    want.insert(want.end(), {0x03, 0x08, 0x0C});
    EXPECT_EQ(seen, want);
  }
}

TEST(Framing, EnvelopesBothWays) {
  Bytes got;
  against(
      [&](tcp::socket& s) -> awaitable<void> {
        // Five bytes are the whole envelope: type, size and a payload of three, made of the empty
        // strings part's zero and the two document bytes.
        got = co_await ScriptServer::read_n(s, 5);
        // a reply announcing one dictionary string, then End where a reply belongs
        const Bytes reply = bytes({0x06, 0x06, 0x03, 0x02, 'a', 'b', 0x42, 0x01, 0x07});
        co_await ScriptServer::send(s, reply);
        // Waits for a byte the client never sends, which keeps the script from ending while the
        // client still reads.
        co_await ScriptServer::read_n(s, 1);
      },
      [&](NetTcpLink& link) -> awaitable<void> {
        const Bytes doc_out = bytes({0x40, 0x00});
        CO_ASSERT((co_await write_sized_envelope(link, doc_out)).has_value());
        SessionDictionary dict;
        auto doc = co_await read_sized_envelope(link, dict);
        CO_ASSERT(doc.has_value());
        EXPECT_EQ(*doc, bytes({0x42, 0x01}));
        EXPECT_EQ(dict.strings(), std::vector<std::string>{"ab"});
        auto end = co_await read_sized_envelope(link, dict);
        CO_ASSERT(!end.has_value());
        EXPECT_EQ(end.error().display(), "Framing Error: Expected SizedEnvelope (0x06), got 0x07");
      });
  EXPECT_EQ(got, bytes({0x06, 0x03, 0x00, 0x40, 0x00}));
}

TEST(Framing, ReceivedSizes) {
  struct Case {
    Bytes record;
    std::string error;
  };
  // Five bytes that all ask for another one are refused as a number. In the fifth byte only the
  // low four bits fit into 32, so 0x0F and 0x7F give the same size. A size of zero is a valid
  // number and fails only later, as an empty payload.
  const std::vector<Case> cases = {
      {bytes({0x06, 0x80, 0x80, 0x80, 0x80, 0x80}), "Framing Error: Invalid 7-bit encoded int"},
      // the largest size reads (the dropped high bits of the fifth group
      // included) and is refused before anything is allocated
      {bytes({0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       "Framing Error: SizedEnvelope of 4294967295 bytes exceeds the limit of 67108864"},
      {bytes({0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "Framing Error: SizedEnvelope of 4294967295 bytes exceeds the limit of 67108864"},
      {bytes({0x06, 0x00}), "Framing Error: Empty binary-session payload"},
      {bytes({0x06, 0x05, 0x00, 0x40}), "IO Error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    against(
        [&](tcp::socket& s) -> awaitable<void> {
          co_await ScriptServer::send(s, c.record);
          // Ends only the sending side: the client meets the end of the file after the record,
          // while the script can still wait on its own read.
          s.shutdown(tcp::socket::shutdown_send);
          co_await ScriptServer::read_n(s, 1);
        },
        [&](NetTcpLink& link) -> awaitable<void> {
          SessionDictionary dict;
          auto r = co_await read_sized_envelope(link, dict);
          CO_ASSERT(!r.has_value());
          EXPECT_EQ(r.error().display(), c.error);
        });
  }
}

TEST(Framing, SilentServerFailsAfterTheLimit) {
  // The client sends nothing, so this read stays pending and the server stays silent with the
  // connection open.
  against([&](tcp::socket& s) -> awaitable<void> { co_await ScriptServer::read_n(s, 1000); },
          [&](NetTcpLink& link) -> awaitable<void> {
            link.set_silence_limit(std::chrono::milliseconds(200));
            SessionDictionary dict;
            const auto start = std::chrono::steady_clock::now();
            auto r = co_await read_sized_envelope(link, dict);
            CO_ASSERT(!r.has_value());
            EXPECT_EQ(r.error().display(), "IO Error: no data from the server for 200 ms");
            // The bound is far above the 200 ms limit, so a slow machine does not fail the test,
            // yet a read that ignores the limit does.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            // The timeout also closes the link, so it cannot be used for another read.
            EXPECT_FALSE(link.is_open());
          });
}

}  // namespace
}  // namespace korvidane::wcf
