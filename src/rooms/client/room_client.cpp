/*
 * Sends signed requests to the endpoint that agent-bridge.json names and checks that each answer
 * is signed in turn. room_client_request reads the bridge file afresh, takes an idle session or
 * opens one with a hello, writes head and body, and reads the reply before one shared deadline. A
 * session is one connection plus the nonce and sequence number that go into each signature, so one
 * call uses it at a time. It returns to the idle list only after a reply whose proof fits;
 * otherwise it's dropped and its socket closes.
 */
#include "rooms/client/room_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "helpers/unique_fd.hpp"
#include "records/record_io.hpp"
#include "records/room_records.hpp"
#include "rooms/client/room_reply.hpp"
#include "rooms/wire/http_framing.hpp"
#include "rooms/wire/room_signatures.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadBuffer = 1024;
// How often a call waiting on the endpoint looks whether it was stopped.
constexpr std::chrono::milliseconds kStopLooks{100};
// Both limits are for the reply body. The hello's is small because the peer hasn't proved itself
// yet.
constexpr std::uint64_t kHelloReplyLimit = 1024;
constexpr std::uint64_t kRoomReplyLimit = 1048576;
// The bridge file holds a URL, a token and a pid; anything far larger isn't one.
constexpr std::size_t kBridgeFileLimit = 4096;

// A regular file of this user, opened where it stands: a named pipe is
// never waited on, and a symlink or another user's file (someone else
// naming the port that gets the hello) is refused.
std::optional<std::string> read_bridge_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat info {};
  // Checks the opened descriptor and not the path, so the file examined is the very one that gets
  // read.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  // The extra byte tells a full file from one that is too long: 4096 bytes pass, while 4097 fill
  // the buffer and are refused below.
  std::string text(kBridgeFileLimit + 1, '\0');
  std::size_t filled = 0;
  // One read may return less than asked for, so it repeats until end of file or a full buffer; a
  // signal merely restarts the read.
  while (filled < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kBridgeFileLimit) return std::nullopt;
  text.resize(filled);
  return text;
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  // Five digits at most keep the value at 99999 or below, so from_chars can't overflow and needs
  // no check. "65536" passes here and fails the range test; "+80" and "80/x" fail here.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" with a 127.x address, or "[::1]:port"; nothing after.
std::optional<AcceptedBridge> loopback_address(std::string_view rest) {
  AcceptedBridge bridge;
  std::string_view port;
  if (rest.starts_with('[')) {
    // For "[::1]:8080" the match is at 4, which gives the host "::1" from 1 to 3 and the port
    // "8080" from 6 on.
    const std::size_t close = rest.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    bridge.host = std::string(rest.substr(1, close - 1));
    port = rest.substr(close + 2);
  } else {
    // The last colon splits, so "::1:80" gives the host "::1", which is refused further down for
    // its missing brackets.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    bridge.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  }
  const auto number = port_of(port);
  if (!number) return std::nullopt;
  boost::system::error_code error;
  // Parses numeric addresses only and looks up no names, so "localhost" is an error here.
  const asio::ip::address address = asio::ip::make_address(bridge.host, error);
  if (error) return std::nullopt;
  // Dotted decimal only: inet_pton's IPv4 form already refuses short forms like 127.1.
  if (address.is_v4() && (rest.starts_with('[') || address.to_v4().to_bytes()[0] != 127)) return std::nullopt;
  if (address.is_v6() && (!rest.starts_with('[') || address.to_v6() != asio::ip::address_v6::loopback())) {
    return std::nullopt;
  }
  bridge.port = *number;
  // The address is kept exactly as written; the hello uses it, and idle sessions are matched
  // against it.
  bridge.address = std::string(rest);
  return bridge;
}

}  // namespace

// Any failure, from a missing file to an empty token, gives the same empty result. The file is
// read on each call, so a new port or token takes effect with the next request.
std::optional<AcceptedBridge> read_agent_bridge(const std::filesystem::path& data_dir) {
  const auto text = read_bridge_file(data_dir / "agent-bridge.json");
  if (!text) return std::nullopt;
  auto record = record::read_text<Bridge>(*text);
  if (!record || record->token.empty()) return std::nullopt;
  constexpr std::string_view kScheme = "http://";
  if (!std::string_view(record->url).starts_with(kScheme)) return std::nullopt;
  auto bridge = loopback_address(std::string_view(record->url).substr(kScheme.size()));
  if (!bridge) return std::nullopt;
  bridge->token = std::move(record->token);
  return bridge;
}

