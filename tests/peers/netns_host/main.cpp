// One machine of the address-translation tests, run by the test under `ip netns exec` inside a
// host namespace: probes the STUN responder, starts its peers endpoint on the probe's port with
// the rendezvous through the test's account server, and reports on standard output, one line
// at a time after "host: ". "answer" keeps its rendezvous wanted until standard input ends; "dial" waits for a
// line on standard input, then makes a connection ready to the other machine and prints
// "direct <kind>" or "error <text>". DIRECT_WAIT_MS and RELAY_LIMIT_MS, when given, replace the
// defaults of the wait for a direct path (and of the punching) and of the attempt through the
// relay: a run the routers doom to fail need not wait the defaults out.
//
//   peers_netns_host dial|answer SECRET_HEX PEER_KEY_HEX SERVER_URL DEVICE_TOKEN DEVICE_ID STUN_IP STUN_PORT
//                    [DIRECT_WAIT_MS RELAY_LIMIT_MS]
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "peers/internal/quic.h"
#include "peers/peer.h"
#include "peers/peers.h"
#include "peers/stun.h"
#include "peers/transport.h"
#include "sync/auth.h"
#include "sync/http.h"

using namespace brisolt;

namespace {

template <size_t N>
bool from_hex(const std::string& hex, std::array<uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

// Report lines carry a prefix: the log may share standard output.
void say(const std::string& line) { std::cout << "host: " << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9 && argc != 11) {
    std::cerr << "usage: peers_netns_host dial|answer SECRET PEER SERVER TOKEN DEVICE STUN_IP STUN_PORT "
                 "[DIRECT_WAIT_MS RELAY_LIMIT_MS]\n";
    return 2;
  }
  const std::string role = argv[1];
  peers::Secret secret;
  peers::Key other;
  if (!from_hex(argv[2], secret) || !from_hex(argv[3], other)) return 2;
  const std::string server = argv[4], token = argv[5], device = argv[6];
  sync::allow_plain_http_for_tests(true);  // the test's server speaks plain http in its own namespace

  peers::stun::Options probe;
  probe.server = peers::stun::Server{argv[7], static_cast<uint16_t>(std::stoi(argv[8]))};
  const auto mapping = peers::stun::probe(probe);
  say("stun " + (mapping && mapping->public_addr ? mapping->public_addr->text() : std::string("none")));

  const auto key = peers::Identity::from_secret(secret)->key();
  auto session =
      std::make_shared<sync::Session>(sync::Credentials{server, "ana@example.com", token}, base::Steady::system());
  const std::string url = "ws" + server.substr(4) + "/v1/libraries/0190a0b0-0000-7000-8000-000000000001/peer";
  peers::RendezvousOptions rv_options;
  rv_options.allow_plain_anywhere = true;
  auto rv = std::make_shared<peers::Rendezvous>(
      key,
      [session, url, device]() -> std::optional<peers::RendezvousRequest> {
        auto access = session->access_token();
        if (!access) return std::nullopt;
        return peers::RendezvousRequest{url, {{"authorization", "Bearer " + *access}, {"x-device", device}}};
      },
      rv_options);
  peers::Options options;
  options.rendezvous = rv;
  if (argc == 11) {
    options.direct_wait = std::chrono::milliseconds(std::stoi(argv[9]));
    options.rendezvous_limit = std::chrono::milliseconds(std::stoi(argv[10]));
  }
  auto started = peers::Peers::start(
      secret, [](const std::string&) { return std::optional<std::filesystem::path>(); },
      [](const peers::Key&) { return false; }, mapping ? mapping->local_port : 0, options);
  if (!started) {
    say("error " + started.error().display());
    return 1;
  }
  auto& p = **started;
  if (mapping && mapping->public_addr) p.add_external(*mapping->public_addr);
  p.allow({peers::Peer{other, "other", {}}});
  rv->want();
  say("ready");

  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (role == "answer") {
    // Wanted again every 5 s (as rings would do) until the test closes standard input.
    for (;;) {
      const int n = ::poll(&in, 1, 5000);
      if (n > 0) {
        char c;
        if (::read(STDIN_FILENO, &c, 1) <= 0) return 0;
      }
      rv->want();
    }
  }
  std::string go;
  if (!std::getline(std::cin, go)) return 1;
  auto conn = p.ready(other, {});
  if (!conn) {
    say("error " + conn.error().display());
    return 0;
  }
  const auto paths = (*conn)->paths();
  say("direct " + std::string(peers::selected_kind(paths, (*conn)->selected_path())));
  return 0;
}
