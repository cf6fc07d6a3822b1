// A STUN responder for tests: one UDP socket (on loopback, or on an address of a network
// namespace the test made) answering Binding requests with the sender's address as the socket
// saw it. A reply hook replaces the answer of any request (garbage, silence, another source).
// Written from RFC 5389 on its own, so the client under test is not checked against itself.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace brisolt::testing {

class StunResponder {
 public:
  // The bytes to send back for request number `index` (from 0), or none for silence.
  using Reply = std::function<std::optional<std::vector<uint8_t>>(size_t index, std::span<const uint8_t> request,
                                                                  const sockaddr_in& from)>;

  // Binds `ip` on a free port in the calling thread's network namespace.
  explicit StunResponder(std::string ip = "127.0.0.1", Reply reply = {});
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  size_t requests() const { return requests_.load(); }
  // The source addresses of the requests so far, as "a.b.c.d:port".
  std::vector<std::string> sources() const;

  // A Binding success response to `request` carrying `mapped` as XOR-MAPPED-ADDRESS (the
  // default answer); empty when `request` is shorter than a STUN header.
  static std::vector<uint8_t> success(std::span<const uint8_t> request, const sockaddr_in& mapped);

 private:
  void run();

  std::string ip_;
  Reply reply_;
  int fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> sources_;
  std::thread thread_;
};

}  // namespace brisolt::testing