// One connection with its authenticated session. Each step runs the
// session's own small event loop until its deadline, so a step that runs
// out is abandoned with the connection.
struct RoomSession {
  asio::io_context io;
  tcp::socket socket{io};
  std::string address;
  // The token this session was opened with; take_idle drops the session once the bridge file holds
  // another.
  std::string token;
  std::string nonce;
  // Raised before each request, so the first one carries 1. Reusing a session continues the count.
  std::uint64_t last_seq = 0;
  bool close = false;
  Clock::time_point idle_since;
  // Bytes received but not yet taken by a reply reader. They belong to the connection and outlast
  // a single read.
  std::string unread;

  enum class Outcome { done, failed, timed_out, stopped };
  // Set by the call that uses the session: a stopped call closes it, which
  // tells the endpoint that nobody waits for the operation any more.
  std::stop_token stop;

  template <class Start>
  Outcome run_until(Clock::time_point deadline, Start start) {
    bool finished = false;
    boost::system::error_code failure;
    // An io_context that has run out of work stays stopped until restarted; without this the next
    // step would return at once.
    io.restart();
    // Connect passes only an error and write also a byte count, so the handler accepts and ignores
    // further arguments.
    start([&](boost::system::error_code error, auto&&...) {
      finished = true;
      failure = error;
    });
    // Waits in slices so that a stop is noticed within about 100 ms: with 250 ms left, the slices
    // are 100, 100 and 50.
    while (!finished && !stop.stop_requested() && Clock::now() < deadline) {
      io.run_until(std::min(deadline, Clock::now() + kStopLooks));
    }
    if (!finished) {
      boost::system::error_code ignored;
      // Closing cancels the pending operation, and running the loop dry lets its handler finish.
      // Both are needed before returning, because the handler refers to locals here and to the
      // caller's buffer.
      socket.close(ignored);
      io.restart();
      io.run();
      return stop.stop_requested() ? Outcome::stopped : Outcome::timed_out;
    }
    return failure ? Outcome::failed : Outcome::done;
  }

  // After a stop, only what has already arrived: a reply sent before the
  // stop is still read whole.
  Outcome fill(Clock::time_point deadline) {
    std::array<char, kReadBuffer> buffer;
    if (stop.stop_requested()) {
      boost::system::error_code error;
      // Reads only when bytes are waiting, so read_some can't block. With 3000 bytes there,
      // successive calls take 1024, 1024 and 952; once nothing is left, the session closes as
      // stopped.
      const std::size_t ready = socket.available(error);
      const std::size_t got = error || ready == 0 ? 0 : socket.read_some(asio::buffer(buffer), error);
      if (error || got == 0) {
        socket.close(error);
        return Outcome::stopped;
      }
      unread.append(buffer.data(), got);
      return Outcome::done;
    }
    std::size_t got = 0;
    const Outcome outcome = run_until(deadline, [&](auto done) {
      socket.async_read_some(asio::buffer(buffer), [&, done](boost::system::error_code error, std::size_t count) {
        got = count;
        done(error);
      });
    });
    if (outcome == Outcome::done && got == 0) return Outcome::failed;
    unread.append(buffer.data(), got);
    return outcome;
  }

  Outcome write(std::string_view text, Clock::time_point deadline) {
    return run_until(deadline, [&](auto done) { asio::async_write(socket, asio::buffer(text), done); });
  }
};

