// The loopback server with the media routes, one library, a catalog of it, and a Media client.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "base/hash.h"
#include "catalog/catalog.h"
#include "support/server/media_store.h"
#include "sync/media.h"
#include "sync/sync_bed.h"

namespace brisolt::sync {

// The same seed and length give the same bytes on any platform, since the generator's output is
// fixed by the standard. Each byte is the low part of one draw.
inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string blake3_of(std::string_view s) {
  return base::blake3_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// What add() recorded. `blake3` is the hash in the catalog, which need not be that of `bytes` when
// the Spec named its own.
struct Photo {
  model::AssetId asset;
  model::FileId file;
  std::string blake3;
  std::string bytes;
};

// The members depend on their order: the client is made from the catalog's device, so `cat` has to
// be declared before `media`.
struct MediaBed : SyncBed {
  testing::server::MediaStore store{server};
  catalog::Catalog cat = open("catalog.db");
  std::shared_ptr<Media> media = make_media();

  // A failure is reported as a failed expectation and leaves a null pointer, because a member
  // initializer can't stop the test.
  std::shared_ptr<Media> make_media() {
    auto m = Media::create(session, library, cat.device);
    EXPECT_TRUE(m);
    return m ? *m : nullptr;
  }
  struct Spec {
    std::string bytes = {};
    std::string name = "IMG.JPG";
    std::optional<model::CaptureTime> capture = std::nullopt;
    std::optional<uint64_t> claimed_size = std::nullopt;  // what the catalog records
    bool pick = false;
    bool develop = false;
    std::optional<std::string> local = std::nullopt;  // a path this machine already holds
    std::optional<std::string> blake3 = std::nullopt;
    model::FileRole role = model::FileRole::original;
    std::string sha256 = "sha";
    // Goes into the catalog only together with `local`; without a path it is ignored.
    std::optional<int64_t> mtime = std::nullopt;  // recorded with the local path
    bool reject = false;
  };

  // A photo of one file, committed as import does.
  Photo add(const Spec& s) {
    Photo p{model::AssetId::generate(), model::FileId::generate(), s.blake3.value_or(blake3_of(s.bytes)), s.bytes};
    model::AssetMeta meta;
    meta.capture_time = s.capture;
    model::FileMeta f;
    f.file = p.file;
    f.role = s.role;
    f.blake3 = p.blake3;
    f.sha256 = s.sha256;
    f.size = s.claimed_size.value_or(s.bytes.size());
    f.format = "jpeg";
    f.name = s.name;
    std::vector<model::OpBody> bodies{model::AssetCreate{p.asset, meta}, model::FileAdd{p.asset, f}};
    if (s.pick) bodies.push_back(model::AssetSet{p.asset, model::FlagValue{model::Flag::pick}});
    if (s.reject) bodies.push_back(model::AssetSet{p.asset, model::FlagValue{model::Flag::reject}});
    if (s.develop) {
      model::Develop d;
      // A change from the default, so that the photo counts as developed.
      d.exposure = 1.0f;
      bodies.push_back(model::AssetSet{p.asset, model::DevelopValue{d}});
    }
    std::vector<catalog::LocalFile> local;
    if (s.local) local.push_back(catalog::LocalFile{p.file, *s.local, s.mtime});
    // The operations and the local path go in with one call, so a photo isn't first recorded
    // without its path.
    auto ops = cat.commit_with_local(std::move(bodies), local);
    EXPECT_TRUE(ops) << ops.error().display();
    return p;
  }

  // `rest` is appended as it stands, so a key with reserved characters must already be encoded.
  std::string media_path(std::string_view rest) const { return "/v1/libraries/" + lib + "/" + std::string(rest); }
};

}  // namespace brisolt::sync
