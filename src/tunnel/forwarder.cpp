#include "tunnel/forwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
// Declares ssh_send_keepalive, which clients may send too.
#include <libssh/server.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace pelmar {

struct Forwarder::Control {
  UniqueFd wake{-1};  // eventfd: the owner's stop request
  std::atomic<bool> stop{false};
  std::promise<void> listener_closed;  // set once, by the forwarding thread
  std::promise<void> finished;         // set once the thread is done with libssh
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kBufferBytes = 8192;
constexpr milliseconds kLongestWait{1000};
constexpr auto kStopWait = std::chrono::seconds(5);
// How long dropping a handle waits for the forwarded conversations to end.
// They usually end within milliseconds of their clients closing; a thread
// still busy with libssh when the process exits would crash it.
constexpr auto kConversationGrace = std::chrono::seconds(2);

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The listener is bound to 127.0.0.1, so this holds by construction; the
// check keeps it so should the binding ever change.
bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
    return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
  }
  return false;
}

// One forwarded local connection and its channel. `to_channel` holds bytes
// read locally and not yet taken by the channel; `to_local` the reverse.
struct Conversation {
  UniqueFd local{-1};
  SshChannelPtr channel;
  std::string to_channel;
  std::string to_local;
  bool local_ended = false;    // the local client sent end of data
  bool channel_ended = false;  // the database side sent end of data
  bool eof_sent = false;       // the channel's writing half is shut
  bool local_shut = false;     // the local socket's writing half is shut
  bool failed = false;

  bool done() const { return failed || (eof_sent && local_shut); }
  bool wants_local_input() const { return !local_ended && to_channel.size() < kBufferBytes; }
};

// An accepted connection whose channel the server has not answered yet.
struct PendingChannel {
  UniqueFd local;
  SshChannelPtr channel;
};

class ForwardLoop {
 public:
  ForwardLoop(std::shared_ptr<Forwarder::Control> control, UniqueFd listener, SshConnection ssh, SshEventPtr event,
              ForwardTarget target, KeepAlive keep_alive)
      : control_(std::move(control)),
        listener_(std::move(listener)),
        ssh_socket_(std::move(ssh.socket)),
        session_(std::move(ssh.session)),
        event_(std::move(event)),
        target_(std::move(target)),
        keep_alive_(keep_alive),
        last_keepalive_(Clock::now()) {}

  ~ForwardLoop() {
    close_listener();
    end_session();
  }

  void run() {
    bool progress = false;
    while (listener_.valid() || pending_ || !conversations_.empty()) {
      wait_for_events(progress ? milliseconds(0) : tick());
      progress = false;
      if (control_->stop.load()) close_listener();
      if (session_) pump_session();
      if (session_) check_keep_alive();
      if (pending_) progress |= advance_pending();
      if (accept_ready_) progress |= accept_one();
      for (std::size_t index = 0; index < conversations_.size(); ++index) {
        const short events = index < local_events_.size() ? local_events_[index] : 0;  // newcomers: none yet
        progress |= copy(conversations_[index], events);
      }
      std::erase_if(conversations_, [](const Conversation& conversation) { return conversation.done(); });
    }
  }

 private:
  milliseconds tick() const {
    return std::clamp(std::chrono::duration_cast<milliseconds>(keep_alive_.interval / 4), milliseconds(20),
                      kLongestWait);
  }