namespace {

using Exchange = Expected<EndpointReply, RoomSession::Outcome>;

// Tries the bytes at hand before it waits for more. The deadline is a fixed point in time, so a
// peer that sends slowly can't stretch it.
Exchange read_reply(RoomSession& session, std::uint64_t body_limit, Clock::time_point deadline) {
  EndpointReplyReader reader(body_limit);
  while (true) {
    const auto step = reader.take(session.unread);
    if (step == EndpointReplyReader::Step::reply) return reader.take_reply();
    if (step == EndpointReplyReader::Step::failed) return Unexpected(RoomSession::Outcome::failed);
    if (const auto filled = session.fill(deadline); filled != RoomSession::Outcome::done) return Unexpected(filled);
  }
}

// Writes the texts in order and then reads, all against the one deadline. The first step that
// isn't done ends the exchange with its outcome.
Exchange exchange(RoomSession& session, std::initializer_list<std::string_view> texts, std::uint64_t body_limit,
                  Clock::time_point deadline) {
  for (const std::string_view text : texts) {
    if (const auto written = session.write(text, deadline); written != RoomSession::Outcome::done) {
      return Unexpected(written);
    }
  }
  return read_reply(session, body_limit, deadline);
}

// A body that isn't JSON parses to a discarded value, which is no object, so it ends here as a
// missing member.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Returns null for any failure. The hello sends a fresh nonce and not the token; the peer must
// answer with a proof made from the token and both nonces, so a stranger on the port is refused
// before any request goes out.
std::unique_ptr<RoomSession> open_room_session(const AcceptedBridge& bridge, const RoomClientLimits& limits) {
  auto session = std::make_unique<RoomSession>();
  boost::system::error_code error;
  const tcp::endpoint target(asio::ip::make_address(bridge.host, error), bridge.port);
  if (error) return nullptr;
  // Connecting and the hello have a limit each, so a slow connect doesn't use up the hello's time.
  const auto connected = session->run_until(Clock::now() + limits.connect,
                                            [&](auto done) { session->socket.async_connect(target, done); });
  if (connected != RoomSession::Outcome::done) return nullptr;
  // A request goes out as head and body in two writes; without this the
  // body waits for the peer's delayed acknowledgement of the head.
  session->socket.set_option(tcp::no_delay(true), error);
  const std::string client_nonce = random_hex_token();
  const std::string body = nlohmann::json{{"cn", client_nonce}}.dump();
  const std::string hello = hello_request_text(bridge.address, body);
  auto reply = exchange(*session, {hello}, kHelloReplyLimit, Clock::now() + limits.hello);
  if (!reply || reply->status != 200) return nullptr;
  const auto value = nlohmann::json::parse(reply->body, nullptr, false);
  const auto nonce = text_member(value, "sn");
  const auto proof = text_member(value, "proof");
  if (!nonce || !proof || !is_hex64(*nonce)) return nullptr;
  if (!constant_time_eq(*proof, sign_hello_proof(bridge.token, client_nonce, *nonce))) return nullptr;
  session->address = bridge.address;
  session->token = bridge.token;
  session->nonce = *nonce;
  return session;
}

// Leaves the endpoint time to answer beyond the wait asked for, but never more than request_cap,
// however long the wait.
std::chrono::milliseconds request_limit(std::chrono::seconds wait, const RoomClientLimits& limits) {
  return std::min(std::chrono::duration_cast<std::chrono::milliseconds>(wait) + limits.request_beyond_wait,
                  limits.request_cap);
}

bool says_close(const HttpHead& head) {
  const auto value = find_header(head, "connection");
  return value && equals_ignoring_ascii_case(trim_ascii_space(*value), "close");
}

}  // namespace

