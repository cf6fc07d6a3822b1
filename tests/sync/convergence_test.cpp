// Several machines edit one library at random, with their wall clocks apart, and sync through
// the loopback server in random order while it refuses, drops and cuts short requests, answers
// pushes with wrong acknowledgements, and trims its log under snapshots. In the end every
// catalog holds the same state, and every photo field holds the edit with the highest stamp.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>

#include "base/clock.h"
#include "support/random_edits.h"
#include "sync/oplog.h"
#include "sync/snapshot.h"
#include "sync/sync_bed.h"

namespace brisolt::sync {
namespace {

using catalog::Catalog;
using catalog::testing::dump_synced;
using testing::server::Fault;
using testing::server::Response;

struct Machine {
  std::string name;
  int64_t skew_ms = 0;  // its wall clock against the true time
  std::shared_ptr<Session> session;
  Client client;
  std::optional<Catalog> cat;  // none until it joins the library
};

// The process wall clock, moving a millisecond a reading, as seen by the machine at work.
struct Wall {
  std::atomic<int64_t> ms{1'750'000'000'000};
  std::atomic<int64_t> skew{0};
  base::ScopedWallClock scope{[this] {
    int64_t t = ms.fetch_add(1) + skew.load();
    return base::WallTime{t / 1000, static_cast<uint32_t>(t % 1000) * 1'000'000};
  }};
};

// The same number of acknowledgements, but one op named twice and another not at all.
std::string mismatched_acks(const std::string& body) {
  auto reply = read_push_reply(body);
  if (!reply || reply->acks.empty()) return body;
  if (reply->acks.size() == 1) reply->acks[0].id = testing::edit_id<model::OpId>(1, 0x999);
  else reply->acks[1].id = reply->acks[0].id;
  std::string out = R"({"acks":[)";
  for (size_t i = 0; i < reply->acks.size(); ++i)
    out += fmt::format(R"({}{{"id":"{}","seq":{}}})", i ? "," : "", reply->acks[i].id.to_string(), reply->acks[i].seq);
  return out + "]}";
}

// For each photo field, the stamp of the edit that must win: the highest.
std::map<std::pair<model::AssetId, model::AssetField>, model::Stamp> winners(const std::vector<model::Op>& ops) {
  std::map<std::pair<model::AssetId, model::AssetField>, model::Stamp> out;
  for (const model::Op& op : ops)
    if (auto* set = std::get_if<model::AssetSet>(&op.body)) {
      auto [it, fresh] = out.try_emplace({set->asset, model::field_of(set->value)}, op.stamp);
      if (!fresh && it->second < op.stamp) it->second = op.stamp;
    }
  return out;
}

// One case per seed, each its own process, so they run side by side.
class SyncConvergence : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SyncConvergence, RandomEditsSyncsAndFaultsEndInOneState) {
  const uint64_t seed = GetParam();
  std::mt19937_64 rng(seed);
  Wall wall;
  SyncBed bed;
  const testing::Universe u = testing::make_universe(6, 5, 3, 2);
  // Numbers start just below the first snapshot's threshold, so runs upload one and an empty
  // catalog can start from it.
  bed.log.skip(bed.lib, 4990);

  std::vector<Machine> machines;
  const int64_t skews[] = {0, -90 * 60'000, 3 * 60'000};
  for (size_t m = 0; m < std::size(skews); ++m) {
    std::string name = fmt::format("Mac {}", m);
    auto session = std::make_shared<Session>(
        Credentials{bed.server.url(), bed.email, bed.server.add_device(bed.email, name)}, bed.clock.steady());
    auto client = Client::create(session);
    ASSERT_TRUE(client);
    machines.push_back(Machine{name, skews[m], session, std::move(*client), std::nullopt});
  }
  const int64_t schema = bed.open("schema.db").schema_version().value();
  auto join = [&](Machine& m) {
    if (!m.cat) m.cat.emplace(bed.open(m.name + ".db"));
  };
  join(machines[0]);
  join(machines[1]);

  // Pushes the route answers with wrong acknowledgements, after storing the ops.
  std::atomic<int> bad_acks{0};
  bed.server.route("POST", "/v1/libraries/{lib}/ops", [&](const testing::server::Request& r) {
    Response out = bed.log.push(r);
    if (out.status == 200 && bad_acks.load() > 0) {
      --bad_acks;
      out.body = mismatched_acks(out.body);
    }
    return out;
  });

  std::vector<model::OpBody> creates = testing::random_creates(rng, u);
  std::shuffle(creates.begin(), creates.end(), rng);
  std::vector<model::Op> all;  // every op committed anywhere
  uint64_t file_no = 0;
  int64_t trimmed = 4990;  // nothing below it was ever given out
  size_t runs = 0, failed = 0, restarts = 0;
  auto edit = [&](Machine& m, size_t n) {
    wall.skew = m.skew_ms;
    std::vector<model::OpBody> bodies;
    while (!creates.empty() && bodies.size() < n && rng() % 3 == 0) {
      bodies.push_back(std::move(creates.back()));
      creates.pop_back();
    }
    while (bodies.size() < n) bodies.push_back(testing::random_edit(rng, u, file_no));
    auto ops = m.cat->commit_all(std::move(bodies));
    ASSERT_TRUE(ops) << ops.error().display();
    all.insert(all.end(), ops->begin(), ops->end());
  };
  auto sync = [&](Machine& m) -> Result<SyncReport> {
    wall.skew = m.skew_ms;
    ++runs;
    auto r = m.client.sync(*m.cat);
    if (r && r->started_from) ++restarts;
    return r;
  };
  const std::string ops = bed.ops_path();
  const std::string snapshot_at = "/v1/libraries/{lib}/snapshot/{seq}";

