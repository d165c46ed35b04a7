/*
 * Drives a live endpoint over real loopback sockets and checks the statuses, headers and bodies
 * that come back. A test starts serve(), whose handlers give canned answers, then connects one or
 * more blocking peers to the address it reports. A signed request needs hello() first, because the
 * server nonce it returns goes into the signature along with the sequence number and the body.
 * Sequence numbers are passed by hand, starting at 1 on a new connection, so a test can also
 * repeat or skip one. Bytes read past one reply stay in the peer for the next.
 */
#include "rooms/wire/room_endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rooms/wire/http_framing.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// The endpoint under test and the peers share this one token, so a peer can recompute a proof and
// compare it with the one received.
const std::string kBridgeToken = random_hex_token();

// A blocking peer of the endpoint, reading whole replies.
class Peer {
 public:
  // `source`: the loopback address the peer connects from.
  explicit Peer(const std::string& address, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind() fixes only the source address and the system picks a free
    // port. The source matters to the tests that count connections per address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    // The target is the loopback address whatever the source is; only the port is read from the
    // text after the colon.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a connection while it still waits in the listen queue, so success here
    // doesn't show that the endpoint has accepted it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    // With this limit a silent endpoint makes a read fail after five seconds instead of hanging
    // the test.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Loops because a send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the test process. An error just
  // stops the sending; the caller learns the outcome from reply().
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  struct Reply {
    int status = 0;  // 0: the connection ended without one
    HttpHead head;
    std::string body;
  };
  // Reads one reply: the head step by step, then as many body bytes as it announces. A connection
  // that ends or times out first gives status 0.
  Reply reply() {
    HeadReader reader;
    Reply reply;
    while (true) {
      std::string_view input = unread_;
      auto step = reader.take(input);
      // The reader moves `input` past what it consumed, and only the rest is kept. The copy is
      // made before the assignment because `input` still points into unread_.
      unread_ = std::string(input);
      if (!step) return reply;
      if (*step == HeadReader::Step::head) break;
      if (!fill()) return reply;
    }
    reply.head = reader.take_head();
    reply.status = status_code(reply.head.first_line).value_or(0);
    // Bodies up to 1 MiB (1 << 20 bytes) are accepted here. A length that body_length() refuses
    // counts as zero and leaves the body empty.
    const auto announced = body_length(reply.head, 1 << 20);
    const std::uint64_t length = announced ? *announced : 0;
    while (unread_.size() < length) {
      // A body cut short gives status 0 rather than the status with half a body.
      if (!fill()) return Reply{};
    }
    reply.body = unread_.substr(0, length);
    unread_.erase(0, length);
    return reply;
  }
  // Whether the endpoint ended the connection (a read gives its end).
  bool ended() {
    // Only an orderly close gives true; a byte, a timeout or a reset gives false. The read goes
    // past unread_, so replies still expected must be taken first.
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

  // Opens a session; answers the server nonce.
  std::string hello() {
    // A fresh nonce for each hello, so the proof checked below can't be one left from an earlier
    // session.
    const std::string client_nonce = random_hex_token();
    send(hello_request_text("127.0.0.1", R"({"cn":")" + client_nonce + R"("})"));
    const Reply answer = reply();
    // An empty or broken body makes parse() throw, which fails the test at this point.
    const auto value = nlohmann::json::parse(answer.body);
    EXPECT_EQ(value["proof"], sign_hello_proof(kBridgeToken, client_nonce, value["sn"].get<std::string>()));
    return value["sn"];
  }
  Reply request(std::string_view nonce, std::uint64_t seq, std::string_view body, std::string extra = {}) {
    std::string head = room_request_head(sign_room_request(kBridgeToken, nonce, seq, body), seq, body.size());
    // The head ends with the last header's line break and an empty line. Inserting two characters
    // before the end puts `extra` between them, so it has to bring its own line break, as in
    // "Connection: CLOSE\r\n".
    head.insert(head.size() - 2, extra);
    send(head + std::string(body));
    return reply();
  }
  bool connected() const { return connected_; }

 private:
  // Adds up to 4096 bytes to unread_. False covers the end of the connection, an error and the
  // timeout alike.
  bool fill() {
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    unread_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string unread_;
};

// Owns the endpoint, so a test keeps this in scope for as long as its peers need answers.
struct Served {
  std::unique_ptr<RoomEndpoint> endpoint;
  std::string address;
};

// Starts an endpoint where "OPEN" is the one room code that exists. A wait takes 300 ms to stand
// for a slow operation, a leave answers null, which the peer sees as an empty body, and the others
// answer a fixed object.
Served serve(RoomEndpointLimits limits = {}) {
  RoomHandlers handlers{[](std::string_view code) { return code == "OPEN"; },
                        [](const RoomRequest& request, std::stop_token) -> Expected<nlohmann::json, std::string> {
                          if (std::holds_alternative<RoomWaitRequest>(request)) std::this_thread::sleep_for(300ms);
                          if (std::holds_alternative<RoomLeaveRequest>(request)) return nlohmann::json();
                          return nlohmann::json{{"served", true}};
                        }};
  auto opened = RoomEndpoint::open(
      kBridgeToken, std::move(handlers), [] { return std::chrono::steady_clock::now(); }, limits);
  EXPECT_TRUE(opened);
  Served served{std::move(*opened), ""};
  // open() has already bound the port, so the address is known before accepting starts.
  served.address = served.endpoint->address();
  served.endpoint->serve();
  return served;
}

const std::string kJoin = R"({"op":"join","code":"OPEN","name":"a"})";

TEST(RoomEndpointWire, ASessionSignsAndNumbersEveryRequest) {
  const Served served = serve();
  Peer peer(served.address);
  const std::string nonce = peer.hello();
  const Peer::Reply first = peer.request(nonce, 1, kJoin);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"served":true})");
  // The proof covers the nonce, the request's number and the exact body, so a reply can't pass for
  // the answer to another request.
  EXPECT_EQ(find_header(first.head, "x-pelmar-proof"), sign_room_response(kBridgeToken, nonce, 1, first.body));
  const Peer::Reply leave = peer.request(nonce, 2, R"({"op":"leave","code":"OPEN","member":"m"})");
  EXPECT_EQ(leave.status, 200);
  EXPECT_EQ(leave.body, "");
  EXPECT_EQ(find_header(leave.head, "content-type"), std::nullopt);
  // An empty body is still signed, under its own number.
  EXPECT_EQ(find_header(leave.head, "x-pelmar-proof"), sign_room_response(kBridgeToken, nonce, 2, ""));
  // A refusal inside a session uses up its number: this one takes 3, so the valid join that
  // follows with 3 counts as a replay.
  const Peer::Reply miss = peer.request(nonce, 3, R"({"op":"join","code":"SHUT","name":"a"})");
  EXPECT_EQ(miss.status, 400);
  EXPECT_EQ(miss.body, R"({"error":"No open room with that code."})");
  EXPECT_EQ(peer.request(nonce, 3, kJoin).status, 401);  // a replayed number
  EXPECT_TRUE(peer.ended());
}

TEST(RoomEndpointWire, WhatTheEndpointRefusesItselfAndWhetherTheConnectionStays) {
  const Served served = serve();
  struct Case {
    std::string name;
    std::string bytes;  // after a hello when `session`
    int status;
    bool closes;
    std::string body;
  };
  const std::string too_large = R"({"error":"The request is too large (at most 64 KB)."})";
  const std::string hello_head = "POST /rooms/hello HTTP/1.1\r\nContent-Length: ";
  // The sizes sit just over a limit: 65537 is one more than kRoomBodyLimit, and since no body
  // follows, that refusal comes from the head alone. In "capital nonce" the length is right (7 +
  // 63 + 1 + 2 = 73), so only the capital letter is at fault. A wrong path, method or origin
  // leaves the connection open; the other cases close it.
  const Case cases[] = {
      {"hello of 1025 bytes", hello_head + "1025\r\n\r\n" + std::string(1025, ' '), 413, true, too_large},
      {"body of 65537 bytes", "POST /rooms HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413, true, too_large},
      {"GET", "GET /rooms HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 404, false, ""},
      {"other case", "POST /Rooms HTTP/1.1\r\n\r\n", 404, false, ""},
      {"origin", "POST /rooms/hello HTTP/1.1\r\nOrigin: x\r\n\r\n", 403, false, ""},
      {"bad hello", hello_head + "2\r\n\r\n{}", 400, true, R"({"error":"bad hello"})"},
      {"capital nonce", hello_head + "73\r\n\r\n{\"cn\":\"" + std::string(63, 'a') + "A\"}", 400, true,
       R"({"error":"bad hello"})"},
      {"request before a hello", "POST /rooms HTTP/1.1\r\nX-Pelmar-Seq: 1\r\n\r\n", 401, true, ""},
      {"transfer-encoding", "POST /rooms HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, true, ""},
      {"two lengths", "POST /rooms HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 400, true, ""},
      {"long line", "POST /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", 431, true, ""},
      {"three blank lines", "\r\n\r\n\r\nPOST /rooms HTTP/1.1\r\n\r\n", 400, true, ""},
  };
  // Each case gets its own connection, since many of them end it and refusals on one connection
  // add up.
  for (const Case& c : cases) {
    Peer peer(served.address);
    peer.send(c.bytes);
    const Peer::Reply reply = peer.reply();
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(find_header(reply.head, "connection") == std::optional<std::string_view>("close"), c.closes) << c.name;
    // No case gets as far as a session, so there is no server nonce to sign a reply with.
    EXPECT_EQ(find_header(reply.head, "x-pelmar-proof"), std::nullopt) << c.name;
  }
}

TEST(RoomEndpointWire, SequenceAndSignatureFormsThatFail) {
  const Served served = serve();
  // Signs for number 1 whatever the header says, so each call varies only how the number, the
  // signature or the scheme is written.
  const auto status_of = [&](std::string seq_header, bool capitals = false, std::string scheme = "PelmarHMAC ") {
    Peer peer(served.address);
    const std::string nonce = peer.hello();
    std::string signature = sign_room_request(kBridgeToken, nonce, 1, kJoin);
    if (capitals) {
      for (char& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    peer.send("POST /rooms HTTP/1.1\r\nAuthorization: " + scheme + signature + "\r\nX-Pelmar-Seq: " + seq_header +
              "\r\nContent-Length: " + std::to_string(kJoin.size()) + "\r\n\r\n" + kJoin);
    return peer.reply().status;
  };
  // One leading plus sign and surrounding blanks are accepted.
  EXPECT_EQ(status_of("+1"), 200);
  EXPECT_EQ(status_of("  1 "), 200);
  // "2" is well formed but is neither the next number nor the one signed; 18446744073709551616 is
  // 2^64, one more than 64 bits hold.
  for (const std::string bad : {"-1", "+", "", "1.0", "2", "18446744073709551616"})
    EXPECT_EQ(status_of(bad), 401) << bad;
  EXPECT_EQ(status_of("1", true), 401);
  // The scheme name is matched with its capitals, unlike the "CLOSE" value in the next test.
  EXPECT_EQ(status_of("1", false, "pelmarhmac "), 401);
}

TEST(RoomEndpointWire, TheFifthRefusalClosesAndCloseIsHonoured) {
  const Served served = serve();
  Peer peer(served.address);
  // Four refusals leave the connection open without a Connection header; the fifth, sent after the
  // loop, announces the close.
  for (int round = 0; round < 4; ++round) {
    peer.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(find_header(peer.reply().head, "connection"), std::nullopt);
  }
  peer.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(find_header(peer.reply().head, "connection"), "close");
  EXPECT_TRUE(peer.ended());

  Peer closing(served.address);
  const std::string nonce = closing.hello();
  // The request is still served before the connection ends, and the capitals don't matter.
  const Peer::Reply reply = closing.request(nonce, 1, kJoin, "Connection: CLOSE\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(find_header(reply.head, "connection"), "close");
  EXPECT_TRUE(closing.ended());
}

TEST(RoomEndpointWire, SlotsAndTheFirstRequestWindow) {
  RoomEndpointLimits limits;
  limits.pending_slots = 2;
  limits.agent_slots = 1;
  limits.first_request = 500ms;
  const Served served = serve(limits);

  Peer agent(served.address);
  const std::string nonce = agent.hello();
  EXPECT_EQ(agent.request(nonce, 1, kJoin).status, 200);  // holds the one agent slot

  Peer second(served.address);
  const std::string second_nonce = second.hello();
  // The hello and signature are good, so this refusal comes from the lack of an agent slot and
  // carries a proof.
  const Peer::Reply busy = second.request(second_nonce, 1, kJoin);
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, "{\"error\":\"Pelmar is busy with other agents \u2014 try again shortly.\"}");
  EXPECT_EQ(find_header(busy.head, "x-pelmar-proof"), sign_room_response(kBridgeToken, second_nonce, 1, busy.body));

  Peer quiet(served.address);
  Peer quieter(served.address, "127.0.0.2");
  Peer newcomer(served.address, "127.0.0.3");  // no pending slot left: the peer waiting longest gives way
  EXPECT_TRUE(quiet.ended());
  EXPECT_EQ(newcomer.hello().size(), 64U);
  // This peer never sends anything, so the 500 ms window ends it. The 3 s bound stays under the
  // peer's own five-second read limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(quieter.ended());  // the window ends
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A slow operation on the agent doesn't hold up another connection's hello.
  std::thread waiting([&] { agent.request(nonce, 2, R"({"op":"wait","code":"OPEN","member":"m"})"); });
  Peer late(served.address);
  EXPECT_EQ(late.hello().size(), 64U);
  // The thread uses `agent` and `nonce` by reference, so it must finish before they are destroyed.
  waiting.join();
}

// Idle connections, from one address or from several, never keep out an
// agent that connects and signs its request at once.
TEST(RoomEndpointWire, IdlePeersGiveWayToAnAgent) {
  RoomEndpointLimits limits;
  limits.pending_slots = 6;
  limits.pending_per_source = 3;
  limits.pending_idle_grace = 0ms;  // every peer here counts as idle at once
  limits.first_request = 60s;       // so that only making room closes a peer
  struct Case {
    std::string_view what;
    std::vector<const char*> idle_sources;
    std::size_t closed;  // the oldest idle ones, closed to make room
  } cases[] = {
      {"many idle peers from the agent's own address", {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 2},
      {"idle peers from as many addresses as there are slots",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"},
       1},
      {"a few idle peers, with room to spare", {"127.0.0.2", "127.0.0.2"}, 0},
  };
  for (const Case& c : cases) {
    const Served served = serve(limits);  // no peer of an earlier case is still counted
    std::vector<std::unique_ptr<Peer>> idle;
    for (const char* source : c.idle_sources) {
      // Held by pointer because a Peer can be neither copied nor moved.
      idle.push_back(std::make_unique<Peer>(served.address, source));
      ASSERT_TRUE(idle.back()->connected()) << c.what;
      // Answered once the endpoint took the peer in, so the order of age holds; a hello leaves it unauthenticated.
      EXPECT_EQ(idle.back()->hello().size(), 64U) << c.what;
    }
    Peer agent(served.address);
    const std::string nonce = agent.hello();
    EXPECT_EQ(agent.request(nonce, 1, kJoin).status, 200) << c.what;
    // Only the peers expected to be gone are read; ended() on a live one would wait out its five
    // seconds.
    for (std::size_t index = 0; index < c.closed; ++index) {
      EXPECT_TRUE(idle[index]->ended()) << c.what << ": idle peer " << index;
    }
  }
}

}  // namespace
}  // namespace pelmar
