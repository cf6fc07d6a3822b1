// This machine's view of the account's other machines, and the owner of its peer endpoint: who
// they are and where (from the account server's peer directory), which of them failed lately,
// what came from each, the ahead-of-time connections, and the "nearby" thread that keeps all of
// it current. It is the sync client's `sync::Nearby`: originals are fetched from these machines
// before the archive.
//
//   auto stop = std::make_shared<std::atomic<bool>>(false);
//   auto nearby = Nearby::start(paths.catalog, session, stop);  // null: try again later
//   if (nearby) media->set_nearby(nearby);
//   ... live runner: nearby->ring(note_key); media runner: nearby->macs() ...
//   stop->store(true);  // ends the thread; dropping the last reference closes the endpoint
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "peers/identity.h"
#include "peers/peer.h"
#include "peers/peers.h"
#include "peers/stun.h"
#include "peers/transport.h"
#include "sync/auth.h"
#include "sync/error.h"
#include "sync/nearby.h"

namespace brisolt::peers {

inline constexpr std::chrono::seconds kFailedFor{180};        // a failure mark keeps a machine out
inline constexpr std::chrono::seconds kRefreshSpacing{10};    // between refreshes on demand
inline constexpr std::chrono::seconds kRefreshEvery{300};     // the thread's refreshes
inline constexpr std::chrono::seconds kWarmEvery{60};         // the thread's warms
inline constexpr std::chrono::milliseconds kNearbyTick{500};  // the thread notices its stop flag
inline constexpr std::chrono::seconds kPausedFor{1800};       // after a failed warm connection
inline constexpr std::chrono::seconds kWarmedWindow{600};     // three warm successes within it pause
inline constexpr uint64_t kSeenWithinMs = 1'200'000;          // older directory entries are dropped
inline constexpr std::string_view kKeyFile = "peer.key";
inline constexpr std::string_view kKeyPartFile = "peer.key.part";

// One status row of the Sync window.
struct NearbyMac {
  std::string name;
  std::pair<uint64_t, uint64_t> received{0, 0};  // count, bytes
  std::pair<uint64_t, uint64_t> sent{0, 0};
  bool reachable = false;
  friend bool operator==(const NearbyMac&, const NearbyMac&) = default;
};

struct NearbyOptions {
  // The endpoint's settings; `start` fills its rendezvous. Tests bind 127.0.0.1 and give the
  // addresses to announce (`announce`), so nothing but loopback is ever announced or dialled.
  Options peers;
  stun::Options stun;
  RendezvousOptions rendezvous;
  bool use_rendezvous = true;
  // Failure marks, pauses, refresh spacing and the thread's timers.
  base::Steady clock = base::Steady::system();
  // Test seam: asked on the serving side before each original asked for is looked up; blocking in
  // it holds the answer back, false answers that it is not here.
  std::function<bool(const std::string& hash)> serving_gate;
  // Test seam: called when the "nearby" thread ends.
  std::function<void()> thread_ended;
};

// The secret in "peer.key" beside the catalog, or a new one written through "peer.key.part"
// (created exclusively, 0600). A key file readable by others is narrowed to 0600.
[[nodiscard]] std::expected<Secret, base::IoError> load_or_make_secret(
    const std::filesystem::path& key_file, const base::FileOps& ops = base::FileOps::system());

// "peer.key" in the catalog's folder.
std::filesystem::path key_file_of(const std::filesystem::path& catalog);
// The rendezvous socket URL: the server URL without trailing "/", its first "http" made "ws",
// then "/v1/libraries/{library}/peer".
std::string rendezvous_url(std::string_view server, std::string_view library);

// A directory entry's key: 64 hex digits of either case, decoded; none otherwise.
std::optional<Key> decode_key(std::string_view text);
// A socket address text: "a.b.c.d:port" or "[v6]:port"; none otherwise.
std::optional<Addr> parse_socket_addr(std::string_view text);

class Nearby final : public sync::Nearby {
 public:
  // Reads or makes the peer key, opens a second catalog connection for serving, probes STUN,
  // starts the rendezvous transport and the endpoint, then the "nearby" thread. Null when any
  // step failed (everything built is released); the caller tries again later.
  static std::shared_ptr<Nearby> start(const std::filesystem::path& catalog, std::shared_ptr<sync::Session> session,
                                       std::shared_ptr<std::atomic<bool>> stop, NearbyOptions options = {});
  ~Nearby() override;
  Nearby(const Nearby&) = delete;
  Nearby& operator=(const Nearby&) = delete;

