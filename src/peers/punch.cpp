#include "peers/punch.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/thread.h"

namespace brisolt::peers::punch {

namespace {

// 0x00, then "brpunch": the rest keeps out stray datagrams and QUIC packets whose sender greases
// the fixed bit (their first byte is zero once in 32).
constexpr std::array<uint8_t, 8> kMagic = {0x00, 'b', 'r', 'p', 'u', 'n', 'c', 'h'};
constexpr size_t kHeader = kMagic.size() + 1 + 16 + 32 + 1;  // magic, kind, nonce, key, count

bool with_candidates(Kind k) { return k == Kind::Call || k == Kind::Answer; }

}  // namespace

std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(static_cast<uint8_t>(m.kind));
  out.insert(out.end(), m.nonce.begin(), m.nonce.end());
  out.insert(out.end(), m.from.begin(), m.from.end());
  std::vector<Addr> cands;
  if (with_candidates(m.kind)) {
    for (const Addr& a : m.candidates)
      if ((a.family() == AF_INET || a.family() == AF_INET6) && cands.size() < kMaxCandidates) cands.push_back(a);
  }
  out.push_back(static_cast<uint8_t>(cands.size()));
  for (const Addr& a : cands) {
    if (a.family() == AF_INET) {
      out.push_back(4);
      const auto* in = reinterpret_cast<const sockaddr_in*>(a.sa());
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      out.insert(out.end(), b, b + 4);
    } else {
      out.push_back(6);
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.sa());
      out.insert(out.end(), in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16);
    }
    out.push_back(static_cast<uint8_t>(a.port() >> 8));
    out.push_back(static_cast<uint8_t>(a.port()));
  }
  return out;
}

std::optional<Message> parse(std::span<const uint8_t> d) {
  if (d.size() < kHeader || !std::equal(kMagic.begin(), kMagic.end(), d.begin())) return std::nullopt;
  Message m;
  const uint8_t kind = d[kMagic.size()];
  if (kind < 1 || kind > 4) return std::nullopt;
  m.kind = static_cast<Kind>(kind);
  size_t at = kMagic.size() + 1;
  std::copy_n(d.begin() + static_cast<ptrdiff_t>(at), 16, m.nonce.begin());
  at += 16;
  std::copy_n(d.begin() + static_cast<ptrdiff_t>(at), 32, m.from.begin());
  at += 32;
  const size_t count = d[at++];
  if (count > kMaxCandidates || (count > 0 && !with_candidates(m.kind))) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    if (at >= d.size()) return std::nullopt;
    const uint8_t family = d[at++];
    const size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
    if (len == 0 || at + len + 2 > d.size()) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == 4 ? AF_INET : AF_INET6, d.data() + at, text, sizeof text);
    const uint16_t port = static_cast<uint16_t>(d[at + len] << 8 | d[at + len + 1]);
    if (port == 0) return std::nullopt;
    auto addr = Addr::parse(text, port);
    if (!addr) return std::nullopt;
    m.candidates.push_back(*addr);
    at += len + 2;
  }
  if (at != d.size()) return std::nullopt;
  return m;
}

Nonce random_nonce() {
  Nonce n;
  randombytes_buf(n.data(), n.size());
  return n;
}

Puncher::Puncher(Config config) : config_(std::move(config)) {
  thread_ = std::thread([this] { run(); });
}

Puncher::~Puncher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake();
  }
  thread_.join();
}

void Puncher::wake() {
  wake_.request_stop();
  wake_ = std::stop_source();
}

std::vector<Addr> Puncher::own_candidates() const {
  auto c = config_.candidates ? config_.candidates() : std::vector<Addr>{};
  if (c.size() > kMaxCandidates) c.resize(kMaxCandidates);
  return c;
}

Nonce Puncher::call(const Key& peer) {
  const Nonce nonce = random_nonce();
  {
    std::lock_guard lock(mu_);
    attempts_[nonce] = Attempt{peer, true, false, {}, std::nullopt, config_.clock.now() + config_.lasting};
  }
  std::vector<Out> out{Out{std::nullopt, peer, std::nullopt, Message{Kind::Call, nonce, config_.own, {}}}};
  flush(out);
  return nonce;
}

std::optional<Addr> Puncher::answered(const Nonce& nonce) const {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(nonce);
  return it == attempts_.end() ? std::nullopt : it->second.answered;
}

bool Puncher::heard(const Nonce& nonce) const {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(nonce);
  return it != attempts_.end() && it->second.heard;
}

void Puncher::end(const Nonce& nonce) {
  std::lock_guard lock(mu_);
  attempts_.erase(nonce);
}

void Puncher::received(const Addr& from, const std::optional<Key>& relayed_by, std::span<const uint8_t> datagram) {
  auto m = parse(datagram);
  // Calls and answers come through the relay, which names their sender; punches come direct.
  if (!m || m->from == config_.own || with_candidates(m->kind) != relayed_by.has_value()) return;
  if (relayed_by && *relayed_by != m->from) return;
  std::vector<Out> out;
  {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(m->nonce);
    switch (m->kind) {
      case Kind::Call: {
        if (config_.allowed && !config_.allowed(m->from)) return;
        if (it == attempts_.end()) {
          it = attempts_.emplace(m->nonce, Attempt{m->from, false, true, {}, std::nullopt, {}}).first;
          it->second.until = config_.clock.now() + config_.lasting;
        }
        if (it->second.dialler || it->second.peer != m->from) return;
        it->second.theirs = m->candidates;
        out.push_back(Out{std::nullopt, m->from, std::nullopt, Message{Kind::Answer, m->nonce, config_.own, {}}});
        wake();
        break;
      }
      case Kind::Answer:
        if (it == attempts_.end() || !it->second.dialler || it->second.peer != m->from || it->second.heard) return;
        it->second.heard = true;
        it->second.theirs = m->candidates;
        wake();
        break;
      case Kind::Punch:
      case Kind::Ack:
        if (it == attempts_.end() || it->second.peer != m->from) return;
        if (!it->second.answered) it->second.answered = from;
        if (m->kind == Kind::Punch)
          out.push_back(Out{from, {}, std::nullopt, Message{Kind::Ack, m->nonce, config_.own, {}}});
        break;
    }
  }
  flush(out);
}

void Puncher::round(std::vector<Out>& out) {
  const auto now = config_.clock.now();
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    Attempt& a = it->second;
    if (now >= a.until) {
      it = attempts_.erase(it);
      continue;
    }
    if (a.dialler && !a.heard)
      out.push_back(Out{std::nullopt, a.peer, std::nullopt, Message{Kind::Call, it->first, config_.own, {}}});
    const auto ttl = a.dialler ? std::nullopt : std::optional<int>(config_.answer_ttl);
    for (const Addr& to : a.theirs) out.push_back(Out{to, {}, ttl, Message{Kind::Punch, it->first, config_.own, {}}});
    ++it;
  }
}

// Outside the lock: the candidates callback and the senders take locks of their own.
void Puncher::flush(std::vector<Out>& out) {
  for (Out& o : out) {
    if (with_candidates(o.message.kind)) o.message.candidates = own_candidates();
    const auto bytes = encode(o.message);
    if (o.to) config_.send(*o.to, bytes, o.ttl);
    else config_.relay(o.key, bytes);
  }
}

void Puncher::run() {
  base::set_thread_name("peers-punch");
  for (;;) {
    std::vector<Out> out;
    std::stop_token token;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      round(out);
      token = wake_.get_token();
    }
    flush(out);
    config_.clock.wait_until(config_.clock.now() + config_.every, token);
  }
}

}  // namespace brisolt::peers::punch
