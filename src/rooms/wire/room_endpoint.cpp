/*
 * Serves HTTP requests over loopback TCP and hands the verified ones to the room handlers. One
 * thread runs the event loop, with a coroutine that accepts and one for each connection; handlers
 * may block, so they run on a thread pool and their result comes back to the loop. A connection
 * says hello to get a session nonce, then sends signed requests numbered from 1. The first that
 * verifies moves it from the pending peers to an agent slot. The endpoint is opened first, which
 * fixes its address, and served afterwards.
 */
#include "rooms/wire/room_endpoint.hpp"

// GCC 12 takes the coroutine frames' own operator delete for a mismatch
// with their operator new (a false report on every awaitable).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "rooms/wire/http_framing.hpp"
#include "rooms/wire/room_signatures.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace endpoint_parts {

// Errors arrive as values in a tuple, not as exceptions. The || races below wait for one side to
// finish without an exception, so a failed read ends its race at once instead of waiting for the
// timer.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 8192;
constexpr std::uint64_t kHelloBodyLimit = 1024;
constexpr std::size_t kErrorRepliesBeforeClose = 5;
constexpr std::size_t kDrainLimit = 131072;
constexpr std::chrono::seconds kDrainTime{1};

// A counting pool taken without waiting; a slot goes back when dropped.
class SlotPool {
 public:
  explicit SlotPool(std::size_t size) : free_(static_cast<std::ptrdiff_t>(size)) {}
  class Slot {
   public:
    explicit Slot(SlotPool* pool) : pool_(pool) {}
    // The moved-from slot is left without a pool, so one take gives back one slot however often it
    // is moved.
    Slot(Slot&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (pool_) pool_->free_.fetch_add(1);
    }

   private:
    SlotPool* pool_;
  };
  std::optional<Slot> try_take() {
    std::ptrdiff_t free = free_.load();
    while (free > 0) {
      // A failed exchange reloads `free`, so the loop tries again with the current count and stops
      // at zero; the count can't go negative.
      if (free_.compare_exchange_weak(free, free - 1)) return Slot(this);
    }
    return std::nullopt;
  }

 private:
  std::atomic<std::ptrdiff_t> free_;
};

// The connections that haven't authenticated yet, oldest first; used on the
// event loop only. A newcomer always gets in: when the endpoint holds its
// fill of them, or the newcomer's source address its fill of idle ones
// (waiting past the grace), the one waiting longest there is closed to make
// room. Idle peers so can't keep out an agent that connects and signs its
// request at once, while agents that connect together all get in.
class PendingPeers {
 public:
  // Limits of 0 are raised to 1. Reaching a limit then means that at least one peer matches, so
  // admit has a valid entry to close.
  PendingPeers(std::size_t limit, std::size_t per_source, std::chrono::milliseconds grace)
      : limit_(std::max<std::size_t>(limit, 1)), per_source_(std::max<std::size_t>(per_source, 1)), grace_(grace) {}

  // Removes its peer when dropped, unless that peer was closed to make room.
  class Entry {
   public:
    Entry(PendingPeers* peers, std::uint64_t id) : peers_(peers), id_(id) {}
    Entry(Entry&& other) noexcept : peers_(std::exchange(other.peers_, nullptr)), id_(other.id_) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (peers_) peers_->remove(id_);
    }

