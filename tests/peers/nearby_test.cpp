/*
 * Runs `Nearby` machines on loopback against one account server and judges them by what they
 * return, the requests the server logged and the lines a `LogCapture` caught. A test usually
 * writes the peer directory, calls `refresh` so that a machine takes it in, moves the manual clock
 * past a limit and then acts: `fetch`, `warm`, `vouch` or `ring`. Order matters in that path,
 * because a directory set after a refresh stays unseen until the next one. The manual clock drives
 * pauses, failure marks and refresh limits, while the age of a directory entry comes from the
 * account's separate wall clock. A `LogCapture` sees lines from its creation on, so it is created
 * just before the step under test.
 */
#include "peers/nearby.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>

#include "account_device.h"
#include "base/fd.h"
#include "nearby_account.h"
#include "support/log_capture.h"
#include "support/server/peer_relay.h"
#include "support/stun_responder.h"

namespace brisolt::peers {
namespace {

namespace fs = std::filesystem;
using testing::server::Fault;

// Masks off the file type bits that `st_mode` also carries: a regular file with mode 0600 has
// `st_mode` 0100600, which would not equal 0600. The mask 07777 keeps the set-id and sticky bits,
// so an unexpected one of those shows up as a difference.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_text(const fs::path& p) {
  const auto bytes = testing::read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

// A UDP port on 127.0.0.1 that swallows every datagram: a machine that never answers.
struct DeadPort {
  // Stays open as long as the object lives and is not read from. Were it closed, the kernel could
  // answer a datagram with "port unreachable", and the dialler would see a refusal instead of the
  // silence these tests need.
  base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  DeadPort() {
    // Zeroed, so the port asked for is 0 and the kernel picks a free one. `getsockname` then
    // writes the chosen port back into the same struct, still in network byte order, hence the
    // `ntohs`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Derives the key from a real random identity and drops the secret on return, so no machine in a
// test can ever prove it owns this key. Entries made with it are for listing rules or for
// addresses where nobody answers.
std::string fresh_key_hex() {
  auto id = Identity::from_secret(Identity::random_secret());
  EXPECT_TRUE(id);
  return base::to_hex(id->key());
}

std::vector<std::string> texts(const std::vector<Addr>& addrs) {
  std::vector<std::string> out;
  for (const Addr& a : addrs) out.push_back(a.text());
  return out;
}

// ---- the key file ------------------------------------------------------------------------

TEST(PeerKeyTest, ReadMadeOrReplaced) {
  // One state of the folder before the load, and what the load must make of it. The rows cover
  // both the key file and a leftover part file, since a new key is written through
  // "peer.key.part".
  struct Row {
    const char* name;
    std::optional<std::string> key;  // the file before, none: absent
    mode_t mode = 0600;
    std::optional<mode_t> part_mode = std::nullopt;  // a leftover "peer.key.part" with this mode
    // True when the bytes already on disk must be the secret returned, in the same inode. False
    // means a new key is expected.
    bool kept = false;
    // A piece of the single warning the load must log; null means that it must log none.
    const char* warning = nullptr;
  };
  const std::string good(32, '\x07');
  const Row rows[] = {
      {"absent", std::nullopt, 0600, std::nullopt, false, nullptr},
      {"31 bytes", std::string(31, 'a'), 0600, std::nullopt, false, "holds 31 bytes, not 32; a new key replaces it"},
      {"33 bytes", std::string(33, 'a'), 0600, std::nullopt, false,
       "holds more than 32 bytes, not 32; a new key replaces it"},
      {"empty", std::string(), 0600, std::nullopt, false, "holds 0 bytes, not 32; a new key replaces it"},
      {"32 bytes", good, 0600, std::nullopt, true, nullptr},
      {"32 bytes open to others", good, 0644, std::nullopt, true, "was open to other users"},
      {"a leftover part file open to all", std::nullopt, 0600, 0666, false, nullptr},
      {"a leftover part file beside a short key", std::string(5, 'x'), 0600, 0644, false, "holds 5 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir("brisolt-peer-key");
    const fs::path key = dir / "peer.key";
    const fs::path part = dir / "peer.key.part";
    if (row.key) {
      testing::write_file(key, *row.key);
      // Set after the write, so the mode in the row holds whatever umask the test process runs
      // with.
      fs::permissions(key, static_cast<fs::perms>(row.mode));
    }
    if (row.part_mode) {
      testing::write_file(part, "stale");
      fs::permissions(part, static_cast<fs::perms>(*row.part_mode));
    }
    // Stays zeroed for rows without a key file, where `stat` fails. That does no harm, as the
    // inode is compared for kept rows only, and those have a file.
    struct stat before{};
    ::stat(key.c_str(), &before);
    testing::LogCapture log;
    auto secret = load_or_make_secret(key);
    ASSERT_TRUE(secret) << secret.error().message;
    const std::string on_disk = read_text(key);
    // The explicit length matters: a secret is raw bytes and may contain a zero, at which a string
    // built from the pointer alone would stop.
    EXPECT_EQ(on_disk, std::string(reinterpret_cast<const char*>(secret->data()), 32));
    EXPECT_EQ(mode_of(key), 0600u);
    // Must hold for the rows that planted a stale part file as well as for the others: a leftover
    // from an interrupted start may not outlive the next one.
    EXPECT_FALSE(fs::exists(part));
    struct stat after{};
    ::stat(key.c_str(), &after);
    if (row.kept) {
      EXPECT_EQ(on_disk, good);
      // A rewrite through a temporary file and a rename would give the key another inode even with
      // equal bytes, so this tells reuse from replacement. For the 0644 row it also shows that the
      // mode was tightened on the existing file.
      EXPECT_EQ(after.st_ino, before.st_ino);  // used in place, not rewritten
    }
    const auto warnings = log.matching("warn");
    if (row.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(row.warning), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("brisolt_peers::nearby warning peer key: "), std::string::npos) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
    // The next start reads the same key.
    auto again = load_or_make_secret(key);
    ASSERT_TRUE(again);
    // Catches a load that returns one secret but stores another, and one that replaces the key at
    // each start, which would change the machine's identity for its peers.
    EXPECT_EQ(*again, *secret);
  }
}

// Each write step of a new key failing in turn: an error, the old file as it was, no temp left.
TEST(PeerKeyTest, FaultLoop) {
  for (const bool had_short_key : {false, true}) {
    SCOPED_TRACE(had_short_key ? "replacing a short key" : "no key yet");
    // Has no upper bound because the number of steps is not written down here: `n` names the call
    // that fails, and the loop ends at the first `n` larger than the number of calls made. Each
    // pass gets a fresh folder, so that a failure cannot influence the next one.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(n);
      testing::TempDir dir("brisolt-peer-key");
      const fs::path key = dir / "peer.key";
      if (had_short_key) testing::write_file(key, "short");
      int calls = 0;
      bool fired = false;
      // Counts calls over the four operations together, so `n` walks through them in the order the
      // loader makes them. `errno` is set only on the failing call, because the caller reads it
      // after a result of -1.
      auto fail_nth = [&]() {
        if (++calls != n) return false;
        fired = true;
        errno = EIO;
        return true;
      };
      const base::FileOps& sys = base::FileOps::system();
      base::FileOps ops{
          [&](const char* p, int f, mode_t m) { return fail_nth() ? -1 : sys.open(p, f, m); },
          [&](int fd, const void* b, size_t len) -> ssize_t { return fail_nth() ? -1 : sys.write(fd, b, len); },
          [&](int fd) { return fail_nth() ? -1 : sys.fsync(fd); },
          [&](const char* a, const char* b) { return fail_nth() ? -1 : sys.rename(a, b); },
      };
      auto secret = load_or_make_secret(key, ops);
      EXPECT_FALSE(fs::exists(dir / "peer.key.part"));
      // No call was made to fail, so this pass ran undisturbed and has to succeed. At that point
      // `n` is one more than the number of calls: open, write, fsync and rename once each would
      // end the loop at 5. Requiring more than 3 guards against a loader that bypasses `ops`,
      // which would end the loop at 1 with nothing tested.
      if (!fired) {
        ASSERT_TRUE(secret);
        EXPECT_EQ(read_text(key).size(), 32u);
        EXPECT_GT(n, 3);
        break;
      }
      ASSERT_FALSE(secret);
      // The system's text for `EIO`, which shows that the error carries the injected `errno`
      // rather than one left by a later clean-up call.
      EXPECT_NE(secret.error().message.find("Input/output error"), std::string::npos) << secret.error().message;
      if (had_short_key) {
        // The short key is useless as a secret, but it must survive a failed replacement: the old
        // file may give way only once the new one is complete.
        EXPECT_EQ(read_text(key), "short");
      } else {
        EXPECT_FALSE(fs::exists(key));
      }
    }
  }
}

// Two ways in which the folder defeats a new key: an obstacle where the part file goes, seen
// through `Nearby::start`, and missing write permission, seen through the loader itself.
TEST(PeerKeyTest, UnwritableFolder) {
  // A part file that cannot be removed (a folder in its place) fails the start, logged.
  NearbyAccount account;
  Mac m = account.mac("Studio", std::nullopt, /*start=*/false);
  // The inner folder makes the obstacle non-empty. An empty directory could be removed just like a
  // file, and the start would then succeed.
  fs::create_directories(m.folder / "peer.key.part" / "inside");
  testing::LogCapture log;
  EXPECT_EQ(Nearby::start(m.catalog(), m.session, m.stop, account.options()), nullptr);
  const auto lines = log.matching("peer key: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("brisolt_peers::nearby warning peer key: remove "), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(m.folder / "peer.key"));

  // A read-only library folder, for a user the permissions bind.
  testing::TempDir dir("brisolt-peer-key");
  const fs::path folder = dir / "library";
  fs::create_directories(folder);
  // Mode 0711 on the parent lets another user pass through to `library`. Without it that user
  // would be stopped at the parent, and the expected "Permission denied" could appear for the
  // wrong reason. `library` itself becomes 0555: readable and passable, but not writable by
  // anyone, its owner included.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root is not bound by permission bits, so under root the key would simply be made. The outcome
  // is turned into text, "made" or the error, so that one comparison covers both.
  const std::string text = testing::run_unprivileged([&] {
    auto s = load_or_make_secret(folder / "peer.key");
    return s ? std::string("made") : s.error().message;
  });
  EXPECT_EQ(text, "create " + (folder / "peer.key.part").string() + ": Permission denied");
}

// The scheme changes by swapping "http" for "ws" at the front, so "https" becomes "wss" with its
// own "s" kept. Trailing slashes go first, however many there are, or the path would start with
// empty segments.
TEST(NearbyTextTest, RendezvousUrl) {
  struct Row {
    const char* server;
    const char* url;
  };
  const Row rows[] = {
      {"https://sync.example.com", "wss://sync.example.com/v1/libraries/L/peer"},
      {"https://sync.example.com///", "wss://sync.example.com/v1/libraries/L/peer"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/libraries/L/peer"},
      {"https://httpbin.example/", "wss://httpbin.example/v1/libraries/L/peer"},  // only the first "http"
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    EXPECT_EQ(rendezvous_url(row.server, "L"), row.url);
  }
}

TEST(NearbyTextTest, KeysAndAddresses) {
  const std::string key = fresh_key_hex();
  std::string upper = key;
  // Only the letters a to f change; digits pass through `toupper` as they are. The text differs
  // but names the same 32 bytes.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct KeyRow {
    const char* name;
    std::string text;
    bool ok;
  };
  const KeyRow keys[] = {
      {"64 lower-case digits", key, true},
      {"64 upper-case digits", upper, true},
      {"63 digits", key.substr(1), false},
      {"66 digits", key + "ab", false},
      {"65 digits", key + "a", false},
      {"a g", "g" + key.substr(1), false},
      {"empty", "", false},
  };
  // Accepted rows are encoded again and compared with the lower-case original, so the upper-case
  // row must decode to the same bytes and not merely be accepted. Among the refused ones, 63 and
  // 65 digits have half a byte over, while 66 digits are well-formed hex for 33 bytes.
  for (const KeyRow& row : keys) {
    SCOPED_TRACE(row.name);
    auto k = decode_key(row.text);
    ASSERT_EQ(k.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(base::to_hex(*k), key);
    }
  }
  struct AddrRow {
    const char* text;
    // The address as `text()` gives it back, none when the input must be refused. It can differ
    // from the input: "[fe80::1%3]:9" comes back as "[fe80::1]:9", without its scope.
    std::optional<std::string> parsed;
  };
  const AddrRow addrs[] = {
      {"127.0.0.1:4433", "127.0.0.1:4433"},
      {"[::1]:9", "[::1]:9"},
      {"[fe80::1%3]:9", "[fe80::1]:9"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"::1:9", std::nullopt},
      {"[::1]", std::nullopt},
      {"[127.0.0.1]:9", std::nullopt},
      {"localhost:9", std::nullopt},
      {"127.0.0.1:+9", std::nullopt},
      {"[fe80::1%]:9", std::nullopt},
      {"", std::nullopt},
  };
  for (const AddrRow& row : addrs) {
    SCOPED_TRACE(row.text);
    auto a = parse_socket_addr(row.text);
    ASSERT_EQ(a.has_value(), row.parsed.has_value());
    if (a) {
      EXPECT_EQ(a->text(), *row.parsed);
    }
  }
  auto scoped = parse_socket_addr("[fe80::1%3]:9");
  auto plain = parse_socket_addr("[fe80::1]:9");
  ASSERT_TRUE(scoped && plain);
  EXPECT_FALSE(*scoped == *plain);  // the scope counts when addresses are compared
}

// ---- refreshing --------------------------------------------------------------------------

TEST(NearbyRefreshTest, DirectoryRules) {
  // `Studio` has finished its start by the time `mac` returns, because its stop flag is set and
  // `begin` waits for the thread to end. No background refresh can therefore disturb the requests
  // counted below.
  NearbyAccount account;
  Mac a = account.mac("Studio");
  // The wall clock stands still unless the test moves it, so ages are exact to the millisecond. An
  // entry 1,199,999 ms old is kept and one of 1,200,000 ms is dropped: the limit is 20 minutes,
  // with the limit itself outside. A time in the future does not count as old.
  const uint64_t now = account.now_ms();
  const std::string key = fresh_key_hex();
  std::string upper = fresh_key_hex();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Row {
    Entry entry;
    std::optional<std::vector<std::string>> kept_addrs;  // none: dropped
  };
  const std::vector<Row> rows = {
      {{"d1", "seen 1,199,999 ms ago", fresh_key_hex(), {"127.0.0.1:1"}, now - 1'199'999},
       std::vector<std::string>{"127.0.0.1:1"}},
      {{"d2", "seen 1,200,000 ms ago", fresh_key_hex(), {"127.0.0.1:2"}, now - 1'200'000}, std::nullopt},
      {{"d3", "seen in the future", fresh_key_hex(), {"127.0.0.1:3"}, now + 60'000},
       std::vector<std::string>{"127.0.0.1:3"}},
      {{"d4", "upper-case key", upper, {"127.0.0.1:4"}, now}, std::vector<std::string>{"127.0.0.1:4"}},
      {{"d5", "63 digits", key.substr(1), {"127.0.0.1:5"}, now}, std::nullopt},
      {{"d6", "66 digits", key + "00", {"127.0.0.1:6"}, now}, std::nullopt},
      {{"d7", "a g", "g" + key.substr(1), {"127.0.0.1:7"}, now}, std::nullopt},
      {{"d8", "one bad address", fresh_key_hex(), {"not an address", "127.0.0.1:8"}, now},
       std::vector<std::string>{"127.0.0.1:8"}},
      {{"d9", "no valid address", fresh_key_hex(), {"127.0.0.1", "[::1]"}, now}, std::vector<std::string>{}},
      {{"d10", "IPv6 and IPv4", fresh_key_hex(), {"[::1]:10", "127.0.0.1:10"}, now},
       std::vector<std::string>{"[::1]:10", "127.0.0.1:10"}},
  };
  std::vector<Entry> entries;
  for (const Row& r : rows) entries.push_back(r.entry);
  account.set_directory(entries);
  // Drops the announcement made during the start, so that exactly one PUT, that of the refresh
  // below, is left to inspect.
  account.server.clear_log();
  ASSERT_TRUE(a->refresh());
  const auto known = a->known();
  std::vector<std::string> expected_names;
  for (const Row& r : rows)
    if (r.kept_addrs) expected_names.push_back(r.entry.name);
  EXPECT_EQ(names_of(known), expected_names);  // the directory's order
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entry.name);
    // Finds peers by name, which works because the table gives each row its own. The name also
    // says what the row is about.
    auto it = std::find_if(known.begin(), known.end(), [&](const Peer& p) { return p.name == r.entry.name; });
    ASSERT_EQ(it != known.end(), r.kept_addrs.has_value());
    if (it == known.end()) continue;
    // Bad addresses are dropped one at a time and the rest keep their order. An entry left with no
    // address stays in the list with an empty one, unlike an entry with a bad key, which goes
    // entirely.
    EXPECT_EQ(texts(it->addrs), *r.kept_addrs);
    EXPECT_EQ(base::to_hex(it->key), [&] {
      std::string lower = r.entry.key;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      return lower;
    }());
  }
  // The announcement: this machine's key in lower case and its loopback addresses only, IPv4
  // then IPv6.
  const auto puts = account.server.requests("PUT", "/v1/peers");
  ASSERT_EQ(puts.size(), 1u);
  auto body = json::parse(puts[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("key")->as_string(), a.key_hex());
  const auto six = a->peers().local_addr6();
  ASSERT_TRUE(six);
  ASSERT_EQ(body->find("addrs")->as_array().size(), 2u);
  EXPECT_EQ(body->find("addrs")->as_array()[0].as_string(), a.addr());
  EXPECT_EQ(body->find("addrs")->as_array()[1].as_string(), six->text());
  // Every machine in the status rows, none exchanged anything.
  const auto rowsnow = a->macs();
  ASSERT_EQ(rowsnow.size(), expected_names.size());
  for (const NearbyMac& m : rowsnow) {
    EXPECT_EQ(m.received, (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(m.sent, (std::pair<uint64_t, uint64_t>{0, 0}));
    // Holds even for the entry without a valid address: the flag tells that no attempt has failed,
    // not that a path is known to work.
    EXPECT_TRUE(m.reachable);
  }
}

TEST(NearbyRefreshTest, NamesLoggedAndFailuresKeepTheList) {
  NearbyAccount account;
  Mac a = account.mac("Studio");
  const uint64_t now = account.now_ms();
  const std::string k1 = fresh_key_hex(), k2 = fresh_key_hex();
  // The device id comes from the key, so a machine keeps it when a step changes its name or
  // address, as a renamed computer would.
  auto e = [&](const std::string& key, const std::string& name, const std::string& addr) {
    return Entry{"d-" + key.substr(0, 4), name, key, {addr}, now};
  };
  struct Step {
    const char* name;
    std::vector<Entry> directory;
    // Whether this refresh must log the list. The rows show the rule: the line depends on the
    // names in their order, so a swap or a new name logs it and a new address alone does not.
    bool logged;
  };
  const std::vector<Step> steps = {
      {"one joins", {e(k1, "Attic", "127.0.0.1:1")}, true},
      {"the same again", {e(k1, "Attic", "127.0.0.1:1")}, false},
      {"only its address changes", {e(k1, "Attic", "127.0.0.1:2")}, false},
      {"another joins", {e(k1, "Attic", "127.0.0.1:2"), e(k2, "Den", "127.0.0.1:3")}, true},
      {"they swap places", {e(k2, "Den", "127.0.0.1:3"), e(k1, "Attic", "127.0.0.1:2")}, true},
      {"one is renamed", {e(k2, "Den", "127.0.0.1:3"), e(k1, "Loft", "127.0.0.1:2")}, true},
      {"one leaves", {e(k1, "Loft", "127.0.0.1:2")}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    account.set_directory(step.directory);
    testing::LogCapture log;
    ASSERT_TRUE(a->refresh());
    const auto lines = log.matching("other Macs with Brisolt open");
    ASSERT_EQ(lines.size(), step.logged ? 1u : 0u);
    if (step.logged) {
      std::string list = "[";
      // Builds the list as the log prints it: a comma and a space go before each name but the
      // first, giving `["Attic", "Den"]` for two machines.
      for (size_t i = 0; i < step.directory.size(); ++i) list += (i ? ", \"" : "\"") + step.directory[i].name + "\"";
      list += "]";
      // Its own addresses: the loopback one of each family.
      EXPECT_NE(lines[0].find("info other Macs with Brisolt open macs=" + list + " addrs=2"), std::string::npos)
          << lines[0];
    }
    EXPECT_EQ(names_of(a->known()), [&] {
      std::vector<std::string> n;
      for (const Entry& x : step.directory) n.push_back(x.name);
      return n;
    }());
  }

  // A failing announcement or directory leaves the list as it was.
  const auto before = names_of(a->known());
  // The PUT is the announcement and the GET the directory, so the two passes fail the refresh at
  // its first and at its second request.
  for (const char* method : {"PUT", "GET"}) {
    SCOPED_TRACE(method);
    // Lists Den while the machine still knows Loft. With the same entries in both places, a
    // refresh that wrongly took over the list despite its error would go unnoticed.
    account.set_directory({e(k2, "Den", "127.0.0.1:3")});
    account.server.fault(method, "/v1/peers", Fault::reply(500, R"({"error":"down"})").once());
    auto r = a->refresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "server refused: 500 down");
    EXPECT_EQ(names_of(a->known()), before);
  }
}

TEST(NearbyRefreshTest, OfferingThePublicAddress) {
  struct Row {
    const char* name;
    // Whether the machine gets a probe server. Without one, the address the account server saw is
    // the only source left.
    bool stun;
    std::optional<std::string> seen;  // the server's "public" reply
    int logged;
    const char* how;
  };
  const Row rows[] = {
      {"the server saw IPv4", false, std::nullopt, 1, "server"},
      {"the STUN probe answered", true, std::nullopt, 1, "stun"},
      {"the server saw IPv6", false, "::1", 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NearbyAccount account;
    testing::StunResponder responder;
    // Not limited to one use, so the refresh at the start and the one by hand get the same reply:
    // `{"public":"::1"}` for the row that sets it.
    if (row.seen) account.server.fault("PUT", "/v1/peers", Fault::reply(200, R"({"public":")" + *row.seen + R"("})"));
    NearbyOptions o = account.options();
    if (row.stun) o.stun.server = stun::Server{responder.ip(), responder.port()};
    // Has to exist before the machine does, because the address is learned in the refresh that
    // runs during the start.
    testing::LogCapture log;
    Mac a = account.mac("Studio", o);
    ASSERT_TRUE(a->refresh());  // a second time: nothing new to offer
    const auto lines = log.matching("learned this computer's internet address");
    ASSERT_EQ(static_cast<int>(lines.size()), row.logged);
    if (row.how) {
      EXPECT_NE(lines[0].find(std::string("how=") + row.how), std::string::npos) << lines[0];
    }
    EXPECT_EQ(a->stun().has_value(), row.stun);
    if (row.stun) {
      EXPECT_EQ(a->stun()->text(), a.addr());  // the endpoint took the probe's port
      // Two refreshes ran, one at the start and one by hand, yet the responder was asked once: a
      // learned address is not probed for again.
      EXPECT_EQ(responder.requests(), 1u);
    }
  }
}

// ---- refresh on demand, vouching, the thread ---------------------------------------------

TEST(NearbyRefreshTest, RefreshDueAndVouch) {
  NearbyAccount account;
  Mac a = account.mac("Studio");
  const std::string k1 = fresh_key_hex();
  account.set_directory({Entry{"d1", "Attic", k1, {"127.0.0.1:1"}, account.now_ms()}});
  // Counts refreshes from outside: a refresh begins with one PUT. The baseline below already
  // contains the start's own, so the checks are written as differences from it.
  auto announcements = [&] { return account.server.requests("PUT", "/v1/peers").size(); };
  const size_t start = announcements();

  // Due at once although the start has just refreshed, so that refresh does not begin the 10 s
  // pause. From here, in seconds: 0 refreshes, 5 is too early, and 10 refreshes again, the limit
  // itself counting as due.
  EXPECT_TRUE(a->refresh_due());
  account.clock.advance(5s);
  EXPECT_FALSE(a->refresh_due());
  EXPECT_EQ(announcements(), start + 1);
  account.clock.advance(5s);
  EXPECT_TRUE(a->refresh_due());
  EXPECT_EQ(announcements(), start + 2);

  // A listed key needs no request; an unlisted one refreshes once per 10 s.
  account.clock.advance(10s);
  EXPECT_TRUE(a->vouch(*decode_key(k1)));
  EXPECT_EQ(announcements(), start + 2);
  EXPECT_FALSE(a->vouch(*decode_key(fresh_key_hex())));
  EXPECT_EQ(announcements(), start + 3);
  // Another unknown key, not the previous one again: the pause belongs to the machine, so a stream
  // of made-up keys cannot cause a request each.
  EXPECT_FALSE(a->vouch(*decode_key(fresh_key_hex())));
  EXPECT_EQ(announcements(), start + 3);
  // A machine that joined since is admitted by the refresh the unknown key triggers.
  const std::string k2 = fresh_key_hex();
  account.set_directory({Entry{"d1", "Attic", k1, {"127.0.0.1:1"}, account.now_ms()},
                         Entry{"d2", "Den", k2, {"127.0.0.1:2"}, account.now_ms()}});
  account.clock.advance(10s);
  EXPECT_TRUE(a->vouch(*decode_key(k2)));
  EXPECT_EQ(announcements(), start + 4);
  // A failed refresh admits nobody.
  account.clock.advance(10s);
  account.server.fault("GET", "/v1/peers", Fault::reply(500).once());
  // The result is false both when a refresh is not due and when it fails. The 10 s before it have
  // passed, so here it can only be the failing GET.
  EXPECT_FALSE(a->refresh_due());
}

TEST(NearbyThreadTest, RefreshesWarmsAndStops) {
  NearbyAccount account;
  Mac a = account.mac("Studio", std::nullopt, false);
  // A `Mac` is created with its stop flag set, which ends the thread after one refresh. It has to
  // be cleared before `begin`, or there would be no running thread to observe.
  a.stop->store(false);
  account.begin(a);
  auto announcements = [&] { return account.server.requests("PUT", "/v1/peers").size(); };
  account.clock.await_waiters(1);  // the first refresh and warm are done
  EXPECT_EQ(announcements(), 1u);
  size_t waits = account.clock.deadlines().size();
  // Advances the clock and then waits until the thread has begun another wait. Without that,
  // several advances could merge into one wake-up, and the count of announcements would depend on
  // scheduling.
  auto step = [&](std::chrono::nanoseconds d) {
    account.clock.advance(d);
    account.clock.await_waits(++waits);
  };
  for (int i = 0; i < 10; ++i) step(29s);  // 290 s: no refresh yet
  EXPECT_EQ(announcements(), 1u);
  // Ten steps of 29 s make 290 s with only the first announcement; this one brings the total to
  // 300 s, where the second is due.
  step(10s);  // 300 s
  account.clock.await_waiters(1);
  EXPECT_EQ(announcements(), 2u);
  waits = account.clock.deadlines().size();
  a.stop->store(true);
  // The thread sleeps on the manual clock, so setting the flag does not wake it; moving time by
  // one tick does.
  account.clock.advance(kNearbyTick);
  ASSERT_TRUE(eventually([&] { return a.ended->load(); }));

  // Released, the thread ends too (its waits are cut short).
  Mac b = account.mac("Attic", std::nullopt, false);
  b.stop->store(false);
  account.begin(b);
  // The first machine's thread has ended by now, so the one waiter awaited here is this machine's.
  // Its stop flag stays clear and the clock does not move afterwards, which leaves the release as
  // the only reason for it to end.
  account.clock.await_waiters(1);
  b.nearby.reset();
  ASSERT_TRUE(eventually([&] { return b.ended->load(); }));
}

// ---- failure marks, warming, ring -----------------------------------------------------------

TEST(NearbyStateTest, FailureMarksKeepAMachineOutFor180Seconds) {
  NearbyAccount account;
  // Only dead addresses are dialled here: nothing ever answers, however long it waits.
  NearbyOptions quick = account.options();
  // The dialled port is silent, so an attempt lasts for the whole limit. A shorter one saves time
  // without changing the outcome.
  quick.peers.connect_limit = 300ms;
  Mac a = account.mac("Studio", quick);
  EXPECT_FALSE(a->any());
  EXPECT_TRUE(a->macs().empty());
  DeadPort dead;
  const std::string k = fresh_key_hex();
  account.set_directory({Entry{"d1", "Attic", k, {dead.addr()}, account.now_ms()}});
  ASSERT_TRUE(a->refresh());
  account.clock.advance(10s);  // the refresh on demand is due
  // A listed machine counts as up until an attempt fails; nothing has dialled this one yet.
  EXPECT_TRUE(a->any());
  testing::LogCapture log;
  auto got = a->fetch(
      std::string(64, 'a'), [](auto) -> sync::IoResult<void> { return {}; }, [](uint64_t) {}, [](std::string_view) {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sync::Found::Unreachable);
  EXPECT_EQ(log.matching("not reachable: peer network: ").size(), 1u);
  EXPECT_EQ(log.matching("peer=Attic").size(), 1u);
  struct Row {
    std::chrono::seconds after;
    bool up;
  };
  // Seconds since the mark was set, not since the row before; the loop advances by the difference,
  // here 179, 1 and 1. The mark still holds at exactly 180 s and is gone at 181 s.
  const Row rows[] = {{179s, false}, {180s, false}, {181s, true}};
  std::chrono::seconds at{0};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.after.count());
    account.clock.advance(row.after - at);
    at = row.after;
    EXPECT_EQ(a->any(), row.up);
    ASSERT_EQ(a->macs().size(), 1u);
    EXPECT_EQ(a->macs()[0], (NearbyMac{"Attic", {0, 0}, {0, 0}, row.up}));
  }

  // New addresses lift a mark, even when only their order changed.
  DeadPort other;
  account.set_directory({Entry{"d1", "Attic", k, {dead.addr(), other.addr()}, account.now_ms()}});
  ASSERT_TRUE(a->refresh());
  account.clock.advance(10s);
  ASSERT_TRUE(a->fetch(
      std::string(64, 'a'), [](auto) -> sync::IoResult<void> { return {}; }, [](uint64_t) {}, [](std::string_view) {}));
  EXPECT_FALSE(a->any());
  // The same two addresses, swapped. The clock has not moved since the fetch set the mark, so only
  // the refresh can have lifted it, not the passing of 180 s.
  account.set_directory({Entry{"d1", "Attic", k, {other.addr(), dead.addr()}, account.now_ms()}});
  ASSERT_TRUE(a->refresh());
  EXPECT_TRUE(a->any());
}

// The endpoint's own addresses as the test sets them (never any but loopback).
struct OwnAddrs {
  // Guards the list because the test changes it while `Nearby` may read it through the `announce`
  // callback from another thread. `set` replaces it whole under the lock and `get` returns a copy,
  // so a reader sees the old list or the new one, not a mix.
  std::mutex mu;
  std::vector<Addr> addrs;
  void set(const std::vector<std::string>& list) {
    std::lock_guard lock(mu);
    addrs.clear();
    for (const auto& t : list) addrs.push_back(*parse_socket_addr(t));
  }
  std::vector<Addr> get() {
    std::lock_guard lock(mu);
    return addrs;
  }
};

TEST(NearbyWarmTest, MovesPausesAndDyingPaths) {
  NearbyAccount account;
  // Shared with the callback below by value, so the list lives as long as the options that hold
  // the callback, whatever the order in which the test's locals go.
  auto own = std::make_shared<OwnAddrs>();
  NearbyOptions o = account.options();
  o.peers.announce = [own] { return own->get(); };
  Mac a = account.mac("Studio", o);
  Mac b = account.mac("Attic");
  DeadPort dead;
  const std::string dead_key = fresh_key_hex();
  account.set_directory(
      {account.entry(a), account.entry(b), Entry{"dead", "Cellar", dead_key, {dead.addr()}, account.now_ms()}});
  ASSERT_TRUE(b->refresh());
  ASSERT_TRUE(a->refresh());

  testing::LogCapture log;
  // The capture lives through the whole table, so these are running totals; a row that expects
  // nothing new repeats the numbers of the row before.
  auto count = [&](std::string_view text) { return log.matching(text).size(); };
  struct Step {
    const char* name;
    std::chrono::seconds advance;
    std::optional<std::vector<std::string>> own;  // this machine's addresses for this warm
    bool reset = false;                           // close every connection first
    size_t moved, connected, failed, dying;       // totals after the step
  };
  const std::vector<Step> steps = {
      {"first warm records the addresses", 0s, std::vector<std::string>{"127.0.0.1:5000"}, true, 0, 1, 1, 0},
      {"a direct path is left alone; the failed one is paused", 60s, std::nullopt, false, 0, 1, 1, 0},
      {"a second success", 100s, std::nullopt, true, 0, 2, 1, 0},
      {"a third within 600 s: paused", 100s, std::nullopt, true, 0, 3, 1, 1},
      {"paused: not tried", 100s, std::nullopt, true, 0, 3, 1, 1},
      {"moved: every pause lifted", 10s, std::vector<std::string>{"127.0.0.2:5000"}, false, 1, 4, 2, 1},
      {"all addresses gone counts as a move", 10s, std::vector<std::string>{}, false, 2, 5, 3, 1},
      {"addresses back after none is no move", 10s, std::vector<std::string>{"127.0.0.1:5000"}, false, 2, 5, 3, 1},
      {"the failed one stays paused for 1800 s", 1780s, std::nullopt, false, 2, 5, 3, 1},
      {"then it is tried again", 10s, std::nullopt, false, 2, 5, 4, 1},
  };
  // The steps run at 0, 60, 160, 260, 360, 370, 380, 390, 2170 and 2180 s. Attic connects at 0,
  // 160 and 260 s, three times within 600 s, so 360 s finds it paused. Cellar last fails at 380 s,
  // after the second move: at 2170 s that is 1790 s ago and it is left alone, at 2180 s the 1800 s
  // are over and it is tried again.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    account.clock.advance(step.advance);
    if (step.own) own->set(*step.own);
    // Without a reset a live direct path would make `warm` skip Attic, and no new success would be
    // counted. The steps that move do not need it: they reconnect with `reset` false, so the move
    // itself gives up the old path.
    if (step.reset) a->peers().reset();
    a->warm();
    EXPECT_EQ(count("this computer is on another network: connecting afresh"), step.moved);
    EXPECT_EQ(count("connected ahead of time peer=Attic"), step.connected);
    EXPECT_EQ(count("couldn't connect ahead of time: peer network: "), step.failed);
    // Equal to the count of failures above, which ties them to Cellar: Attic must not fail in any
    // step.
    EXPECT_EQ(count("peer=Cellar"), step.failed);
    EXPECT_EQ(count("direct paths keep dying: not connecting ahead of time for a while peer=Attic"), step.dying);
  }
}

TEST(NearbyWarmTest, SuccessesFarApartDoNotPause) {
  NearbyAccount account;
  Mac a = account.mac("Studio");
  Mac b = account.mac("Attic");
  account.set_directory({account.entry(a), account.entry(b)});
  ASSERT_TRUE(b->refresh());
  ASSERT_TRUE(a->refresh());
  testing::LogCapture log;
  // Gaps between the warms, putting them at 0, 601, 650 and 651 s. The connections are closed
  // before each, since an existing direct path would leave `warm` with nothing to do.
  for (auto gap : {0s, 601s, 49s, 1s}) {
    account.clock.advance(gap);
    a->peers().reset();
    a->warm();
  }
  // All four connect, the last included: the pause begins with the success that completes the
  // three, so it affects later warms only.
  EXPECT_EQ(log.matching("connected ahead of time peer=Attic").size(), 4u);
  // The third came 650 s after the first: only the fourth is the third within 600 s.
  EXPECT_EQ(log.matching("direct paths keep dying").size(), 1u);
}

TEST(NearbyRingTest, HoldsTheRendezvousOpen) {
  NearbyAccount account;
  // Declared before the relay that looks keys up in it, and filled in later, because a machine has
  // a key to register only once it has started.
  std::map<std::string, Key> keys;
  testing::server::PeerRelay relay(account.server, keys_by_device(keys));
  NearbyOptions with_relay = account.options();
  with_relay.use_rendezvous = true;
  Mac a = account.mac("Studio", with_relay);
  Mac b = account.mac("Attic");
  Mac plain = account.mac("Den");
  keys[a.device] = a->key();
  account.set_directory({account.entry(a), account.entry(b), account.entry(plain)});
  ASSERT_TRUE(a->refresh());
  ASSERT_TRUE(b->refresh());
  ASSERT_TRUE(plain->refresh());
  ASSERT_TRUE(b->peers().warm(Peer{a->key(), "Studio", {*parse_socket_addr(a.addr())}}));
  // `warm` returns when the calling side has its connection; the side that accepts may notice a
  // little later, and the row about a direct path depends on it.
  ASSERT_TRUE(eventually([&] { return a->peers().has_direct(b->key()); }));

  struct Row {
    const char* name;
    Mac* mac;
    std::string key;
    bool rung;
  };
  const std::string other = fresh_key_hex();
  // The first three rows each break one rule: 63 digits, 64 characters that are not all hex, and
  // 62 good digits. The next two carry a well-formed key but lack a reason or a means to open the
  // rendezvous. The row that rings comes last, so nothing before it may have logged a ring.
  const Row rows[] = {
      {"odd length", &a, other.substr(1), false},        {"not hex", &a, "zz" + other.substr(2), false},
      {"31 bytes", &a, other.substr(2), false},          {"a machine with a direct path", &a, b.key_hex(), false},
      {"no rendezvous transport", &plain, other, false}, {"another machine", &a, other, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture log;
    (*row.mac)->ring(row.key);
    EXPECT_EQ(log.matching("rung by another computer").size(), row.rung ? 1u : 0u);
  }
  // The connection is opened in the background, hence the wait. Exactly one is expected: the rows
  // that were turned down must not have opened any.
  ASSERT_TRUE(eventually([&] { return relay.connected() == 1; }));
}

// ---- fetching ------------------------------------------------------------------------------

struct NearbyFetched {
  // What one `fetch` produced, with the callbacks' arguments gathered in the order they came.
  // `progress` holds amounts to add up, not running totals, and `from` can name more than one
  // machine when the first one fails.
  sync::IoResult<sync::Found> result = sync::Found::Unreachable;
  std::string bytes;
  std::vector<uint64_t> progress;
  std::vector<std::string> from;
};

// Runs a fetch into memory. With `fail_at_block` the sink refuses that block, counted from 0, and
// does not store it. The count runs on across machines: with 0, the first machine's first block is
// refused, and the next machine's first block is number 1 and goes through.
NearbyFetched fetch_from(Nearby& nearby, const std::string& hash, std::optional<size_t> fail_at_block = std::nullopt) {
  NearbyFetched f;
  size_t blocks = 0;
  f.result = nearby.fetch(
      hash,
      [&](std::span<const uint8_t> b) -> sync::IoResult<void> {
        if (fail_at_block && blocks++ == *fail_at_block)
          return std::unexpected(base::IoError{"not needed any more", 0});
        f.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      },
      [&](uint64_t n) { f.progress.push_back(n); }, [&](std::string_view n) { f.from.emplace_back(n); });
  return f;
}

// The generator's sequence is fixed by the standard, so a seed gives the same bytes on each run;
// different seeds keep the originals' hashes apart.
std::string random_text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Shared ground for the fetch tests: an account, and a tally of which machines were asked for an
// original. The machines are locals of the test bodies, so they go before the members their gates
// refer to.
struct FetchTest : ::testing::Test {
  NearbyAccount account;
  std::map<std::string, int> asked;  // by machine, of the originals it was asked for
  std::mutex asked_mu;

  // Options whose gate counts the request and then lets it be answered. The count tells that a
  // machine was asked, whether or not it holds the original. The gate can run on a serving thread,
  // hence the lock.
  NearbyOptions counting(const std::string& name) {
    NearbyOptions o = account.options();
    o.serving_gate = [this, name](const std::string&) {
      std::lock_guard lock(asked_mu);
      ++asked[name];
      return true;
    };
    return o;
  }
  int asked_of(const std::string& name) {
    std::lock_guard lock(asked_mu);
    // Looking up a machine that was not asked yet inserts it with 0, so no separate case is
    // needed.
    return asked[name];
  }
  // Every machine learns the directory.
  void refresh_all(std::initializer_list<Mac*> macs) {
    // An `ASSERT` inside a helper leaves the helper only: on a failed refresh the test itself goes
    // on, and reports the failure along with what follows from it.
    for (Mac* m : macs) ASSERT_TRUE((*m)->refresh());
    account.clock.advance(10s);  // refreshes on demand are due again
  }
};

TEST_F(FetchTest, NoMachineUp) {
  Mac a = account.mac("Studio");
  // Nothing is listed, so the fetch reports `Unreachable` as a normal result rather than an error,
  // and neither callback is called.
  NearbyFetched f = fetch_from(*a.nearby, std::string(64, 'a'));
  ASSERT_TRUE(f.result);
  EXPECT_EQ(*f.result, sync::Found::Unreachable);
  EXPECT_TRUE(f.progress.empty());
  EXPECT_TRUE(f.from.empty());
}

TEST_F(FetchTest, AnswersAcrossMachines) {
  Mac a = account.mac("Studio");
  Mac b = account.mac("Attic", counting("Attic"));
  Mac c = account.mac("Den", counting("Den"));
  DeadPort dead;
  const std::string photo = random_text(700'000, 1);
  const std::string held = hold(c, "IMG_1.JPG", photo);
  const std::string empty = hold(c, "EMPTY.JPG", "");
  const std::string nowhere = std::string(64, 'b');
  const std::string gone = hold(b, "GONE.JPG", "deleted since");
  // Deleted behind the catalog's back: Attic still has the original on record, so the request gets
  // as far as looking for the file.
  fs::remove(b.folder / "GONE.JPG");
  const Entry dead_entry{"dead", "Cellar", fresh_key_hex(), {dead.addr()}, account.now_ms()};
  account.set_directory({account.entry(a), account.entry(b), account.entry(c)});
  refresh_all({&b, &c, &a});

  {
    SCOPED_TRACE("the first does not hold it, the second sends it");
    testing::LogCapture log;
    NearbyFetched f = fetch_from(*a.nearby, held);
    ASSERT_TRUE(f.result) << f.result.error().message;
    EXPECT_EQ(*f.result, sync::Found::Delivered);
    EXPECT_EQ(f.bytes, photo);
    EXPECT_EQ(f.from, std::vector<std::string>{"Den"});
    EXPECT_EQ(f.progress.front(), 0u);
    // The first report is 0, made before any bytes count, and the rest are increments: together
    // they must come to 700,000.
    EXPECT_EQ(std::accumulate(f.progress.begin(), f.progress.end(), uint64_t{0}), photo.size());
    EXPECT_EQ(asked_of("Attic"), 1);
    EXPECT_EQ(asked_of("Den"), 1);
    const auto lines = log.matching("original from another computer");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("from=Den bytes=700000 secs="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" mb_s="), std::string::npos) << lines[0];
  }
  {
    SCOPED_TRACE("an original of 0 bytes");
    NearbyFetched f = fetch_from(*a.nearby, empty);
    ASSERT_TRUE(f.result);
    EXPECT_EQ(*f.result, sync::Found::Delivered);
    EXPECT_EQ(f.from, std::vector<std::string>{"Den"});
    EXPECT_EQ(f.progress, std::vector<uint64_t>{0});
  }
  {
    SCOPED_TRACE("nobody holds it, a deleted file counts as not held");
    NearbyFetched f = fetch_from(*a.nearby, gone);
    ASSERT_TRUE(f.result);
    EXPECT_EQ(*f.result, sync::Found::NotThere);
    f = fetch_from(*a.nearby, nowhere);
    ASSERT_TRUE(f.result);
    EXPECT_EQ(*f.result, sync::Found::NotThere);
    EXPECT_EQ(a->up().size(), 2u);  // no marks
  }
  // The counters on both sides agree.
  const std::vector<NearbyMac> rows_a = a->macs();
  ASSERT_EQ(rows_a.size(), 2u);
  EXPECT_EQ(rows_a[0], (NearbyMac{"Attic", {0, 0}, {0, 0}, true}));
  // Two originals, the photo and the empty one: 700,000 + 0 bytes. The two fetches that ended in
  // `NotThere` add nothing on either side.
  EXPECT_EQ(rows_a[1], (NearbyMac{"Den", {2, 700'000}, {0, 0}, true}));
  const auto rows_c = c->macs();
  ASSERT_EQ(rows_c.size(), 2u);
  EXPECT_EQ(rows_c[0], (NearbyMac{"Studio", {0, 0}, {2, 700'000}, true}));

  {
    SCOPED_TRACE("one does not hold it, one fails: only the failing one is marked");
    // Den, the only holder of the photo, leaves the directory. What remains is one machine that
    // answers "no" and one that does not answer.
    account.set_directory({account.entry(a), account.entry(b), dead_entry});
    refresh_all({&b, &a});
    testing::LogCapture log;
    NearbyFetched f = fetch_from(*a.nearby, held);
    ASSERT_TRUE(f.result);
    // One real answer is enough for `NotThere`; `Unreachable` is kept for a fetch in which nobody
    // answered.
    EXPECT_EQ(*f.result, sync::Found::NotThere);
    EXPECT_EQ(names_of(a->up()), std::vector<std::string>{"Attic"});
    EXPECT_EQ(log.matching("not reachable: ").size(), 1u);
    EXPECT_EQ(log.matching("moved; trying its new address").size(), 0u);
  }
}

TEST_F(FetchTest, FailingAfterBytesEndsTheFetch) {
  Mac a = account.mac("Studio");
  Mac c = account.mac("Den", counting("Den"));
  Mac d = account.mac("Loft", counting("Loft"));
  // Three serving buffers long, so that a block follows the first one. With a small photo the row
  // that refuses block 1 would have nothing to refuse.
  const std::string photo = random_text(kServeBuffer * 3, 2);
  const std::string held = hold(c, "IMG_2.JPG", photo);
  hold(d, "IMG_2.JPG", photo);
  account.set_directory({account.entry(a), account.entry(c), account.entry(d)});
  refresh_all({&c, &d, &a});

  struct Row {
    const char* name;
    size_t fail_at;
    bool ended;  // an error "from Den: ..." rather than the next machine
  };
  const Row rows[] = {
      {"the sink refuses the first block: marked, the next machine asked", 0, false},
      {"the sink refuses a later block: an error, nothing marked", 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    account.clock.advance(200s);  // any earlier mark has lapsed
    const int loft_before = asked_of("Loft");
    testing::LogCapture log;
    NearbyFetched f = fetch_from(*a.nearby, held, row.fail_at);
    if (row.ended) {
      ASSERT_FALSE(f.result);
      EXPECT_EQ(f.result.error().message, "from Den: not needed any more");
      // The sink had already taken bytes from Den. Another machine would send the photo from its
      // beginning, behind those bytes, so the fetch has to end with an error instead of moving on.
      EXPECT_EQ(asked_of("Loft"), loft_before);
      EXPECT_EQ(a->up().size(), 2u);
      EXPECT_TRUE(log.matching("not reachable").empty());
    } else {
      ASSERT_TRUE(f.result);
      EXPECT_EQ(*f.result, sync::Found::Delivered);
      EXPECT_EQ(f.from, (std::vector<std::string>{"Den", "Loft"}));  // the last one named sent it
      EXPECT_EQ(asked_of("Loft"), loft_before + 1);
      // Den alone is marked, although the refusal came from this side's sink: a failure before any
      // byte was accepted counts against the machine that was sending.
      EXPECT_EQ(names_of(a->up()), std::vector<std::string>{"Loft"});
      EXPECT_EQ(log.matching("not reachable: not needed any more peer=Den").size(), 1u);
    }
  }
}

TEST_F(FetchTest, OneRetryAtNewAddresses) {
  Mac a = account.mac("Studio");
  Mac c = account.mac("Den", counting("Den"));
  DeadPort dead, dead2;
  const std::string photo = random_text(50'000, 3);
  const std::string held = hold(c, "IMG_3.JPG", photo);
  auto requests = [&] { return account.server.requests("PUT", "/v1/peers").size(); };
  struct Row {
    const char* name;
    std::vector<std::string> known_at;  // where the asker last saw Den
    std::vector<std::string> now_at;    // where the directory has it when the fetch refreshes
    bool delivered;
    size_t moved, not_reachable;
  };
  const std::vector<Row> rows = {
      {"moved: tried again at the new address", {dead.addr()}, {"<real>"}, true, 1, 0},
      {"listed with no address before", {}, {"<real>"}, true, 1, 0},
      {"same addresses: marked at once", {dead.addr()}, {dead.addr()}, false, 0, 1},
      {"moved to another dead address: marked after the second try", {dead.addr()}, {dead2.addr()}, false, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto addrs = [&](const std::vector<std::string>& list) {
      std::vector<std::string> out;
      // Den's port is known only once it runs, so the table writes `<real>` and the row's list
      // gets the address here.
      for (const auto& x : list) out.push_back(x == "<real>" ? c.addr() : x);
      return out;
    };
    account.clock.advance(200s);
    account.set_directory({account.entry(a), account.entry(c, addrs(row.known_at))});
    refresh_all({&c, &a});
    a->peers().reset();  // no connection to reuse, from either side
    // Changed without a refresh: the asker still holds the addresses from `known_at` and can learn
    // these only through the refresh the fetch makes after its first attempt fails.
    account.set_directory({account.entry(a), account.entry(c, addrs(row.now_at))});
    const size_t before = requests();
    testing::LogCapture log;
    NearbyFetched f = fetch_from(*a.nearby, held);
    ASSERT_TRUE(f.result);
    EXPECT_EQ(*f.result, row.delivered ? sync::Found::Delivered : sync::Found::Unreachable);
    if (row.delivered) {
      EXPECT_EQ(f.bytes, photo);
    }
    EXPECT_EQ(requests(), before + 1);  // one refresh on demand
    // An entry that had no address before also counts as moved when it gains one. With unchanged
    // addresses there is no second try, as it could only fail in the same way.
    EXPECT_EQ(log.matching("moved; trying its new address peer=Den").size(), row.moved);
    EXPECT_EQ(log.matching("not reachable: ").size(), row.not_reachable);
    EXPECT_EQ(a->any(), row.delivered);
  }

  // Two fetches within 10 s refresh at most once between them.
  account.clock.advance(200s);
  // Both are stamped with the current wall time. Advancing the manual clock does not move the wall
  // clock, so the entries do not grow stale during the waits.
  const Entry dead_one{"d1", "Cellar", fresh_key_hex(), {dead.addr()}, account.now_ms()};
  const Entry dead_two{"d2", "Shed", fresh_key_hex(), {dead2.addr()}, account.now_ms()};
  account.set_directory({account.entry(a), dead_one});
  refresh_all({&a});
  const size_t before = requests();
  NearbyFetched first = fetch_from(*a.nearby, held);
  account.set_directory({account.entry(a), dead_one, dead_two});
  // Brings Shed into the list. Cellar keeps its mark, because its addresses are the same, which
  // leaves Shed as the one machine the second fetch can try.
  ASSERT_TRUE(a->refresh());
  account.clock.advance(5s);
  // Comes 5 s after the first fetch used its refresh on demand, so it must mark Shed without
  // asking the server again.
  NearbyFetched second = fetch_from(*a.nearby, held);
  ASSERT_TRUE(first.result && second.result);
  EXPECT_EQ(*first.result, sync::Found::Unreachable);
  EXPECT_EQ(*second.result, sync::Found::Unreachable);
  EXPECT_EQ(requests(), before + 2);  // the first fetch's and the one by hand
  EXPECT_FALSE(a->any());
}

}  // namespace
}  // namespace brisolt::peers