  // ---- sync::Nearby ----
  bool any() override;
  [[nodiscard]] sync::IoResult<sync::Found> fetch(std::string_view blake3, const sync::Sink& sink,
                                                  const std::function<void(uint64_t)>& progress,
                                                  const std::function<void(std::string_view)>& name) override;
  [[nodiscard]] sync::IoResult<sync::Found> fetch(std::string_view blake3, uint64_t size, const sync::Sink& sink,
                                                  const std::function<void(uint64_t)>& progress,
                                                  const std::function<void(std::string_view)>& name) override;

  // ---- state ----
  // The known machines without a failure mark younger than 180 s (copies, server's order).
  std::vector<Peer> up() const;
  std::vector<NearbyMac> macs() const;
  std::vector<Peer> known() const;

  // ---- refreshing and warming ----
  // Announces this machine, offers its public address, reloads the directory, updates the
  // allow list and replaces `known`.
  [[nodiscard]] sync::Result<void> refresh();
  void offer_public(const std::optional<sync::IpAddr>& server_seen);
  // Notices a network move, then connects ahead of need to the up machines lacking a direct path.
  void warm();
  // Another machine wants to reach this one (the key text of a ring note): hold the rendezvous open.
  void ring(std::string_view key_text);
  // A refresh unless one started within the last 10 s; whether it ran and succeeded.
  bool refresh_due();
  // Whether a key belongs to the account (refreshing once when unknown).
  bool vouch(const Key& key);

  Peers& peers() { return *peers_; }
  const Key& key() const;
  const std::optional<Addr>& stun() const { return stun_; }

 private:
  struct Private {};

 public:
  Nearby(Private, std::unique_ptr<Peers> peers, std::shared_ptr<Rendezvous> rendezvous, std::optional<Addr> stun,
         std::shared_ptr<sync::Session> session, NearbyOptions options);

 private:
  std::vector<Addr> own_addrs_now() const;
  sync::IoResult<sync::Found> fetch_from_up(std::string_view blake3, std::optional<uint64_t> size,
                                            const sync::Sink& sink, const std::function<void(uint64_t)>& progress,
                                            const std::function<void(std::string_view)>& name);
  friend void run_nearby_thread(std::weak_ptr<Nearby> weak, std::shared_ptr<std::atomic<bool>> stop,
                                std::stop_token ending, base::Steady clock, std::function<void()> ended);

  std::unique_ptr<Peers> peers_;
  std::shared_ptr<Rendezvous> rendezvous_;
  const std::optional<Addr> stun_;
  std::shared_ptr<sync::Session> session_;
  NearbyOptions options_;
  std::stop_source ending_;  // wakes the thread's waits when this object goes

  mutable std::shared_mutex known_mu_;
  std::vector<Peer> known_;
  mutable std::mutex failed_mu_;
  std::map<Key, base::SteadyTime> failed_;
  std::mutex last_refresh_mu_;
  std::optional<base::SteadyTime> last_refresh_;
  mutable std::mutex received_mu_;
  std::map<Key, std::pair<uint64_t, uint64_t>> received_;
  std::mutex public_mu_;
  std::optional<Addr> public_;
  std::mutex paused_mu_;
  std::map<Key, base::SteadyTime> paused_;
  std::mutex warmed_mu_;
  std::map<Key, std::vector<base::SteadyTime>> warmed_;
  std::mutex own_addrs_mu_;
  std::vector<Addr> own_addrs_;
};

}  // namespace brisolt::peers
