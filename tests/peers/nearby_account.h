// An account on the loopback server whose machines run `Nearby` on 127.0.0.1, with the peer
// directory the test writes (entries in its order, any "seen", key or address text) and the
// wall clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/hash.h"
#include "base/json.h"
#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "eventually.h"
#include "model/op.h"
#include "peers/nearby.h"
#include "support/fixtures.h"
#include "support/manual_clock.h"
#include "support/server/server.h"
#include "sync/auth.h"

namespace brisolt::peers {

using namespace std::chrono_literals;

inline constexpr int64_t kWallStart = 1'800'000'000'000;  // ms since the epoch

struct Entry {
  std::string device;
  std::string name;
  std::string key;
  std::vector<std::string> addrs;
  uint64_t seen = 0;
};

// One machine of the account: its library folder, session and Nearby.
struct Mac {
  std::string name;
  std::string token;
  std::string device;
  std::shared_ptr<sync::Session> session;
  std::filesystem::path folder;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Nearby> nearby;

  std::filesystem::path catalog() const { return folder / "catalog.db"; }
  std::string key_hex() const { return base::to_hex(nearby->key()); }
  uint16_t port() const { return nearby->peers().local_addr().port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  Nearby* operator->() const { return nearby.get(); }
};

struct NearbyAccount {
  testing::ManualClock clock;
  testing::server::AccountServer server;
  testing::TempDir dir{"brisolt-nearby"};
  std::string email = "ana@example.com";
  std::optional<model::LibraryId> library;  // the machines' catalogs are of this one when set
  std::atomic<int64_t> wall_ms{kWallStart};
  base::ScopedWallClock wall{[this] {
    const int64_t ms = wall_ms.load();
    return base::WallTime{ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000};
  }};
  // The directory the test writes, served in place of the server's own once set.
  std::mutex directory_mu;
  std::vector<Entry> directory;
  bool directory_route = false;

  void set_directory(std::vector<Entry> entries) {
    std::lock_guard lock(directory_mu);
    directory = std::move(entries);
    if (directory_route) return;
    directory_route = true;
    server.route("GET", "/v1/peers", [this](const testing::server::Request& r) { return peers_reply(r); });
  }

  static json::Value member_object(std::vector<std::pair<std::string, json::Value>> members) {
    json::Object o;
    for (auto& [k, v] : members) o.push_back(json::Member{k, std::move(v)});
    return json::Value(std::move(o));
  }

  testing::server::Response peers_reply(const testing::server::Request& r) {
    auto who = server.caller(r);
    if (!who) return testing::server::Response::error(401, "bad access token");
    std::lock_guard lock(directory_mu);
    json::Array peers;
    for (const Entry& e : directory) {
      json::Array addrs;
      for (const auto& a : e.addrs) addrs.emplace_back(a);
      peers.push_back(member_object({{"device", json::Value(e.device)},
                                     {"name", json::Value(e.name)},
                                     {"key", json::Value(e.key)},
                                     {"addrs", json::Value(std::move(addrs))},
                                     {"seen", json::Value(e.seen)}}));
    }
    return testing::server::Response::json(
        member_object({{"me", json::Value(who->device_id)}, {"peers", json::Value(std::move(peers))}}));
  }

  uint64_t now_ms() const { return static_cast<uint64_t>(wall_ms.load()); }

  NearbyOptions options() {
    NearbyOptions o;
    o.peers.bind_ip = "127.0.0.1";
    // Generous for machines that answer, even on a loaded test host; the dead ones cost it each.
    o.peers.connect_limit = 1500ms;
    o.peers.ask.answer = 6s;
    o.stun.server = std::nullopt;
    o.stun.bind_ip = "127.0.0.1";
    o.use_rendezvous = false;
    o.clock = clock.steady();
    return o;
  }

  // A machine of the account with its library folder; its Nearby started (the thread refreshes
  // once and ends unless `run` keeps it going).
  Mac mac(const std::string& name, std::optional<NearbyOptions> given = std::nullopt, bool start = true) {
    Mac m;
    m.name = name;
    m.folder = dir / name;
    std::filesystem::create_directories(m.folder);
    // The catalog's device id is the one the account knows (linking registers it).
    auto conn = catalog::Connection::open(m.catalog().string());
    EXPECT_TRUE(conn);
    auto cat = catalog::Catalog::init(std::move(*conn), library);
    EXPECT_TRUE(cat) << cat.error().display();
    m.token = server.add_device(email, name, cat->device.to_string());
    m.device = server.device_id(m.token);
    EXPECT_EQ(m.device, cat->device.to_string());
    m.session = std::make_shared<sync::Session>(sync::Credentials{server.url(), email, m.token});
    if (start) begin(m, std::move(given));
    return m;
  }
  void begin(Mac& m, std::optional<NearbyOptions> given = std::nullopt) {
    NearbyOptions o = given ? std::move(*given) : options();
    o.thread_ended = [ended = m.ended] { ended->store(true); };
    m.nearby = Nearby::start(m.catalog(), m.session, m.stop, std::move(o));
    ASSERT_TRUE(m.nearby);
    if (m.stop->load()) {
      ASSERT_TRUE(eventually([&] { return m.ended->load(); }));
    }
  }

  // A directory entry for a machine, seen now.
  Entry entry(const Mac& m, std::optional<std::vector<std::string>> addrs = std::nullopt) const {
    return Entry{m.device, m.name, m.key_hex(), addrs.value_or(std::vector<std::string>{m.addr()}), now_ms()};
  }
};

inline std::vector<std::string> names_of(const std::vector<Peer>& peers) {
  std::vector<std::string> out;
  for (const Peer& p : peers) out.push_back(p.name);
  return out;
}

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Records in the machine's catalog a photo whose original it holds at `path` (written with
// `bytes`); the original's BLAKE3.
inline std::string hold(const Mac& m, const std::string& file_name, const std::string& bytes, bool write = true) {
  const auto path = m.folder / file_name;
  if (write) testing::write_file(path, bytes);
  auto cat = catalog::Catalog::open(m.catalog());
  EXPECT_TRUE(cat);
  const std::string blake3 = base::blake3_hex(bytes_of(bytes));
  const auto asset = model::AssetId::generate();
  model::FileMeta f;
  f.file = model::FileId::generate();
  f.role = model::FileRole::original;
  f.blake3 = blake3;
  f.sha256 = "sha";
  f.size = bytes.size();
  f.format = "jpeg";
  f.name = file_name;
  std::vector<model::OpBody> bodies{model::AssetCreate{asset, {}}, model::FileAdd{asset, f}};
  std::vector<catalog::LocalFile> local{catalog::LocalFile{f.file, path.string(), std::nullopt}};
  auto ops = cat->commit_with_local(std::move(bodies), local);
  EXPECT_TRUE(ops);
  return blake3;
}

}  // namespace brisolt::peers