   private:
    PendingPeers* peers_;
    std::uint64_t id_;
  };

  // Closes at most one peer for each newcomer. The list is in order of arrival, so the first match
  // has waited longest. The socket is kept by pointer: it must stay in place until the Entry is
  // dropped or the peer is closed here.
  Entry admit(std::string source, tcp::socket& socket) {
    const auto idle_since = Clock::now() - grace_;
    const auto idle_of_source = [&](const Peer& peer) { return peer.source == source && peer.since <= idle_since; };
    if (static_cast<std::size_t>(std::ranges::count_if(peers_, idle_of_source)) >= per_source_) {
      close_peer(std::ranges::find_if(peers_, idle_of_source));
    } else if (peers_.size() >= limit_) {
      close_peer(peers_.begin());
    }
    const std::uint64_t id = ++last_id_;
    peers_.push_back({id, std::move(source), Clock::now(), &socket});
    return Entry(this, id);
  }

 private:
  struct Peer {
    std::uint64_t id;
    std::string source;
    Clock::time_point since;
    tcp::socket* socket;
  };

  // Closing the socket makes the peer's outstanding read or write fail, and its own coroutine then
  // ends. Its Entry still calls remove later, which finds nothing, since ids are not used twice.
  void close_peer(std::list<Peer>::iterator peer) {
    boost::system::error_code ignored;
    peer->socket->close(ignored);
    peers_.erase(peer);
  }
  void remove(std::uint64_t id) {
    const auto found = std::ranges::find(peers_, id, &Peer::id);
    if (found != peers_.end()) peers_.erase(found);
  }

  const std::size_t limit_;
  const std::size_t per_source_;
  const std::chrono::milliseconds grace_;
  std::list<Peer> peers_;
  std::uint64_t last_id_ = 0;
};