  for (int step = 0; step < 160; ++step) {
    Machine& m = machines[rng() % machines.size()];
    const uint64_t action = rng() % 100;
    if (!m.cat) {
      if (action < 10) join(m);
      continue;
    }
    if (action < 35) {
      edit(m, 1 + rng() % 12);
    } else if (action < 70) {
      auto r = sync(m);
      if (!r) {
        ++failed;
        // A fault ends a run; a catalog error or a refusal to go on would be a bug.
        EXPECT_NE(r.error().kind, Error::Kind::Catalog) << r.error();
        EXPECT_NE(r.error().kind, Error::Kind::TooOld) << r.error();
      }
    } else if (action < 84) {
      switch (rng() % 12) {
        case 0: bed.server.fault("POST", ops, Fault::reply(429).header("retry-after", "3").once()); break;
        case 1: bed.server.fault("GET", ops, Fault::reply(503).once()); break;
        case 2: bed.server.fault("", ops, Fault::reply(500, R"({"error":"boom"})").once()); break;
        // The ops are stored but the acknowledgement never arrives whole.
        case 3: bed.server.fault("POST", ops, Fault::truncate(rng() % 40).once()); break;
        case 4: bed.server.fault("GET", ops, Fault::truncate(rng() % 200).once()); break;
        case 5: bed.server.fault("", ops, Fault::drop().once()); break;
        case 6: ++bad_acks; break;
        case 7: bed.server.fault("POST", ops, Fault::reply(200, R"({"acks":[]})").once()); break;
        case 8: bed.server.fault("GET", snapshot_at, Fault::truncate(rng() % 500).once()); break;
        case 9: bed.server.fault("GET", snapshot_at, Fault::wrong_bytes().once()); break;
        case 10: bed.server.fault("PUT", snapshot_at, Fault::reply(503).once()); break;
        default: bed.server.fault("POST", "/v1/auth/access", Fault::reply(503).once()); break;
      }
    } else if (action < 89) {
      // Another machine's snapshot reaches the server, made from this one when it is up to date.
      auto pending = m.cat->pending_ops(1);
      ASSERT_TRUE(pending);
      if (!pending->empty() || m.cat->pull_cursor().value() < kBootstrapFrom) continue;
      testing::TempDir dir;
      auto info = m.cat->write_snapshot(dir / "snapshot.db");
      ASSERT_TRUE(info) << info.error().display();
      auto gz = gzip_file(dir / "snapshot.db", 6);
      ASSERT_TRUE(gz);
      bed.log.put_snapshot(bed.lib, info->schema_version, info->seq, *gz);
    } else if (action < 94) {
      // The server drops the start of its log that a snapshot covers.
      auto newest = bed.log.newest_snapshot(bed.lib, schema);
      if (newest && *newest > trimmed) {
        trimmed += 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(*newest - trimmed));
        bed.log.trim(bed.lib, trimmed);
      }
    } else {
      bed.clock.advance(std::chrono::seconds(rng() % 2400));
    }
  }

  // The faults stop, every machine is in and the last creates are made; two rounds of runs
  // bring everyone up to date.
  bed.server.clear_faults();
  bad_acks = 0;
  for (auto& m : machines) join(m);
  if (!creates.empty()) edit(machines[0], creates.size());
  for (int round = 0; round < 2; ++round)
    for (auto& m : machines) {
      auto r = sync(m);
      ASSERT_TRUE(r) << m.name << ": " << r.error();
    }

  Catalog reference = bed.open("reference.db");
  std::shuffle(all.begin(), all.end(), rng);
  ASSERT_TRUE(catalog::testing::ingest(reference, all));
  const auto expected = dump_synced(reference.conn);
  for (auto& m : machines) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(bed.pending(*m.cat), 0u);
    EXPECT_EQ(m.cat->pull_cursor().value(), bed.log.last_seq(bed.lib));
    EXPECT_EQ(dump_synced(m.cat->conn), expected);
  }
  // No edit lost: each photo field carries the stamp of its last writer.
  for (const auto& [key, stamp] : winners(all)) {
    const auto field = model::name(key.second);
    EXPECT_EQ(catalog::testing::rows(
                  machines[0].cat->conn,
                  fmt::format("SELECT {0}_hlc, {0}_dev FROM assets WHERE id = '{1}'", field, key.first.to_string())),
              std::vector<std::string>{fmt::format("{}|{}", stamp.hlc, stamp.device.to_string())})
        << field;
  }
  // The server numbered each op once, and the faults did happen.
  EXPECT_EQ(static_cast<size_t>(bed.log.last_seq(bed.lib) - 4990), all.size());
  EXPECT_GT(failed, 0u);
  RecordProperty(fmt::format("seed{}", seed),
                 fmt::format("{} ops, {} runs, {} failed, {} restarts", all.size(), runs, failed, restarts));
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncConvergence, ::testing::Values(11, 12, 13));

}  // namespace
}  // namespace brisolt::sync