// An empty clock falls back to the steady clock. The clock only serves the age of idle sessions;
// deadlines use the steady clock directly.
RoomClient::RoomClient(std::filesystem::path data_dir, Clock clock, RoomClientLimits limits)
    : data_dir_(std::move(data_dir)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      limits_(limits) {}

// Defined here because destroying the idle list needs the complete RoomSession, which only this
// file has.
RoomClient::~RoomClient() = default;

std::optional<std::string> RoomClient::member_of(std::string_view code) const {
  std::lock_guard lock(members_mutex_);
  const auto found = members_.find(code);
  if (found == members_.end()) return std::nullopt;
  return found->second;
}

void RoomClient::remember_member(std::string code, std::string member) {
  std::lock_guard lock(members_mutex_);
  members_.insert_or_assign(std::move(code), std::move(member));
}

void RoomClient::forget_member(std::string_view code) {
  std::lock_guard lock(members_mutex_);
  if (const auto found = members_.find(code); found != members_.end()) members_.erase(found);
}

// Appends to what is already kept for the room, so several calls add up in order. Anything but a
// non-empty array is ignored and creates no entry.
void RoomClient::keep_unread(const std::string& code, const nlohmann::json& messages) {
  if (!messages.is_array() || messages.empty()) return;
  const std::lock_guard lock(members_mutex_);
  nlohmann::json& kept = kept_unread_[code];
  if (!kept.is_array()) kept = nlohmann::json::array();
  for (const nlohmann::json& message : messages) kept.push_back(message);
}

// Hands the messages over and erases the entry, so they are given out once; a second call gets an
// empty array.
nlohmann::json RoomClient::take_kept_unread(std::string_view code) {
  const std::lock_guard lock(members_mutex_);
  const auto found = kept_unread_.find(code);
  if (found == kept_unread_.end()) return nlohmann::json::array();
  nlohmann::json kept = std::move(found->second);
  kept_unread_.erase(found);
  return kept;
}

std::unique_ptr<RoomSession> RoomClient::take_idle(const AcceptedBridge& bridge) {
  const auto now = clock_();
  std::lock_guard lock(idle_mutex_);
  // Clears the whole list before choosing: sessions for another address or token, and those idle
  // for kIdleKept, are destroyed and their sockets close.
  std::erase_if(idle_, [&](const std::unique_ptr<RoomSession>& session) {
    return session->address != bridge.address || !constant_time_eq(session->token, bridge.token) ||
           std::chrono::duration_cast<std::chrono::seconds>(now - session->idle_since) >= kIdleKept;
  });
  if (idle_.empty()) return nullptr;
  // Takes the session put back last, the one that has been idle for the shortest time.
  auto session = std::move(idle_.back());
  idle_.pop_back();
  return session;
}

void RoomClient::put_back(std::unique_ptr<RoomSession> session) {
  session->idle_since = clock_();
  std::lock_guard lock(idle_mutex_);
  // A session that doesn't fit, or whose peer announced a close, is destroyed when this returns.
  if (idle_.size() < kIdleSessions && !session->close) idle_.push_back(std::move(session));
}

std::size_t RoomClient::idle_count() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

Expected<nlohmann::json, std::string> room_client_request(RoomClient& client, const RoomRequest& request,
                                                          std::string_view code, std::chrono::seconds wait,
                                                          std::stop_token stop) {
  const auto open_pelmar = [] { return Unexpected(std::string(kOpenPelmarForRooms)); };
  const auto bridge = read_agent_bridge(client.data_dir());
  if (!bridge) return open_pelmar();
  // Serialized once: the signature and the head's length cover exactly the bytes that are sent.
  const std::string body = serialize_room_request(request);
  std::unique_ptr<RoomSession> session = client.take_idle(*bridge);
  if (!session) {
    session = open_room_session(*bridge, client.limits());
    client.count_opened();
  }
  if (!session) return open_pelmar();

  // Set once the session is open, so the opening is bounded by its own limits and the stop applies
  // to the exchange.
  session->stop = std::move(stop);
  const std::uint64_t seq = ++session->last_seq;
  const std::string signature = sign_room_request(bridge->token, session->nonce, seq, body);
  const std::string head = room_request_head(signature, seq, body.size());
  const auto reply =
      exchange(*session, {head, body}, kRoomReplyLimit, Clock::now() + request_limit(wait, client.limits()));
  // The session isn't put back on these paths, as its connection may hold half a reply. A timeout
  // and a stop get their own messages because Pelmar was reached; other failures ask to open it.
  if (!reply) {
    if (reply.error() == RoomSession::Outcome::timed_out) return Unexpected(std::string(kPelmarStillAnswering));
    if (reply.error() == RoomSession::Outcome::stopped) return Unexpected(std::string(kRoomCallStopped));
    return open_pelmar();
  }
  if (reply->status == 401) return open_pelmar();
  // A missing header becomes an empty proof, which fails the comparison. The proof covers the
  // sequence number, so the reply to an earlier request isn't accepted for this one.
  const std::string proof(find_header(reply->head, "x-pelmar-proof").value_or(""));
  if (!constant_time_eq(proof, sign_room_response(bridge->token, session->nonce, seq, reply->body))) {
    return open_pelmar();
  }
  session->close = says_close(reply->head);
  // Clears the stop so that an idle session doesn't hold on to a finished call's state.
  session->stop = {};
  // Done before the answer is judged: a refusal inside a proven reply says nothing against the
  // connection.
  client.put_back(std::move(session));

  auto answer = endpoint_reply_answer(*reply);
  // The endpoint no longer knows the remembered member, so the entry for this room goes and later
  // calls don't find it.
  if (!answer && answer.error() == "unknown member") {
    client.forget_member(code);
    return Unexpected(std::string(kPelmarRestarted));
  }
  return answer;
}

}  // namespace pelmar