bool is_loopback(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  if (address.to_v6().is_v4_mapped()) return address.to_v6().to_bytes()[12] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// "+" then digits, within 64 bits.
std::optional<std::uint64_t> sequence_number(std::string_view text) {
  text = trim_ascii_space(text);
  // The plus may be left out: "+7" and "7" both give 7, while "+" alone is empty and gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. The largest value is
    // 18446744073709551615: after 1844674407370955161 a final 5 passes and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// What write_reply sends. `signed_reply` asks for a proof made with the session nonce and request
// number; `closes` ends the connection once the reply is out.
struct Reply {
  int status = 200;
  std::string body;
  bool signed_reply = false;
  bool closes = false;
};

Reply unsigned_reply(int status, bool closes, std::string body = {}) {
  return {status, std::move(body), false, closes};
}

// A coroutine of its own, not a lambda: its arguments live in its frame.
awaitable<RoomReply> run_operation(RoomEndpoint::Impl& endpoint, std::string body, std::stop_token stop);

std::string error_body(std::string_view text) { return nlohmann::json{{"error", std::string(text)}}.dump(); }

}  // namespace endpoint_parts

using endpoint_parts::is_loopback;
using endpoint_parts::kNoThrow;
using endpoint_parts::PendingPeers;
using endpoint_parts::SlotPool;

struct RoomEndpoint::Impl {
  Impl(std::string token, RoomHandlers handlers, AttemptGuard::Clock clock, RoomEndpointLimits limits)
      : token(std::move(token)),
        handlers(std::move(handlers)),
        guard(std::move(clock)),
        limits(limits),
        pending_peers(limits.pending_slots, limits.pending_per_source, limits.pending_idle_grace),
        agent_slots(limits.agent_slots),
        operations(limits.agent_slots) {}

  // The order matters: with the loop joined, no coroutine can hand the pool new work, and joining
  // the pool then waits for running operations, which still use guard and handlers. The loop isn't
  // joinable when serve was not called, as after a failed open.
  ~Impl() {
    events.stop();
    if (loop.joinable()) loop.join();
    operations.join();
  }

  awaitable<void> accept_connections();
  awaitable<void> serve_connection(tcp::socket socket, std::string source);

  const std::string token;
  const RoomHandlers handlers;
  AttemptGuard guard;
  const RoomEndpointLimits limits;
  PendingPeers pending_peers;
  SlotPool agent_slots;
  // Run by one thread, so pending_peers and the connections need no lock. Declared after
  // pending_peers and agent_slots: coroutine frames still held when it is destroyed give their
  // entries and slots back to objects that still exist.
  asio::io_context events{1};
  tcp::acceptor acceptor{events};
  // A thread per agent slot: an authenticated connection has at most one
  // operation running, so none waits for a thread.
  asio::thread_pool operations;
  std::thread loop;
};

namespace endpoint_parts {

// One connection's state and reads, as the request loop uses them.
class Connection {
 public:
  // The peer is admitted while the connection is being built, which may close an older one. The
  // first-request window starts here and isn't extended by later reads.
  Connection(RoomEndpoint::Impl& endpoint, tcp::socket socket, std::string source)
      : endpoint_(endpoint),
        socket_(std::move(socket)),
        pending_(endpoint.pending_peers.admit(std::move(source), socket_)),
        window_end_(Clock::now() + endpoint.limits.first_request) {}

  awaitable<void> serve();

 private:
  // `ended` is the peer's orderly end of its data; `failed` covers both a passed deadline and a
  // socket error.
  enum class Fill { bytes, ended, failed };

  // A limit, cut to what is left of the first-request window while the
  // connection hasn't authenticated.
  Clock::time_point deadline(std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    // With a limit of 10 s and 4 s of the window left, a pending connection gets 4 s and an
    // authenticated one 10 s.
    return pending_ ? std::min(end, window_end_) : end;
  }

  // Reads once into buffer_, racing a timer; the side that loses is cancelled. The caller must
  // have used up unread_, because it views the buffer that this read overwrites.
  awaitable<Fill> fill(Clock::time_point deadline) {
    // Checked before reading, so that a peer whose bytes are already there can't keep winning the
    // race after the deadline.
    if (Clock::now() >= deadline) co_return Fill::failed;
    asio::steady_timer timer(socket_.get_executor(), deadline);
    auto outcome = co_await (socket_.async_read_some(asio::buffer(buffer_), kNoThrow) || timer.async_wait(kNoThrow));
    if (outcome.index() == 1) co_return Fill::failed;
    const auto [error, size] = std::get<0>(outcome);
    if (error == asio::error::eof) co_return Fill::ended;
    if (error) co_return Fill::failed;
    unread_ = std::string_view(buffer_.data(), size);
    co_return Fill::bytes;
  }

  // True only when the whole reply was written within the limit. `seq` matters for signed replies
  // alone; callers with an unsigned one pass 0.
  awaitable<bool> write_reply(const Reply& reply, std::uint64_t seq) {
    std::string proof;
    if (reply.signed_reply) proof = sign_room_response(endpoint_.token, session_nonce_, seq, reply.body);
    const std::string text = room_reply_text(reply.status, proof, reply.closes, reply.body);
    asio::steady_timer timer(socket_.get_executor(), endpoint_.limits.reply);
    auto outcome = co_await (asio::async_write(socket_, asio::buffer(text), kNoThrow) || timer.async_wait(kNoThrow));
    co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
  }

  // Closing a TCP socket with unread input can reset the connection and lose the reply before the
  // peer has read it. So only the sending side is shut first, and input is read and dropped until
  // the peer closes, 131072 bytes have come or one second has passed in all. buffer_ is
  // overwritten, so no request can be read afterwards.
  awaitable<void> close_after_reply() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto end = Clock::now() + kDrainTime;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
      asio::steady_timer timer(socket_.get_executor(), end);
      auto outcome = co_await (socket_.async_read_some(asio::buffer(buffer_), kNoThrow) || timer.async_wait(kNoThrow));
      if (outcome.index() == 1) break;
      const auto [error, size] = std::get<0>(outcome);
      if (error) break;
      drained += size;
    }
    socket_.close(ignored);
  }

  // The head of the next request; none when the connection just ends.
  awaitable<std::optional<Expected<HttpHead, WireError>>> read_head() {
    HeadReader reader;
    // One deadline for the whole head: sending it a few bytes at a time gains no more time.
    const auto end = deadline(endpoint_.limits.head);
    while (true) {
      // Bytes left from an earlier read are tried first, so a request sent right behind another
      // needs no new read.
      auto step = reader.take(unread_);
      if (!step) co_return Expected<HttpHead, WireError>(Unexpected(step.error()));
      if (*step == HeadReader::Step::head) co_return Expected<HttpHead, WireError>(reader.take_head());
      const Fill filled = co_await fill(end);
      if (filled == Fill::failed) co_return std::nullopt;
      if (filled == Fill::ended) {
        // An end of input may be a plain close or cut a head short; the reader tells which, and
        // only the second gets an error reply.
        if (const auto error = reader.end_of_input()) co_return Expected<HttpHead, WireError>(Unexpected(*error));
        co_return std::nullopt;
      }
    }
  }

  // serve passes a length that was checked against the path's limit, which bounds the reserve.
  // Size 0 returns an empty body without reading.
  awaitable<std::optional<std::string>> read_body(std::uint64_t size) {
    std::string body;
    body.reserve(size);
    const auto end = deadline(endpoint_.limits.body);
    while (body.size() < size) {
      if (unread_.empty() && co_await fill(end) != Fill::bytes) co_return std::nullopt;
      const std::size_t taken = std::min<std::size_t>(unread_.size(), size - body.size());
      body.append(unread_.data(), taken);
      // Bytes past the body stay for the next request: with 100 unread and 60 wanted, 40 remain.
      unread_.remove_prefix(taken);
    }
    co_return body;
  }

  // Allowed once per connection: a second hello finds the nonce set and is refused, which also
  // closes. The connection stays pending afterwards, as a hello doesn't show that the agent holds
  // the token.
  Reply hello(std::string_view body) {
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    // The order of these tests matters: text that doesn't parse gives a value that is no object,
    // and reading "cn" from a const object without that key is undefined.
    const bool good = !session_nonce_.empty() ? false
                                              : value.is_object() && value.contains("cn") && value["cn"].is_string() &&
                                                    is_hex64(value["cn"].get_ref<const std::string&>());
    if (!good) return unsigned_reply(400, true, error_body("bad hello"));
    session_nonce_ = random_hex_token();
    // Signed over both nonces, so the agent can check that this end holds the token, and a proof
    // from an earlier hello doesn't fit a new nonce.
    const std::string proof =
        sign_hello_proof(endpoint_.token, value["cn"].get_ref<const std::string&>(), session_nonce_);
    return unsigned_reply(200, false, nlohmann::json{{"proof", proof}, {"sn", session_nonce_}}.dump());
  }

  // The room request's reply, and the number it is signed with.
  awaitable<Reply> room_request(const HttpHead& head, const std::string& body, std::uint64_t& seq) {
    std::string signature;
    if (const auto authorization = find_header(head, "authorization");
        authorization && authorization->size() >= 11 && authorization->starts_with("PelmarHMAC ")) {
      // "PelmarHMAC " is 11 characters, so the signature starts at 11. A missing header or another
      // scheme leaves it empty, for the comparison below to refuse.
      signature = std::string(trim_ascii_space(authorization->substr(11)));
    }
    const auto header = find_header(head, "x-pelmar-seq");
    const std::optional<std::uint64_t> number = header ? sequence_number(*header) : std::nullopt;
    // Exactly the next number is taken: 1 first, then 2. A repeated or skipped number is refused,
    // as is a request before hello.
    if (!number || session_nonce_.empty() || *number != last_seq_ + 1) co_return unsigned_reply(401, true);
    // The comparison's time must not tell how much of a guessed signature was right.
    if (!constant_time_eq(sign_room_request(endpoint_.token, session_nonce_, *number, body), signature)) {
      co_return unsigned_reply(401, true);
    }
    // Set before the slot is taken, so that the busy reply can be signed with this number too.
    seq = *number;
    // Runs once, for the first verified request. Dropping the pending entry lifts the
    // first-request window and means the connection can no longer be closed to make room for a
    // newcomer.
    if (pending_) {
      std::optional<SlotPool::Slot> slot = endpoint_.agent_slots.try_take();
      if (!slot) co_return Reply{400, error_body(kRoomsBusy), true, true};
      agent_slot_.emplace(std::move(*slot));
      pending_.reset();
    }
    last_seq_ = *number;
    const RoomReply reply = co_await run_watching_peer(body);
    co_return Reply{reply.status, reply.value.is_null() ? std::string() : reply.value.dump(), true, false};
  }

  // Runs the operation on the pool while watching the connection: a peer
  // that closes its end (the agent's call was cancelled) stops the operation,
  // which then leaves unread what it waited for. The watch outlives neither
  // the operation nor, through `done`, the connection.
  awaitable<RoomReply> run_watching_peer(const std::string& body) {
    struct Watch {
      std::stop_source stop;
      bool done = false;  // on the event loop only
    };
    // Shared because the handler can run after this coroutine has moved on: cancel doesn't recall
    // a wait that has already completed and is queued. `done` is therefore tested before anything
    // is reached through `this`.
    auto watch = std::make_shared<Watch>();
    socket_.async_wait(tcp::socket::wait_read, [watch, this](boost::system::error_code error) {
      if (error || watch->done) return;
      boost::system::error_code ignored;
      // Readable with nothing to read: the peer closed or reset its end.
      if (socket_.available(ignored) == 0) watch->stop.request_stop();
    });
    // The operation gets its own copy of the body and runs on a pool thread. This coroutine
    // resumes on the event loop, so `done` and the socket are touched only there.
    RoomReply reply = co_await asio::co_spawn(
        endpoint_.operations, run_operation(endpoint_, body, watch->stop.get_token()), asio::use_awaitable);
    watch->done = true;
    boost::system::error_code ignored;
    // Ends the watch; no read or write is running on the socket now, so nothing else is cut off.
    socket_.cancel(ignored);
    co_return reply;
  }

  awaitable<Reply> answer(const HttpHead& head, const std::string& body, std::uint64_t& seq) {
    const RequestLine line = split_request_line(head.first_line);
    if (line.method != "POST" || (line.path != "/rooms/hello" && line.path != "/rooms")) {
      co_return unsigned_reply(404, false);
    }
    // Browsers add Origin to POST requests, so this turns web pages away before a hello or a
    // signature is looked at.
    if (find_header(head, "origin")) co_return unsigned_reply(403, false);
    if (line.path == "/rooms/hello") co_return hello(body);
    co_return co_await room_request(head, body, seq);
  }

  RoomEndpoint::Impl& endpoint_;
  // Declared before pending_, whose entry points at it: members are destroyed in reverse order, so
  // the entry goes first.
  tcp::socket socket_;
  std::optional<PendingPeers::Entry> pending_;
  // Held from the first verified request until the connection ends, also between requests.
  std::optional<SlotPool::Slot> agent_slot_;
  const Clock::time_point window_end_;
  std::array<char, kReadBuffer> buffer_{};
  // A view into buffer_, valid until the next read.
  std::string_view unread_;
  // Empty until hello succeeds, which is also how both request kinds tell whether it has.
  std::string session_nonce_;
  std::uint64_t last_seq_ = 0;
  std::size_t error_replies_ = 0;
};

