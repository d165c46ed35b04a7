// Small loopback servers for tunnel tests: an echo server (echoes every
// byte, and ends its side once the client has ended its own) and a relay in
// front of another server that a test can freeze (the network goes silent)
// or sever (the connection drops). Test support only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers/unique_fd.hpp"
#include "tunnel/tcp_connect.hpp"

namespace pelmar::tunnel_test {

// Sends every byte; a peer that has gone makes it fail (never SIGPIPE).
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

inline UniqueFd loopback_listener(std::uint16_t& port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueFd(-1);
  }
  port = ntohs(address.sin_port);
  return listener;
}

// Accepts connections on 127.0.0.1 until stopped, each handled on a thread
// of its own; stopping shuts every socket down and joins the threads.
class LoopbackServer {
 public:
  LoopbackServer() : listener_(loopback_listener(port_)) {}
  virtual ~LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

 protected:
  void start() {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  void stop() {
    stopping_.store(true);
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    shut_down_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }
  // Shuts every socket of every connection down (both directions).
  void shut_down_all() {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  void track(int fd) {
    std::lock_guard lock(mutex_);
    sockets_.push_back(fd);
  }
  virtual void serve(UniqueFd client) = 0;

 private:
  void accept_loop() {
    while (!stopping_.load()) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) return;
      track(client.get());
      workers_.emplace_back([this, client = std::move(client)]() mutable { serve(std::move(client)); });
    }
  }

  std::uint16_t port_ = 0;
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor, then by stop() after joining it
  std::mutex mutex_;
  std::vector<int> sockets_;  // guarded by mutex_; closed by their owners, shut down here
};

class EchoServer : public LoopbackServer {
 public:
  EchoServer() { start(); }
  ~EchoServer() override { stop(); }

 private:
  void serve(UniqueFd client) override {
    std::vector<char> buffer(16384);
    for (;;) {
      const ssize_t count = ::recv(client.get(), buffer.data(), buffer.size(), 0);
      if (count <= 0) break;
      if (!send_all(client.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return;
    }
    ::shutdown(client.get(), SHUT_WR);
  }
};

// Forwards every connection to the target. freeze() stops moving bytes
// (both ways) while keeping the sockets open; sever() drops every
// connection now and refuses nothing later.
class TcpRelay : public LoopbackServer {
 public:
  TcpRelay(std::string target_host, std::uint16_t target_port)
      : target_host_(std::move(target_host)), target_port_(target_port) {
    start();
  }
  ~TcpRelay() override {
    thaw();
    stop();
  }

  void freeze() { frozen_.store(true); }
  void thaw() {
    {
      std::lock_guard lock(freeze_mutex_);
      frozen_.store(false);
    }
    thawed_.notify_all();
  }
  void sever() { shut_down_all(); }

 private:
  void serve(UniqueFd client) override {
    auto target = tcp_connect(target_host_, target_port_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!target) return;
    track(target->get());
    std::thread back([this, &target, &client] { pump(target->get(), client.get()); });
    pump(client.get(), target->get());
    back.join();
  }

  void pump(int from, int to) {
    std::vector<char> buffer(16384);
    for (;;) {
      const ssize_t count = ::recv(from, buffer.data(), buffer.size(), 0);
      if (count <= 0) break;
      {
        std::unique_lock lock(freeze_mutex_);
        thawed_.wait(lock, [this] { return !frozen_.load(); });
      }
      if (!send_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(count)))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  const std::string target_host_;
  const std::uint16_t target_port_;
  std::atomic<bool> frozen_{false};
  std::mutex freeze_mutex_;
  std::condition_variable thawed_;
};

}  // namespace pelmar::tunnel_test