  void wait_for_events(milliseconds timeout) {
    std::vector<pollfd> polled;
    polled.push_back({control_->wake.get(), POLLIN, 0});
    const bool listen = listener_.valid() && !pending_;
    if (listen) polled.push_back({listener_.get(), POLLIN, 0});
    const std::size_t session_index = polled.size();
    if (session_) {
      const short events = (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) ? (POLLIN | POLLOUT) : POLLIN;
      polled.push_back({ssh_get_fd(session_.get()), events, 0});
    }
    const std::size_t first_local = polled.size();
    for (const Conversation& conversation : conversations_) {
      short events = 0;
      if (conversation.wants_local_input()) events |= POLLIN;
      if (!conversation.to_local.empty()) events |= POLLOUT;
      // A socket with nothing to wait for is left out (fd -1), or a reported
      // hang-up would wake the loop over and over.
      polled.push_back({events != 0 ? conversation.local.get() : -1, events, 0});
    }
    if (::poll(polled.data(), polled.size(), static_cast<int>(timeout.count())) < 0) {
      for (pollfd& entry : polled) entry.revents = 0;
    }
    if (polled[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(control_->wake.get(), &count, sizeof(count));
    }
    accept_ready_ = listen && polled[1].revents != 0;
    session_ready_ = session_ && polled[session_index].revents != 0;
    local_events_.assign(conversations_.size(), 0);
    for (std::size_t index = 0; index < conversations_.size(); ++index) {
      local_events_[index] = polled[first_local + index].revents;
    }
  }

  void close_listener() {
    if (!listener_.valid()) return;
    listener_.close();
    pending_.reset();
    control_->listener_closed.set_value();
  }

  bool session_alive() const {
    return ssh_is_connected(session_.get()) != 0 &&
           (ssh_get_status(session_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  // Lets libssh read and answer what the server sent (keep-alive replies,
  // window adjustments, channel answers) and send what it queued.
  void pump_session() {
    if (session_ready_) ssh_event_dopoll(event_.get(), 0);
    if (!session_alive()) end_session();
  }

  // The server counts as answering when the kernel received data from it
  // after the last keep-alive went out; libssh itself may have consumed
  // that data while pumping a channel, so its socket is asked directly.
  void check_keep_alive() {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(ssh_get_fd(session_.get()), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
    const auto now = Clock::now();
    const milliseconds silence(info.tcpi_last_data_recv);
    const auto since_keepalive = std::chrono::duration_cast<milliseconds>(now - last_keepalive_);
    if (unanswered_ > 0 && silence < since_keepalive) unanswered_ = 0;
    if (silence < keep_alive_.interval || since_keepalive < keep_alive_.interval) return;
    if (unanswered_ >= keep_alive_.max_unanswered) {
      end_session();
      return;
    }
    // A reply still outstanding is collected by the first call; the second
    // then sends (or keeps waiting while the reply is outstanding).
    ssh_send_keepalive(session_.get());
    ssh_send_keepalive(session_.get());
    ++unanswered_;
    last_keepalive_ = now;
  }

  // Channels belong to the session, so every conversation goes first.
  void end_session() {
    conversations_.clear();
    pending_.reset();
    if (!session_) return;
    ssh_event_remove_session(event_.get(), session_.get());
    if (session_alive()) ssh_disconnect(session_.get());
    session_.reset();
    ssh_socket_.close();
  }

  bool accept_one() {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    UniqueFd local(
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!local.valid()) {
      if (!would_block(errno) && errno != ECONNABORTED) close_listener();
      return false;
    }
    if (!session_ || !is_loopback_peer(peer)) return true;  // closed at once
    SshChannelPtr channel(ssh_channel_new(session_.get()));
    if (!channel) return true;
    pending_.emplace(PendingChannel{std::move(local), std::move(channel)});
    advance_pending();
    return true;
  }

  bool advance_pending() {
    const int status =
        ssh_channel_open_forward(pending_->channel.get(), target_.host.c_str(), target_.port, "127.0.0.1", 0);
    if (status == SSH_AGAIN) return false;
    if (status == SSH_OK) {
      Conversation conversation;
      conversation.local = std::move(pending_->local);
      conversation.channel = std::move(pending_->channel);
      conversations_.push_back(std::move(conversation));
    }
    pending_.reset();
    return true;
  }

  // Moves what can be moved without waiting; answers whether anything did.
  bool copy(Conversation& conversation, short local_events) {
    bool progress = false;
    std::array<char, kBufferBytes> buffer;
    if (conversation.wants_local_input() && (local_events & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t count =
          ::recv(conversation.local.get(), buffer.data(), kBufferBytes - conversation.to_channel.size(), 0);
      if (count > 0) conversation.to_channel.append(buffer.data(), static_cast<std::size_t>(count));
      if (count == 0) conversation.local_ended = true;
      if (count < 0 && !would_block(errno)) conversation.failed = true;
      progress |= count >= 0;
    }
    progress |= write_to_channel(conversation);
    progress |= read_from_channel(conversation, buffer);
    progress |= write_to_local(conversation);
    return progress;
  }

  static bool write_to_channel(Conversation& conversation) {
    bool progress = false;
    if (!conversation.failed && !conversation.to_channel.empty()) {
      const int written = ssh_channel_write(conversation.channel.get(), conversation.to_channel.data(),
                                            static_cast<std::uint32_t>(conversation.to_channel.size()));
      if (written < 0) conversation.failed = true;
      if (written > 0) conversation.to_channel.erase(0, static_cast<std::size_t>(written));
      progress = written > 0;
    }
    if (!conversation.failed && conversation.local_ended && conversation.to_channel.empty() && !conversation.eof_sent) {
      if (ssh_channel_send_eof(conversation.channel.get()) != SSH_OK) conversation.failed = true;
      conversation.eof_sent = true;
      progress = true;
    }
    return progress;
  }

  static bool read_from_channel(Conversation& conversation, std::array<char, kBufferBytes>& buffer) {
    bool progress = false;
    while (!conversation.failed && !conversation.channel_ended && conversation.to_local.size() < kBufferBytes) {
      const int count =
          ssh_channel_read_nonblocking(conversation.channel.get(), buffer.data(),
                                       static_cast<std::uint32_t>(kBufferBytes - conversation.to_local.size()), 0);
      if (count > 0) {
        conversation.to_local.append(buffer.data(), static_cast<std::size_t>(count));
        progress = true;
        continue;
      }
      if (count == SSH_EOF) {
        conversation.channel_ended = true;
        progress = true;
      } else if (count < 0) {
        conversation.failed = true;
      } else if (ssh_channel_is_eof(conversation.channel.get()) != 0 ||
                 ssh_channel_is_closed(conversation.channel.get()) != 0) {
        conversation.channel_ended = true;
        progress = true;
      }
      break;
    }
    return progress;
  }

  static bool write_to_local(Conversation& conversation) {
    bool progress = false;
    if (!conversation.failed && !conversation.to_local.empty()) {
      const ssize_t sent = ::send(conversation.local.get(), conversation.to_local.data(), conversation.to_local.size(),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) conversation.to_local.erase(0, static_cast<std::size_t>(sent));
      if (sent < 0 && !would_block(errno)) conversation.failed = true;
      progress = sent > 0;
    }
    if (!conversation.failed && conversation.channel_ended && conversation.to_local.empty() &&
        !conversation.local_shut) {
      ::shutdown(conversation.local.get(), SHUT_WR);
      conversation.local_shut = true;
      progress = true;
    }
    return progress;
  }

  const std::shared_ptr<Forwarder::Control> control_;
  UniqueFd listener_;
  UniqueFd ssh_socket_;    // the session's socket, closed after the session
  SshSessionPtr session_;  // null once the session has ended
  SshEventPtr event_;
  // Channels belong to the session: declared after it, so they go first.
  std::optional<PendingChannel> pending_;
  std::vector<Conversation> conversations_;
  const ForwardTarget target_;
  const KeepAlive keep_alive_;
  Clock::time_point last_keepalive_;
  int unanswered_ = 0;
  bool accept_ready_ = false;
  bool session_ready_ = false;
  std::vector<short> local_events_;  // poll results, by conversation index
};

}  // namespace

Result<std::unique_ptr<Forwarder>> Forwarder::start(UniqueFd listener, SshConnection ssh, ForwardTarget target,
                                                    KeepAlive keep_alive) {
  auto control = std::make_shared<Control>();
  control->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!control->wake.valid()) return fail(AppError::tunnel_failed(std::generic_category().message(errno)));
  SshEventPtr event(ssh_event_new());
  if (!event || ssh_event_add_session(event.get(), ssh.session.get()) != SSH_OK) {
    return fail(AppError::tunnel_failed("could not watch the SSH session"));
  }
  ssh_set_blocking(ssh.session.get(), 0);
  auto loop = std::make_unique<ForwardLoop>(control, std::move(listener), std::move(ssh), std::move(event),
                                            std::move(target), keep_alive);
  std::thread([loop = std::move(loop), control]() mutable {
    loop->run();
    loop.reset();
    control->finished.set_value();
  }).detach();
  return std::unique_ptr<Forwarder>(new Forwarder(std::move(control)));
}

Forwarder::~Forwarder() {
  auto closed = control_->listener_closed.get_future();
  auto finished = control_->finished.get_future();
  control_->stop.store(true);
  const std::uint64_t one = 1;
  (void)!::write(control_->wake.get(), &one, sizeof(one));
  closed.wait_for(kStopWait);
  finished.wait_for(kConversationGrace);
}

}  // namespace pelmar