awaitable<void> Connection::serve() {
  while (true) {
    // The idle limit covers only the wait for a request's first bytes; the head and the body then
    // have limits of their own.
    if (unread_.empty() && co_await fill(deadline(endpoint_.limits.idle)) != Fill::bytes) co_return;
    auto head = co_await read_head();
    if (!head) co_return;
    if (!*head) {
      const WireError error = head->error();
      const bool too_big = error == WireError::line_too_long || error == WireError::head_too_large ||
                           error == WireError::too_many_headers;
      co_await write_reply(unsigned_reply(too_big ? 431 : 400, true), 0);
      co_await close_after_reply();
      co_return;
    }
    const auto connection = find_header(**head, "connection");
    const bool close_requested = connection && equals_ignoring_ascii_case(*connection, "close");
    const RequestLine line = split_request_line((*head)->first_line);
    // The limit is chosen from the path before any body is read, so an oversized body is refused
    // on its declared length.
    const auto length = body_length(**head, line.path == "/rooms/hello" ? kHelloBodyLimit : kRoomBodyLimit);
    if (!length) {
      // Both refusals close: the body is left unread, so where the next head starts isn't known.
      const Reply refused = length.error() == WireError::too_large
                                ? unsigned_reply(413, true, error_body(kRoomRequestTooLarge))
                                : unsigned_reply(400, true);
      co_await write_reply(refused, 0);
      co_await close_after_reply();
      co_return;
    }
    const std::optional<std::string> body = co_await read_body(*length);
    if (!body) co_return;
    std::uint64_t seq = 0;
    Reply reply = co_await answer(**head, *body, seq);
    if (reply.status != 200) ++error_replies_;
    // Errors are counted over the whole connection and successes don't reset them: the fifth reply
    // other than 200 closes it, even when good ones came between.
    reply.closes = reply.closes || close_requested || error_replies_ >= kErrorRepliesBeforeClose;
    if (!co_await write_reply(reply, seq)) co_return;
    if (reply.closes) {
      co_await close_after_reply();
      co_return;
    }
  }
}

}  // namespace endpoint_parts

