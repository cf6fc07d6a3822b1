// Two machines of one account, each with its own library folder and catalog of the same library,
// on 127.0.0.1: bringing an original back on one fetches it from the other before the archive.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <random>

#include "account_device.h"
#include "nearby_account.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/server/media_store.h"
#include "support/server/peer_relay.h"
#include "sync/media.h"
#include "sync/originals.h"

namespace brisolt::peers {
namespace {

namespace fs = std::filesystem;

struct Photo {
  model::AssetId asset = model::AssetId::generate();
  model::FileId file = model::FileId::generate();
  std::string name;
  std::string bytes;
  std::string blake3;
};

Photo photo(std::string name, size_t size, uint32_t seed) {
  Photo p;
  p.name = std::move(name);
  std::mt19937 rng(seed);
  p.bytes.resize(size);
  for (auto& c : p.bytes) c = static_cast<char>(rng());
  p.blake3 = base::blake3_hex(bytes_of(p.bytes));
  return p;
}

catalog::Catalog library_catalog(const Mac& m, const model::LibraryId& library) {
  auto cat = catalog::Catalog::open(m.catalog());
  EXPECT_TRUE(cat) << cat.error().display();
  EXPECT_EQ(cat->library, library);
  return std::move(*cat);
}

// The photo in a machine's catalog; with its original at hand when `here`.
void record(catalog::Catalog& cat, const Mac& m, const Photo& p, bool here) {
  model::FileMeta f;
  f.file = p.file;
  f.role = model::FileRole::original;
  f.blake3 = p.blake3;
  f.sha256 = "sha";
  f.size = p.bytes.size();
  f.format = "jpeg";
  f.name = p.name;
  std::vector<catalog::LocalFile> local;
  if (here) {
    testing::write_file(m.folder / p.name, p.bytes);
    local.push_back(catalog::LocalFile{p.file, (m.folder / p.name).string(), std::nullopt});
  }
  auto ops = cat.commit_with_local({model::AssetCreate{p.asset, {}}, model::FileAdd{p.asset, f}}, local);
  ASSERT_TRUE(ops) << ops.error().display();
}

using testing::Gate;

TEST(NearbyEndToEndTest, OriginalsComeFromTheOtherMachineBeforeTheArchive) {
  NearbyAccount account;
  testing::server::MediaStore store(account.server);
  store.set_account(2, 50);
  std::map<std::string, Key> keys;
  testing::server::PeerRelay relay(account.server, keys_by_device(keys));
  const auto library = model::LibraryId::generate();
  account.library = library;
  account.server.add_library(account.email, library.to_string(), "Photos");

  const Photo first = photo("IMG_0001.JPG", 900'000, 1);
  const Photo second = photo("IMG_0002.JPG", 300'000, 2);
  store.put(library.to_string(), "archive", first.blake3, first.bytes);
  store.put(library.to_string(), "archive", second.blake3, second.bytes);

  Mac a = account.mac("Studio", std::nullopt, false);
  Mac b = account.mac("Attic", std::nullopt, false);
  catalog::Catalog cat_a = library_catalog(a, library);
  catalog::Catalog cat_b = library_catalog(b, library);
  for (const Photo* p : {&first, &second}) {
    record(cat_a, a, *p, false);
    record(cat_b, b, *p, true);
  }

  // The attic holds the second original back until the test lets it answer (that it is not there).
  Gate release;
  std::atomic<bool> held_back{false};
  NearbyOptions opts_a = account.options();
  opts_a.use_rendezvous = true;
  opts_a.peers.ask.answer = 1500ms;
  NearbyOptions opts_b = account.options();
  opts_b.use_rendezvous = true;
  opts_b.serving_gate = [&](const std::string& hash) {
    if (hash != second.blake3) return true;
    held_back = true;
    release.wait();
    return false;
  };
  // The race's head start runs on the test's clock: it passes only when the test says so.
  a.session = std::make_shared<sync::Session>(a.session->credentials(), account.clock.steady());
  account.begin(a, opts_a);
  account.begin(b, opts_b);
  keys[a.device] = a->key();
  keys[b.device] = b->key();
  ASSERT_TRUE(a->refresh());
  ASSERT_TRUE(b->refresh());
  ASSERT_EQ(names_of(a->known()), std::vector<std::string>{"Attic"});
  ASSERT_EQ(names_of(b->known()), std::vector<std::string>{"Studio"});

  auto media = sync::Media::create(a.session, library, cat_a.device);
  ASSERT_TRUE(media);
  ASSERT_TRUE((*media)->set_nearby(a.nearby));
  const fs::path originals = a.folder / "originals";
  auto archive_gets = [&](const Photo& p) {
    return account.server.requests("GET", "/v1/libraries/" + library.to_string() + "/media/archive/" + p.blake3).size();
  };

  {
    SCOPED_TRACE("from the other machine");
    testing::LogCapture log;
    auto n = sync::bring_back(cat_a, **media, first.asset, originals, [](uint64_t, uint64_t, auto) {});
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(archive_gets(first), 0u);
    EXPECT_EQ(log.matching("original from another computer from=Attic bytes=900000").size(), 1u);
    auto files = cat_a.media_files_of(first.asset);
    ASSERT_TRUE(files && files->size() == 1 && (*files)[0].path);
    const auto on_disk = testing::read_file(*(*files)[0].path);
    EXPECT_EQ(std::string(on_disk.begin(), on_disk.end()), first.bytes);
  }
  {
    SCOPED_TRACE("the other machine holds back: the archive wins after the head start");
    auto running = std::async(std::launch::async, [&] {
      return sync::bring_back(cat_a, **media, second.asset, originals, [](uint64_t, uint64_t, auto) {});
    });
    ASSERT_TRUE(eventually([&] { return held_back.load(); }));
    EXPECT_EQ(archive_gets(second), 0u);
    account.clock.advance(sync::kHeadStart + 50ms);
    auto n = running.get();
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(archive_gets(second), 1u);  // while the other machine still held its answer back
    auto files = cat_a.media_files_of(second.asset);
    ASSERT_TRUE(files && files->size() == 1 && (*files)[0].path);
    const auto on_disk = testing::read_file(*(*files)[0].path);
    EXPECT_EQ(std::string(on_disk.begin(), on_disk.end()), second.bytes);
    // The unanswered request fails the attempt: the attic is marked, then let go.
    ASSERT_TRUE(eventually([&] { return !a->any(); }));
    release.open();
  }

  // What one machine counts as received the other counts as sent.
  const auto rows_a = a->macs();
  const auto rows_b = b->macs();
  ASSERT_EQ(rows_a.size(), 1u);
  ASSERT_EQ(rows_b.size(), 1u);
  EXPECT_EQ(rows_a[0], (NearbyMac{"Attic", {1, first.bytes.size()}, {0, 0}, false}));
  EXPECT_EQ(rows_b[0], (NearbyMac{"Studio", {0, 0}, {1, first.bytes.size()}, true}));

  // Only loopback addresses were ever announced.
  const auto puts = account.server.requests("PUT", "/v1/peers");
  ASSERT_FALSE(puts.empty());
  for (const auto& put : puts) {
    auto body = json::parse(put.body);
    ASSERT_TRUE(body);
    for (const auto& addr : body->find("addrs")->as_array()) {
      EXPECT_TRUE(addr.as_string().starts_with("127.0.0.1:") || addr.as_string().starts_with("[::1]:"))
          << addr.as_string();
    }
    EXPECT_EQ(put.remote, "127.0.0.1");
  }

  // Every fetch thread lets go of the nearby machines before the test ends.
  std::weak_ptr<Nearby> gone = a.nearby;
  media->reset();
  a.nearby.reset();
  ASSERT_TRUE(eventually([&] { return gone.expired(); }));
}

}  // namespace
}  // namespace brisolt::peers
