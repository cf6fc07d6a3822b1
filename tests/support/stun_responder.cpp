/*
 * Runs a UDP socket on its own thread, which answers each datagram and records who sent it. The
 * constructor binds and starts the thread; the destructor wakes it through an eventfd and joins
 * it. Tests read the counters and sources from other threads meanwhile.
 */
#include "support/stun_responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace brisolt::testing {

namespace {

std::string text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

StunResponder::StunResponder(std::string ip, Reply reply) : ip_(std::move(ip)), reply_(std::move(reply)) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip_.c_str(), &at.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip_);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    // Read before close(), which may change errno.
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("STUN responder cannot bind " + ip_ + ": " + why);
  }
  socklen_t len = sizeof at;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
  // The port was left at zero for the kernel to choose, so it is known only after asking the
  // socket.
  port_ = ntohs(at.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

StunResponder::~StunResponder() {
  const uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) {
    // Cannot fail for one write to a fresh eventfd.
  }
  // The descriptors are closed only after the join, since run() polls them until it ends.
  thread_.join();
  ::close(fd_);
  ::close(stop_fd_);
}

std::vector<std::string> StunResponder::sources() const {
  std::lock_guard lock(mu_);
  return sources_;
}

std::vector<uint8_t> StunResponder::success(std::span<const uint8_t> request, const sockaddr_in& mapped) {
  if (request.size() < 20) return {};
  std::vector<uint8_t> out(32);
  out[0] = 0x01;
  out[1] = 0x01;
  out[3] = 12;                                          // one attribute of 4 + 8 bytes
  std::memcpy(out.data() + 4, request.data() + 4, 16);  // cookie and transaction id echoed
  out[20] = 0x00;
  out[21] = 0x20;  // XOR-MAPPED-ADDRESS
  out[23] = 8;
  out[25] = 0x01;  // IPv4
  // XORed with the cookie's top 16 bits. Port 5000 is 0x1388 and becomes 0x329A, sent as 32 9A.
  const uint16_t port = ntohs(mapped.sin_port) ^ 0x2112;
  out[26] = static_cast<uint8_t>(port >> 8);
  out[27] = static_cast<uint8_t>(port);
  const auto* a = reinterpret_cast<const uint8_t*>(&mapped.sin_addr);
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) out[28 + i] = a[i] ^ cookie[i];
  return out;
}

void StunResponder::run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop wins over requests still waiting.
    if (fds[1].revents) return;
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    const std::span<const uint8_t> request(buf, static_cast<size_t>(n));
    const size_t index = requests_.load();
    {
      std::lock_guard lock(mu_);
      sources_.push_back(text(from));
    }
    // Called without mu_, so a hook may call sources(), which already includes this request.
    std::optional<std::vector<uint8_t>> answer = reply_ ? reply_(index, request, from) : success(request, from);
    // Counted before sending, so a client that has its reply finds it in requests().
    requests_.fetch_add(1);
    if (answer && !answer->empty())
      ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

}  // namespace brisolt::testing