awaitable<RoomReply> endpoint_parts::run_operation(RoomEndpoint::Impl& endpoint, std::string body,
                                                   std::stop_token stop) {
  // This may block its thread for as long as the handler waits; on the event loop it would hold up
  // the other connections.
  co_return dispatch_room_request(body, endpoint.guard, endpoint.handlers, std::move(stop));
}

awaitable<void> RoomEndpoint::Impl::serve_connection(tcp::socket socket, std::string source) {
  // Lives in this coroutine's frame, so its address stays fixed for the pending list, and its
  // entry and slot go back however serve ends.
  endpoint_parts::Connection connection(*this, std::move(socket), std::move(source));
  co_await connection.serve();
}

awaitable<void> RoomEndpoint::Impl::accept_connections() {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    // Aborted means the acceptor was cancelled or closed, which ends accepting; after another
    // error the loop goes on to the next accept.
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    if (peer_error || !is_loopback(peer)) continue;
    // Spawned, not awaited, so a slow connection doesn't delay the next accept.
    asio::co_spawn(events, serve_connection(std::move(socket), peer.address().to_string()), asio::detached);
  }
}

RoomEndpoint::RoomEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying impl_ needs the complete Impl.
RoomEndpoint::~RoomEndpoint() = default;

Expected<std::unique_ptr<RoomEndpoint>, std::string> RoomEndpoint::open(std::string token, RoomHandlers handlers,
                                                                        AttemptGuard::Clock clock,
                                                                        RoomEndpointLimits limits) {
  auto impl = std::make_unique<Impl>(std::move(token), std::move(handlers), std::move(clock), limits);
  boost::system::error_code error;
  // Port 0 lets the system pick a free port, which address() reports afterwards.
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(where.protocol(), error);
  if (!error) impl->acceptor.bind(where, error);
  // From here the system queues incoming connections, though none is answered until serve. The
  // caller can publish the address in between.
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Unexpected(error.message());
  return std::unique_ptr<RoomEndpoint>(new RoomEndpoint(std::move(impl)));
}

std::string RoomEndpoint::address() const {
  boost::system::error_code error;
  const tcp::endpoint local = impl_->acceptor.local_endpoint(error);
  return local.address().to_string() + ":" + std::to_string(local.port());
}

// Call once: assigning over a running thread would end the program. The accept coroutine is queued
// before the thread starts, as run returns at once when it has no work.
void RoomEndpoint::serve() {
  asio::co_spawn(impl_->events, impl_->accept_connections(), asio::detached);
  impl_->loop = std::thread([impl = impl_.get()] { impl->events.run(); });
}

}  // namespace pelmar
